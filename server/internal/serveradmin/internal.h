// Inside the package: the stored form of the administrator credential, the password policy and the
// one "internal.unavailable" answer of the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/store.h"

namespace veltrano::serveradmin::detail {

inline constexpr std::string_view kCredentialPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
inline constexpr std::size_t kCredentialSize = 97;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxPasswordRunes = 256;
inline constexpr std::size_t kMinPasswordRunes = 12;

inline const Error kErrDerivation = errors::New("serveradmin: deriving the credential failed");
inline const Error kErrUndecodable = errors::New("serveradmin: the stored credential is not a canonical Argon2id text");

// "internal.unavailable", keeping cause for logging; a cancelled, timed-out or environment cause is also
// told apart through contextfault.
[[nodiscard]] Error unavailable(const Error& cause = {});

// Secret bytes: the holder wipes them.
struct SaltAndKey {
  std::string salt;
  std::string key;
};

struct LoadedCredential {
  SaltAndKey stored;  // empty when required
  std::int64_t version = 0;
  bool required = false;
};

// Argon2id (v19, 2 passes, 19456 KiB, 1 lane) over the password's bytes as given, 32 bytes.
Result<std::string> deriveCredential(std::string_view password, std::string_view salt);
// The 97-byte text for password under salt.
Result<std::string> encodeCredential(std::string_view password, std::string_view salt);
// Salt and key of a canonical 97-byte text; nullopt for anything else.
std::optional<SaltAndKey> decodeCredential(std::string_view payload);
// "validation.failed" with one entry for "password", or no error.
[[nodiscard]] Error credentialPasswordPolicy(std::string_view password);
// The record, decoded; the stored payload is wiped.
Result<LoadedCredential> loadCredential(const Context& ctx, store::Store* st);

}  // namespace veltrano::serveradmin::detail
