// The session-policy answers: the installation's idle timeout as the interface shows it, changed only
// where the API runs locally or from the server administrator's window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "server/internal/auth/auth.h"
#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/sessionpolicy/sessionpolicy.h"

namespace veltrano::httpapi {

// GET answers {"idleTimeoutSeconds", "source", "editable"}; PUT decodes {"idleTimeoutSeconds"} strictly,
// validates and saves it, then answers what the store holds.
void serveSessionPolicy(http::ResponseWriter& w, http::Request& r, sessionpolicy::SessionPolicy* policy,
                        std::string_view source, bool editable);

// What the route "/api/v1/session-policy" reads of the request and of the handler's options.
struct sessionPolicyRouteInput {
  const auth::Session* Session = nullptr;  // the carried session; null without one
  const SessionOptions* Sessions = nullptr;
  bool SetupServer = false;
  std::string_view ActivityDeviceID;
  // The principal of a session.
  std::function<authz::Principal(const auth::Session&)> PrincipalOf;
};

// GET and PUT "/api/v1/session-policy". Editable only where the API runs locally (neither the set-up
// server nor a paired workstation's instance) and the caller may manage the pharmacy; a PUT elsewhere is
// "authz.forbidden". The source is "local" or "server".
void serveSessionPolicyRoute(http::ResponseWriter& w, http::Request& r, const sessionPolicyRouteInput& in);

// What the two session-policy routes need of the API handler: how a request's session and its
// principal are found, and the handler's session options and managed flags.
struct sessionPolicyRoutes {
  std::function<std::optional<auth::Session>(const http::Request& r)> SessionOf;
  std::function<authz::Principal(const auth::Session&)> PrincipalOf;
  std::shared_ptr<const SessionOptions> Sessions;
  bool SetupServer = false;
  std::string ActivityDeviceID;
};

// Registers "GET /api/v1/session-policy" and "PUT /api/v1/session-policy".
void registerSessionPolicyRoutes(http::ServeMux& mux, sessionPolicyRoutes routes);

// What the server window's session-policy handler needs of the administration surface.
struct serverSessionPolicyDeps {
  // Checks the administrator session; background marks the request as background activity.
  std::function<Error(http::Request& r, bool background)> require;
  // Loads the server-management configuration; only its failure matters here.
  std::function<Error(const Context& ctx)> loadConfiguration;
  // Notes the request's activity as the server administrator.
  std::function<void(http::ResponseWriter& w)> noteServerAdministrator;
  std::shared_ptr<sessionpolicy::SessionPolicy> policy;
};

// The server window's handler of GET and PUT "/api/v1/server-management/session-policy": source
// "server", always editable once the administrator session holds. Without require or
// loadConfiguration it answers "internal.unavailable".
void serveServerSessionPolicy(http::ResponseWriter& w, http::Request& r, const serverSessionPolicyDeps& deps);

}  // namespace veltrano::httpapi
