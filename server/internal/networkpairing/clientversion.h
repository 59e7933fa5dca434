// The version of the workstation program that sent a request, as the workstation gate noted it.
#pragma once

#include <string>

#include "base/context.h"

namespace veltrano::networkpairing {

Context WithClientVersion(const Context& ctx, std::string version);
// "" when the request did not pass the gate.
std::string ClientVersionFrom(const Context& ctx);

}  // namespace veltrano::networkpairing
