// The workstation's local print routes: recognition of the exact paths, the chain and the handlers, which
// are the server's own print handlers bound to the workstation's print service.
#include "server/internal/httpapi/local_print_routes.h"

#include <map>
#include <vector>

#include "base/log/log.h"
#include "base/net/url.h"
#include "base/path.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/budget_clock.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

// Recognises the workstation's print paths and passes them to print handlers bound to the local
// print service. localPrintRouteOf turns a path into a route, and Handles, the exact-request step
// and the dispatcher each ask it afresh, so no parsed route travels with the request. A served
// request runs through eleven steps, in which the exact-request check sets the path values before
// the admission and the notes on tenant and activity follow it. The dispatcher then picks the
// handler by the route's name.
std::string escaped(std::string_view segment) { return net::PathEscape(segment); }

bool printFlag(const http::Request& r) { return printQueryFlag(r.URL.Query(), "print"); }

void refuseInvalid(http::ResponseWriter& w) { response::Error(w, apperr::New("request.invalid_parameter")); }

using localPrintServe = void (*)(http::ResponseWriter&, http::Request&, const std::shared_ptr<LocalPrintService>&);

// Fills in the printer alone, so the shared handlers find no other dependency set than the
// workstation's service.
PrintDeps depsOf(const std::shared_ptr<LocalPrintService>& service) {
  PrintDeps deps;
  deps.Printer = service;
  return deps;
}

void serveDocument(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<LocalPrintService>& s) {
  handlePrintDocument(w, r, depsOf(s));
}
void serveBatch(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<LocalPrintService>& s) {
  handlePrintBatch(w, r, depsOf(s));
}
void serveProgress(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<LocalPrintService>& s) {
  handlePrintBatchProgress(w, r, depsOf(s));
}
void serveReprint(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<LocalPrintService>& s) {
  handlePrintReprint(w, r, depsOf(s));
}

// Checks tenant, service, key, document kind and station in that order before printing. The
// helpers that are given w are left to answer their own refusals, so nothing more may be written
// after one of them fails.
void serveProduct(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<LocalPrintService>& service) {
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  if (!service) return refuseUnavailable(w);
  auto key = productTypeKeyOf(w, r);
  if (!key) return;
  auto kind = ParseProductTypeDocument(r.PathValue("document"));
  if (!kind) return refuseInvalid(w);
  auto [station, has_station] = printStationOf(w, r);
  if (!has_station) return;
  auto outcome = service->ProductTypeDocument(r.Context(), pharmacy, *key, *kind, station, printIntentOf(r, true));
  if (!outcome) return response::Error(w, printFault(outcome.error()));
  // The view needs a printing::Request and this route has none, so one is made up from the station
  // and the general document type, whichever kind was asked for.
  printing::Request printed;
  printed.Doc = documents::kProductTypeDocument;
  printed.Station = station;
  response::JSON(w, 200, printOutcomeView(printed, *outcome));
}

// The keys must match the names given out by localPrintPath: the dispatcher looks them up with
// at(), which throws for a name that is not in the table.
const std::map<std::string, localPrintServe, std::less<>>& dispatch() {
  static const std::map<std::string, localPrintServe, std::less<>> table = {
      {"document", serveDocument}, {"batch", serveBatch},     {"progress", serveProgress},
      {"reprint", serveReprint},   {"product", serveProduct},
  };
  return table;
}

// The exact request of a route, with its path values set.
http::Middleware requireExactRequest() {
  return [](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
      auto route = localPrintRouteOf(r);
      // The route was found on a cleaned path, while route->path is the canonical spelling.
      // "/api/v1/print//batch" is recognised as the batch route but differs from
      // "/api/v1/print/batch" and is refused here.
      if (!route || r.URL.EscapedPath() != route->path || !r.URL.Opaque.empty() || !r.Header.Get("Upgrade").empty()) {
        return refuseInvalid(w);
      }
      if (r.Method != route->method) return response::MethodNotAllowed(w, {route->method});
      // Handles already declines an exact POST without the flag; this holds for a caller that
      // serves the request without asking it.
      if (route->preview() && !printFlag(r)) return refuseInvalid(w);
      // All four values are set for every route, and a part the route lacks becomes "". The id
      // goes in under two names because a batch run and a log entry share one field of the route.
      r.SetPathValue("key", route->key);
      r.SetPathValue("document", route->document);
      r.SetPathValue("runId", route->id);
      r.SetPathValue("entryId", route->id);
      next->ServeHTTP(w, r);
    });
  };
}

}  // namespace

