/*
 * Issues and verifies station tokens that tie a staff account to a pharmacy and to the PIN hash in
 * force at check-in. Issuing stores a keyed digest of that PIN hash in the sealed payload.
 * Verifying checks prefix, MAC, layout and times, and hands the digest on in the session without
 * judging it. The caller then passes the session and the current PIN hash to CheckPIN, which
 * recomputes the digest; without that step a changed PIN goes unnoticed. The signer is configured
 * once and used as const afterwards.
 */
#include "server/internal/auth/staff.h"

#include "base/codec.h"
#include "base/format.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/labels.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::auth {

namespace detail {

// version 2 | issued (8) | expires (8) | PIN digest (32) | A | account | P | pharmacy, big-endian.
inline constexpr std::size_t kStaffPayloadFixedSize = 51;
// The digest has no length byte, so its size is part of the layout. The fixed part adds up to 1 +
// 8 + 8 + 32 + 1 + 1 = 51 bytes, and the digest starts at offset 17.
inline constexpr std::size_t kPINDigestSize = 32;

// What the payload states, with its form checked but its times not yet compared with the clock.
struct RawStaffSession {
  std::string account;
  tenant::ID pharmacy;
  std::string digest;
  std::int64_t issued = 0;
  std::int64_t expires = 0;
};

// Account and pharmacy lengths are written as single bytes, so the size limits must hold before
// the casts below. An empty account is not refused here; StaffIdentity::Validate does that before
// issuing and the decoder does it on reading.
Result<std::string> encodeStaffPayload(std::string_view account, const tenant::ID& pharmacy, std::string_view digest,
                                       std::int64_t issued, std::int64_t expires) {
  if (account.size() > kMaxStaffAccountBytes) {
    return Fail(errors::Errorf("%w: account id is %d bytes", kErrUnusableSigner, account.size()));
  }
  const std::string& t = pharmacy.String();
  if (t.empty() || t.size() > kMaxTenantBytes) {
    return Fail(errors::Errorf("%w: pharmacy is %d bytes", kErrUnusableSigner, t.size()));
  }
  if (digest.size() != kPINDigestSize) {
    return Fail(errors::Errorf("%w: PIN digest is %d bytes", kErrUnusableSigner, digest.size()));
  }
  std::string p;
  p.reserve(kStaffPayloadFixedSize + account.size() + t.size());
  p.push_back(2);
  p += codec::BigEndian(static_cast<std::uint64_t>(issued));
  p += codec::BigEndian(static_cast<std::uint64_t>(expires));
  p += digest;
  p.push_back(static_cast<char>(account.size()));
  p += account;
  p.push_back(static_cast<char>(t.size()));
  p += t;
  return p;
}

// Failures are BadToken refusals.
Result<RawStaffSession> decodeStaffPayload(std::string_view p) {
  // From here on the fixed offsets up to 50 exist, so the reads below need no further length test
  // until the account.
  if (p.size() < kStaffPayloadFixedSize) return Fail(BadToken("payload too short"));
  if (static_cast<std::uint8_t>(p[0]) != 2) return Fail(BadToken("unknown payload version"));
  RawStaffSession s;
  s.issued = static_cast<std::int64_t>(codec::ReadBigEndian(p.substr(1, 8)));
  s.expires = static_cast<std::int64_t>(codec::ReadBigEndian(p.substr(9, 8)));
  // Offset 49 follows the version, both times and the digest: 1 + 8 + 8 + 32. The cast to an
  // unsigned byte keeps lengths above 127 from turning negative where char is signed.
  const std::size_t account_len = static_cast<std::uint8_t>(p[49]);
  const std::string_view rest = p.substr(50);
  // The extra byte is the pharmacy's length, read next. An account of 6 bytes needs at least 7
  // bytes in rest.
  if (rest.size() < account_len + 1) return Fail(BadToken("truncated account id"));
  const std::size_t pharmacy_len = static_cast<std::uint8_t>(rest[account_len]);
  const std::string_view pharmacy_text = rest.substr(account_len + 1);
  // The pharmacy must fill the remainder exactly, so neither missing nor extra bytes get through.
  if (pharmacy_text.size() != pharmacy_len) return Fail(BadToken("truncated or trailing pharmacy"));
  // The platform identifier breaks the grammar on purpose; it gets its own reason.
  if (pharmacy_text == tenant::PlatformScope.String()) {
    return Fail(BadToken("station token carries the platform scope"));
  }
  auto pharmacy = tenant::ParseStored(pharmacy_text);
  if (!pharmacy) return Fail(BadToken("pharmacy does not parse"));
  if (account_len == 0) return Fail(BadToken("empty account id"));
  s.account = std::string(rest.substr(0, account_len));
  s.pharmacy = std::move(*pharmacy);
  s.digest = std::string(p.substr(17, kPINDigestSize));
  return s;
}

}  // namespace detail

