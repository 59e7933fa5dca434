// The version of the workstation program that sent a request, as the workstation gate noted it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace veltrano::networkpairing {

// Stores the normalised text (empty when malformed).
Context WithClientVersion(const Context& ctx, std::string version);
// "" when the request did not pass the gate.
std::string ClientVersionFrom(const Context& ctx);
// The text when it is 1 to 64 bytes, begins with an ASCII letter or digit and goes on with letters, digits,
// "+", "-" and "."; else "".
std::string NormalizeClientVersion(std::string_view version);
// Both well-formed and equal byte for byte.
bool SameVersion(std::string_view a, std::string_view b);

}  // namespace veltrano::networkpairing
