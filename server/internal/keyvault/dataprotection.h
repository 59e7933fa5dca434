// Data protection for the current user on this machine, the seal under the master-key vault file.
//
// A blob is a version byte, a 12-byte nonce and the AES-256-GCM ciphertext and tag of the data, with
// the caller's entropy as additional data. Its key is derived with HKDF-SHA256 from a 32-byte random
// secret of this user (an owner-only file, made the first time something is protected), salted with the
// machine identity and bound to the user id. Machine and user ids are readable by anyone, so they never
// make a key on their own: without the secret file nothing opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace veltrano::keyvault {

inline constexpr std::uint8_t kProtectedBlobVersion = 1;
// Bounds of protected input and of a blob, as the vault file allows.
inline constexpr std::size_t kMaxProtectedSize = 65536;
inline constexpr std::size_t kUserSecretSize = 32;
inline constexpr std::string_view kDefaultMachineIDPath = "/etc/machine-id";

struct ProtectionOptions {
  // The owner-only file holding this user's secret; empty: DefaultUserSecretPath().
  std::string secret_path;
  // The file naming this machine; empty: kDefaultMachineIDPath.
  std::string machine_id_path;
  // The user the protection belongs to; unset: the effective user of the process.
  std::optional<std::uint32_t> user_id;
};

// "veltrano/data-protection/user.secret" below $XDG_DATA_HOME, else below ~/.local/share (home from
// $HOME, else the password database). kErrStorageUnavailable when no absolute place is found.
Result<std::string> DefaultUserSecretPath();

class DataProtection {
 public:
  // Settles the places: a missing default secret place is kErrStorageUnavailable.
  static Result<DataProtection> New(ProtectionOptions options = {});

  const std::string& SecretPath() const { return secret_path_; }

  // Seals data (1 to 65536 bytes) with non-empty entropy, else kErrInvalidKey. Makes the user secret
  // when there is none yet.
  Result<std::string> Protect(std::string_view data, std::string_view entropy) const;
  // Opens a blob of Protect. A blob of another user, machine or secret, or without a secret or machine
  // identity, is kErrStorageUnavailable; a blob that is no blob at all is kErrInvalidKey.
  Result<std::string> Unprotect(std::string_view blob, std::string_view entropy) const;

 private:
  DataProtection(std::string secret_path, std::string machine_id_path, std::uint32_t user_id)
      : secret_path_(std::move(secret_path)), machine_id_path_(std::move(machine_id_path)), user_id_(user_id) {}

  std::string secret_path_;
  std::string machine_id_path_;
  std::uint32_t user_id_;
};

}  // namespace veltrano::keyvault
