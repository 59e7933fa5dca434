// Sealed installation documents: one JSON record per private file, encrypted and authenticated under the
// installation's master key and bound to the file kind's context label; records that change over time
// are kept as numbered generation files (write the next number, keep the newest three).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::bootstrap {

inline constexpr std::size_t kMasterKeySize = 32;
// Plaintext of a generation record, and the size of a generation file.
inline constexpr std::size_t kGenerationJSONLimit = 65536;
inline constexpr std::int64_t kGenerationFileCap = 131072;
// The largest generation number (2^40).
inline constexpr std::uint64_t kMaxGeneration = std::uint64_t{1} << 40;
// Generations at least this many numbers behind the newest are pruned.
inline constexpr std::uint64_t kKeptGenerations = 3;

// The key ring that seals every bootstrap file; the master key must be exactly 32 bytes.
Result<crypto::Keyring> profileKeyring(std::string_view masterKey);

// The compact, HTML-safe JSON form of a record, as every sealed record is written.
template <class T>
Result<SecretBytes> documentJSON(const T& value) {
  auto text = json::Marshal(value);
  if (!text) return Fail(kErrProfile);
  return SecretBytes(std::move(*text));
}

// Seals JSON text (at most limit bytes) under label.
Result<SecretBytes> sealJSON(std::string_view masterKey, std::string_view label, std::size_t limit,
                             std::string_view json);

template <class T>
Result<SecretBytes> sealDocument(std::string_view masterKey, std::string_view label, std::size_t limit,
                                 const T& value) {
  if (auto ring = profileKeyring(masterKey); !ring) return Fail(ring.error());
  auto text = documentJSON(value);
  if (!text) return Fail(text.error());
  return sealJSON(masterKey, label, limit, text->View());
}

// The plaintext JSON of a sealed document.
Result<SecretBytes> openDocument(std::string_view masterKey, std::string_view label, std::string_view sealed);

// Exactly one JSON value that fits the record: no undeclared member, nothing but white space after it.
template <class T>
[[nodiscard]] Error decodeDocument(std::string_view plaintext, T& target) {
  if (json::Unmarshal(plaintext, target, json::DecodeOptions::Strict())) return kErrProfile;
  return Error();
}

// The first value only; undeclared members are ignored.
template <class T>
[[nodiscard]] Error decodeLenient(std::string_view plaintext, T& target) {
  if (json::Unmarshal(plaintext, target, json::DecodeOptions::Lenient())) return kErrProfile;
  return Error();
}

// Reads a private sealed file, opens it under label and decodes it strictly (canonical: it must also
// write back to exactly the opened plaintext). The key vault's not-found error when the file is absent,
// kErrProfile for anything else. bytes, when given, receives the file's sealed bytes.
template <class T>
[[nodiscard]] Error readSealedRecord(const std::string& path, std::int64_t cap, std::string_view label,
                                     std::string_view masterKey, std::size_t jsonLimit, bool canonical, T& out,
                                     SecretBytes* bytes = nullptr);

// The generation numbers in dir for prefix, ascending; a missing directory has none.
Result<std::vector<std::uint64_t>> sealedGenerations(std::string_view dir, std::string_view prefix);
// The names in dir; a missing directory has none, an unreadable one gives kErrProfile.
Result<std::vector<std::string>> directoryNames(std::string_view dir);
// The bytes of a private file; the key vault's not-found error when it is absent, kErrProfile for any
// other failure.
Result<SecretBytes> readPrivateFile(const std::string& path, std::int64_t cap);
// name inside the directory dir.
std::string filePath(std::string_view dir, std::string_view name);
// prefix, n in 20 digits, ".sealed".
std::string sealedGenerationName(std::string_view prefix, std::uint64_t n);
Result<SecretBytes> openSealedGeneration(std::string_view dir, std::string_view prefix, std::string_view label,
                                         std::uint64_t n, std::string_view masterKey);

// Opens generation n and decodes it leniently; the caller checks the record's content.
template <class T>
[[nodiscard]] Error readSealedGeneration(std::string_view dir, std::string_view prefix, std::string_view label,
                                         std::uint64_t n, T& target, std::string_view masterKey) {
  auto plain = openSealedGeneration(dir, prefix, label, n, masterKey);
  if (!plain) return plain.error();
  return decodeLenient(plain->View(), target);
}

// Writes the next generation from the JSON that build gives for its number, then prunes old ones.
[[nodiscard]] Error writeSealedGenerationJSON(std::string_view dir, std::string_view prefix, std::string_view label,
                                              std::string_view masterKey,
                                              const std::function<Result<SecretBytes>(std::uint64_t)>& build);

template <class Build>
[[nodiscard]] Error writeSealedGeneration(std::string_view dir, std::string_view prefix, std::string_view label,
                                          std::string_view masterKey, Build&& build) {
  return writeSealedGenerationJSON(dir, prefix, label, masterKey,
                                   [&](std::uint64_t n) -> Result<SecretBytes> { return documentJSON(build(n)); });
}

template <class T>
Error readSealedRecord(const std::string& path, std::int64_t cap, std::string_view label, std::string_view masterKey,
                       std::size_t jsonLimit, bool canonical, T& out, SecretBytes* bytes) {
  auto read = readPrivateFile(path, cap);
  if (!read) return read.error();
  auto plain = openDocument(masterKey, label, read->View());
  if (!plain || plain->size() > jsonLimit || decodeDocument(plain->View(), out)) return kErrProfile;
  if (canonical) {
    auto again = documentJSON(out);
    if (!again || again->View() != plain->View()) return kErrProfile;
  }
  if (bytes) *bytes = std::move(*read);
  return Error();
}

namespace detail {
// The pause between reads of a file that the key vault found locked.
inline constexpr std::chrono::milliseconds kReadRetryPause{150};
inline constexpr int kReadAttempts = 3;
}  // namespace detail

}  // namespace veltrano::bootstrap
