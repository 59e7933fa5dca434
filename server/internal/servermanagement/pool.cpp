/*
 * Loads, checks, changes and saves the pool of pairing candidates as one settings document.
 * readPairingPool decodes the payload and runs checkPool, which applies the field rules to the
 * pool and its candidates, so a stored pool reaches the caller only if it meets them. Callers
 * change the pool in memory with observe, prune or resetPool and write it back with
 * savePairingPool, which tests no field rule itself. The version that was read travels inside the
 * pool and makes the write conditional. Store access runs in the transaction the caller passes in.
 */
#include "server/internal/servermanagement/pool.h"

#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/net/url.h"
#include "base/secret.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::servermanagement {

namespace {

// Timestamps are stored as text with a four-digit year, so a later year has no valid stored form.
constexpr int kLastYear = 9999;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kChallengeIDBytes = 16;

// The year is taken in UTC because the mark is kept in UTC: 9999-12-31T23:30 at offset -01:00 is
// already year 10000 and is refused. The zero time passes here, so callers test for it separately.
bool yearInRange(time::Time t) { return time::Fields(t.UTC()).year <= kLastYear; }

}  // namespace

// Names and order here are the stored form. Decoding refuses reordered or differently spelled
// members, so changing either makes existing records unreadable.
void storedCandidate::JsonFields(json::Fields<storedCandidate>& f) {
  f.Field("ID", &storedCandidate::ID);
  f.Field("Device", &storedCandidate::Device);
  f.Field("Tenant", &storedCandidate::Tenant);
  f.Field("PharmacyName", &storedCandidate::PharmacyName);
  f.Field("UserID", &storedCandidate::UserID);
  f.Field("PollHash", &storedCandidate::PollHash);
  f.Field("BearerHash", &storedCandidate::BearerHash);
  f.Field("SecretHash", &storedCandidate::SecretHash);
  f.Field("CreatedAt", &storedCandidate::CreatedAt);
  f.Field("ExpiresAt", &storedCandidate::ExpiresAt);
  f.Field("Challenge", &storedCandidate::Challenge);
  f.Field("Consumed", &storedCandidate::Consumed);
}

// version is left out on purpose: it belongs to the document, and readPairingPool fills it in
// after decoding.
void pairingPool::JsonFields(json::Fields<pairingPool>& f) {
  f.Field("Schema", &pairingPool::Schema);
  f.Field("Bound", &pairingPool::Bound);
  f.Field("Origin", &pairingPool::Origin);
  f.Field("HighWater", &pairingPool::HighWater);
  f.Field("Candidates", &pairingPool::Candidates);
}

// ---- field rules ----

bool pairingIdentifier(std::string_view text) { return networksetup::ValidIdentifier(text); }

bool pairingText(std::string_view text, std::size_t limit) { return networksetup::ValidText(text, limit); }

bool pairingSecret(std::string_view text) {
  // 32 bytes are 256 bits; at 6 bits a symbol that takes 43 symbols, which leaves 2 bits over.
  if (text.size() != 43) return false;
  auto raw = codec::Base64URLDecode(text);
  if (!raw) return false;
  secret::WipeOnExit wipe(*raw);
  if (raw->size() != kDigestBytes) return false;
  // Encoding the bytes again and comparing refuses a text whose spare bits are set, so one secret
  // has one accepted spelling.
  std::string again = codec::Base64URLEncode(*raw);
  secret::WipeOnExit wipeAgain(again);
  return again == text;
}

// The round trip through decode and encode is what refuses upper-case digits, since the encoder
// writes lower case.
bool pairingHex(std::string_view text, std::size_t n) {
  if (text.size() != 2 * n) return false;
  auto raw = codec::HexDecode(text);
  return raw && raw->size() == n && codec::HexEncode(*raw) == text;
}

bool pairingOrigin(std::string_view text) {
  if (text.size() > kMaxOrigin) return false;
  auto u = net::ParseURL(text);
  if (!u || text::ToLowerASCII(u->Scheme) != "https") return false;
  // ForceQuery covers a bare "?". A bare "#" leaves both fragment fields as empty as no fragment
  // at all, so the text itself is searched for it.
  if (u->User || !u->Opaque.empty() || !u->Path.empty() || !u->RawPath.empty() || u->ForceQuery ||
      !u->RawQuery.empty() || !u->Fragment.empty() || !u->RawFragment.empty() ||
      text.find('#') != std::string_view::npos)
    return false;
  if (u->Hostname().empty()) return false;
  // A colon after the host (and after an IPv6 literal's bracket) names a port, which must then be there.
  const std::string& host = u->Host;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  // In "[::1]" the last colon (index 2) lies before the bracket (index 4) and belongs to the
  // address, so there is no port. In "[::1]:443" the colon at index 5 starts one.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return true;
  const std::string_view port = std::string_view(host).substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Parsing with 32 bits lets 65536 through to the range test, which refuses it; a number too
  // large for 32 bits fails in the parse.
  auto number = strconv::ParseUint(port, 10, 32);
  return number && *number >= 1 && *number <= 65535;
}

