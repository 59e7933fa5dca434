// The version-1 payload of a session token, all integers big-endian:
// version 1 | scope | role | Version (8) | issued (8) | expires (8) | S | subject | T | tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/auth/auth.h"

namespace veltrano::auth::detail {

inline constexpr std::size_t kPayloadFixedSize = 29;

// A decoded payload; times as raw Unix seconds, turned into times only after the clock checks bound them.
struct RawSession {
  Identity identity;
  std::int64_t issued = 0;
  std::int64_t expires = 0;
};

std::optional<std::uint8_t> ScopeWire(authz::Scope s);
std::optional<std::uint8_t> RoleWire(authz::Role r);

// Failures wrap kErrUnusableSigner.
Result<std::string> encodePayload(const Identity& identity, std::int64_t issued, std::int64_t expires);
// Failures are BadToken refusals.
Result<RawSession> decodePayload(std::string_view p);

}  // namespace veltrano::auth::detail
