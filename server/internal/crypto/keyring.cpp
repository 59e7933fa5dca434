/*
 * Turns one master secret into per-tenant, per-purpose keys and uses them to seal and open
 * envelopes and to compute blind-index tokens. NewMasterKey copies the secret and derives its
 * identifier, and NewKeyring files the keys under those identifiers. SealIn writes the primary's
 * identifier at the front of each envelope, and OpenIn reads it back to choose the key. Sealing,
 * opening and indexing all go through MasterKey::DeriveKey, which validates tenant and purpose
 * before anything else uses them. Keyring state is const once built, and its copies share it.
 */
#include <algorithm>
#include <cstring>

#include "base/codec.h"
#include "base/rand.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/crypto/primitives.h"
#include "server/internal/crypto/scheme.h"

namespace veltrano::crypto {
namespace {

// Indexed by enum value minus one, so the order must follow Purpose. The texts enter key
// derivation and additional data: changing one makes existing envelopes of that purpose impossible
// to open.
constexpr std::string_view kPurposeNames[] = {"document-v1",    "journal-v1",      "journal-ref-v1",
                                              "blind-index-v1", "account-name-v1", "session-secret-v1"};
// Same indexing as above: kUsername is 3 and sits at index 2. Changing a text changes every token
// of that field.
constexpr std::string_view kFieldNames[] = {"order-number-v1", "customer-name-v1", "username-v1", "journal-ref-v1",
                                            "open-order-number-v1"};

// An enum over uint8_t can hold any value from 0 to 255, hence the range check. A purpose added
// after kSessionSecret must move the upper bound and extend the name table.
bool ValidPurpose(Purpose p) { return p >= Purpose::kDocument && p <= Purpose::kSessionSecret; }
bool ValidField(Field f) { return f >= Field::kOrderNumber && f <= Field::kOpenOrderNumber; }

// Needs a valid purpose: for 0 the index would wrap round to a huge number. Callers reach it only
// after Validate or DeriveKey has accepted the value.
std::string_view PurposeName(Purpose p) { return kPurposeNames[static_cast<std::size_t>(p) - 1]; }

// The additional data of an envelope; the context field only when there is one.
Error AdditionalData(detail::Framed& out, const tenant::ID& tenant, Purpose purpose, std::string_view context) {
  // An empty field would still add its two length bytes and change the authenticated data, so it
  // is left out altogether. Seal and SealIn with "" therefore produce the same binding.
  if (context.empty())
    return detail::FrameInto(out, {scheme::kAdditionalDataLabel, tenant.String(), PurposeName(purpose)});
  return detail::FrameInto(out, {scheme::kAdditionalDataLabel, tenant.String(), PurposeName(purpose), context});
}

}  // namespace

std::string String(Purpose p) {
  if (!ValidPurpose(p)) return Sprintf("purpose(invalid:%d)", static_cast<int>(p));
  return std::string(PurposeName(p));
}

Error Validate(Purpose p) {
  if (!ValidPurpose(p)) return errors::Errorf("%w: %d", kErrInvalidPurpose, static_cast<int>(p));
  return Error();
}

std::string String(Field f) {
  if (!ValidField(f)) return Sprintf("field(invalid:%d)", static_cast<int>(f));
  return std::string(kFieldNames[static_cast<std::size_t>(f) - 1]);
}

Error Validate(Field f) {
  if (!ValidField(f)) return errors::Errorf("%w: %d", kErrInvalidIndexField, static_cast<int>(f));
  return Error();
}

KeyID KeyID::FromPrefix(std::string_view b) {
  std::array<std::uint8_t, kSize> bytes{};
  // Copies without a length check. OpenIn has already made sure of at least 36 bytes.
  std::memcpy(bytes.data(), b.data(), kSize);
  return KeyID(bytes);
}

std::string KeyID::String() const {
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

DerivedKey::~DerivedKey() { detail::Wipe(bytes_.data(), bytes_.size()); }

DerivedKey::DerivedKey(DerivedKey&& other) noexcept : bytes_(other.bytes_) {
  // Moving an array copies it, so the source must be wiped or the key would exist twice.
  detail::Wipe(other.bytes_.data(), other.bytes_.size());
}

DerivedKey& DerivedKey::operator=(DerivedKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy.
  if (this != &other) {
    // The old key needs no separate wipe, as all 32 bytes are overwritten.
    bytes_ = other.bytes_;
    detail::Wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

// The private copy of a master secret, wiped when the last key value sharing it goes.
class MasterKey::Secret {
 public:
  // Allocated once at the final size, so no outgrown buffer with part of the secret is left on the
  // heap.
  explicit Secret(std::string_view bytes) : data_(new char[bytes.size()]), size_(bytes.size()) {
    std::memcpy(data_.get(), bytes.data(), size_);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // The body runs before the members are destroyed, so the buffer is still allocated while it is
  // wiped.
  ~Secret() { detail::Wipe(data_.get(), size_); }
  std::string_view View() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

Result<MasterKey> NewMasterKey(std::string_view secret) {
  if (secret.size() < kMinMasterKeySize)
    return Fail(errors::Errorf("%w: got %d bytes", kErrShortMasterKey, secret.size()));
  auto copy = std::make_shared<const MasterKey::Secret>(secret);
  std::array<std::uint8_t, KeyID::kSize> id{};
  // The identifier depends on the whole secret and a label of its own, so equal secrets get equal
  // identifiers in every process.
  if (Error err = detail::HKDF(copy->View(), scheme::kKeyIDLabel, id)) {
    return Fail(errors::Errorf("crypto: deriving key id: %w", err));
  }
  return MasterKey(std::move(copy), KeyID(id));
}

Result<DerivedKey> MasterKey::DeriveKey(const tenant::ID& tenant, Purpose purpose) const {
  if (Error err = tenant.Validate()) return Fail(errors::Errorf("crypto: derive key: %w", err));
  if (Error err = Validate(purpose)) return Fail(err);
  detail::Framed info;
  // Each field carries its length, so neighbouring fields cannot run together: "ab","c" gives 00
  // 02 a b 00 01 c, while "a","bc" gives 00 01 a 00 02 b c.
  if (Error err = detail::FrameInto(info, {scheme::kDerivationLabel, tenant.String(), PurposeName(purpose)})) {
    return Fail(err);
  }
  DerivedKey key;
  if (Error err = detail::HKDF(secret_->View(), info.View(), key.MutableBytes())) {
    return Fail(errors::Errorf("crypto: derive key: %w", err));
  }
  return key;
}

Result<Keyring> NewKeyring(std::optional<MasterKey> primary, std::vector<std::optional<MasterKey>> retired) {
  if (!primary) return Fail(kErrNoPrimaryKey);
  auto state = std::make_shared<Keyring::State>(Keyring::State{*primary, {}});
  // The primary is filed too, so OpenIn needs a single lookup for current and retired keys. A
  // retired key with the same identifier replaces this entry but not state->primary.
  state->by_id.insert_or_assign(primary->ID(), *primary);
  for (std::size_t i = 0; i < retired.size(); ++i) {
    if (!retired[i]) return Fail(errors::Errorf("%w: retired key %d is nil", kErrNoPrimaryKey, i));
    state->by_id.insert_or_assign(retired[i]->ID(), *retired[i]);
  }
  return Keyring(std::move(state));
}

std::optional<MasterKey> Keyring::Key(const KeyID& id) const {
  auto it = state_->by_id.find(id);
  if (it == state_->by_id.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Keyring::SealIn(const tenant::ID& tenant, Purpose purpose, std::string_view context,
                                    std::string_view plaintext) const {
  const MasterKey& primary = state_->primary;
  // Must come before AdditionalData, which looks up the purpose name without checking it.
  auto key = primary.DeriveKey(tenant, purpose);
  if (!key) return Fail(key.error());
  detail::Framed additional;
  if (Error err = AdditionalData(additional, tenant, purpose, context)) return Fail(err);

  // Allocated once at its final size, and not zeroed first: key id, nonce, ciphertext, tag.
  const std::size_t size = plaintext.size() + kEnvelopeOverhead;
  std::string raw;
  Error failed;
  // The callback can only return a length, so its error travels out through failed; returning 0
  // leaves raw empty.
  raw.resize_and_overwrite(size, [&](char* buf, std::size_t) -> std::size_t {
    auto* out = reinterpret_cast<std::uint8_t*>(buf);
    const KeyID id = primary.ID();
    std::copy(id.Bytes().begin(), id.Bytes().end(), out);
    // The layout is key id in bytes 0 to 7, nonce in 8 to 19, ciphertext from 20, and the tag in
    // the last 16.
    std::span<std::uint8_t, kNonceSize> nonce(out + KeyID::kSize, kNonceSize);
    // GCM loses both secrecy and authenticity if a nonce repeats under one key, so each seal draws
    // a new one and a failed read ends the call.
    if (Error err = rand::Read(nonce)) {
      failed = errors::Errorf("crypto: reading nonce: %w", err);
      return 0;
    }
    failed = detail::SealGCM(key->Bytes(), nonce, additional.View(), plaintext, out + KeyID::kSize + kNonceSize);
    return failed ? 0 : size;
  });
  if (failed) return Fail(failed);
  std::string envelope;
  // Unpadded base64 takes 4n/3 characters, rounded up: 36 bytes give (144 + 2) / 3 = 48.
  envelope.reserve(kEnvelopePrefix.size() + (raw.size() * 4 + 2) / 3);
  envelope.append(kEnvelopePrefix);
  codec::Base64URLAppend(envelope, raw);
  return envelope;
}

Result<std::string> Keyring::OpenIn(const tenant::ID& tenant, Purpose purpose, std::string_view context,
                                    std::string_view envelope) const {
  if (!envelope.starts_with(kEnvelopePrefix)) {
    return Fail(errors::Errorf("%w: missing %q prefix", kErrMalformedEnvelope, kEnvelopePrefix));
  }
  auto raw = codec::Base64URLDecode(envelope.substr(kEnvelopePrefix.size()));
  if (!raw) return Fail(errors::Errorf("%w: %v", kErrMalformedEnvelope, raw.error()));
  // Exactly 36 bytes is an empty plaintext. This check also keeps the offsets and the subtraction
  // of the tag size below in range.
  if (raw->size() < kEnvelopeOverhead) {
    return Fail(
        errors::Errorf("%w: %d bytes, need at least %d", kErrMalformedEnvelope, raw->size(), kEnvelopeOverhead));
  }
  const KeyID id = KeyID::FromPrefix(*raw);
  const auto master = state_->by_id.find(id);
  if (master == state_->by_id.end()) return Fail(errors::Errorf("%w: key %s", kErrKeyNotFound, id.String()));
  // Derived from the key the envelope names, which may be a retired one.
  auto key = master->second.DeriveKey(tenant, purpose);
  if (!key) return Fail(key.error());
  detail::Framed additional;
  if (Error err = AdditionalData(additional, tenant, purpose, context)) return Fail(err);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw->data());
  std::span<const std::uint8_t, kNonceSize> nonce(bytes + KeyID::kSize, kNonceSize);
  // Ciphertext and tag together: a 44-byte envelope leaves 24 here, of which 8 are plaintext.
  const std::string_view sealed = std::string_view(*raw).substr(KeyID::kSize + kNonceSize);
  // Written whole by the cipher, so not zeroed first.
  const std::size_t size = sealed.size() - kTagSize;
  std::string plaintext;
  Error failed;
  plaintext.resize_and_overwrite(size, [&](char* buf, std::size_t) -> std::size_t {
    failed = detail::OpenGCM(key->Bytes(), nonce, additional.View(), sealed, reinterpret_cast<std::uint8_t*>(buf));
    // Returning 0 on failure keeps unauthenticated bytes out of the string.
    return failed ? 0 : size;
  });
  if (failed) return Fail(failed);
  return plaintext;
}

Result<std::string> Keyring::BlindIndex(const tenant::ID& tenant, Field field, std::string_view value) const {
  if (Error err = Validate(field)) return Fail(err);
  std::string normalized = Normalize(value);
  detail::WipeOnExit wipe_normalized(normalized);
  // Tested after folding, because a value of blanks and controls is not empty until then.
  if (normalized.empty()) return Fail(errors::Errorf("%w: %q", kErrEmptyIndexValue, value));
  auto key = state_->primary.DeriveKey(tenant, Purpose::kBlindIndex);
  if (!key) return Fail(key.error());
  // The field goes into the hashed input, not into the derivation, so all fields of a tenant share
  // one key and still get different tokens.
  auto input = detail::Frame({scheme::kBlindIndexLabel, String(field), normalized});
  if (!input) return Fail(input.error());
  detail::WipeOnExit wipe_input(*input);
  std::array<std::uint8_t, 32> digest{};
  if (Error err = detail::HMACSHA256(key->Bytes(), *input, digest)) {
    return Fail(errors::Errorf("crypto: blind index: %w", err));
  }
  // The token keeps the first 16 of the 32 digest bytes, which makes 32 hex digits.
  std::string token = codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  detail::Wipe(digest.data(), digest.size());
  return token;
}

Result<DerivedKey> Keyring::SourceIdentityKey(const tenant::ID& tenant) const {
  auto blind = state_->primary.DeriveKey(tenant, Purpose::kBlindIndex);
  if (!blind) return Fail(blind.error());
  DerivedKey key;
  // The HMAC is written straight into the DerivedKey, so no second buffer holds the result.
  if (Error err = detail::HMACSHA256(blind->Bytes(), scheme::kSourceIdentityLabel, key.MutableBytes())) {
    return Fail(errors::Errorf("crypto: source identity key: %w", err));
  }
  return key;
}

bool EqualSecretString(std::string_view a, std::string_view b) {
  // Different lengths return at once, so the time taken may reveal the length but not the place of
  // a difference.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  // Every byte pair is looked at, whatever differs first.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A difference sets bits that later equal pairs cannot clear: 'c' ^ 'd' is 0x07, and OR with 0
    // keeps it. The volatile accumulator stops the compiler from ending the loop early.
    acc = static_cast<unsigned char>(acc | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return acc == 0;
}

}  // namespace veltrano::crypto
