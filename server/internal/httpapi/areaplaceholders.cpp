// The areas whose handlers are not built yet: each registers its group's routes, and every route
// answers "internal.unavailable" until the area's own handlers take its place.
#include "server/internal/httpapi/domainroutes.h"

namespace veltrano::httpapi {

void RegisterDashboard(recordingMux& mux, std::shared_ptr<const OrdersDeps>, std::shared_ptr<const PrescriptionsDeps>,
                       std::shared_ptr<datachanges::Tracker>) {
  registerPendingArea(mux, "dashboard");
}

}  // namespace veltrano::httpapi
