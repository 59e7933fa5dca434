/*
 * Serves the server window's administration API and its interface files as one http::Handler.
 * newServerManagementHTTP gathers the services into a record, routes() copies that record and
 * binds handlers to the copy, and serverManagementHandler puts the route table and the static
 * files behind a list of middleware steps. The session cookie links the handlers: login sets it,
 * require checks its token, and logout and password remove it. login and password also share one
 * throttle bucket, and each takes a reservation before reading the body and settles it by the
 * outcome. The handlers are const, so lasting changes happen in the services behind the record's
 * pointers.
 */
#include "server/internal/httpapi/servermanagement.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/customer_mail.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement_routes.h"
#include "server/internal/httpapi/servermanagementpharmacy.h"
#include "server/internal/httpapi/servermanagementsetup.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/httpapi/sessionpolicyroutes.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/httpapi/steps.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/version/version.h"

namespace veltrano::httpapi {
namespace {

// shellState fills in two of the fields and leaves serverAdministration at its default of true.
// serverRecovery is left out of the JSON while false, so a reader must take its absence as false.
struct shellStateAnswer {
  bool setupRequired = false;
  bool serverAdministration = true;
  bool serverRecovery = false;
  static void JsonFields(json::Fields<shellStateAnswer>& f) {
    f.Field("setupRequired", &shellStateAnswer::setupRequired);
    f.Field("serverAdministration", &shellStateAnswer::serverAdministration);
    f.Field("serverRecovery", &shellStateAnswer::serverRecovery, json::kOmitEmpty);
  }
};

// While signed out, or before setup, only setupRequired, authenticated and a true recoveryRequired
// appear, because the other fields are still empty and get omitted. Once signed in,
// pharmacyBinding is "pending" or "bound", and binding is present only with "bound".
struct stateAnswer {
  bool setupRequired = false;
  bool demo = false;
  bool authenticated = false;
  std::string username;
  std::string pharmacyBinding;
  std::optional<networksetup::Binding> binding;
  bool recoveryRequired = false;
  std::string version;
  static void JsonFields(json::Fields<stateAnswer>& f) {
    f.Field("setupRequired", &stateAnswer::setupRequired);
    f.Field("demo", &stateAnswer::demo, json::kOmitEmpty);
    f.Field("authenticated", &stateAnswer::authenticated);
    f.Field("username", &stateAnswer::username, json::kOmitEmpty);
    f.Field("pharmacyBinding", &stateAnswer::pharmacyBinding, json::kOmitEmpty);
    f.Field("binding", &stateAnswer::binding, json::kOmitEmpty);
    f.Field("recoveryRequired", &stateAnswer::recoveryRequired, json::kOmitEmpty);
    f.Field("version", &stateAnswer::version, json::kOmitEmpty);
  }
};

struct loginRequest {
  std::string username;
  std::string password;
  static void JsonFields(json::Fields<loginRequest>& f) {
    f.Field("username", &loginRequest::username);
    f.Field("password", &loginRequest::password);
  }
};

struct passwordRequest {
  std::string currentPassword;
  std::string newPassword;
  static void JsonFields(json::Fields<passwordRequest>& f) {
    f.Field("currentPassword", &passwordRequest::currentPassword);
    f.Field("newPassword", &passwordRequest::newPassword);
  }
};

// Adds the header instead of setting it, so a Set-Cookie already on the response survives. Call it
// before the answer is written, since headers cannot follow the body.
void setSessionCookie(http::ResponseWriter& w, std::string value, time::Duration max_age) {
  w.Header().Add("Set-Cookie", serverAdministrationCookie(std::move(value), max_age).String());
}

// Goes through the same builder as sign-in because a browser removes a cookie only when name and
// path match the stored one. The negative duration ends up as a MaxAge of -1.
void deleteSessionCookie(http::ResponseWriter& w) { setSessionCookie(w, "", time::Duration(-1)); }

// "/api/v1/" to the route table, with its own unknown-route and wrong-method answers.
class routeDispatcher final : public http::Handler {
 public:
  explicit routeDispatcher(std::shared_ptr<http::ServeMux> mux) : mux_(std::move(mux)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // True means the unknown route or wrong method has already been answered, so going on to the
    // mux would write a second response.
    if (answerUnrouted(w, r, *mux_)) return;
    mux_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::ServeMux> mux_;
};

class localOnly final : public http::Handler {
 public:
  explicit localOnly(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // An empty address alone is not enough: a Unix socket, a proxy or a defaulted request leaves it
    // empty too. Only the in-process delivery marks the request.
    if (!r.RemoteAddr.empty() || !http::InProcess(r.Context())) {
      response::Error(w, apperr::New("authz.forbidden"));
      return;
    }
    next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::Handler> next_;
};

}  // namespace

// The closure owns a share of the record, which keeps it alive as long as the handler stays
// registered.
http::HandlerFn bindServerManagement(std::shared_ptr<const serverManagementHTTP> self, serverManagementMethod fn) {
  return [self = std::move(self), fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
}

void settleCredentialFailure(const auth::Reservation& reservation, const Error& err) {
  // An error without an application code leaves app empty and takes the release branch, just as a
  // code such as "internal.unavailable" does.
  auto app = apperr::From(err);
  if (app && app->Code() == "auth.invalid_credentials") {
    reservation.Fail();
  } else {
    reservation.Release();
  }
}

http::Cookie serverAdministrationCookie(std::string value, time::Duration max_age) {
  http::Cookie c;
  c.Name = std::string(kServerAdministrationCookie);
  c.Value = std::move(value);
  // The path limits where the browser sends the cookie: /api/v1/server-management/state gets it,
  // /api/v1/setup/state does not. A session route registered outside this path would always look
  // signed out.
  c.Path = std::string(kServerAdministrationCookiePath);
  // The cast drops fractions: 90.9 seconds become 90, while half a second becomes 0 and so turns
  // into -1, which deletes the cookie. The whole seconds must also fit an int.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max_age).count();
  c.MaxAge = seconds > 0 ? static_cast<int>(seconds) : -1;
  c.Secure = true;
  c.HttpOnly = true;
  c.SameSiteMode = http::Cookie::SameSite::kStrict;
  return c;
}

// Takes and returns a handler, so serverManagementHandler can list it by name as a middleware
// step.
std::shared_ptr<http::Handler> serverAdministrationLocalOnly(std::shared_ptr<http::Handler> next) {
  return std::make_shared<localOnly>(std::move(next));
}

// An empty Error means the session is accepted, so a caller's "if (require(...))" is the refusal
// branch.
Error serverManagementHTTP::require(http::Request& r, bool background) const {
  if (!sessions) return apperr::New("internal.unavailable");
  // The header's presence counts, not its meaning: "0" or "false" marks the request as background
  // too, and only a blank value does not.
  const bool marked = !text::TrimSpace(r.Header.Get(kBackgroundHeader)).empty();
  SessionOptions options;
  options.Policy = policy;
  // The idle limit is looked up for each check through options that carry only the policy. If it
  // cannot be determined, the request is refused instead of falling back to some default.
  auto idle = idleTimeout(&options, r.Context());
  if (!idle) return idle.error();
  // The header can only add the background mark, never remove it. state passes true and stays
  // background without the header; logout passes false and leaves the choice to the header.
  return sessions->RequireWithTimeout(token(r), background || marked, *idle);
}

std::string serverManagementHTTP::token(const http::Request& r) {
  std::string value;
  int seen = 0;
  for (http::Cookie& c : r.Cookies()) {
    if (c.Name != kServerAdministrationCookie) continue;
    // Two cookies of this name may hold different tokens, and nothing here tells which one belongs
    // to the session, so neither is used.
    if (++seen > 1) return "";
    value = std::move(c.Value);
  }
  return value;
}

// The bucket key is fixed, so wrong passwords at sign-in and at the password change add up in one
// count. A caller that gets a reservation has to settle or release it on every path.
std::optional<auth::Reservation> serverManagementHTTP::reserve(http::ResponseWriter& w) const {
  if (!throttle) {
    response::Error(w, apperr::New("internal.unavailable"));
    return std::nullopt;
  }
  auto reservation = throttle->Reserve(auth::BucketKey(auth::Kind::Login, kServerAdministrationBucket));
  if (!reservation) {
    // Writes the waiting time as a header, so it has to come before the error answer.
    writeRetryAfter(w, reservation.error());
    response::Error(w, reservation.error());
    return std::nullopt;
  }
  return std::move(*reservation);
}

// Checks no session: the window needs this answer before anyone can sign in, and the cookie's path
// does not cover the route anyway.
void serverManagementHTTP::shellState(http::ResponseWriter& w, http::Request& r) const {
  auto required = service->Required(r.Context());
  if (!required) {
    response::Error(w, required.error());
    return;
  }
  shellStateAnswer answer;
  answer.setupRequired = *required;
  answer.serverRecovery = recovering;
  response::JSON(w, 200, answer);
}

// Being signed out is a 200 with authenticated false, even when require failed for another reason,
// such as an unreadable idle limit. The check runs as background, so asking for the state does not
// count as activity.
void serverManagementHTTP::state(http::ResponseWriter& w, http::Request& r) const {
  auto required = service->Required(r.Context());
  if (!required) {
    response::Error(w, required.error());
    return;
  }
  stateAnswer answer;
  answer.setupRequired = *required;
  answer.recoveryRequired = recovering;
  // Before setup the cookie is not looked at; a refused session only means the window is signed out.
  if (answer.setupRequired || require(r, true)) {
    response::JSON(w, 200, answer);
    return;
  }
  answer.authenticated = true;
  answer.username = "admin";
  // Stays "pending" both without a read repository and when the repository reports no bound
  // pharmacy.
  answer.pharmacyBinding = "pending";
  answer.version = version::Current().Version;
  auto configuration = service->Load(r.Context());
  // Nothing has been written yet, so a failure here or in LoadBound can still become a plain error
  // answer, and the half-filled state is dropped.
  if (!configuration) {
    response::Error(w, configuration.error());
    return;
  }
  answer.demo = configuration->Demo;
  noteServerAdministrator(w);
  if (bound) {
    auto binding = bound->LoadBound(r.Context());
    if (!binding) {
      response::Error(w, binding.error());
      return;
    }
    // The second member tells whether a pharmacy is bound, and the first is read only then. Being
    // unbound is a normal state, not an error.
    if (binding->second) {
      answer.pharmacyBinding = "bound";
      answer.binding =
          networksetup::Binding{binding->first.Tenant.String(), binding->first.Name, binding->first.Language};
    }
  }
  response::JSON(w, 200, answer);
}

// The reservation comes first, so a blocked bucket is refused before the body is read or the
// password checked. service and sessions are used without a null test because
// serverManagementHandler refuses to build a handler without them.
void serverManagementHTTP::login(http::ResponseWriter& w, http::Request& r) const {
  auto reservation = reserve(w);
  if (!reservation) return;
  // Covers the return after a body that does not decode, which settles nothing itself; a malformed
  // request must not count as a wrong password.
  releaseUnlessSettled release(*reservation);
  loginRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  auto issued = service->Login(r.Context(), req.username, req.password, sessions.get());
  // Wiped before the result is looked at, so the success and the failure path both leave with the
  // password cleared.
  secret::Wipe(req.password);
  if (!issued) {
    settleCredentialFailure(*reservation, issued.error());
    response::Error(w, issued.error());
    return;
  }
  reservation->Succeed();
  // Ends the session the request came with, if any. The new cookie replaces the old token in the
  // browser, which would otherwise leave the earlier session open with nobody signing it out.
  sessions->End(token(r));
  setSessionCookie(w, std::move(*issued), sessions->Lifetime());
  noteServerAdministrator(w);
  response::NoContent(w);
}

void serverManagementHTTP::logout(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  emptyRequest req;
  // A body that does not decode returns before End, so the session and its cookie stay as they
  // were.
  if (!response::DecodeJSON(w, r, req)) return;
  // Ending the session on the server matters more than deleting the cookie: a kept copy of the
  // token must stop working too.
  sessions->End(token(r));
  deleteSessionCookie(w);
  response::NoContent(w);
}

// The session is checked before the reservation, so a signed-out request cannot use up attempts.
// The current password can be guessed like the one at sign-in, hence the same throttle.
void serverManagementHTTP::password(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  auto reservation = reserve(w);
  if (!reservation) return;
  releaseUnlessSettled release(*reservation);
  passwordRequest req;
  // Both wipers are set up before decoding, so a body that fails halfway is cleared as well. They
  // are declared after req and therefore run while its strings still exist.
  secret::WipeOnExit wipe_current(req.currentPassword);
  secret::WipeOnExit wipe_new(req.newPassword);
  if (!response::DecodeJSON(w, r, req)) return;
  if (Error err = service->ChangePassword(r.Context(), req.currentPassword, req.newPassword, sessions.get())) {
    settleCredentialFailure(*reservation, err);
    response::Error(w, err);
    return;
  }
  reservation->Succeed();
  noteServerAdministrator(w);
  // The window loses its cookie with the change and has to sign in again with the new password.
  deleteSessionCookie(w);
  response::NoContent(w);
}

// Fields changed on the original record after this call do not reach the handlers, so fill the
// record first. The copied pointers still lead to the same services. Handlers must hold self and
// not this, because newServerManagement lets its own record go once the handler is built.
std::shared_ptr<http::ServeMux> serverManagementHTTP::routes() const {
  auto mux = std::make_shared<http::ServeMux>();
  // Every handler gets its own copy of the record.
  auto self = std::make_shared<const serverManagementHTTP>(*this);
  auto bind = [&](void (serverManagementHTTP::*fn)(http::ResponseWriter&, http::Request&) const) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  // Hands the session check to route helpers that take plain functions, so they need not know the
  // record.
  auto check = [self](http::Request& r, bool background) { return self->require(r, background); };
  auto note = [](http::ResponseWriter& w) { noteServerAdministrator(w); };

  mux->HandleFunc("GET /api/v1/setup/state", bind(&serverManagementHTTP::shellState));
  mux->HandleFunc("GET /api/v1/server-management/state", bind(&serverManagementHTTP::state));
  registerSetupRoutes(*mux, self);
  mux->HandleFunc("POST /api/v1/server-management/login", bind(&serverManagementHTTP::login));
  mux->HandleFunc("POST /api/v1/server-management/logout", bind(&serverManagementHTTP::logout));
  mux->HandleFunc("POST /api/v1/server-management/password", bind(&serverManagementHTTP::password));
  mux->HandleFunc("GET /api/v1/server-management/settings", bind(&serverManagementHTTP::sharedSettings));
  mux->HandleFunc("PUT /api/v1/server-management/settings", bind(&serverManagementHTTP::sharedSettings));
  mux->HandleFunc("GET /api/v1/server-management/rooms", bind(&serverManagementHTTP::sharedRoomList));
  mux->HandleFunc("GET /api/v1/server-management/rooms/{room}/config", bind(&serverManagementHTTP::sharedRoom));
  mux->HandleFunc("PUT /api/v1/server-management/rooms/{room}/config", bind(&serverManagementHTTP::sharedRoom));
  mux->HandleFunc("GET /api/v1/server-management/workflow-presets", bind(&serverManagementHTTP::workflowPresets));
  mux->HandleFunc("POST /api/v1/server-management/workflow-presets/apply",
                  bind(&serverManagementHTTP::workflowPresets));
  registerSpecimens(*mux, self);
  registerPharmacyRoutes(*mux, self);
  mux->HandleFunc("GET /api/v1/server-management/data-changes", serverDataChanges(check, changes));
  mux->HandleFunc("GET /api/v1/server-management/sync", bind(&serverManagementHTTP::syncStatus));
  mux->HandleFunc("GET /api/v1/server-management/data-freshness", bind(&serverManagementHTTP::dataFreshness));
  mux->HandleFunc("POST /api/v1/server-management/data-freshness/refresh", bind(&serverManagementHTTP::refreshData));
  mux->HandleFunc("GET /api/v1/server-management/mail-templates",
                  [deps = serverMailTemplateDeps{check, mailTemplates}](http::ResponseWriter& w, http::Request& r) {
                    mailTemplateList(w, r, deps);
                  });
  registerReports(*mux, self);
  registerOrderLocks(*mux, self);
  // The second function only asks whether the configuration can be loaded: the loaded value is
  // dropped and just its error is passed on. The service pointer is tested at request time, not at
  // registration.
  serverSessionPolicyDeps policy_deps{check,
                                      [self](const Context& ctx) -> Error {
                                        if (!self->service) return apperr::New("internal.unavailable");
                                        auto loaded = self->service->Load(ctx);
                                        return loaded ? Error() : loaded.error();
                                      },
                                      note, policy};
  auto session_policy = [policy_deps](http::ResponseWriter& w, http::Request& r) {
    serveServerSessionPolicy(w, r, policy_deps);
  };
  mux->HandleFunc("GET /api/v1/server-management/session-policy", session_policy);
  mux->HandleFunc("PUT /api/v1/server-management/session-policy", session_policy);
  // Built once and registered for both methods; the tutorial and appearance handlers therefore
  // have to tell GET from PUT themselves.
  auto tutorial = serverTutorial(check, note, tutorials);
  mux->HandleFunc("GET /api/v1/server-management/tutorial", tutorial);
  mux->HandleFunc("PUT /api/v1/server-management/tutorial", tutorial);
  auto appearance_route = serverAppearance(check, note, appearance);
  mux->HandleFunc("GET /api/v1/server-management/appearance", appearance_route);
  mux->HandleFunc("PUT /api/v1/server-management/appearance", appearance_route);
  registerWorkstations(*mux, self);
  registerBackups(*mux, self);
  registerRecoveryKey(*mux);
  registerCertificate(*mux);
  registerFirewall(*mux);
  registerUpdates(*mux, self);
  registerPlugins(*mux, self);
  return mux;
}

// Only collects and checks nothing, so absent services stay null: require and reserve answer
// "internal.unavailable" without sessions or throttle. recovering is not set here and keeps its
// default of false. A new service needs a line here, or its routes see a null pointer.
serverManagementHTTP newServerManagementHTTP(std::shared_ptr<servermanagement::Service> service,
                                             std::shared_ptr<serveradmin::Sessions> sessions,
                                             ServerConnectionExporter exportConnection,
                                             std::shared_ptr<servermanagement::Pairing> pairing,
                                             std::shared_ptr<servermanagement::ReadRepository> bound,
                                             const Options& options) {
  serverManagementHTTP s;
  s.demoCompleted = options.DemoSetupCompleted;
  s.reports = options.ServerReports;
  s.inventory = options.ServerInventory;
  s.mailTemplates = options.ServerMailTemplates;
  s.orderLocks = options.ServerOrderLocks;
  s.zeredivaWrites = options.ServerZeredivaWrites;
  s.changes = options.ServerDataChanges;
  s.changePublisher = options.ChangePublisher;
  s.updates = options.Updates;
  s.certificates = options.Certificates;
  s.firewall = options.Firewall;
  s.recoveryKey = options.ServerRecoveryKey;
  s.plugins = options.ServerPlugins;
  s.tutorials = options.Tutorials;
  s.appearance = options.Appearance;
  s.pluginRoutes = options.Plugins.Administration;
  s.sync = options.ServerSync;
  s.pharmacy = options.ServerPharmacy;
  s.settings = options.ServerSettings;
  s.staffAdmin = options.ServerStaff;
  s.specimens = options.ServerSpecimens;
  s.backups = options.ServerBackups;
  // Without session options the policy stays null, and require passes that null on to idleTimeout.
  if (options.Sessions) s.policy = options.Sessions->Policy;
  s.service = std::move(service);
  s.sessions = std::move(sessions);
  s.throttle = options.LoginThrottle;
  s.exportConnection = std::move(exportConnection);
  s.pairing = std::move(pairing);
  s.bound = std::move(bound);
  return s;
}

Result<std::shared_ptr<http::Handler>> serverManagementHandler(std::shared_ptr<http::ServeMux> apiMux, Options options,
                                                               std::shared_ptr<const serverManagementHTTP> surface) {
  // Fails while the server is being put together instead of at the first request. The handlers
  // above rely on this when they use service and sessions directly. surface is only inspected here
  // and not kept.
  if (!options.SetupServer || !options.SocketlessNative || !options.WebFS || !surface || !surface->service ||
      !surface->sessions || !options.LoginThrottle || !apiMux) {
    return Fail(errors::New("httpapi: local server administration dependencies are required"));
  }
  // options is this function's own copy, so the default logger does not reach the caller's
  // options.
  if (!options.Logger) options.Logger = log::Default();
  auto web = NewStaticHandler(options.WebFS);
  if (!web) return Fail(web.error());
  auto outer = std::make_shared<http::ServeMux>();
  // The longer pattern wins over "/": an unknown path such as /api/v1/nothing gets the API's own
  // unknown-route answer and not one from the static files.
  outer->Handle("/api/v1/", std::make_shared<routeDispatcher>(apiMux));
  outer->Handle("/", *web);
  // The order is part of the behaviour, so place a new step with care. Step 6 takes both tables
  // because outer knows an API request only as "/api/v1/", while apiMux holds the full route
  // pattern.
  std::vector<http::Middleware> steps = {
      recoverPanics(options.Logger),                                                                  // 1
      requestID,                                                                                      // 2
      securityHeaders,                                                                                // 3
      response::GuardRetryAfter(std::chrono::seconds(60)),                                            // 4
      logRequests(options.Logger, recordActivity(options.Activity, options.Faults, options.Logger)),  // 5
      noteRegisteredActivityRoute(outer, apiMux),                                                     // 6
      enforceRequestBudget(options.requestBudget),                                                    // 7
      origin::Guard(std::nullopt),                                                                    // 8
      serverAdministrationLocalOnly,                                                                  // 9
  };
  return chain(outer, steps);
}

Result<std::shared_ptr<http::Handler>> newServerManagement(std::shared_ptr<servermanagement::Service> service,
                                                           std::shared_ptr<serveradmin::Sessions> sessions,
                                                           ServerConnectionExporter exportConnection,
                                                           std::shared_ptr<servermanagement::Pairing> pairing,
                                                           std::shared_ptr<servermanagement::ReadRepository> bound,
                                                           const Options& options) {
  auto surface = std::make_shared<const serverManagementHTTP>(
      newServerManagementHTTP(std::move(service), std::move(sessions), std::move(exportConnection), std::move(pairing),
                              std::move(bound), options));
  // routes() runs before serverManagementHandler checks the dependencies, so registration must
  // cope with a null service or null sessions. Each may be used only inside a handler, which is
  // reached only after the check has passed.
  return serverManagementHandler(surface->routes(), options, surface);
}

}  // namespace veltrano::httpapi
