// The hardware routes of a paired workstation: polling for a waiting hardware command, claiming it as a
// frame and acknowledging it with its result, through the command broker's handle for that workstation.
// Mounted only when a per-device handler is given a broker handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "base/http/http.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/networkhardware/broker.h"
#include "server/internal/networkhardware/networkhardware.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kHardwarePrefix = "/api/v1/network/hardware";
inline constexpr std::string_view kHardwarePollPath = "/api/v1/network/hardware/poll";
inline constexpr std::string_view kHardwareClaimPath = "/api/v1/network/hardware/claim";
inline constexpr std::string_view kHardwareAckPrefix = "/api/v1/network/hardware/ack/";
inline constexpr std::string_view kHardwareMediaType = "application/vnd.veltrano.hardware-v1";
// The body limit of the poll and claim requests and of the poll answer.
inline constexpr std::int64_t kHardwareBodyLimit = 4096;

// Requests under the hardware prefix go through the hardware chain to the three routes; all others go
// to next unchanged.
std::shared_ptr<http::Handler> withNetworkHardware(std::shared_ptr<http::Handler> next,
                                                   std::shared_ptr<networkhardware::Bound> hardware,
                                                   const Options& options);

// Reads a canonical JSON body of at most limit bytes into out; false when it has answered a refusal
// ("request.unsupported_media_type" or "request.malformed_json").
bool hardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, networkhardware::Empty& out);
bool hardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, networkhardware::ClaimRequest& out);
bool hardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, networkhardware::Result& out);

// The notice as a canonical JSON answer, not stored by caches.
void hardwareJSONResponse(http::ResponseWriter& w, const networkhardware::Notice& notice);

// A denial (also wrapped) as "authz.forbidden", anything else as "internal.unavailable".
void hardwareError(http::ResponseWriter& w, const Error& err);

}  // namespace veltrano::httpapi
