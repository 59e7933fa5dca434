// Station PINs and other short secrets that the server checks itself, stored as Argon2id strings in
// the PHC form "$argon2id$v=19$m=...,t=...,p=...$salt$hash".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::auth {

// One error for a wrong PIN, an empty PIN and an unreadable stored string alike.
inline const Error kErrPINMismatch = errors::New("auth: the station PIN does not verify");

// A fresh salt each call, so hashing one PIN twice gives two strings.
Result<std::string> HashPIN(std::string_view pin);
[[nodiscard]] Error VerifyPIN(std::string_view pin, std::string_view stored);

namespace detail {

struct PINHash {
  std::uint32_t memory = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;
  std::string hash;
};

// Failures are kErrPINMismatch.
Result<PINHash> parsePINHash(std::string_view stored);

}  // namespace detail

}  // namespace veltrano::auth
