// The traces a request leaves besides its log line: an activity event for the installation's activity
// log, a fault entry for a pharmacy's server failures, and the route that reads the recent faults. The
// chain steps here collect what the request log step needs to build them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// Returned (wrapped or not) by an ActivityRecorder that has already logged why it cannot record.
inline const Error kErrActivityUnavailable =
    errors::New("httpapi: activity recording unavailable, cause already logged");

// One request as the activity log keeps it.
struct ActivityEvent {
  time::Time Time;  // when the request log step began, UTC
  std::string RequestID;
  std::string UserID;
  std::string Role;
  std::string TenantID;
  std::string DeviceID;
  std::string Method;  // one of the nine standard methods, else "OTHER"
  std::string Route;
  int Status = 0;
  std::string Code;
};

class ActivityRecorder {
 public:
  virtual ~ActivityRecorder() = default;
  // Called from request threads at once; the recorder serialises itself.
  virtual Error Record(const ActivityEvent& event) = 0;
};

struct FaultEntry {
  std::string At;
  std::string Method;
  std::string Path;
  std::string Error;
  static void JsonFields(json::Fields<FaultEntry>& f) {
    f.Field("at", &FaultEntry::At);
    f.Field("method", &FaultEntry::Method);
    f.Field("path", &FaultEntry::Path);
    f.Field("error", &FaultEntry::Error);
  }
};

// The recent-faults ring of each pharmacy.
class FaultRecorder {
 public:
  virtual ~FaultRecorder() = default;
  virtual std::vector<FaultEntry> Recent(const tenant::ID& pharmacy, int limit) = 0;
  virtual void Record(const tenant::ID& pharmacy, std::string_view method, std::string_view path,
                      std::string_view code) = 0;
};

// The request method when it is one of the nine standard ones, else "OTHER".
std::string activityMethod(std::string_view method);

// The pattern that serves r for the activity log: "" for CONNECT; under "/api/v1/" the API mux's
// ("" when no API route serves the path as it came), else the outer mux's.
std::string registeredActivityRoute(const http::ServeMux& outer, const http::ServeMux& api, const http::Request& r);

// Sets the route on the request log's recorder when that recorder is the writer itself.
http::Middleware noteRegisteredActivityRoute(std::shared_ptr<const http::ServeMux> outer,
                                             std::shared_ptr<const http::ServeMux> api);

// What the notes read of the request's carried session, through the session step of the chain.
struct carriedActivity {
  std::string UserID;  // the session's subject
  std::string Role;    // the role name of the session's principal
  tenant::ID Tenant;
};
using CarriedActivityOf = std::function<std::optional<carriedActivity>(const http::Request& r)>;

// Passes the session's pharmacy to the writer's tenant note.
http::Middleware noteTenant(CarriedActivityOf session);

// Notes who acts on the writer (the device id even without a session) and, when device_id is set,
// carries it in the request context through with_device.
http::Middleware noteActivity(std::string device_id, CarriedActivityOf session,
                              std::function<Context(const Context&, std::string)> with_device);
// The same with the device read per request from the request's context ("" for none).
http::Middleware noteActivity(std::function<std::string(const Context&)> device_of, CarriedActivityOf session,
                              std::function<Context(const Context&, std::string)> with_device);

// The request log's after-line hook: the activity event (with activity set) and the fault note (with
// faults set). No logger means the default logger.
afterRequestLine recordActivity(std::shared_ptr<ActivityRecorder> activity, std::shared_ptr<FaultRecorder> faults,
                                std::optional<log::Logger> logger);

// The first "limit" query value, trimmed: 50 when empty, else a decimal from 1 to 100; otherwise
// "request.invalid_parameter" for "limit".
Result<int> faultsLimit(const http::Request& r);

// What the faults route needs of the chain: the carried session's pharmacy, and the capability check
// (false when it already answered a refusal).
struct faultRouteDeps {
  std::function<std::optional<tenant::ID>(const http::Request& r)> SessionTenant;
  std::function<bool(http::ResponseWriter& w, const http::Request& r, const tenant::ID& pharmacy)>
      RequireManagePharmacy;
};

// GET "/api/v1/diagnostics/faults": {"entries": [...]} of the session's pharmacy.
void registerFaultRoutes(http::ServeMux& api, std::shared_ptr<FaultRecorder> faults, faultRouteDeps deps);

}  // namespace veltrano::httpapi
