// The env file "veltrano.env": KEY=VALUE lines under the process environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/config/lookup.h"

namespace veltrano::config {

inline constexpr std::size_t kMaxEnvLine = 64 * 1024;
inline constexpr std::string_view kManifestSource = "protected installation manifest";

// Parses the assignments of an env file; source names the file in messages.
Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view bytes, std::string_view source);

// A lookup in which `environment` (normally the process environment) answers first, even with an
// empty value, and the file's assignments answer the rest.
Result<Lookup> FromBytesThenEnvironment(std::string_view bytes, Lookup environment);

}  // namespace veltrano::config
