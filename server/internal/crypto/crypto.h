// Field encryption: per-pharmacy, per-purpose keys derived from one installation-wide master key, the
// self-describing "VTE2:" envelope, and blind-index tokens that let the store find encrypted documents
// by an exact, normalised value.
//
// Secrets are wiped: a master key's copy when its last holder goes, derived keys when their holder
// goes, and every intermediate buffer that held a key or a clear value on every way out. Nothing
// derived is cached.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::crypto {

inline const Error kErrMalformedEnvelope = errors::New("crypto: malformed envelope");
inline const Error kErrKeyNotFound = errors::New("crypto: envelope refers to an unknown key");
inline const Error kErrDecryptionFailed =
    errors::New("crypto: decryption failed (wrong tenant, wrong purpose or tampered data)");
inline const Error kErrInvalidPurpose = errors::New("crypto: unknown purpose");
inline const Error kErrShortMasterKey = errors::New("crypto: master key is shorter than 32 bytes");
inline const Error kErrNoPrimaryKey = errors::New("crypto: keyring has no primary key");
inline const Error kErrInvalidIndexField = errors::New("crypto: unknown index field");
inline const Error kErrEmptyIndexValue = errors::New("crypto: cannot index an empty value");

inline constexpr std::string_view kEnvelopePrefix = "VTE2:";
inline constexpr std::size_t kMinMasterKeySize = 32;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Key identifier, nonce and tag around the ciphertext.
inline constexpr std::size_t kEnvelopeOverhead = 8 + kNonceSize + kTagSize;

// What a derived key is for. Its name enters every key and every envelope.
enum class Purpose : std::uint8_t {
  kDocument = 1,       // "document-v1": encrypted store documents, sealed installation files
  kJournal = 2,        // "journal-v1": journal entry payloads
  kJournalRef = 3,     // "journal-ref-v1": journal references
  kBlindIndex = 4,     // "blind-index-v1": the key of blind-index tokens
  kAccountName = 5,    // "account-name-v1": account names
  kSessionSecret = 6,  // "session-secret-v1": session-signing secret and release key, for the platform scope
};
// The name; "purpose(invalid:N)" for a value outside 1 to 6.
std::string String(Purpose p);
// kErrInvalidPurpose ("%w: %d") for a value outside 1 to 6.
[[nodiscard]] Error Validate(Purpose p);

// The blind-indexed field. Its name enters every token, so fields never share tokens.
enum class Field : std::uint8_t {
  kOrderNumber = 1,      // "order-number-v1"
  kCustomerName = 2,     // "customer-name-v1"
  kUsername = 3,         // "username-v1"
  kJournalRef = 4,       // "journal-ref-v1"
  kOpenOrderNumber = 5,  // "open-order-number-v1"
};
// The name; "field(invalid:N)" for a value outside 1 to 5.
std::string String(Field f);
// kErrInvalidIndexField ("%w: %d") for a value outside 1 to 5.
[[nodiscard]] Error Validate(Field f);

// Names a master key without revealing it; also its fingerprint wherever the system shows which key is
// in use.
class KeyID {
 public:
  static constexpr std::size_t kSize = 8;

