// The master-key vault: the installation's 32-byte master key in one owner-only file, sealed for the
// running user on this machine. The key is created once with an exact read-back and replaced only with
// proof of the old key; the vault directory holds nothing but that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/keyvault/dataprotection.h"

namespace veltrano::keyvault {

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::int64_t kVaultFileLimit = 65536;
inline constexpr std::string_view kVaultFileSuffix = ".dpapi";
// Enters every account identifier, so both programs must keep these exact 16 bytes: changing them
// renames every vault file and makes every sealed key unreadable.
inline constexpr std::string_view kAccountPrefix{"veltrano-vault1\0", 16};

class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual Error Create(std::string_view key) = 0;
  // The key; the caller wipes it.
  virtual Result<std::string> Read() = 0;
};

class KeyReplacer {
 public:
  virtual ~KeyReplacer() = default;
  [[nodiscard]] virtual Error ReplaceKey(std::string_view old_key, std::string_view new_key) = 0;
};

// role + "." + 64 hex digits of SHA-256 over the prefix, the role, a NUL and the cleaned, lower-cased
// directory, so spellings differing only in case name one file. The role is "server" or "desktop";
// another role or a directory that fails the private-file path rules is kErrStorageUnavailable.
Result<std::string> AccountID(std::string_view dir, std::string_view role);

// The vault of role in dir (nothing is touched yet). The user secret of protection must lie outside
// dir, which must hold nothing but the vault file.
Result<std::shared_ptr<Store>> Open(std::string_view dir, std::string_view role, ProtectionOptions protection = {});

// The stored key; without one kErrKeyMissing, or, with create, a new random key created and read back.
// Two creators at once end with the same key.
Result<std::string> Load(const std::shared_ptr<Store>& store, bool create);

// Replaces the stored key old_key with new_key (32 bytes each) and reads new_key back.
[[nodiscard]] Error ReplaceKey(const std::shared_ptr<Store>& store, std::string_view old_key, std::string_view new_key);

// dir holds nothing but the role's vault file (an empty directory passes): anything else is
// kErrInvalidKey; a missing directory kErrKeyMissing.
[[nodiscard]] Error ValidateVaultContents(std::string_view dir, std::string_view role);

}  // namespace veltrano::keyvault
