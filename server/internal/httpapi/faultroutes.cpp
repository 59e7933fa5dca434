/*
 * Binds the recent-faults route to the session in the request context. The two-argument overload
 * supplies two callbacks, one finding the tenant and one checking the capability, and hands them
 * to the three-argument overload, which registers the route.
 */
#include "server/internal/httpapi/faultroutes.h"

#include <utility>

#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void registerFaultRoutes(http::ServeMux& mux, std::shared_ptr<FaultRecorder> faults) {
  faultRouteDeps deps;
  deps.SessionTenant = [](const http::Request& r) -> std::optional<tenant::ID> {
    auto session = SessionFrom(r.Context());
    if (!session) return std::nullopt;
    return session->Tenant;
  };
  deps.RequireManagePharmacy = [](http::ResponseWriter& w, const http::Request& r, const tenant::ID& pharmacy) {
    return requireCapability(w, r, authz::Capability::ManagePharmacy, pharmacy);
  };
  registerFaultRoutes(mux, std::move(faults), std::move(deps));
}

}  // namespace veltrano::httpapi