// Splits at the slashes first and decodes each segment afterwards, so an escaped slash stays
// inside its segment: "a%2Fb" is the single key "a/b". The path of the result is rebuilt from the
// decoded segments, which gives the one spelling that the exact-request step accepts.
std::optional<localPrintRoute> localPrintPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> segments;
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    // On the last segment slash is npos, and substr then takes all that remains.
    auto segment = net::PathUnescape(rest.substr(0, slash));
    // Tested after decoding, so "%2e%2e", which cleaning the escaped text does not see as a parent
    // step, is refused too. The empty case covers doubled and trailing slashes.
    if (!segment || segment->empty() || *segment == "." || *segment == "..") return std::nullopt;
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // At least four segments are guaranteed from here on; the branches below test the exact size
  // before they index any further.
  if (segments.size() < 4 || segments[0] != "api" || segments[1] != "v1") return std::nullopt;
  const auto& s = segments;
  localPrintRoute route;
  if (s.size() == 4 && s[2] == "print" && s[3] == "documents") {
    route = {"document", "POST", "/api/v1/print/documents", "", "", ""};
  } else if (s.size() == 4 && s[2] == "print" && s[3] == "batch") {
    route = {"batch", "POST", "/api/v1/print/batch", "", "", ""};
  } else if (s.size() == 5 && s[2] == "print" && s[3] == "batch") {
    // "/api/v1/print/batch/r1" has five segments and yields the progress route with id "r1"; with
    // four segments it is the batch route above.
    route = {"progress", "GET", "/api/v1/print/batch/" + escaped(s[4]), "", "", s[4]};
  } else if (s.size() == 6 && s[2] == "print" && s[3] == "log" && s[5] == "reprint") {
    route = {"reprint", "POST", "/api/v1/print/log/" + escaped(s[4]) + "/reprint", "", "", s[4]};
  } else if (s.size() == 6 && s[2] == "product-types" && s[4] == "documents") {
    route = {"product", "POST", "/api/v1/product-types/" + escaped(s[3]) + "/documents/" + escaped(s[5]),
             s[3],      s[5],   ""};
  } else {
    return std::nullopt;
  }
  return route;
}

std::optional<localPrintRoute> localPrintRouteOf(const http::Request& r) {
  // The escaped path comes first because it keeps an escaped slash within its segment. The decoded
  // path catches the rest: "/api/v1/print%2Fbatch" has three segments escaped and four decoded, so
  // it is recognised as the batch route and later refused as inexact.
  if (auto route = localPrintPath(path::Clean(r.URL.EscapedPath()))) return route;
  return localPrintPath(path::Clean(r.URL.Path));
}

bool LocalPrintHandler::Handles(const http::Request& r) {
  auto route = localPrintRouteOf(r);
  if (!route) return false;
  // A misspelt path is claimed even on a preview route, so that the chain refuses it.
  if (!route->preview() || r.URL.EscapedPath() != route->path) return true;
  // On the exact preview path, GET and POST are claimed only with the print flag and otherwise
  // left to another handler. Other methods are claimed and end in a 405.
  if (r.Method == "GET" || r.Method == "POST") return printFlag(r);
  return true;
}

std::shared_ptr<LocalPrintHandler> NewLocalPrintHandler(LocalPrintAdmission admission,
                                                        std::shared_ptr<LocalPrintService> service,
                                                        requestBudgetStart budgetClock) {
  auto dispatcher = http::MakeHandler([service](http::ResponseWriter& w, http::Request& r) {
    auto route = localPrintRouteOf(r);
    // Steps 1 to 11 have already refused an unknown path; the test keeps the dereference below
    // valid in its own right.
    if (!route) return refuseInvalid(w);
    dispatch().at(route->name)(w, r, service);
  });
  const std::optional<log::Logger> logger = log::Default();
  const CarriedActivityOf carried = sessionActivityOf;
  // Listed in running order. Panic recovery comes first to cover the rest, the exact-request step
  // stands before the admission so that a malformed request never reaches it, and the two notes
  // come last because they read the session that the admission provides.
  std::vector<http::Middleware> steps = {
      recoverPanics(logger),                                                                        // 1
      requestID,                                                                                    // 2
      securityHeaders,                                                                              // 3
      logRequests(logger, nullptr),                                                                 // 4
      enforceRequestBudget(routeBudget, std::move(budgetClock)),                                    // 5
      origin::Guard(std::nullopt),                                                                  // 6
      body::Guard({}, [](http::ResponseWriter& w, const Error& err) { response::Error(w, err); }),  // 7
      requireExactRequest(),                                                                        // 8
      std::move(admission),                                                                         // 9
      noteTenant(carried),                                                                          // 10
      noteActivity("", carried, withDeviceID),                                                      // 11
  };
  return std::make_shared<LocalPrintHandler>(chain(dispatcher, steps));
}

}  // namespace veltrano::httpapi
