// A cipher for tests that behaves as the installation's store cipher does: the purposes it accepts,
// the sealed envelope, the four blind-index fields, the normalisation of indexed values and its errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/internal/store/store.h"

namespace veltrano::store::storetest {

inline const Error kErrUnknownPurpose = errors::New("crypto: unknown purpose");
inline const Error kErrMalformedEnvelope = errors::New("crypto: malformed envelope");
inline const Error kErrUnknownKey = errors::New("crypto: envelope refers to an unknown key");
inline const Error kErrDecryptionFailed =
    errors::New("crypto: decryption failed (wrong tenant, wrong purpose or tampered data)");
inline const Error kErrEmptyIndexValue = errors::New("crypto: cannot index an empty value");

// Compatibility folding, lower case, umlauts and "ß" as two letters, other diacritics removed, runs of
// white space as one blank, none at either end.
std::string NormalizeIndexValue(std::string_view value);

class TestCipher : public Cipher {
 public:
  // key: any bytes; two ciphers with different keys do not open each other's envelopes.
  explicit TestCipher(std::string key = "veltrano-test-master-key");

  Result<Bytes> Seal(const tenant::ID& tenant, std::string_view purpose, std::string_view plain) const override;
  Result<Bytes> Open(const tenant::ID& tenant, std::string_view purpose, std::string_view sealed) const override;
  Result<std::string> BlindIndex(const tenant::ID& tenant, std::string_view field,
                                 std::string_view value) const override;

  // How often each operation ran (a plain collection must never reach the cipher).
  mutable std::atomic<int> seals{0};
  mutable std::atomic<int> opens{0};
  mutable std::atomic<int> blinds{0};

 private:
  std::string Derive(std::string_view label, const tenant::ID& tenant, std::string_view kind) const;
  std::string key_;
  std::string key_id_;
  std::uint64_t serial_;
};

}  // namespace veltrano::store::storetest
