#include "server/internal/httpapi/networkdevice.h"

#include <string>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/networksetup_routes.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/steps.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::httpapi {

namespace {

bool getOrHead(const http::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

}  // namespace

Result<std::shared_ptr<http::Handler>> WithNetworkDeviceIdentity(std::shared_ptr<http::Handler> handler,
                                                                 const tenant::ID& pharmacy, const Options& options,
                                                                 const networkpairing::Device& device) {
  const Error required = errors::New("httpapi: verified network identity is required");
  const networksetup::Device described{device.ID, device.InstanceID, device.Name};
  if (!handler || pharmacy.Validate() || pharmacy.IsPlatform() || described.Validate() ||
      !validPairingHex(device.EnrollmentGeneration) || device.RevokedAt) {
    return Fail(required);
  }
  networksetup::Identity identity{pharmacy.String(), device.ID, device.InstanceID, device.EnrollmentGeneration};
  auto logger = options.Logger ? options.Logger : std::optional<log::Logger>(log::Default());
  auto mux = std::make_shared<http::ServeMux>();
  mux->HandleFunc("GET " + std::string(kNetworkIdentityPath),
                  [identity, pharmacy](http::ResponseWriter& w, http::Request&) {
                    if (auto* noter = http::ResponseController::Find<response::ActivityNoter>(&w))
                      noter->NoteActivity("", "", identity.DeviceID, pharmacy);
                    w.Header().Set("Cache-Control", "no-store");
                    response::JSON(w, 200, identity);
                  });
  auto guard = http::MakeHandler([mux](http::ResponseWriter& w, http::Request& r) {
    if (!r.URL.RawQuery.empty() || r.URL.ForceQuery || !r.URL.RawPath.empty() || !r.URL.Opaque.empty() ||
        r.URL.EscapedPath() != r.URL.Path) {
      return response::Error(w, apperr::New("authz.forbidden"));
    }
    if (!getOrHead(r)) return response::MethodNotAllowed(w, {"GET"});
    mux->ServeHTTP(w, r);
  });
  std::vector<http::Middleware> steps = {
      recoverPanics(logger),
      requestID,
      securityHeaders,
      logRequests(logger, recordActivity(options.Activity, options.Faults, logger)),
      noteRegisteredActivityRoute(mux, mux),
  };
  auto identityRoute = chain(guard, steps);
  return http::MakeHandler([identityRoute, handler](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == kNetworkIdentityPath) return identityRoute->ServeHTTP(w, r);
    handler->ServeHTTP(w, r);
  });
}

void RefuseUnpairedNetworkIdentity(http::ResponseWriter& w, http::Request& r) {
  if (networkSetupTransportAllowed(r) && r.URL.Path == kNetworkIdentityPath) {
    if (getOrHead(r)) return response::Error(w, apperr::New("auth.required"));
    return response::MethodNotAllowed(w, {"GET"});
  }
  response::Error(w, apperr::New("authz.forbidden"));
}

}  // namespace veltrano::httpapi