bool candidateDevice(const networkpairing::Device& device) {
  return pairingIdentifier(device.ID) && pairingIdentifier(device.InstanceID) &&
         pairingText(device.Name, networksetup::kMaxDeviceName) && device.EnrollmentGeneration.empty() &&
         device.PairedAt.IsZero() && !device.RevokedAt.has_value();
}

Result<tenant::ID> storedPairingTenant(std::string_view text) {
  // The demonstration tenant is matched first, so its acceptance does not depend on what Parse
  // allows.
  if (text == tenant::Demo().String()) return tenant::Demo();
  return tenant::Parse(text);
}

// ---- digests ----

std::string pairingHash(std::string_view purpose, std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const char zero = '\0';
  // The chain stops at the first failing step. The zero byte separates purpose from data, so
  // moving characters from one to the other gives a different input.
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, kPairingHashPrefix.data(), kPairingHashPrefix.size()) == 1 &&
                  EVP_DigestUpdate(md, purpose.data(), purpose.size()) == 1 && EVP_DigestUpdate(md, &zero, 1) == 1 &&
                  EVP_DigestUpdate(md, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(md, sum, &size) == 1;
  // Runs on success and failure alike; freeing a null context does nothing.
  EVP_MD_CTX_free(md);
  // Without a digest nothing can match: an empty text never equals a stored 64-digit one.
  if (!ok || size != kDigestBytes) return "";
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), size));
}

bool equalDigest(std::string_view a, std::string_view b) {
  // Lengths may be compared openly, the contents go through a constant-time comparison. Refusing
  // empty input keeps two failed digests from counting as equal.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- candidate tests ----

bool live(const storedCandidate& c, time::Time now) {
  // The window includes CreatedAt and excludes ExpiresAt: a candidate created at 05:00:00 is live
  // until just before 05:10:00. The ID's own time is tested as well as the stored fields.
  return networksetup::CandidateLive(c.ID, now) && !c.CreatedAt.After(now) && now.Before(c.ExpiresAt);
}

// Each presented secret is hashed under its own purpose, so a poll secret offered as the bearer
// does not match. Expiry and Consumed are not looked at here; live answers for the time.
bool matches(const storedCandidate& c, const presentedCandidate& presented) {
  if (c.ID != presented.ID || !(c.Device == presented.Device)) return false;
  if (!equalDigest(pairingHash(kPurposePoll, presented.PollSecret), c.PollHash)) return false;
  if (!equalDigest(pairingHash(kPurposeBearer, presented.Bearer), c.BearerHash)) return false;
  return equalDigest(pairingHash(kPurposeInstance, presented.InstanceSecret), c.SecretHash);
}

// The expiry is held twice, in the ID and in ExpiresAt, and both must agree with CreatedAt plus
// 600 seconds.
bool lifetimeFromID(const storedCandidate& c) {
  auto expiry = networksetup::CandidateExpiry(c.ID);
  return expiry && *expiry == c.ExpiresAt && !c.CreatedAt.IsZero() && c.ExpiresAt == c.CreatedAt + kCandidateLifetime;
}

bool digestsWellFormed(const storedCandidate& c) {
  return pairingHex(c.PollHash, kDigestBytes) && pairingHex(c.BearerHash, kDigestBytes) &&
         pairingHex(c.SecretHash, kDigestBytes);
}

// Creation may not lie after the mark, so the mark must have reached a new candidate's CreatedAt
// before the pool is saved, or the next read refuses the whole pool.
bool wellFormed(const storedCandidate& c, time::Time highWater) {
  return lifetimeFromID(c) && !c.CreatedAt.After(highWater) && candidateDevice(c.Device) &&
         storedPairingTenant(c.Tenant).has_value() && pairingText(c.PharmacyName, kMaxPharmacyName) &&
         pairingIdentifier(c.UserID) && digestsWellFormed(c);
}

bool approvalWellFormed(const storedCandidate& c) {
  // Consumed without a challenge would mean use before approval.
  if (!c.Challenge) return !c.Consumed;
  const networkpairing::Challenge& ch = *c.Challenge;
  // For a candidate created at 05:00:00 that expires at 05:10:00, the challenge must end after
  // 05:00:00 and no later than 05:20:00.
  return ch.ExpiresAt.After(c.CreatedAt) && !ch.ExpiresAt.After(c.ExpiresAt + kCandidateLifetime) &&
         pairingHex(ch.ID, kChallengeIDBytes) && pairingSecret(ch.Code);
}

// ---- the record ----

namespace {

Error checkPool(const pairingPool& pool) {
  if (pool.Schema != kPoolSchema || !pairingOrigin(pool.Origin)) return unavailable();
  // The conditional yields a temporary vector in both cases, which the reference keeps alive to
  // the end of the function; the views in ids point into it.
  const auto& candidates = pool.Candidates ? *pool.Candidates : std::vector<storedCandidate>{};
  if (candidates.size() > kMaxCandidates) return unavailable();
  if (pool.HighWater.IsZero() || !yearInRange(pool.HighWater)) return unavailable();
  std::set<std::string_view> ids;
  for (const auto& c : candidates) {
    if (!ids.insert(c.ID).second) return unavailable();
  }
  // One bad candidate refuses the whole pool; none is skipped.
  for (const auto& c : candidates) {
    if (!wellFormed(c, pool.HighWater) || !approvalWellFormed(c)) return unavailable();
  }
  return Error();
}

}  // namespace

Result<pairingPool> readPairingPool(const Context& ctx, store::Store& tx) {
  auto doc = tx.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kPairingPoolID);
  if (!doc) {
    // This empty pool bypasses checkPool and would fail it: Origin is empty and HighWater zero. A
    // caller must set both before saving.
    if (errors::Is(doc.error(), store::kErrNotFound)) return pairingPool{};
    return Fail(doc.error());
  }
  // The payload can hold challenge codes in plain text, so it is wiped on each way out from here.
  secret::WipeOnExit wipe(doc->Payload);
  pairingPool pool;
  if (Error err = decodePairing(doc->Payload, pool)) return Fail(err);
  if (Error err = checkPool(pool)) return Fail(err);
  pool.version = doc->Version;
  return pool;
}

