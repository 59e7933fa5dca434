/*
 * Pairs devices with a tenant through one-time challenges and later recognises them by a bearer
 * token. One document collection holds three kinds of row, told apart by key prefix: challenges,
 * devices, and tokens keyed by their hash. Issue and IssueReplacement write a challenge, Redeem
 * turns it into a device row and a token row in one transaction, and Authenticate goes from the
 * token row to the device row. The rows hold hashes of the code and the token, not the secrets. A
 * device's enrollment generation is the id of the challenge that paired it, which ties the rows
 * together.
 */
#include "server/internal/networkpairing/registry.h"

#include <algorithm>
#include <array>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/rand.h"
#include "base/secret.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/store/store.h"

namespace veltrano::networkpairing {

namespace {

constexpr std::string_view kLabel = "veltrano-pairing/v1";
constexpr int kSchema = 1;
constexpr std::int64_t kMaxAttempts = 5;
constexpr time::Duration kChallengeLifetime = std::chrono::seconds(600);
constexpr int kPageSize = 100;
constexpr int kMaxBound = 10000;
constexpr std::string_view kChallengePrefix = "challenge:";
constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kTokenPrefix = "token:";

// The revoked device a replacement challenge was issued for, noted at issue time so that
// redemption can tell whether that device has been paired again since.
struct replacementBinding {
  std::string DeviceID;
  std::string EnrollmentGeneration;
  std::string InstanceID;

  static void JsonFields(json::Fields<replacementBinding>& f) {
    f.Field("deviceId", &replacementBinding::DeviceID);
    f.Field("enrollmentGeneration", &replacementBinding::EnrollmentGeneration);
    f.Field("instanceId", &replacementBinding::InstanceID);
  }
};

// An empty DeviceID marks a challenge not yet redeemed. pair fills DeviceID and TokenHash together
// and keeps the row, so that the same redemption can be answered again.
struct storedChallenge {
  std::optional<replacementBinding> Replacement;
  int Schema = 0;
  std::string ID;
  std::string CodeHash;
  time::Time IssuedAt;
  time::Time ExpiresAt;
  std::int64_t Attempts = 0;
  std::string DeviceID;
  std::string TokenHash;

  static void JsonFields(json::Fields<storedChallenge>& f) {
    f.Field("replacement", &storedChallenge::Replacement, json::kOmitEmpty);
    f.Field("schema", &storedChallenge::Schema);
    f.Field("id", &storedChallenge::ID);
    f.Field("codeHash", &storedChallenge::CodeHash);
    f.Field("issuedAt", &storedChallenge::IssuedAt);
    f.Field("expiresAt", &storedChallenge::ExpiresAt);
    f.Field("attempts", &storedChallenge::Attempts);
    f.Field("deviceId", &storedChallenge::DeviceID, json::kOmitEmpty);
    f.Field("tokenHash", &storedChallenge::TokenHash, json::kOmitEmpty);
  }
};

struct storedDevice {
  int Schema = 0;
  networkpairing::Device Device;
  std::string TokenHash;

  static void JsonFields(json::Fields<storedDevice>& f) {
    f.Field("schema", &storedDevice::Schema);
    f.Field("device", &storedDevice::Device);
    f.Field("tokenHash", &storedDevice::TokenHash);
  }
};

struct storedToken {
  std::string EnrollmentGeneration;
  int Schema = 0;
  std::string DeviceID;
  std::string TokenHash;

