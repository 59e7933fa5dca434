// Package-internal parts of pacing, reachable by its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/header.h"
#include "base/time/time.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"

namespace veltrano::telemedicine::pacing::internal {

// ctx marked for lane; nothing in the system marks a context, so only tests reach the background lane.
Context withLane(const Context& ctx, std::string_view lane);

// The key under which a host's budget is kept: "(unknown)" for a blank host, else the host part (with
// its port as written) in lower case.
std::string hostKey(std::string_view host);

// The wait that a Retry-After header, a body and the time now demand (see Coordinator::RetryAfter).
time::Duration retryAfterAt(const http::Header* header, std::string_view body, time::Time now);

// An HTTP date in any of the three forms HTTP/1.1 allows: IMF-fixdate, RFC 850, asctime.
std::optional<time::Time> parseHTTPDate(std::string_view text);

}  // namespace veltrano::telemedicine::pacing::internal