Error savePairingPool(const Context& ctx, store::Store& tx, pairingPool& pool) {
  auto payload = encodePairing(pool);
  if (!payload) return payload.error();
  // The version is passed as the expected one and its address as the place for the new one, so the
  // same pool object can be saved again.
  return putPairingRecord(ctx, tx, kPairingPoolID, std::move(*payload), pool.version, &pool.version);
}

void prune(pairingPool& pool, time::Time now) {
  std::vector<storedCandidate> kept;
  if (pool.Candidates) {
    for (auto& c : *pool.Candidates) {
      // A candidate expiring exactly at now is dropped, in line with live. The list is set even if
      // it was null, so the pool then encodes as "[]".
      if (c.ExpiresAt.After(now)) kept.push_back(std::move(c));
    }
  }
  pool.Candidates = std::move(kept);
}

namespace {

// checkPool refuses a mark that is zero or past the last year, so taking one on would make the
// saved pool unreadable.
Error checkReading(time::Time now) {
  if (now.IsZero() || !yearInRange(now)) return unavailable();
  return Error();
}

}  // namespace

Result<bool> observe(pairingPool& pool, time::Time now) {
  if (Error err = checkReading(now)) return Fail(err);
  if (now.Before(pool.HighWater)) return Fail(apperr::New("internal.unavailable").Wrap(errClockBehindMark));
  // Compared before the next line overwrites the mark. An equal reading is accepted and returns
  // false.
  const bool advanced = now.After(pool.HighWater);
  pool.HighWater = now.UTC();
  return advanced;
}

Error resetPool(pairingPool& pool, time::Time now) {
  if (Error err = checkReading(now)) return err;
  // Bound, Origin and version stay, so a later save still replaces the document that was read.
  pool.Candidates = std::vector<storedCandidate>{};
  pool.HighWater = now.UTC();
  return Error();
}

// Checks the setup record, then the settings, then the pool, and the first failure decides the
// error. Setup failures become "internal.unavailable", while settings and pool load failures pass
// through as they are.
Result<demoBound> readDemoBound(const Context& ctx, store::Store& tx, const Configuration& config) {
  // The repositories act in the caller's transaction; the store outlives them.
  const std::shared_ptr<store::Store> bound(std::shared_ptr<store::Store>(), &tx);
  // bound shares no ownership of tx, so nothing may keep it beyond this call.
  auto record = setup::NewRepository(bound)->Load(ctx);
  if (!record) return Fail(unavailable(record.error()));
  // The checks below need just the demo flag, tenant and language, so the secrets go first.
  setup::WipeSecrets(*record);
  if (!record->Demo || !record->Identity.Tenant.IsDemo() || record->Language != config.Language)
    return Fail(unavailable());

  auto doc = repository::settings::Repository(bound).Load(ctx, tenant::Demo());
  if (!doc) return Fail(doc.error());
  // The merge result is dropped; it serves to prove that the stored settings can be used.
  if (!settings::Merge(doc->JSON())) return Fail(unavailable());

  auto pool = readPairingPool(ctx, tx);
  if (!pool) return Fail(pool.error());
  if (pool->Candidates) {
    for (const auto& c : *pool->Candidates) {
      // A single candidate of another tenant refuses the whole installation.
      if (c.Tenant != tenant::Demo().String()) return Fail(unavailable());
    }
  }
  BoundInstallation installation{tenant::Demo(), std::string(setup::kDemoPharmacyName),
                                 std::string(setup::kDemoAccountServiceURL), config.Language, true};
  return demoBound{config, std::move(*pool), std::move(installation)};
}

}  // namespace veltrano::servermanagement
