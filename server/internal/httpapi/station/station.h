// The station (work place) a request says it acts for: the header "X-Station-Id", or, when that is
// blank, the member "stationId" of a JSON body. The value is the client's own claim: it labels the work
// and goes into the write identity, and must never decide what the caller may do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/http.h"

namespace veltrano::station {

inline constexpr std::string_view kHeader = "X-Station-Id";
// One byte more than the JSON body limit, so that a larger body is seen to be cut off.
inline constexpr std::int64_t kBodyLookupBytes = 1048577;

// Resolves each request's station and carries it in the request context; never refuses a request, and
// leaves the whole body readable for the handler.
std::shared_ptr<http::Handler> Resolve(std::shared_ptr<http::Handler> next);

// The station carried by ctx, "" when none.
std::string From(const Context& ctx);
Context WithID(const Context& ctx, std::string id);

}  // namespace veltrano::station