  static void JsonFields(json::Fields<storedToken>& f) {
    f.Field("enrollmentGeneration", &storedToken::EnrollmentGeneration);
    f.Field("schema", &storedToken::Schema);
    f.Field("deviceId", &storedToken::DeviceID);
    f.Field("tokenHash", &storedToken::TokenHash);
  }
};

// A decoded row with the store version it was read at, which a later write hands back as its
// expected version.
template <class T>
struct versioned {
  T value;
  std::int64_t version = 0;
};

bool lowerHex(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool validChallengeID(std::string_view s) { return lowerHex(s, 32); }
bool validHash(std::string_view s) { return lowerHex(s, 64); }

bool validDevice(const Device& d) {
  return networksetup::ValidIdentifier(d.ID) && networksetup::ValidIdentifier(d.InstanceID) &&
         networksetup::ValidDeviceName(d.Name);
}

bool sameBinding(const Device& a, const Device& b) {
  return a.ID == b.ID && a.InstanceID == b.InstanceID && a.Name == b.Name;
}

bool challengeRowValid(const storedChallenge& c, std::string_view id) {
  // The unsigned cast turns a negative count into a huge one, so one comparison refuses both -1
  // and 6 and lets 0 to 5 through.
  if (c.Schema != kSchema || c.ID != id || !validHash(c.CodeHash) || c.IssuedAt.IsZero() ||
      !c.ExpiresAt.Equal(c.IssuedAt + kChallengeLifetime) ||
      static_cast<std::uint64_t>(c.Attempts) > static_cast<std::uint64_t>(kMaxAttempts)) {
    return false;
  }
  // Device id and token hash come as a pair: an unredeemed row has neither, a redeemed row needs
  // both.
  if (c.DeviceID.empty() ? !c.TokenHash.empty()
                         : !networksetup::ValidIdentifier(c.DeviceID) || !validHash(c.TokenHash)) {
    return false;
  }
  if (c.Replacement) {
    const replacementBinding& r = *c.Replacement;
    // The generation being replaced is the id of an earlier challenge, so it cannot equal this
    // one's, and a redeemed replacement must have gone to the device it names.
    if (!networksetup::ValidIdentifier(r.DeviceID) || !networksetup::ValidIdentifier(r.InstanceID) ||
        !validChallengeID(r.EnrollmentGeneration) || r.EnrollmentGeneration == c.ID ||
        (!c.DeviceID.empty() && c.DeviceID != r.DeviceID)) {
      return false;
    }
  }
  return true;
}

bool deviceRowValid(const storedDevice& d, std::string_view id) {
  return d.Schema == kSchema && d.Device.ID == id && validDevice(d.Device) &&
         validChallengeID(d.Device.EnrollmentGeneration) && !d.Device.PairedAt.IsZero() && validHash(d.TokenHash) &&
         (!d.Device.RevokedAt || !d.Device.RevokedAt->IsZero());
}

// The row's token hash is not checked here; authenticateHash compares it with the hash used for
// the lookup.
bool tokenRowValid(const storedToken& t) {
  return t.Schema == kSchema && networksetup::ValidIdentifier(t.DeviceID) && validChallengeID(t.EnrollmentGeneration);
}

std::string challengeKey(std::string_view id) { return std::string(kChallengePrefix) + std::string(id); }
std::string deviceKey(std::string_view id) { return std::string(kDevicePrefix) + std::string(id); }
std::string tokenKey(std::string_view hash) { return std::string(kTokenPrefix) + std::string(hash); }

// SHA-256 over the label, the purpose word, a zero byte and the raw secret, as 64 hex digits. The
// purpose word gives the same 32 bytes different hashes as a code and as a token, and the zero
// byte marks where the word ends. A failing digest call gives "", which callers must treat as no
// hash.
std::string digest(SecretPurpose purpose, std::string_view bytes) {
  const std::string_view word = purpose == SecretPurpose::kDeviceToken ? "device-token" : "challenge-code";
  std::array<unsigned char, 32> sum{};
  unsigned int n = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const unsigned char zero = 0;
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, kLabel.data(), kLabel.size()) == 1 &&
                  EVP_DigestUpdate(md, word.data(), word.size()) == 1 && EVP_DigestUpdate(md, &zero, 1) == 1 &&
                  EVP_DigestUpdate(md, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(md, sum.data(), &n) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || n != sum.size()) return "";
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// Store errors pass through unchanged so that callers can recognise a missing row; a payload that
// does not decode strictly counts as unavailable storage.
template <class T>
Result<versioned<T>> read(store::Documents& docs, const Context& ctx, const tenant::ID& tenant, const std::string& id) {
  auto rec = docs.Get(ctx, tenant, store::kNetworkPairing, id);
  if (!rec) return Fail(rec.error());
  versioned<T> out;
  if (json::Unmarshal(rec->Payload, out.value, json::DecodeOptions::Strict())) return Fail(kErrStorageUnavailable);
  out.version = rec->Version;
  return out;
}

// Callers pass 0 as the expected version for a row they take to be new, and the version they read
// for a row they change.
template <class T>
[[nodiscard]] Error write(store::Documents& docs, const Context& ctx, const tenant::ID& tenant, std::string id,
                          const T& value, std::int64_t expected) {
  auto text = json::Marshal(value);
  if (!text) return kErrStorageUnavailable;
  store::PutRequest req;
  req.ID = std::move(id);
  req.Payload = std::move(*text);
  req.ExpectedVersion = expected;
  auto put = docs.Put(ctx, tenant, store::kNetworkPairing, req);
  return put ? Error() : put.error();
}

// Reduces an error from inside an operation to one of two kinds: a denial stays a denial, and
// anything else is reported as unavailable storage. The original error goes along to
// contextfault::Wrap.
Error classify(const Error& err) {
  return contextfault::Wrap(errors::Is(err, kErrPairingDenied) ? kErrPairingDenied : kErrStorageUnavailable, err);
}

}  // namespace

std::string SecretHash(SecretPurpose purpose, std::string_view secret) {
  // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits without padding.
  if (secret.size() != 43) return "";
  auto bytes = codec::Base64URLDecode(secret);
  if (!bytes) return "";
  std::string out;
  // 43 characters hold 258 bits, two more than the secret needs. Encoding again and comparing
  // refuses text with those spare bits set, so each secret has one accepted spelling.
  if (bytes->size() == 32 && codec::Base64URLEncode(*bytes) == secret) out = digest(purpose, *bytes);
  secret::Wipe(*bytes);
  return out;
}

// The comparison takes the same time wherever the hashes differ. The length test keeps the 64-byte
// read inside both views and makes an empty hash match nothing, not even another empty one.
bool SameHash(std::string_view a, std::string_view b) {
  if (a.size() != 64 || b.size() != 64) return false;
  return CRYPTO_memcmp(a.data(), b.data(), 64) == 0;
}

namespace {

// A missing device is a denial, while a row that is present but fails its checks is a storage
// fault.
Result<versioned<storedDevice>> readDevice(store::Documents& docs, const Context& ctx, const tenant::ID& tenant,
                                           std::string_view id) {
  auto got = read<storedDevice>(docs, ctx, tenant, deviceKey(id));
  if (!got) {
    return Fail(errors::Is(got.error(), store::kErrNotFound) ? kErrPairingDenied : got.error());
  }
  if (!deviceRowValid(got->value, id)) return Fail(kErrStorageUnavailable);
  return got;
}

Result<Device> authenticateHash(store::Documents& docs, const Context& ctx, const tenant::ID& tenant,
                                const std::string& hash) {
  auto token = read<storedToken>(docs, ctx, tenant, tokenKey(hash));
  if (!token) return Fail(errors::Is(token.error(), store::kErrNotFound) ? kErrPairingDenied : token.error());
  if (!tokenRowValid(token->value) || !SameHash(token->value.TokenHash, hash)) return Fail(kErrStorageUnavailable);
  auto device = readDevice(docs, ctx, tenant, token->value.DeviceID);
  if (!device) return Fail(device.error());
  const storedDevice& d = device->value;
  // Pairing a device again overwrites its row but leaves the former token row in place, so a
  // former token is denied here by its generation. This has to come before the hash comparison,
  // which would report that token as a storage fault.
  if (d.Device.EnrollmentGeneration != token->value.EnrollmentGeneration) return Fail(kErrPairingDenied);
  if (!SameHash(d.TokenHash, hash)) return Fail(kErrStorageUnavailable);
  if (d.Device.RevokedAt) return Fail(kErrPairingDenied);
  return d.Device;
}

// The input of one Redeem call, checked and hashed before the transaction starts. codeHash may be
// empty, and then matches no stored hash.
struct redeemAttempt {
  tenant::ID tenant;
  std::string challengeID;
  Device binding;
  std::string tokenHash;
  std::string codeHash;
  time::Time now;
};

// denied is a value and not an error so that the transaction callback can end without an error
// after it has counted a wrong code.
struct redemption {
  Device device;
  bool denied = false;
};

// Decides whether the device row may be written and at which version. An ordinary challenge needs
// a device id without any row, even a revoked one, and yields 0; a replacement yields the version
// of the revoked row it was issued for.
Result<std::int64_t> deviceWriteVersion(store::Documents& docs, const Context& ctx, const redeemAttempt& a,
                                        const storedChallenge& c) {
  if (!c.Replacement) {
    auto found = docs.Get(ctx, a.tenant, store::kNetworkPairing, deviceKey(a.binding.ID));
    if (found) return Fail(kErrPairingDenied);
    if (!errors::Is(found.error(), store::kErrNotFound)) return Fail(found.error());
    return std::int64_t{0};
  }
  const replacementBinding& r = *c.Replacement;
  if (a.binding.ID != r.DeviceID || a.binding.InstanceID != r.InstanceID) return Fail(kErrPairingDenied);
  auto stored = readDevice(docs, ctx, a.tenant, a.binding.ID);
  if (!stored) return Fail(stored.error());
  const Device& d = stored->value.Device;
  // If another challenge has paired the device since the issue, its row is no longer revoked or
  // has a newer generation, and this replacement is denied.
  if (!d.RevokedAt || d.EnrollmentGeneration != r.EnrollmentGeneration || d.InstanceID != r.InstanceID) {
    return Fail(kErrPairingDenied);
  }
  return stored->version;
}

Result<redemption> pair(store::Documents& docs, const Context& ctx, const redeemAttempt& a, storedChallenge c,
                        std::int64_t challengeVersion) {
  auto expected = deviceWriteVersion(docs, ctx, a, c);
  if (!expected) return Fail(expected.error());
  // A bearer that already has a token row for the tenant is refused, so a replacement has to bring
  // a new token even for the same device.
  auto token = docs.Get(ctx, a.tenant, store::kNetworkPairing, tokenKey(a.tokenHash));
  if (token) return Fail(kErrPairingDenied);
  if (!errors::Is(token.error(), store::kErrNotFound)) return Fail(token.error());

  storedDevice d;
  d.Schema = kSchema;
  // The challenge id becomes the enrollment generation, so every pairing starts a new one; the
  // empty last member clears an earlier revocation.
  d.Device = {a.challengeID, a.binding.ID, a.binding.InstanceID, a.binding.Name, a.now, std::nullopt};
  d.TokenHash = a.tokenHash;
  if (Error err = write(docs, ctx, a.tenant, deviceKey(a.binding.ID), d, *expected)) return Fail(err);
  storedToken t{a.challengeID, kSchema, a.binding.ID, a.tokenHash};
  if (Error err = write(docs, ctx, a.tenant, tokenKey(a.tokenHash), t, 0)) return Fail(err);
  // Filling these in marks the challenge as redeemed, which sends later redemptions to repeat.
  c.DeviceID = a.binding.ID;
  c.TokenHash = a.tokenHash;
  if (Error err = write(docs, ctx, a.tenant, challengeKey(a.challengeID), c, challengeVersion)) return Fail(err);
  return redemption{d.Device, false};
}

// Answers a redemption sent again, for instance after a lost reply: the same code, token and
// device get the stored device back, and nothing is written. A device revoked or paired anew in
// the meantime is denied by authenticateHash.
Result<redemption> repeat(store::Documents& docs, const Context& ctx, const redeemAttempt& a,
                          const storedChallenge& c) {
  if (c.DeviceID != a.binding.ID || !SameHash(c.TokenHash, a.tokenHash) || !SameHash(c.CodeHash, a.codeHash)) {
    return Fail(kErrPairingDenied);
  }
  auto device = authenticateHash(docs, ctx, a.tenant, a.tokenHash);
  if (!device) return Fail(device.error());
  if (!sameBinding(*device, a.binding) || device->EnrollmentGeneration != c.ID) return Fail(kErrPairingDenied);
  return redemption{*device, false};
}

Result<redemption> redeem(store::Documents& docs, const Context& ctx, const redeemAttempt& a) {
  auto got = read<storedChallenge>(docs, ctx, a.tenant, challengeKey(a.challengeID));
  if (!got) return Fail(errors::Is(got.error(), store::kErrNotFound) ? kErrPairingDenied : got.error());
  storedChallenge& c = got->value;
  if (!challengeRowValid(c, a.challengeID)) return Fail(kErrStorageUnavailable);
  // The challenge holds from IssuedAt up to but not including ExpiresAt: issued at 12:00:00, it
  // works at 12:09:59 and is denied at 12:10:00, repeats included. After the fifth wrong code
  // Attempts is 5, and even the right code is refused.
  if (a.now.Before(c.IssuedAt) || !a.now.Before(c.ExpiresAt) || c.Attempts >= kMaxAttempts) {
    return Fail(kErrPairingDenied);
  }
  // This comes before the code check below, so a wrong code for a redeemed challenge is denied
  // without a write or a counted attempt.
  if (!c.DeviceID.empty()) return repeat(docs, ctx, a, c);
  if (!SameHash(c.CodeHash, a.codeHash)) {
    ++c.Attempts;
    if (Error err = write(docs, ctx, a.tenant, challengeKey(a.challengeID), c, got->version)) return Fail(err);
    return redemption{{}, true};
  }
  return pair(docs, ctx, a, std::move(c), got->version);
}

}  // namespace

Result<std::shared_ptr<Registry>> Registry::New(std::shared_ptr<store::Store> store, std::function<time::Time()> now,
                                                std::shared_ptr<rand::Source> entropy) {
  if (!store || !now || !entropy) return Fail(kErrInvalidInput);
  return std::shared_ptr<Registry>(new Registry(std::move(store), std::move(now), std::move(entropy)));
}

Result<Challenge> Registry::Issue(const Context& ctx, const tenant::ID& tenant) { return issue(ctx, tenant, {}); }

Result<Challenge> Registry::IssueReplacement(const Context& ctx, const tenant::ID& tenant, std::string_view deviceID) {
  if (!networksetup::ValidIdentifier(deviceID)) return Fail(kErrInvalidInput);
  return issue(ctx, tenant, deviceID);
}

// Shared by both kinds of issue; an absent replacing makes an ordinary challenge.
Result<Challenge> Registry::issue(const Context& ctx, const tenant::ID& tenant,
                                  std::optional<std::string_view> replacing) {
  if (store::RequireTenant(tenant)) return Fail(kErrInvalidInput);
  const time::Time now = now_().UTC();
  if (now.IsZero()) return Fail(kErrInvalidInput);
  // The first 16 bytes become the 32-digit id and the other 32 the 43-character code.
  std::array<std::uint8_t, 48> raw{};
  Error drawn;
  {
    // Concurrent calls share the entropy source, so the lock is held for the draw alone and not
    // for the store work.
    std::lock_guard lock(entropyMu_);
    drawn = entropy_->Read(raw);
  }
  if (drawn) {
    secret::Wipe(raw.data(), raw.size());
    return Fail(contextfault::Wrap(kErrStorageUnavailable, drawn));
  }
  // This is a view into raw, so the id, the code and the hash must all be derived before raw is
  // wiped.
  const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  Challenge out{codec::HexEncode(bytes.substr(0, 16)), codec::Base64URLEncode(bytes.substr(16)),
                now + kChallengeLifetime};
  storedChallenge c;
  c.Schema = kSchema;
  c.ID = out.ID;
  // Hashes the raw bytes, just as SecretHash does after decoding, so the code sent back by a
  // client leads to the same hash.
  c.CodeHash = digest(SecretPurpose::kChallengeCode, bytes.substr(16));
  c.IssuedAt = now;
  c.ExpiresAt = out.ExpiresAt;
  secret::Wipe(raw.data(), raw.size());
  if (c.CodeHash.empty()) return Fail(kErrStorageUnavailable);
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // Starts afresh on each run of the callback, so nothing is left over should the transaction be
    // run again.
    c.Replacement.reset();
    if (replacing) {
      auto device = readDevice(tx.Documents(), ctx, tenant, *replacing);
      if (!device) return device.error();
      const Device& d = device->value.Device;
      // A device must be revoked before it can be replaced. It is read in the transaction that
      // writes the challenge, so the generation noted belongs to the row just checked.
      if (!d.RevokedAt) return kErrPairingDenied;
      c.Replacement = replacementBinding{d.ID, d.EnrollmentGeneration, d.InstanceID};
    }
    return write(tx.Documents(), ctx, tenant, challengeKey(c.ID), c, 0);
  });
  if (err) return Fail(classify(err));
  return out;
}