// An empty PIN hash is refused because CheckPIN never accepts one, so a token issued without it
// could not pass that check.
Error StaffIdentity::Validate() const {
  if (AccountID.empty()) return errors::Errorf("%w: no account", kErrUnusableSigner);
  if (AccountID.size() > kMaxStaffAccountBytes) {
    return errors::Errorf("%w: account id is %d bytes, at most %d", kErrUnusableSigner, AccountID.size(),
                          kMaxStaffAccountBytes);
  }
  if (Error err = Tenant.Validate()) return errors::Errorf("%w: %w", kErrUnusableSigner, err);
  if (Tenant.IsPlatform()) {
    return errors::Errorf("%w: a station belongs to a pharmacy, not to the platform", kErrUnusableSigner);
  }
  if (PINHash.empty()) return errors::Errorf("%w: no PIN to bind the check-in to", kErrUnusableSigner);
  return {};
}

// A default-constructed session has no pharmacy. The zero test comes first so that it does not
// match an equally empty argument.
bool StaffSession::BindsTenant(const tenant::ID& pharmacy) const {
  return !pharmacy.IsZero() && !pharmacy.IsPlatform() && pharmacy == Tenant;
}

StaffSigner::StaffSigner() : now_([] { return time::Now(); }) {}

// Options are applied in order after the envelope is in place; the first error drops the signer.
Result<std::shared_ptr<const StaffSigner>> NewStaffSigner(std::string_view key,
                                                          const std::vector<StaffSignerOption>& options) {
  if (key.size() < kMinKeySize) {
    return Fail(errors::Errorf("%w: signing key is %d bytes, at least %d required", kErrUnusableSigner, key.size(),
                               kMinKeySize));
  }
  std::shared_ptr<StaffSigner> s(new StaffSigner());
  s->envelope_ = macEnvelope(std::string(key), detail::kStaffLabel);
  for (const auto& option : options) {
    if (Error err = option(*s)) return Fail(err);
  }
  return std::shared_ptr<const StaffSigner>(std::move(s));
}

// A 4-byte length precedes each value, so the same bytes split differently give different digests:
// account "ab" with hash "c" is not account "a" with hash "bc". Including pharmacy and account
// means that equal PIN hashes of two accounts do not share a digest.
Result<std::array<std::uint8_t, 32>> StaffSigner::pinDigest(const tenant::ID& pharmacy, std::string_view account,
                                                            std::string_view pin_hash) const {
  const std::string& t = pharmacy.String();
  const std::string t_len = codec::BigEndian(t.size(), 4);
  const std::string a_len = codec::BigEndian(account.size(), 4);
  const std::string h_len = codec::BigEndian(pin_hash.size(), 4);
  return detail::HMACSHA256(envelope_.key(), {detail::kStaffPINLabel, t_len, t, a_len, account, h_len, pin_hash});
}

// The configured ttl_ goes through the same range test as a lifetime passed in by the caller.
Result<std::string> StaffSigner::Issue(const StaffIdentity& identity) const { return IssueFor(identity, ttl_); }

