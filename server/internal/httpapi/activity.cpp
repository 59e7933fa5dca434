/*
 * Collects who made a request and which route served it, then turns that into activity events and
 * fault entries. The middleware steps put their notes on the response writer before passing the
 * request on. The hook from recordActivity reads those notes back once the outcome is known, so a
 * step left out of the chain leaves its fields empty. The faults route later reads the entries
 * through the same FaultRecorder interface.
 */
#include "server/internal/httpapi/activity.h"

#include <array>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {
namespace {

constexpr std::string_view kUnavailable = "internal.unavailable";
constexpr int kDefaultFaultsLimit = 50;
constexpr int kMaxFaultsLimit = 100;

struct faultsPayload {
  std::vector<FaultEntry> Entries;
  static void JsonFields(json::Fields<faultsPayload>& f) { f.Field("entries", &faultsPayload::Entries); }
};

}  // namespace

std::string activityMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                               "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  // The comparison is exact, so "get" gives "OTHER". Whatever method a client invents, the log
  // sees at most ten different values.
  for (std::string_view m : kMethods)
    if (m == method) return std::string(method);
  return "OTHER";
}

std::string registeredActivityRoute(const http::ServeMux& outer, const http::ServeMux& api, const http::Request& r) {
  if (r.Method == "CONNECT") return "";
  // API paths are looked up in the API mux itself, because the outer mux could only name the
  // pattern under which it passes them on.
  if (isAPIPath(r)) return api.Matching(r);
  return outer.HandlerFor(r).second;
}

http::Middleware noteRegisteredActivityRoute(std::shared_ptr<const http::ServeMux> outer,
                                             std::shared_ptr<const http::ServeMux> api) {
  return [outer, api](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    // The route is worked out before next runs, from the request as it arrived at this step.
    return http::MakeHandler([outer, api, next](http::ResponseWriter& w, http::Request& r) {
      // Only the request log's own recorder: a wrapped one belongs to another chain.
      if (auto* rec = dynamic_cast<statusRecorder*>(&w)) rec->SetRoute(registeredActivityRoute(*outer, *api, r));
      next->ServeHTTP(w, r);
    });
  };
}

http::Middleware noteTenant(CarriedActivityOf session) {
  // Without a session source there is nothing to note, so the step hands back next itself and adds
  // no handler to the chain.
  if (!session) return [](std::shared_ptr<http::Handler> next) { return next; };
  return [session](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([session, next](http::ResponseWriter& w, http::Request& r) {
      if (auto carried = session(r); carried && !carried->Tenant.IsZero()) {
        // Any writer that offers TenantNoter is accepted here, not just the request log's
        // recorder. A writer without it is passed over and the request still goes on.
        if (auto* noter = dynamic_cast<response::TenantNoter*>(&w)) noter->NoteTenant(carried->Tenant);
      }
      next->ServeHTTP(w, r);
    });
  };
}

http::Middleware noteActivity(std::string device_id, CarriedActivityOf session,
                              std::function<Context(const Context&, std::string)> with_device) {
  // The lambda cannot convert to a string, so this call picks the overload below and does not
  // recurse. Both forms thus share one implementation.
  return noteActivity([device_id](const Context&) { return device_id; }, std::move(session), std::move(with_device));
}

http::Middleware noteActivity(std::function<std::string(const Context&)> device_of, CarriedActivityOf session,
                              std::function<Context(const Context&, std::string)> with_device) {
  return [device_of, session, with_device](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([device_of, session, with_device, next](http::ResponseWriter& w, http::Request& r) {
      // Stays empty when there is no session, so an anonymous request is still noted, with its
      // device id if it has one.
      carriedActivity a;
      if (session) {
        if (auto carried = session(r)) a = *carried;
      }
      const std::string device_id = device_of ? device_of(r.Context()) : std::string();
      noteRequestActivity(w, a.UserID, a.Role, device_id, a.Tenant);
      // The context must be replaced before next runs, or the handlers behind this step would not
      // see the device id.
      if (!device_id.empty() && with_device) r.SetContext(with_device(r.Context(), device_id));
      next->ServeHTTP(w, r);
    });
  };
}

