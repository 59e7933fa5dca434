// The API handler: one handler for every request of the working interface. Paths under "/api/v1/" go
// to the API router as they came, the rest to the outer router of the web bundle; the API router answers
// unknown paths (unclean ones among them) and wrong methods itself and admits each route by its
// admission class before the route runs; the middleware chain wraps both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/options.h"

namespace veltrano::httpapi {

// Whether r goes to the API router: its path, as it came, lies under "/api/v1/".
bool isAPIPath(const http::Request& r);

// Builds the whole handler, or fails without one. A mount list that differs from its registration
// throws Panic.
Result<std::shared_ptr<http::Handler>> New(Options options);

// What the activity notes of a chain read of the request's carried session.
std::optional<carriedActivity> sessionActivityOf(const http::Request& r);

// Applies steps so that the first one is the outermost.
std::shared_ptr<http::Handler> chain(std::shared_ptr<http::Handler> h, const std::vector<http::Middleware>& steps);

// The API router and every pattern mounted on it, in mount order.
struct apiMux {
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::vector<std::string> patterns;
};

// Hands one route group's registrations to the real router and remembers them.
class recordingMux {
 public:
  explicit recordingMux(http::ServeMux& mux) : mux_(&mux) {}
  void HandleFunc(std::string_view pattern, http::HandlerFn fn);
  void Handle(std::string_view pattern, std::shared_ptr<http::Handler> h);
  const std::vector<std::string>& registered() const { return registered_; }

 private:
  http::ServeMux* mux_;
  std::vector<std::string> registered_;
};

// Runs a group's registration and checks it against the group's mount list.
void mount(apiMux& api, const std::function<void(recordingMux&)>& reg, const std::vector<std::string>& list);

// Registers a route group on a router of its own, serves the group's patterns from the API router
// through it, and checks them against the group's mount list.
void mountGroup(apiMux& api, const std::function<void(http::ServeMux&)>& reg, const std::vector<std::string>& list);

// The differences between what a group registered and what its list names.
std::vector<std::string> routeListDrift(const std::vector<std::string>& registered,
                                        const std::vector<std::string>& listed);

// The methods under which the request's path would match a route.
std::vector<std::string> methodsFor(const http::ServeMux& mux, const http::Request& r);

// 0: a session is required; 1: open; 2: open only while setup is required.
int openness(std::string_view path);

// Whether the request carries a session.
using sessionLookup = std::function<bool(const http::Request& r)>;

// Admission by the exact request path; on refusal it has already answered.
bool admit(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<SetupState>& setup,
           const sessionLookup& has_session);

// Routes every request under "/api/v1/": 405 and 404 without a session, then admission. A path the
// router would only redirect (unclean, or short of a trailing slash) is an unknown path.
std::shared_ptr<http::Handler> apiRouter(std::shared_ptr<http::ServeMux> mux, std::shared_ptr<SetupState> setup,
                                         sessionLookup has_session);

// The setup state admission reads: SetupStateReader, else Setup, else none.
std::shared_ptr<SetupState> setupState(const Options& options);

// The area records as the groups get them: the six managed flags set from the options (a server
// installation or a paired device), and the lock identity defaulted to the handler's own.
DomainDeps domainsOf(const Options& options);

// Registers the routes of the API router in their fixed order.
apiMux newAPIMux(const Options& options);

// Answers a request the router has no route for: 405 naming the path's methods, else 404. False when
// a route matches.
bool answerUnrouted(http::ResponseWriter& w, const http::Request& r, const http::ServeMux& mux);
// "resource.not_found" (404) with the clipped request path.
void writeAPINotFound(http::ResponseWriter& w, const http::Request& r);
// Control characters become "?", invalid bytes U+FFFD; longer than 120 bytes is cut and marked "…".
std::string clipPath(std::string_view path);

}  // namespace veltrano::httpapi
