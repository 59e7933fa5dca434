// What a paired workstation learns of itself: the identity route in front of its own API, and what an
// unpaired network client is told of that route before the server is bound.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors.h"
#include "base/http/http.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kNetworkIdentityPath = "/api/v1/network-setup/identity";

// Wraps a device's API with the identity route; "httpapi: verified network identity is required" for a
// missing handler, an invalid or platform pharmacy, a device that is no valid network-setup device, an
// enrollment generation that is not 32 lower-case hex digits, or a revoked device.
Result<std::shared_ptr<http::Handler>> WithNetworkDeviceIdentity(std::shared_ptr<http::Handler> handler,
                                                                 const tenant::ID& pharmacy, const Options& options,
                                                                 const networkpairing::Device& device);

// The answer while the server has no approved binding: the identity route over an acceptable transport
// asks for authentication (GET and HEAD) or names its method; everything else is forbidden.
void RefuseUnpairedNetworkIdentity(http::ResponseWriter& w, http::Request& r);

}  // namespace veltrano::httpapi
