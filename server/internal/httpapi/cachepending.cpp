/*
 * Sets the marker header to "1"; a repeated call changes nothing.
 */
#include "server/internal/httpapi/cachepending.h"

namespace veltrano::httpapi {

void markCachePending(http::ResponseWriter& w) { w.Header().Set(std::string(kCachePendingHeader), "1"); }

}  // namespace veltrano::httpapi