Result<Device> Registry::Redeem(const Context& ctx, const tenant::ID& tenant, std::string_view challengeID,
                                std::string_view code, const Device& binding, std::string_view bearer) {
  redeemAttempt a;
  a.tokenHash = SecretHash(SecretPurpose::kDeviceToken, bearer);
  if (store::RequireTenant(tenant) || !validChallengeID(challengeID) || !validDevice(binding) || a.tokenHash.empty()) {
    return Fail(kErrInvalidInput);
  }
  // A malformed code is not invalid input: its empty hash fails the comparison in redeem, so it
  // counts as a wrong attempt.
  a.codeHash = SecretHash(SecretPurpose::kChallengeCode, code);
  a.now = now_().UTC();
  if (a.now.IsZero()) return Fail(kErrInvalidInput);
  a.tenant = tenant;
  a.challengeID = std::string(challengeID);
  // The generation and the pairing time stay blank here because pair sets them; whatever the
  // caller put there is ignored.
  a.binding = {"", binding.ID, binding.InstanceID, binding.Name, {}, std::nullopt};
  redemption outcome;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto r = redeem(tx.Documents(), ctx, a);
    if (!r) return r.error();
    outcome = std::move(*r);
    return Error();
  });
  if (err) return Fail(classify(err));
  // A wrong code turns into a denial only now, after the transaction that stored the raised
  // attempt count has ended.
  if (outcome.denied) return Fail(kErrPairingDenied);
  return outcome.device;
}

