// The local print route's body and fault mapping: the strict call body a workstation sends, and the
// answer codes of the coordinator's failures.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "base/http/http.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::httpapi {

inline constexpr std::int64_t kNetworkPrintCallLimit = 1048576;

// The call of a local print request: at most 1 MiB of "application/json" (the type checked only for a
// body of non-zero length), one object without repeated member names at any depth, no unknown member,
// nothing after it. The read body is zeroed afterwards.
Result<networkprinting::Call> decodeNetworkPrintCall(http::ResponseWriter& w, http::Request& r);

// The coordinator's sentinels as answer codes; anything else through the print fault mapping.
Error networkPrintFault(const Error& err);

}  // namespace veltrano::httpapi
