// The report, analytics, inventory and staff routes of the administration surface. The administrator has
// no pharmacy session: the services behind these routes resolve the bound pharmacy, and the routes hand
// it to the pharmacy's own handlers.
#include "server/internal/httpapi/servermanagement_reports.h"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/url.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/inventory_products.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagement_routes.h"

namespace veltrano::httpapi {
namespace {

constexpr std::string_view kAnalyticsPath = "/api/v1/server-management/analytics";

// Puts the list under a "staff" member, so the answer is an object and not a bare array.
struct staffAnswer {
  std::vector<StaffAccess> staff;
  static void JsonFields(json::Fields<staffAnswer>& f) { f.Field("staff", &staffAnswer::staff); }
};

void refuseParameter(http::ResponseWriter& w) { response::Error(w, apperr::New("request.invalid_parameter")); }

// True when every key of the query is one of allowed; a query that does not parse is refused whole.
bool queryKeysWithin(const http::Request& r, std::initializer_list<std::string_view> allowed) {
  // No query passes at once, whatever the allowed keys are.
  if (r.URL.RawQuery.empty()) return true;
  auto query = net::ParseQuery(r.URL.RawQuery);
  if (!query) return false;
  // Only the keys are compared, and the values are left to the handler. With page and size
  // allowed, "page=2&sort=name" fails at sort, and one unknown key is enough to refuse the
  // request.
  for (const auto& entry : *query) {
    bool known = false;
    for (std::string_view key : allowed) known = known || entry.first == key;
    if (!known) return false;
  }
  return true;
}

// The report routes' query rule: no key at all unless allowed; then the range keys, and "date" on the
// analytics report alone.
bool reportQuery(const http::Request& r, bool allow_query) {
  // This looks at the raw text, so even a query that would parse to nothing useful is refused.
  if (!allow_query) return r.URL.RawQuery.empty();
  if (r.URL.Path == kAnalyticsPath) return queryKeysWithin(r, {"range", "from", "to", "date"});
  return queryKeysWithin(r, {"range", "from", "to"});
}

// Checks the session, then the query, then whether the report service is present. On false the
// request is already answered, so a caller just returns.
bool reportAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s, bool allow_query) {
  if (!administratorForeground(w, r, s)) return false;
  if (!reportQuery(r, allow_query)) {
    refuseParameter(w);
    return false;
  }
  return administrationReady(w, s.reports != nullptr);
}

// Guards both staff routes. Neither takes a query, and both need the staff service to be present.
bool staffAdministrationAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!administratorForeground(w, r, s) || refusedAnyQuery(w, r)) return false;
  return administrationReady(w, s.staffAdmin != nullptr);
}

// Ends a report route: an error goes through analyticsFault before it is answered, and a view is
// sent as it is.
template <class T>
void answerReport(http::ResponseWriter& w, const Result<T>& view) {
  if (!view) return response::Error(w, analyticsFault(view.error()));
  response::JSON(w, 200, *view);
}

void dailyPerformance(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  // The range keys are allowed here, but "date" is not, because reportQuery accepts it on the
  // analytics path alone.
  if (!reportAccess(w, r, s, true)) return;
  answerReport(w, s.reports->DailyPerformance(r.Context(), analyticsRangeRequest(r, analytics::Range::kToday)));
}

void staffStatus(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!reportAccess(w, r, s, false)) return;
  answerReport(w, s.reports->StaffStatus(r.Context()));
}

void staffReport(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!reportAccess(w, r, s, false)) return;
  answerReport(w, s.reports->StaffReport(r.Context()));
}

using analyticsHandler = void (*)(http::ResponseWriter&, http::Request&, const tenant::ID&, time::Time,
                                  const time::Zone&, const AnalyticsDeps&);

// The pharmacy's handler for the exact path; none for any other.
analyticsHandler analyticsHandlerFor(std::string_view path) {
  // Paths are compared whole, so a longer path or one with a trailing slash finds no handler. The
  // five entries match the five patterns that registerReports binds to analyticsReport, and a new
  // one has to be added in both places.
  static const std::pair<std::string_view, analyticsHandler> kHandlers[] = {
      {kAnalyticsPath, serveReport},
      {"/api/v1/server-management/analytics/insights", serveInsights},
      {"/api/v1/server-management/analytics/daily-performance/fill", serveFillDay},
      {"/api/v1/server-management/analytics/daily-performance/fill-jobs", serveFillJob},
      {"/api/v1/server-management/analytics/daily-performance/fill-range", serveFillRange},
  };
  for (const auto& [known, handler] : kHandlers) {
    if (path == known) return handler;
  }
  return nullptr;
}

void analyticsReport(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  // HEAD is served as the GET it stands for.
  if (!reportAccess(w, r, s, r.Method == "GET" || r.Method == "HEAD")) return;
  auto reader = s.reports->AnalyticsReader(r.Context());
  if (!reader) return response::Error(w, analyticsFault(reader.error()));
  // A reader can come back without an error and still be empty or lack its clock or time zone.
  // Both are dereferenced below, so this has to come first.
  if (!*reader || !(*reader)->deps().Now || !(*reader)->deps().Location) {
    return response::Error(w, apperr::New("internal.unavailable"));
  }
  // A reference into the reader, which stays alive in this function until the handler has
  // returned.
  const AnalyticsDeps& deps = (*reader)->deps();
  // The time is taken once and handed on, so the handler works from a single instant even if the
  // request runs across midnight.
  const time::Time now = deps.Now->Now();
  analyticsHandler handler = analyticsHandlerFor(r.URL.Path);
  // Reached only if a path is bound to this function but missing from the table. It is answered as
  // a bad parameter.
  if (!handler) return refuseParameter(w);
  // The pharmacy comes from the reader's owner, never from the request, so the caller cannot
  // choose another one.
  handler(w, r, (*reader)->owner(), now, *deps.Location, deps);
}