// The token and device rows are read without a transaction. If the device is paired anew between
// the two reads, the generations differ and the token is denied.
Result<Device> Registry::Authenticate(const Context& ctx, const tenant::ID& tenant, std::string_view bearer) {
  const std::string hash = SecretHash(SecretPurpose::kDeviceToken, bearer);
  if (store::RequireTenant(tenant) || hash.empty()) return Fail(kErrInvalidInput);
  auto device = authenticateHash(store_->Documents(), ctx, tenant, hash);
  if (!device) return Fail(classify(device.error()));
  return device;
}

// Revoked devices are returned as well, with RevokedAt set, so a caller that needs an active
// device must look at it.
Result<Device> Registry::Lookup(const Context& ctx, const tenant::ID& tenant, std::string_view id) {
  if (store::RequireTenant(tenant) || !networksetup::ValidIdentifier(id)) return Fail(kErrInvalidInput);
  auto device = readDevice(store_->Documents(), ctx, tenant, id);
  if (!device) return Fail(classify(device.error()));
  return device->value.Device;
}

Error Registry::Revoke(const Context& ctx, const tenant::ID& tenant, std::string_view id) {
  if (store::RequireTenant(tenant) || !networksetup::ValidIdentifier(id)) return kErrInvalidInput;
  const time::Time now = now_().UTC();
  if (now.IsZero()) return kErrInvalidInput;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto device = readDevice(tx.Documents(), ctx, tenant, id);
    if (!device) return device.error();
    // Revoking again succeeds without a write and keeps the first revocation time. The token row
    // is left alone, since authenticateHash refuses a device whose RevokedAt is set.
    if (device->value.Device.RevokedAt) return Error();
    device->value.Device.RevokedAt = now;
    return write(tx.Documents(), ctx, tenant, deviceKey(id), device->value, device->version);
  });
  return err ? classify(err) : Error();
}