  KeyID() = default;
  explicit KeyID(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // The first kSize bytes of b (which must hold at least that many).
  static KeyID FromPrefix(std::string_view b);

  const std::array<std::uint8_t, kSize>& Bytes() const { return bytes_; }
  // 16 lower-case hex digits, first byte first.
  std::string String() const;

  friend auto operator<=>(const KeyID&, const KeyID&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// 32 bytes of derived key material. Move-only, so no stray copy outlives it; wiped when it goes.
class DerivedKey {
 public:
  DerivedKey() = default;
  ~DerivedKey();
  DerivedKey(DerivedKey&& other) noexcept;
  DerivedKey& operator=(DerivedKey&& other) noexcept;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;

  std::span<const std::uint8_t, kKeySize> Bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeySize> MutableBytes() { return bytes_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

class MasterKey;
// Copies secret (at least 32 bytes; longer secrets count whole), so the caller may wipe its own buffer.
// Refuses a shorter one with kErrShortMasterKey ("%w: got %d bytes").
Result<MasterKey> NewMasterKey(std::string_view secret);

// One master key. Immutable; copies share one wiped-on-last-release copy of the secret.
class MasterKey {
 public:
  KeyID ID() const { return id_; }

  // The key for (tenant, purpose): the tenant is validated first ("crypto: derive key: %w"), then the
  // purpose (its error unchanged).
  Result<DerivedKey> DeriveKey(const tenant::ID& tenant, Purpose purpose) const;

 private:
  class Secret;
  MasterKey(std::shared_ptr<const Secret> secret, KeyID id) : secret_(std::move(secret)), id_(id) {}
  friend Result<MasterKey> NewMasterKey(std::string_view secret);

  std::shared_ptr<const Secret> secret_;
  KeyID id_;
};

// A primary master key that seals everything new and keys every blind index, and the retired keys whose
// envelopes still open. Immutable; cheap to copy.
class Keyring {
 public:
  const MasterKey& Primary() const { return state_->primary; }
  // The primary or a retired key with that identifier.
  std::optional<MasterKey> Key(const KeyID& id) const;

  // "VTE2:" and the URL-safe base64 (no padding) of key id, fresh nonce, ciphertext and tag, bound to
  // (tenant, purpose, context). An empty context binds the same as none.
  Result<std::string> SealIn(const tenant::ID& tenant, Purpose purpose, std::string_view context,
                             std::string_view plaintext) const;
  Result<std::string> Seal(const tenant::ID& tenant, Purpose purpose, std::string_view plaintext) const {
    return SealIn(tenant, purpose, "", plaintext);
  }

  // The plaintext of an envelope sealed for (tenant, purpose, context) under any key of the ring. The
  // envelope is parsed and its key found before the tenant and purpose are checked; a failed
  // authentication is kErrDecryptionFailed itself.
  Result<std::string> OpenIn(const tenant::ID& tenant, Purpose purpose, std::string_view context,
                             std::string_view envelope) const;
  Result<std::string> Open(const tenant::ID& tenant, Purpose purpose, std::string_view envelope) const {
    return OpenIn(tenant, purpose, "", envelope);
  }

  // 32 lower-case hex digits: the blind-index token of value's normalised form for (tenant, field),
  // keyed by the primary only. Checks the field, then the value, then the tenant.
  Result<std::string> BlindIndex(const tenant::ID& tenant, Field field, std::string_view value) const;

  // The key of every stored source digest of the pharmacy (sourceid::Sum): HMAC-SHA256 under the
  // pharmacy's blind-index key of the primary over a fixed text, so that the blind-index key itself
  // never keys a digest. The tenant is checked as DeriveKey checks it.
  Result<DerivedKey> SourceIdentityKey(const tenant::ID& tenant) const;

 private:
  struct State {
    MasterKey primary;
    std::map<KeyID, MasterKey> by_id;
  };
  explicit Keyring(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  friend Result<Keyring> NewKeyring(std::optional<MasterKey> primary, std::vector<std::optional<MasterKey>> retired);

  std::shared_ptr<const State> state_;
};

// No primary: kErrNoPrimaryKey itself; a missing retired key: "%w: retired key %d is nil" (from 0). A
// later key with an identifier seen before replaces the earlier entry; the primary stays primary.
Result<Keyring> NewKeyring(std::optional<MasterKey> primary, std::vector<std::optional<MasterKey>> retired = {});

// Equality of two secrets in time that does not depend on where they differ. Empty texts never match.
bool EqualSecretString(std::string_view a, std::string_view b);

// The folding behind blind-index tokens: compatibility forms, simple lower case, German umlauts and "ß"
// as two letters, other diacritics stripped, blanks collapsed. Invalid UTF-8 bytes read as U+FFFD.
// Character classes are those of Unicode 15.0.
std::string Normalize(std::string_view text);

}  // namespace veltrano::crypto