void inventoryProducts(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!administratorForeground(w, r, s)) return;
  if (!queryKeysWithin(r, {"page", "size"})) return refuseParameter(w);
  if (!s.inventory) return response::Error(w, apperr::New("internal.unavailable"));
  // Two outcomes are kept apart: an error is answered as the service gave it, while a success that
  // holds no reader is answered as not ready.
  auto reader = s.inventory->ProductsReader(r.Context());
  if (!reader) return response::Error(w, reader.error());
  if (!administrationReady(w, reader->has_value())) return;
  // Only the catalogue and the absence code are filled in. The other members keep their defaults,
  // so serveProducts must not come to need more of them without a change here.
  InventoryDeps deps;
  deps.Catalogue = (*reader)->catalogue();
  deps.Absence = (*reader)->absence();
  serveProducts(w, r, (*reader)->owner(), deps);
}

void staffAdministration(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!staffAdministrationAccess(w, r, s)) return;
  auto staff = s.staffAdmin->Staff(r.Context());
  if (!staff) return response::Error(w, staff.error());
  response::JSON(w, 200, staffAnswer{std::move(*staff)});
}

// The account comes from the path, and the new PIN and positions from the body, which is decoded
// only once access is settled.
void staffPIN(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!staffAdministrationAccess(w, r, s)) return;
  staffPINRequest request;
  if (!response::DecodeJSON(w, r, request)) return;
  auto changed = s.staffAdmin->UpdatePIN(r.Context(), r.PathValue("accountId"), request);
  if (!changed) return response::Error(w, changed.error());
  // A removed access leaves nothing to show, so the answer is empty. Otherwise the access as it
  // now stands is returned.
  if (changed->Removed) return response::NoContent(w);
  response::JSON(w, 200, changed->Access);
}

}  // namespace

void staffPINRequest::JsonFields(json::Fields<staffPINRequest>& f) {
  f.Field("pin", &staffPINRequest::pin);
  f.Field("positions", &staffPINRequest::positions);
}

// Refuses an id that is not a pharmacy before a reader exists, so the routes that use the reader's
// owner need no such check of their own.
Result<ServerAnalyticsReader> NewServerAnalyticsReader(const tenant::ID& pharmacy, const AnalyticsDeps& deps) {
  if (Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  return ServerAnalyticsReader(deps, pharmacy);
}

// Applies the same pharmacy check. The absence code travels with the reader, and inventoryProducts
// hands it on to the pharmacy's product handler.
Result<ServerInventoryReader> NewServerInventoryReader(std::shared_ptr<Catalogue> catalogue, apperr::Code absence,
                                                       const tenant::ID& pharmacy) {
  if (Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  return ServerInventoryReader(std::move(catalogue), std::move(absence), pharmacy);
}

Result<staffReportView> AdministrativeStaffReport(const AnalyticsDeps& deps, const Context& ctx,
                                                  const tenant::ID& pharmacy) {
  // A request already cancelled ends here with the context's own error, before the tenant check or
  // any read.
  if (ctx.Done()) return Fail(ctx.Err());
  if (Error err = forbiddenUnlessPharmacy(pharmacy)) return Fail(err);
  // Staff is optional in the dependencies, so its absence is answered as unavailable instead of
  // being dereferenced.
  if (!deps.Staff) return Fail(apperr::New("internal.unavailable"));
  auto report = deps.Staff->StaffReport(ctx, pharmacy);
  if (!report) return Fail(analyticsFault(report.error()));
  return staffReportViewOf(*report);
}

void registerReports(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s) {
  // Holds s by reference and is used only within this function. What is passed on to
  // administrationHandler is the shared pointer itself.
  auto bind = [&s](administrationRoute fn) { return administrationHandler(s, fn); };
  mux.HandleFunc("GET /api/v1/server-management/inventory/products", bind(inventoryProducts));
  mux.HandleFunc("GET /api/v1/server-management/analytics/daily-performance", bind(dailyPerformance));
  // This pattern and the four after it share one handler, which picks the pharmacy's function by
  // the request path.
  mux.HandleFunc("GET /api/v1/server-management/analytics", bind(analyticsReport));
  mux.HandleFunc("GET /api/v1/server-management/analytics/insights", bind(analyticsReport));
  mux.HandleFunc("POST /api/v1/server-management/analytics/daily-performance/fill", bind(analyticsReport));
  mux.HandleFunc("POST /api/v1/server-management/analytics/daily-performance/fill-range", bind(analyticsReport));
  mux.HandleFunc("POST /api/v1/server-management/analytics/daily-performance/fill-jobs", bind(analyticsReport));
  mux.HandleFunc("GET /api/v1/server-management/staff", bind(staffAdministration));
  mux.HandleFunc("PUT /api/v1/server-management/staff/{accountId}/pin", bind(staffPIN));
  mux.HandleFunc("GET /api/v1/server-management/analytics/staff/status", bind(staffStatus));
  mux.HandleFunc("GET /api/v1/server-management/analytics/staff", bind(staffReport));
}

}  // namespace veltrano::httpapi