// The two recorders are independent and either may be null. One request can leave two faults: if
// it ends with 503 and its event cannot be recorded, the first entry carries the route and
// "internal.unavailable", the second the request path and the outcome's own code.
afterRequestLine recordActivity(std::shared_ptr<ActivityRecorder> activity, std::shared_ptr<FaultRecorder> faults,
                                std::optional<log::Logger> logger) {
  return [activity, faults, logger](const http::Request& r, const statusRecorder& rec, const requestOutcome& outcome) {
    const requestActivity& noted = rec.activity();
    if (activity) {
      ActivityEvent event{
          .Time = outcome.Start.UTC(),
          // Header() only reads here; the recorder offers no const form of it.
          .RequestID = const_cast<statusRecorder&>(rec).Header().Get(httpresponse::kRequestIDHeader),
          .UserID = noted.UserID,
          .Role = noted.Role,
          .TenantID = noted.Tenant.String(),
          .DeviceID = noted.DeviceID,
          .Method = activityMethod(outcome.Method),
          .Route = rec.route(),
          .Status = outcome.Status,
          .Code = outcome.Code,
      };
      // A failed recording is only logged and noted as a fault. It is not passed back to the
      // caller of the hook.
      if (Error err = activity->Record(event)) {
        std::vector<log::Attr> attrs{
            log::String("requestId", event.RequestID),
            log::String("method", event.Method),
            log::String("route", event.Route),
            log::String("code", std::string(kUnavailable)),
        };
        // Values that are not known are left out of the log line instead of appearing as empty
        // attributes.
        if (!noted.UserID.empty()) attrs.push_back(log::String("userId", noted.UserID));
        if (!noted.Role.empty()) attrs.push_back(log::String("role", noted.Role));
        if (!noted.Tenant.IsZero()) attrs.push_back(log::String("tenant", noted.Tenant.String()));
        if (!noted.DeviceID.empty()) attrs.push_back(log::String("deviceId", noted.DeviceID));
        attrs.push_back(log::Err(err));
        // The recorder has already logged the cause in this case, so the line drops to debug
        // level. Errors of any other kind are logged at error level.
        const bool known = errors::Is(err, kErrActivityUnavailable);
        // The default logger is looked up at each failure, not when the hook is built, so a
        // default set later still applies.
        const log::Logger& l = logger ? *logger : log::Default();
        l.LogAttrs(r.Context(), known ? log::Level::Debug : log::Level::Error, "activity recording failed",
                   std::move(attrs));
        if (faults && !noted.Tenant.IsZero()) faults->Record(noted.Tenant, event.Method, event.Route, kUnavailable);
      }
    }
    // A 5xx on a canceled request is not held against the server unless the handler panicked. A
    // canceled 500 leaves no entry, while the same 500 after a panic does. A fault also needs a
    // tenant, since entries are kept per pharmacy.
    if (faults && outcome.Status >= 500 && (!rec.canceled() || outcome.Panicking) && !rec.tenant().IsZero())
      faults->Record(rec.tenant(), r.Method, r.URL.Path, outcome.Code);
  };
}

Result<int> faultsLimit(const http::Request& r) {
  // raw is a view into this string, so the string needs a name that outlives the parsing below.
  const std::string first = r.URL.Query().Get("limit");
  std::string_view raw = text::TrimSpace(first);
  if (raw.empty()) return kDefaultFaultsLimit;
  auto n = strconv::Atoi(raw);
  // "1" and "100" are accepted, while "0", "101" and "abc" are refused. Out-of-range values are
  // not clamped.
  if (!n || *n < 1 || *n > kMaxFaultsLimit) return Fail(apperr::InvalidParameter("limit"));
  return *n;
}

void registerFaultRoutes(http::ServeMux& api, std::shared_ptr<FaultRecorder> faults, faultRouteDeps deps) {
  // The checks run in a fixed order: session, capability, limit, recorder. A caller without the
  // right to manage the pharmacy therefore gets the refusal and learns nothing about the limit or
  // the recorder.
  api.HandleFunc("GET /api/v1/diagnostics/faults", [faults, deps](http::ResponseWriter& w, http::Request& r) {
    std::optional<tenant::ID> pharmacy = deps.SessionTenant ? deps.SessionTenant(r) : std::nullopt;
    if (!pharmacy || pharmacy->IsZero()) return response::Error(w, apperr::Unauthenticated("auth.required"));
    if (!deps.RequireManagePharmacy || !deps.RequireManagePharmacy(w, r, *pharmacy)) {
      // Without the check nobody may read the faults; the refusal is the check's own answer.
      if (!deps.RequireManagePharmacy) response::Error(w, apperr::New("internal.unavailable"));
      // When the check exists and said no, it has already written the response, so nothing more
      // may be written here.
      return;
    }
    auto limit = faultsLimit(r);
    if (!limit) return response::Error(w, limit.error());
    if (!faults) return response::Error(w, apperr::New("internal.unavailable"));
    // The tenant comes from the session and not from the request's parameters, so a caller cannot
    // ask for another pharmacy's entries.
    response::JSON(w, 200, faultsPayload{faults->Recent(*pharmacy, *limit)});
  });
}

}  // namespace veltrano::httpapi