Result<std::string> StaffSigner::IssueFor(const StaffIdentity& identity, time::Duration lifetime) const {
  if (Error err = identity.Validate()) return Fail(err);
  // Both ends of the range are allowed. This runs before any digest or payload is made.
  if (lifetime < kStaffMinLifetime || lifetime > kStaffMaxLifetime) {
    return Fail(errors::Errorf("%w: station lifetime %v is outside [%v, %v]", kErrUnusableSigner, lifetime,
                               kStaffMinLifetime, kStaffMaxLifetime));
  }
  // Cut to the second because the payload holds whole seconds, so the stated lifetime is not
  // lengthened by a lost fraction.
  const time::Time issued = now_().UTC().Truncate(std::chrono::seconds(1));
  const time::Time expires = issued + lifetime;
  // The token gets this digest in place of the PIN hash, so the hash itself is never written into
  // it.
  auto digest = pinDigest(identity.Tenant, identity.AccountID, identity.PINHash);
  if (!digest) return Fail(digest.error());
  auto payload = detail::encodeStaffPayload(
      identity.AccountID, identity.Tenant,
      std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()), issued.Unix(), expires.Unix());
  if (!payload) return Fail(payload.error());
  auto sealed = envelope_.seal(*payload);
  if (!sealed) return Fail(sealed.error());
  return std::string(kStaffPrefix) + *sealed;
}

Result<StaffSession> StaffSigner::Verify(std::string_view token) const {
  if (!token.starts_with(kStaffPrefix)) {
    // The older prefix is refused like any other wrong one, only with a reason that tells the two
    // apart.
    if (token.starts_with(kStaffPrefixV1)) {
      return Fail(detail::BadToken("a vtt1 station token from before the PIN binding"));
    }
    return Fail(detail::BadToken("wrong station token prefix"));
  }
  auto opened = envelope_.open(token.substr(kStaffPrefix.size()));
  if (!opened) return Fail(opened.error());
  auto raw = detail::decodeStaffPayload(*opened);
  if (!raw) return Fail(raw.error());
  const std::int64_t now_s = now_().UTC().Unix();
  // Measured against the absolute maximum rather than ttl_, so tokens issued for longer through
  // IssueFor still verify.
  const auto max_life =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kStaffMaxLifetime).count());
  // Impossible times are refused before expiry is looked at, so such a token is reported as
  // unreadable, not as expired.
  if (Error err = detail::CheckStatedTimes(raw->issued, raw->expires, now_s, max_life,
                                           "station lifetime exceeds the absolute maximum")) {
    return Fail(err);
  }
  // A token whose expiry equals the current second no longer verifies.
  if (now_s >= raw->expires) return Fail(apperr::Unauthenticated("auth.session_expired").Wrap(kErrSessionExpired));
  StaffSession s;
  s.AccountID = std::move(raw->account);
  s.Tenant = std::move(raw->pharmacy);
  s.IssuedAt = time::Time::FromUnix(raw->issued);
  s.ExpiresAt = time::Time::FromUnix(raw->expires);
  // Handed on for CheckPIN; nothing in this method compares it with the current PIN.
  s.pinDigest = std::move(raw->digest);
  return s;
}

// Pharmacy and account come from the session, so only the PIN hash can have changed since issue.
// Each failure, even one while computing the digest, returns the same error and so counts as a
// changed PIN.
Error StaffSigner::CheckPIN(std::string_view current_pin_hash, const StaffSession& session) const {
  // An empty hash means there is no PIN to compare with. The size test catches a session that did
  // not come from Verify, such as a default-constructed one.
  if (current_pin_hash.empty() || session.pinDigest.size() != detail::kPINDigestSize) return kErrStationPINChanged;
  auto want = pinDigest(session.Tenant, session.AccountID, current_pin_hash);
  if (!want) return kErrStationPINChanged;
  const std::string_view want_bytes(reinterpret_cast<const char*>(want->data()), want->size());
  if (!crypto::EqualSecretString(want_bytes, session.pinDigest)) return kErrStationPINChanged;
  return {};
}

}  // namespace veltrano::auth
