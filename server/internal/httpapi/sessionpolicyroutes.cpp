/*
 * Answers reading and changing the idle timeout for two callers, the API route and the server
 * window. Each caller settles who may do what and then hands over to serveSessionPolicy, which
 * saves on a PUT and in both cases answers with a fresh load. That shared function does not check
 * rights itself: its editable flag is only shown, so the callers must refuse before they call it.
 */
#include "server/internal/httpapi/sessionpolicyroutes.h"

#include <string>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {
namespace {

struct sessionPolicyView {
  std::int64_t idleTimeoutSeconds = 0;
  std::string source;
  bool editable = false;
  static void JsonFields(json::Fields<sessionPolicyView>& f) {
    f.Field("idleTimeoutSeconds", &sessionPolicyView::idleTimeoutSeconds);
    f.Field("source", &sessionPolicyView::source);
    f.Field("editable", &sessionPolicyView::editable);
  }
};

// A missing member leaves 0 here, which Validate refuses, so an empty object cannot change the
// policy.
struct sessionPolicyChange {
  std::int64_t idleTimeoutSeconds = 0;
  static void JsonFields(json::Fields<sessionPolicyChange>& f) {
    f.Field("idleTimeoutSeconds", &sessionPolicyChange::idleTimeoutSeconds);
  }
};

}  // namespace

void serveSessionPolicy(http::ResponseWriter& w, http::Request& r, sessionpolicy::SessionPolicy* policy,
                        std::string_view source, bool editable) {
  if (policy == nullptr) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  // The save comes before any load, so a PUT can replace a damaged policy whose load would fail.
  if (r.Method == "PUT") {
    sessionPolicyChange change;
    if (!response::DecodeJSON(w, r, change)) return;
    if (Error err = sessionpolicy::Validate(change.idleTimeoutSeconds)) {
      response::Error(w, err);
      return;
    }
    if (Error err = policy->Save(r.Context(), change.idleTimeoutSeconds)) {
      response::Error(w, err);
      return;
    }
  }
  // Loaded again after a save, so the answer shows what the store holds and not what the client
  // sent.
  auto seconds = policy->Load(r.Context());
  if (!seconds.has_value()) {
    response::Error(w, seconds.error());
    return;
  }
  response::JSON(w, 200, sessionPolicyView{*seconds, std::string(source), editable});
}

void serveSessionPolicyRoute(http::ResponseWriter& w, http::Request& r, const sessionPolicyRouteInput& in) {
  if (in.Session == nullptr) {
    response::Error(w, apperr::New("auth.required"));
    return;
  }
  // A set-up server or a device ID each make the instance managed, and its source is then
  // "server".
  const bool local = !in.SetupServer && in.ActivityDeviceID.empty();
  const bool editable =
      local && in.PrincipalOf &&
      authz::Allow(in.PrincipalOf(*in.Session), authz::Capability::ManagePharmacy, in.Session->Tenant);
  // Refused before the options are looked at: a forbidden PUT gets 403 even where the policy is
  // missing and a GET would get 503.
  if (r.Method == "PUT" && !editable) {
    response::Error(w, apperr::New("authz.forbidden"));
    return;
  }
  if (in.Sessions == nullptr || !in.Sessions->Policy) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  serveSessionPolicy(w, r, in.Sessions->Policy.get(), local ? "local" : "server", editable);
}

void registerSessionPolicyRoutes(http::ServeMux& mux, sessionPolicyRoutes routes) {
  // Both routes share one immutable copy, which lives as long as a registered handler does.
  auto shared = std::make_shared<const sessionPolicyRoutes>(std::move(routes));
  auto serve = [shared](http::ResponseWriter& w, http::Request& r) {
    std::optional<auth::Session> session = shared->SessionOf ? shared->SessionOf(r) : std::nullopt;
    // The input only points at the session and the options; both outlive the call, the session as
    // a local of this handler.
    serveSessionPolicyRoute(
        w, r,
        sessionPolicyRouteInput{session ? &*session : nullptr, shared->Sessions.get(), shared->SetupServer,
                                shared->ActivityDeviceID, shared->PrincipalOf});
  };
  mux.HandleFunc("GET /api/v1/session-policy", serve);
  mux.HandleFunc("PUT /api/v1/session-policy", serve);
}

void serveServerSessionPolicy(http::ResponseWriter& w, http::Request& r, const serverSessionPolicyDeps& deps) {
  if (!deps.require || !deps.loadConfiguration) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  // A header of blanks only counts as foreground.
  const bool background = !text::TrimSpace(r.Header.Get(kBackgroundHeader)).empty();
  if (Error err = deps.require(r, background)) {
    response::Error(w, err);
    return;
  }
  if (Error err = deps.loadConfiguration(r.Context())) {
    response::Error(w, err);
    return;
  }
  // Noted once the session and the configuration hold, but before the policy is served, so a PUT
  // with an invalid value is noted too.
  if (deps.noteServerAdministrator) deps.noteServerAdministrator(w);
  serveSessionPolicy(w, r, deps.policy.get(), "server", true);
}

}  // namespace veltrano::httpapi
