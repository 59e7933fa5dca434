// The local print route of a paired device: POST "/api/v1/print/local" with its own chain, the actor
// it establishes for the coordinator, the strict call body a workstation sends, and the answer codes of
// the coordinator's failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "server/internal/httpapi/networkdevice.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::httpapi {

inline constexpr std::int64_t kNetworkPrintCallLimit = 1048576;
inline constexpr std::string_view kLocalPrintPath = "/api/v1/print/local";
// What an answer may add to the Base64 of its document.
inline constexpr std::int64_t kLocalPrintAnswerOverhead = 2097152;

// Where the route keeps the actor for the coordinator.
extern const ContextKey<networkprinting::Actor> networkPrintActorKey;

// Sends the cleaned path "/api/v1/print/local" and everything below it to the local print chain, the
// rest to next. device has been checked by NewNetworkDeviceHandler.
std::shared_ptr<http::Handler> withNetworkPrinting(std::shared_ptr<http::Handler> next, const Options& options,
                                                   const NetworkDeviceOptions& device);

// The coordinator's actor: the one the route stored, while the session and station of the context
// still name it and the session may operate the pharmacy. A missing capability is the authorization
// refusal, every other shortfall "auth.required".
veltrano::Result<networkprinting::Actor> NetworkPrintActor(const Context& ctx);

// The call of a local print request: at most 1 MiB of "application/json" (the type checked only for a
// body of non-zero length), one object without repeated member names at any depth, no unknown member,
// nothing after it. The read body is zeroed afterwards.
Result<networkprinting::Call> decodeNetworkPrintCall(http::ResponseWriter& w, http::Request& r);

// The coordinator's sentinels as answer codes; anything else through the print fault mapping.
Error networkPrintFault(const Error& err);

}  // namespace veltrano::httpapi
