/*
 * Builds the server's HTTP handler: New checks the options, newAPIMux mounts the API routes, and
 * chain wraps the routers in the numbered steps. A request passes the steps first, then apiSplit
 * sends API paths to the API router and the rest to the outer mux. The API router answers unknown
 * paths and wrong methods, checks admission, and only then calls the route's handler. Route groups
 * are mounted through recordingMux, so that a group whose list differs from its registration ends
 * in a Panic while the routes are being built.
 */
#include "server/internal/httpapi/handler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/panic.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/canonical/canonical.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/faultroutes.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessionpolicyroutes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/setuproutes.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/httpapi/steps.h"
#include "server/internal/httpapi/systemroutes.h"

namespace veltrano::httpapi {
namespace {

// Openness 1 lets a request in without a session, 2 lets it in only while setup is still required.
// A path without a row needs a session.
struct admission {
  std::string_view path;
  int openness;
};

// Paths are compared whole, with no wildcards or prefixes and without regard to the method, so a
// new route that must work before sign-in needs its own row. The array size has to be raised along
// with it, or the extra row does not compile.
constexpr std::array<admission, 19> kAdmission = {{
    {"/api/v1/health", 1},
    {"/api/v1/version", 1},
    {"/api/v1/info", 1},
    {"/api/v1/setup/state", 1},
    {"/api/v1/installation/server", 1},
    {"/api/v1/installation/resume", 1},
    {"/api/v1/installation/server/recover", 1},
    {"/api/v1/installation/network/begin", 1},
    {"/api/v1/installation/network/prepare", 1},
    {"/api/v1/installation/network/poll", 1},
    {"/api/v1/installation/network/redeem", 1},
    {"/api/v1/installation/network/renew", 1},
    {"/api/v1/installation/network/check", 1},
    {"/api/v1/installation/network/trust", 1},
    {"/api/v1/auth/login", 1},
    {"/api/v1/auth/pin", 1},
    {"/api/v1/auth/pin-login", 1},
    {"/api/v1/setup/partner", 2},
    {"/api/v1/setup/complete", 2},
}};

// methodsFor returns the allowed methods in this order, and a method that is not here is never
// reported as allowed.
constexpr std::array<std::string_view, 6> kProbedMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

constexpr std::string_view kDriftPrefix = "httpapi: a mount list differs from its registration: ";
// Counts the bytes kept by clipPath before the ellipsis. The ellipsis takes three more in UTF-8,
// so a clipped path has at most 123 bytes.
constexpr std::size_t kClipBytes = 120;

// The path part of "METHOD path", or the pattern itself when it has no method.
std::string_view pathPart(std::string_view pattern) {
  auto blank = pattern.find(' ');
  return blank == std::string_view::npos ? pattern : pattern.substr(blank + 1);
}
bool hasMethod(std::string_view pattern) { return pattern.find(' ') != std::string_view::npos; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The setup repository read as a setup state.
class repositorySetupState final : public SetupState {
 public:
  explicit repositorySetupState(std::shared_ptr<setup::Repository> repo) : repo_(std::move(repo)) {}
  Result<bool> Required(const Context& ctx) override { return repo_->Required(ctx); }

 private:
  std::shared_ptr<setup::Repository> repo_;
};

void rejectActiveInstallation(http::ResponseWriter& w, http::Request&) {
  response::Error(w, apperr::New("setup.already_completed"));
}

// Each of these handlers does nothing but refuse. newAPIMux lists the same kInstallationRoutes,
// which keeps patterns and registrations alike without a comparison.
void registerInstallationRoutes(http::ServeMux& mux) {
  for (std::string_view path : kInstallationRoutes)
    mux.HandleFunc("POST " + std::string(path), rejectActiveInstallation);
}

// The order in ServeHTTP decides which answer a caller sees. Unrouted requests are answered before
// admission, so PUT on "/api/v1/consumables" gives 405 and not 401 to a caller without a session.
// The mux is reached only when both checks have left the response unwritten.
class router final : public http::Handler {
 public:
  router(std::shared_ptr<http::ServeMux> mux, std::shared_ptr<SetupState> setup, sessionLookup has_session)
      : mux_(std::move(mux)), setup_(std::move(setup)), has_session_(std::move(has_session)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (answerUnrouted(w, r, *mux_)) return;
    if (!admit(w, r, setup_, has_session_)) return;
    mux_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::ServeMux> mux_;
  std::shared_ptr<SetupState> setup_;
  sessionLookup has_session_;
};

// Hands every path under "/api/v1/" to the API router as it came, so that the outer router's cleaning
// and slash redirects never answer there; the web bundle's paths keep the outer router.
class apiSplit final : public http::Handler {
 public:
  apiSplit(std::shared_ptr<http::Handler> api, std::shared_ptr<http::Handler> outer)
      : api_(std::move(api)), outer_(std::move(outer)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    (isAPIPath(r) ? api_ : outer_)->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<http::Handler> api_, outer_;
};

}  // namespace

// CONNECT goes to the outer router even when its path has the API prefix.
bool isAPIPath(const http::Request& r) { return r.Method != "CONNECT" && r.URL.Path.starts_with(kAPIPrefix); }

// Wraps from the last step back to the first, so the first step in the list ends up outermost and
// sees the request first. Steps {a, b} give a(b(h)), and an empty list returns h itself.
std::shared_ptr<http::Handler> chain(std::shared_ptr<http::Handler> h, const std::vector<http::Middleware>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// The pattern is noted word for word. mount compares these texts with the list, so both must be
// spelled alike, down to the wildcard names.
void recordingMux::HandleFunc(std::string_view pattern, http::HandlerFn fn) {
  registered_.emplace_back(pattern);
  mux_->HandleFunc(pattern, std::move(fn));
}

// Keeps the same record for handler objects; mountGroup comes through here to place a group's mux
// under each of its patterns.
void recordingMux::Handle(std::string_view pattern, std::shared_ptr<http::Handler> h) {
  registered_.emplace_back(pattern);
  mux_->Handle(pattern, std::move(h));
}

// Compares both ways and returns one sentence per difference, so an empty result means agreement.
// Listed entries without a registration come first, in list order, then registrations without an
// entry, in their own order. An entry must carry a method: one without is reported as not
// registered, even if the same bare path was registered. Duplicates go unnoticed, as only presence
// is checked.
std::vector<std::string> routeListDrift(const std::vector<std::string>& registered,
                                        const std::vector<std::string>& listed) {
  std::vector<std::string> with_method, bare;
  for (const auto& p : registered) (hasMethod(p) ? with_method : bare).push_back(p);
  std::vector<std::string> out;
  for (const auto& entry : listed) {
    if (contains(with_method, entry)) continue;
    // A pattern registered without a method covers its path for each method, so a bare
    // "/api/v1/batch-production/products" satisfies the entry "GET
    // /api/v1/batch-production/products".
    if (hasMethod(entry) && contains(bare, pathPart(entry))) continue;
    out.push_back(entry + " is listed but not registered");
  }
  for (const auto& p : registered) {
    bool listed_here = false;
    if (hasMethod(p)) {
      listed_here = contains(listed, p);
    } else {
      // For a bare pattern, one entry with the same path under some method is enough.
      listed_here = std::any_of(listed.begin(), listed.end(),
                                [&](const std::string& e) { return hasMethod(e) && pathPart(e) == p; });
    }
    if (!listed_here) out.push_back(p + " is registered but not listed");
  }
  return out;
}

// Registers on the real mux first and compares afterwards, so when the Panic is thrown the routes
// are already in place and the apiMux is only half built. The list joins api.patterns only if
// nothing differs.
void mount(apiMux& api, const std::function<void(recordingMux&)>& reg, const std::vector<std::string>& list) {
  recordingMux rec(*api.mux);
  reg(rec);
  std::vector<std::string> drift = routeListDrift(rec.registered(), list);
  if (!drift.empty()) {
    std::string text(kDriftPrefix);
    for (std::size_t i = 0; i < drift.size(); ++i) {
      if (i > 0) text += "; ";
      text += drift[i];
    }
    throw Panic(std::move(text));
  }
  api.patterns.insert(api.patterns.end(), list.begin(), list.end());
}

// Serves registration functions that take a plain ServeMux and so could not be recorded. They fill
// a mux of their own, which is then mounted as the handler under each of its patterns; a request
// is thus matched twice, by the API mux and again by the group. The shared pointer passed to
// Handle keeps the group alive after this function returns.
void mountGroup(apiMux& api, const std::function<void(http::ServeMux&)>& reg, const std::vector<std::string>& list) {
  auto group = std::make_shared<http::ServeMux>();
  reg(*group);
  mount(
      api,
      [&](recordingMux& rec) {
        for (const std::string& pattern : group->Patterns()) rec.Handle(pattern, group);
      },
      list);
}

// Probes copies of the request that differ only in their method, leaving r unchanged. The
// request's own method is skipped, as the caller has already found that it does not match. PUT on
// "/api/v1/consumables" yields GET, HEAD and POST.
std::vector<std::string> methodsFor(const http::ServeMux& mux, const http::Request& r) {
  std::vector<std::string> out;
  for (std::string_view method : kProbedMethods) {
    if (method == r.Method) continue;
    http::Request probe = r;
    probe.Method = std::string(method);
    if (!mux.Matching(probe).empty()) out.emplace_back(method);
  }
  return out;
}

int openness(std::string_view path) {
  for (const auto& row : kAdmission)
    if (row.path == path) return row.openness;
  // 0 sends the path to the default branch of admit, so a route forgotten in the table is closed
  // and not open.
  return 0;
}

// Returns true when the request may go on. On false the error has already been written, so the
// caller must not write to w again.
bool admit(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<SetupState>& setup,
           const sessionLookup& has_session) {
  switch (openness(r.URL.Path)) {
    case 1: return true;
    case 2: {
      // Without a setup state nobody can tell whether setup is still open, so the path is refused.
      if (!setup) {
        response::Error(w, apperr::New("internal.unavailable"));
        return false;
      }
      // A failed read is answered with its own error, and only a value of true opens the path.
      // Once setup is done the same path answers setup.already_completed, with or without a
      // session.
      auto required = setup->Required(r.Context());
      if (!required.has_value()) {
        response::Error(w, required.error());
        return false;
      }
      if (*required) return true;
      response::Error(w, apperr::New("setup.already_completed"));
      return false;
    }
    default:
      // An empty lookup counts as no session, so these paths stay closed when none was given.
      if (has_session && has_session(r)) return true;
      response::Error(w, apperr::New("auth.required"));
      return false;
  }
}

std::shared_ptr<http::Handler> apiRouter(std::shared_ptr<http::ServeMux> mux, std::shared_ptr<SetupState> setup,
                                         sessionLookup has_session) {
  return std::make_shared<router>(std::move(mux), std::move(setup), std::move(has_session));
}

// A reader supplied by the caller wins over the repository. With neither, the result is null and
// admit answers internal.unavailable for the paths with openness 2.
std::shared_ptr<SetupState> setupState(const Options& options) {
  if (options.SetupStateReader) return options.SetupStateReader;
  if (options.Setup) return std::make_shared<repositorySetupState>(options.Setup);
  return nullptr;
}

// Works on a copy, so options.Domains keeps its values. The managed flags are overwritten whatever
// the caller set, while LockIdentity is filled in only when it is empty.
DomainDeps domainsOf(const Options& options) {
  DomainDeps d = options.Domains;
  const bool managed = options.SetupServer || !options.activityDeviceID.empty();
  d.Settings.PartnerConnectionManaged = managed;
  d.Settings.PharmacyManaged = managed;
  d.Settings.SharedManaged = managed;
  d.Stations.SharedManaged = managed;
  d.Analytics.ManagementReportsOnly = managed;
  d.Staff.ManagementPINOnly = managed;
  if (!d.Orders.LockIdentity) {
    // The lambda lives on in the returned value after options may be gone, so it holds a shared
    // copy of its own and not a reference.
    auto copy = std::make_shared<const Options>(options);
    d.Orders.LockIdentity = [copy](const Context& ctx, const tenant::ID& pharmacy, std::string_view station) {
      return lockIdentityOf(ctx, pharmacy, station, *copy);
    };
  }
  return d;
}

// Mounts in the numbered order and collects the patterns in api.patterns. The system, info and
// installation routes go straight onto the mux and their patterns are added beside them without a
// comparison, so a change there must be made in both places. The groups that go through mountGroup
// are compared. The caller's extra routes are neither compared nor added to the patterns.
apiMux newAPIMux(const Options& options) {
  apiMux api;
  // 1: the system routes.
  registerSystemRoutes(*api.mux, options.Version);
  api.patterns.insert(api.patterns.end(), {"GET /api/v1/health", "GET /api/v1/version"});
  // 2: the change feed.
  mountGroup(api, [&](http::ServeMux& m) { registerDataChangeRoutes(m, options.DataChanges); },
             {"GET /api/v1/data-changes"});
  // 3: the runtime info.
  info::Runtime runtime = options.Info;
  // Both fields replace whatever options.Info held. The info path has openness 1 and is therefore
  // also served without a session, so the route needs this lookup to tell the two cases apart.
  runtime.HasSession = [](const Context& ctx) { return SessionFrom(ctx).has_value(); };
  runtime.PortalBeforeSignIn = options.SocketlessNative;
  registerInfoRoute(*api.mux, std::move(runtime));
  api.patterns.emplace_back("GET /api/v1/info");
  // 4: the setup routes.
  mountGroup(
      api, [&](http::ServeMux& m) { registerSetupRoutes(m, std::make_shared<const setupDeps>(setupDepsOf(options))); },
      {"GET /api/v1/setup/state", "POST /api/v1/setup/partner", "POST /api/v1/setup/complete"});
  // 5: the installation routes.
  registerInstallationRoutes(*api.mux);
  for (std::string_view path : kInstallationRoutes) api.patterns.push_back("POST " + std::string(path));
  // 6: the auth, session-policy and account routes.
  mountGroup(api,
             [&](http::ServeMux& m) { registerAuthRoutes(m, std::make_shared<const authDeps>(authDepsOf(options))); },
             {"POST /api/v1/auth/login", "GET /api/v1/auth/pin", "POST /api/v1/auth/pin-login",
              "POST /api/v1/auth/logout", "GET /api/v1/auth/session", "GET /api/v1/accounts",
              "POST /api/v1/accounts/refresh", "POST /api/v1/auth/password"});
  mountGroup(api,
             [&](http::ServeMux& m) {
               // The principal is built with an empty Context, so nothing from the request's own
               // context reaches principalFrom.
               registerSessionPolicyRoutes(
                   m,
                   sessionPolicyRoutes{[](const http::Request& r) { return SessionFrom(r.Context()); },
                                       [](const auth::Session& session) { return principalFrom(Context(), session); },
                                       options.Sessions, options.SetupServer, options.activityDeviceID});
             },
             {"GET /api/v1/session-policy", "PUT /api/v1/session-policy"});
  mountGroup(
      api,
      [&](http::ServeMux& m) { registerAccountRoutes(m, std::make_shared<const accountDeps>(accountDepsOf(options))); },
      {"GET /api/v1/account", "PATCH /api/v1/account", "GET /api/v1/account/avatar", "PUT /api/v1/account/avatar",
       "DELETE /api/v1/account/avatar"});
  // 7: the tutorial and the appearance routes.
  mountGroup(api, [&](http::ServeMux& m) { registerTutorialRoutes(m, options.Tutorials); },
             {"GET /api/v1/account/tutorial", "PUT /api/v1/account/tutorial"});
  mountGroup(api, [&](http::ServeMux& m) { registerAppearanceRoutes(m, options.Appearance); },
             {"GET /api/v1/account/appearance", "PUT /api/v1/account/appearance"});
  // 8: the device routes.
  mountGroup(api,
             [&](http::ServeMux& m) {
               // The cast yields null when no setup repository is given or when it is not a
               // RecordRepository, and registerDeviceRoutes then receives that null.
               registerDeviceRoutes(m, options.DeviceAssignment,
                                    std::dynamic_pointer_cast<setup::RecordRepository>(options.Setup),
                                    options.DeviceRuntime);
             },
             {"GET /api/v1/devices", "PUT /api/v1/devices"});
  // 9: the recent faults.
  mountGroup(api, [&](http::ServeMux& m) { registerFaultRoutes(m, options.Faults); },
             {"GET /api/v1/diagnostics/faults"});
  // 10: the help codes and the updates.
  mountGroup(api, [&](http::ServeMux& m) { registerHelpCodeRoutes(m); }, {"GET /api/v1/help/error-codes"});
  mountGroup(api, [&](http::ServeMux& m) { registerUpdateRoutes(m, options.Updates); },
             {"GET /api/v1/updates", "POST /api/v1/updates/check", "POST /api/v1/updates/download"});
  // 11-13: the managed flags, the lock identity default and the area and plug-in groups.
  registerDomainRoutes(api, domainsOf(options));
  registerPluginRoutes(api, options.Plugins);
  // 14: the caller's own routes come last.
  if (options.extraRoutes) options.extraRoutes(*api.mux);
  return api;
}

// Returns false and leaves w alone when a route matches. Otherwise it writes the answer and
// returns true: 405 with the allowed methods when the path exists under another method, 404 when
// it does not.
bool answerUnrouted(http::ResponseWriter& w, const http::Request& r, const http::ServeMux& mux) {
  if (!mux.Matching(r).empty()) return false;
  std::vector<std::string> allowed = methodsFor(mux, r);
  if (!allowed.empty()) {
    response::MethodNotAllowed(w, allowed);
  } else {
    writeAPINotFound(w, r);
  }
  return true;
}

// The path goes back to the client through clipPath, so control characters and overlong paths are
// not echoed as they came.
void writeAPINotFound(http::ResponseWriter& w, const http::Request& r) {
  response::Error(w,
                  apperr::New("resource.not_found").WithParams(apperr::MustParams({{"path", clipPath(r.URL.Path)}})));
}

// Rebuilds the path rune by rune with "?" for control characters, then shortens the result. The
// limit applies to the rebuilt text, so a path of exactly 120 bytes stays whole and gets no
// ellipsis.
std::string clipPath(std::string_view path) {
  std::string out;
  for (std::size_t pos = 0; pos < path.size();) {
    text::DecodedRune d = text::DecodeRune(path, pos);
    if (d.rune < 0x20 || d.rune == 0x7f) {
      out += '?';
    } else {
      text::AppendRune(out, d.rune);
    }
    pos += static_cast<std::size_t>(d.size);
  }
  if (out.size() <= kClipBytes) return out;
  // The cut moves back until no rune is split. If a three-byte rune starts at offset 119, the
  // first 120 bytes hold only its first byte, so the cut drops to 119 and the result has 122 bytes
  // with the ellipsis.
  std::size_t cut = kClipBytes;
  while (cut > 0 && !text::ValidUTF8(std::string_view(out).substr(0, cut))) --cut;
  out.resize(cut);
  out += "\u2026";
  return out;
}

// Gives nullopt when the request carries no session. The device that activityOf returns is dropped
// here, since step 16 is handed the device ID separately.
std::optional<carriedActivity> sessionActivityOf(const http::Request& r) {
  auto session = SessionFrom(r.Context());
  if (!session) return std::nullopt;
  auto [user, role, device, pharmacy] = activityOf(session->Role, "", *session);
  return carriedActivity{std::move(user), std::move(role), std::move(pharmacy)};
}

// Takes the options by value, so the logger default does not reach the caller's object. Bad
// options and a failing web bundle come back as errors, but a mount list that differs throws a
// Panic out of newAPIMux.
Result<std::shared_ptr<http::Handler>> New(Options options) {
  if (!options.WebFS)
    return std::unexpected(
        errors::New("httpapi: WebFS is required; the server embeds the web bundle and cannot start without it"));
  if (!options.Logger) options.Logger = log::Default();
  // Null Sessions means running without session handling. When it is set, both parts are required,
  // and the case where both are missing is tested first so that it gets its own message.
  if (options.Sessions) {
    const bool signer = options.Sessions->Signer != nullptr;
    const bool activity = options.Sessions->Activity != nullptr;
    if (!signer && !activity)
      return std::unexpected(errors::New(
          "httpapi: SessionOptions carries neither a Signer nor an Activity; leave Sessions nil to run without "
          "session handling"));
    if (!signer)
      return std::unexpected(
          errors::New("httpapi: SessionOptions has an Activity but no Signer; no session could ever be established"));
    if (!activity)
      return std::unexpected(errors::New(
          "httpapi: SessionOptions has a Signer but no Activity; the idle logout of ADR-0017 would never run"));
  }

  apiMux api = newAPIMux(options);

  // The answer depends on the session in the request context, so the lookup only works behind the
  // steps. The web handler gets a copy before the original is moved into the API router.
  sessionLookup has_session = [](const http::Request& r) { return SessionFrom(r.Context()).has_value(); };
  auto web = NewStaticHandler(options.WebFS, has_session);
  if (!web) return std::unexpected(web.error());
  auto api_router = apiRouter(api.mux, setupState(options), std::move(has_session));
  auto outer = std::make_shared<http::ServeMux>();
  // apiSplit sends API paths past this mux, but a CONNECT request with such a path still arrives
  // here, and step 7 is given this mux as well.
  outer->Handle(std::string(kAPIPrefix), api_router);
  outer->Handle("/", *web);

  const CarriedActivityOf carried = sessionActivityOf;
  // chain makes the first entry the outermost, so recoverPanics surrounds all the others and the
  // last entry runs right before the routers. Steps 15 and 16 must stay behind 14, because the
  // function they are given reads the session from the request context.
  std::vector<http::Middleware> steps = {
      recoverPanics(options.Logger),                                                                  // 1
      requestID,                                                                                      // 2
      noteClientAddress(options.TrustProxy),                                                          // 3
      securityHeaders,                                                                                // 4
      response::GuardRetryAfter(std::chrono::seconds(60)),                                            // 5
      logRequests(options.Logger, recordActivity(options.Activity, options.Faults, options.Logger)),  // 6
      noteRegisteredActivityRoute(outer, api.mux),                                                    // 7
      enforceRequestBudget(options.requestBudget),                                                    // 8
      canonical::HostRedirect(options.PublicOrigin),                                                  // 9
      origin::Guard(options.PublicOrigin),                                                            // 10
      requireDeviceToken(options.DeviceToken),                                                        // 11
      body::Guard(body::APIRawBodies(),
                  [](http::ResponseWriter& w, const Error& err) { response::Error(w, err); }),  // 12
      rejectActiveInstallationRequests,                                                         // 13
      authenticateSession(options.Sessions),                                                    // 14
      noteTenant(carried),                                                                      // 15
      noteActivity(options.activityDeviceID, carried, withDeviceID),                            // 16
      enforceIdleTimeout(options.Sessions),                                                     // 17
      options.Workstation ? trustedWorkstation(options.Workstation) : station::Resolve,         // 18
      noteWriteIdentity(std::make_shared<const Options>(options)),                              // 19
  };
  // The outer mux already holds its own pointer to the API router, so moving this one into the
  // split leaves both with the same router.
  return chain(std::make_shared<apiSplit>(std::move(api_router), outer), steps);
}

}  // namespace veltrano::httpapi