Result<std::vector<Device>> Registry::List(const Context& ctx, const tenant::ID& tenant) {
  return list(ctx, tenant, 0);
}

Result<std::vector<Device>> Registry::ListLimit(const Context& ctx, const tenant::ID& tenant, int limit) {
  if (limit < 1 || limit > kMaxBound) return Fail(kErrInvalidInput);
  return list(ctx, tenant, limit);
}

// Walks the tenant's whole collection page by page, since the query does not select device rows. A
// bound of 0 means no bound.
Result<std::vector<Device>> Registry::list(const Context& ctx, const tenant::ID& tenant, int bound) {
  if (store::RequireTenant(tenant)) return Fail(kErrInvalidInput);
  std::vector<Device> out;
  std::set<std::string> seen;
  store::ListQuery q;
  q.Limit = kPageSize;
  for (;;) {
    auto page = store_->Documents().List(ctx, tenant, store::kNetworkPairing, q);
    if (!page) return Fail(contextfault::Wrap(kErrStorageUnavailable, page.error()));
    for (const store::Record& rec : page->Records) {
      if (!std::string_view(rec.ID).starts_with(kDevicePrefix)) continue;
      const std::string_view id = std::string_view(rec.ID).substr(kDevicePrefix.size());
      storedDevice d;
      // One unreadable device row fails the whole listing instead of being left out silently.
      if (json::Unmarshal(rec.Payload, d, json::DecodeOptions::Strict()) || !deviceRowValid(d, id)) {
        return Fail(kErrStorageUnavailable);
      }
      // Going over the bound is an error, not a shortened list: with a bound of 2, two devices are
      // returned and a third makes the call fail.
      if (bound > 0 && static_cast<int>(out.size()) >= bound) return Fail(kErrStorageUnavailable);
      out.push_back(std::move(d.Device));
    }
    if (page->NextCursor.empty()) break;
    // A cursor that comes back a second time would keep the loop going round the same pages, so it
    // ends the listing with an error.
    if (!seen.insert(page->NextCursor).second) return Fail(kErrStorageUnavailable);
    q.After = page->NextCursor;
  }
  // Gives callers an order by device id that does not depend on how the store pages its records.
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace veltrano::networkpairing
