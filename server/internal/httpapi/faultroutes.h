// The recent-faults route bound to the sessions the chain carries.
#pragma once

#include <memory>

#include "base/http/mux.h"
#include "server/internal/httpapi/activity.h"

namespace veltrano::httpapi {

// GET "/api/v1/diagnostics/faults" for the carried session's pharmacy, with capability 8.
void registerFaultRoutes(http::ServeMux& mux, std::shared_ptr<FaultRecorder> faults);

}  // namespace veltrano::httpapi
