/*
 * Builds the handlers for a fixed set of device, scale, printing and weighing routes whose session
 * comes from a LocalDeviceAuthority callback. The public constructors mount routes on a mux and
 * pass it with its patterns to newLocalDeviceRoutes, which turns the patterns into a table of
 * paths and methods and wraps the mux in a chain of steps. That table serves twice: Handles uses
 * it to claim a request, and requireExactRequest to admit it. localDeviceActor then asks the
 * authority and puts session and station into the context from which later steps and handlers read
 * them. The device status handler stands apart, with a mux of its own and none of these steps
 * added here.
 */
#include "server/internal/httpapi/local_device_routes.h"

#include <utility>

#include "base/path.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/printprofiles.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

using methodTable = std::map<std::string, std::set<std::string>, std::less<>>;

// An empty path counts as the root. The result serves only to decide which handler claims a
// request; the request itself keeps its path as sent.
std::string cleanedPath(std::string_view p) { return path::Clean(p.empty() ? "/" : p); }

void unavailable(http::ResponseWriter& w) { response::Error(w, apperr::New("internal.unavailable")); }

// Runs cancel once when the last copy goes, i.e. after the rest of the chain has returned.
struct releaseOnce {
  explicit releaseOnce(CancelFunc f) : fn(std::move(f)) {}
  // Copying is deleted because every copy would call fn again when it is destroyed.
  releaseOnce(const releaseOnce&) = delete;
  releaseOnce& operator=(const releaseOnce&) = delete;
  ~releaseOnce() {
    if (fn) fn();
  }
  CancelFunc fn;
};

// Tells whether an authorization reported without an error is still unusable: its context has
// ended, the subject, version or station is unset, or the session is not that of a valid tenant.
// The platform and demo tenants are refused even though they are valid tenants.
bool refusedSession(const LocalAuthorization& a) {
  const auth::Session& s = a.Session;
  if (a.Ctx.Err()) return true;
  if (s.Subject.empty() || s.Version == 0 || a.Station.IsZero()) return true;
  if (s.Scope != authz::Scope::Tenant || s.Tenant.Validate()) return true;
  return s.Tenant.IsPlatform() || s.Tenant.IsDemo();
}

// The rooms whose printers can be read here. Both the registration and the pattern list in
// NewLocalDeviceHandler walk this array, so a room added here gets its handler and its table entry
// together.
constexpr stations::Room kLocalRooms[] = {stations::Room::kOffice,     stations::Room::kQuickPrint,
                                          stations::Room::kBatchPrint, stations::Room::kFilling,
                                          stations::Room::kShipping,   stations::Room::kPickup};

std::string roomPrintersPath(stations::Room room) { return "/api/v1/rooms/" + stations::String(room) + "/printers"; }

}  // namespace

// Looks up the cleaned path and ignores the method. A request for "/api/v1//devices" is therefore
// claimed here and then refused by requireExactRequest, which compares the path as sent, instead
// of being left to some other handler.
bool LocalDeviceHandler::Handles(const http::Request& r) const { return methods_.contains(cleanedPath(r.URL.Path)); }

LocalDeviceStatusHandler::LocalDeviceStatusHandler(std::shared_ptr<http::Handler> probe) : probe_(std::move(probe)) {
  // Without a probe the route still exists and answers that it is unavailable, so Handles gives
  // the same result either way.
  if (!probe_) probe_ = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { unavailable(w); });
  mux_->Handle(kDeviceStatusPath, probe_);
}

bool LocalDeviceStatusHandler::Handles(const http::Request& r) const {
  // The match runs on a copy with the cleaned path, so the caller's request stays unchanged.
  // RawPath is emptied because it would still hold the uncleaned spelling.
  http::Request clone = r.WithContext(r.Context());
  clone.URL.Path = cleanedPath(r.URL.Path);
  clone.URL.RawPath.clear();
  return mux_->Matching(clone) == kDeviceStatusPath;
}

http::Middleware requireExactRequest(methodTable methods) {
  // The table is shared and constant, so concurrent requests read it without a lock and each
  // wrapped handler keeps it alive.
  auto table = std::make_shared<const methodTable>(std::move(methods));
  return [table](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([table, next](http::ResponseWriter& w, http::Request& r) {
      const auto found = table->find(r.URL.Path);
      // The path must match byte for byte. Comparing the escaped with the decoded path refuses
      // percent-encoded spellings that would decode to a known route, and opaque targets and
      // protocol upgrades are turned away as well.
      if (found == table->end() || r.URL.EscapedPath() != r.URL.Path || !r.URL.Opaque.empty() ||
          !r.Header.Get("Upgrade").empty()) {
        return response::Error(w, apperr::New("request.invalid_parameter"));
      }
      // A known path with the wrong method gets a bare 405, while an unknown path above gets an
      // error body.
      if (!found->second.contains(r.Method)) return w.WriteHeader(405);
      next->ServeHTTP(w, r);
    });
  };
}

http::Middleware localDeviceActor(LocalDeviceAuthority authority) {
  return [authority](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([authority, next](http::ResponseWriter& w, http::Request& r) {
      // A missing authority admits nobody; it does not switch the check off.
      if (!authority) return response::Error(w, apperr::Unauthenticated("auth.required"));
      LocalAuthorization a = authority(r.Context());
      // Held until this handler returns, so the release runs after next has finished and also on
      // every refusal below or when something throws.
      const releaseOnce release(std::move(a.Release));
      if (a.Err) {
        // An error that already is an application error goes out unchanged; any other is wrapped
        // as unavailable, which keeps the cause attached without choosing it as the answer.
        if (apperr::From(a.Err)) return response::Error(w, a.Err);
        return response::Error(w, apperr::New("internal.unavailable").Wrap(a.Err));
      }
      if (refusedSession(a)) return response::Error(w, apperr::Unauthenticated("auth.required"));
      // Reading is enough for GET; every other method needs the right to operate, for example the
      // PUT of a print profile or the POST of a printer test.
      const authz::Capability needed =
          r.Method == "GET" ? authz::Capability::ReadPharmacy : authz::Capability::OperatePharmacy;
      if (Error err = authz::Require(principalFrom(a.Ctx, a.Session), needed, a.Session.Tenant))
        return response::Error(w, err);
      // The request goes on with the context the authority returned, not with its own, so what the
      // authority put there, including its cancellation, reaches the handlers.
      Context ctx = withCarriedSession(a.Ctx, carriedSession{a.Session, ""});
      // handleLocalPrintProfile takes its station from here, so a caller cannot pick another one
      // through the request.
      ctx = station::WithID(ctx, a.Station.String());
      http::Request admitted = r.WithContext(withLocalDevice(ctx));
      next->ServeHTTP(w, admitted);
    });
  };
}

std::shared_ptr<LocalDeviceHandler> newLocalDeviceRoutes(std::shared_ptr<http::ServeMux> mux,
                                                         const std::vector<std::string>& patterns,
                                                         LocalDeviceOptions options) {
  const std::optional<log::Logger> logger = options.Logger ? options.Logger : log::Default();
  auto h = std::shared_ptr<LocalDeviceHandler>(new LocalDeviceHandler());
  for (const std::string& p : patterns) {
    const std::size_t blank = p.find(' ');
    // Splits "GET /api/v1/print/test" at its first blank; the POST pattern of the same path adds a
    // second method to the same entry. Each pattern needs a method and a blank, since otherwise
    // the whole text would be stored as both path and method.
    h->methods_[p.substr(blank + 1)].insert(p.substr(0, blank));
  }
  const CarriedActivityOf carried = sessionActivityOf;
  // The order matters. Step 9 comes before step 10, so a request outside the table never reaches
  // the authority, and steps 11 and 12 read the session that step 10 carries in. The table must be
  // filled before this point, because step 9 takes a copy of it.
  std::vector<http::Middleware> steps = {
      recoverPanics(logger),                                                                        // 1
      requestID,                                                                                    // 2
      securityHeaders,                                                                              // 3
      logRequests(logger, recordActivity(options.Activity, nullptr, logger)),                       // 4
      noteRegisteredActivityRoute(mux, mux),                                                        // 5
      enforceRequestBudget(routeBudget),                                                            // 6
      origin::Guard(std::nullopt),                                                                  // 7
      body::Guard({}, [](http::ResponseWriter& w, const Error& err) { response::Error(w, err); }),  // 8
      requireExactRequest(h->methods_),                                                             // 9
      localDeviceActor(options.Authority),                                                          // 10
      noteTenant(carried),                                                                          // 11
      noteActivity(options.DeviceID, carried, withDeviceID),                                        // 12
  };
  h->handler_ = chain(mux, steps);
  return h;
}

// Answers GET with the station's stored profile and PUT by saving first and then taking the same
// reading path. The reply to a PUT is thus built from what the store returns afterwards, not from
// the request body.
void handleLocalPrintProfile(http::ResponseWriter& w, http::Request& r,
                             const std::shared_ptr<LocalPrintProfiles>& profiles,
                             const std::shared_ptr<LabelArtworkSource>& artwork) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!profiles) return unavailable(w);
  auto station = stations::ParseStationID(station::From(r.Context()));
  // A station ID that does not parse is reported as forbidden, with the parse error wrapped
  // inside.
  if (!station.has_value()) return response::Error(w, apperr::Forbidden("authz.forbidden").Wrap(station.error()));
  if (r.Method == "PUT") {
    auto profile = decodeCurrentPrintProfile(w, r, *station);
    if (!profile) return;
    if (auto saved = profiles->SavePrintProfile(r.Context(), pharmacy, *station, *profile); !saved.has_value())
      return response::Error(w, localPrintProfileFault(saved.error()));
  }
  auto profile = profiles->PrintProfile(r.Context(), pharmacy, *station);
  if (!profile.has_value()) return response::Error(w, localPrintProfileFault(profile.error()));
  const printing::LabelArtwork art = labelArtworkOf(r.Context(), artwork, pharmacy);
  response::JSON(w, 200, currentPrintAssignmentOf(*station, art, *profile));
}

Error localPrintProfileFault(const Error& err) {
  // The search covers wrapped errors too, so a printing error keeps its own answer even below
  // other layers; everything else is treated as a station fault.
  if (errors::As<printing::Error>(err) != nullptr) return printFault(err);
  return stationFault(err);
}

void registerLocalRoomPrinters(recordingMux& mux, std::shared_ptr<RoomPrinterReader> reader) {
  for (stations::Room room : kLocalRooms) {
    mux.HandleFunc("GET " + roomPrintersPath(room), [reader, room](http::ResponseWriter& w, http::Request& r) {
      // These routes have the room written out in the path, so no pattern fills the "room" value.
      // It is set by hand so that handleRoomPrinters finds it as it would under a pattern with a
      // placeholder.
      r.SetPathValue("room", stations::String(room));
      handleRoomPrinters(w, r, reader);
    });
  }
}

// Collects all routes in one mux with their patterns and wraps them last. The table of allowed
// requests is built in that final call, so a route mounted after it would be refused.
std::shared_ptr<LocalDeviceHandler> NewLocalDeviceHandler(LocalDeviceOptions options) {
  apiMux api;
  mountGroup(api, [&](http::ServeMux& m) { registerDeviceRoutes(m, options.Devices, nullptr, nullptr); },
             {"GET /api/v1/devices", "PUT /api/v1/devices"});
  const ScaleDeps& s = options.Scale;
  mount(
      api, [&](recordingMux& m) { RegisterScale(m, s.Remote, s.Bench, s.Balance, s.Simulated, s.Now, s.Commission); },
      mountList("scale"));
  // This refers into options, which is a parameter and is moved from in the last line. The
  // handlers below therefore capture p by value and keep their own copy beyond this call.
  const PrintDeps& p = options.Print;
  const auto profiles = options.Profiles;
  mount(api,
        [&](recordingMux& m) {
          m.HandleFunc("GET /api/v1/print/printers", [p](http::ResponseWriter& w, http::Request& r) {
            handlePrintPrinters(w, r, p.Bench, p.Seam, p.LabelArtwork);
          });
          m.HandleFunc("GET /api/v1/print/status",
                       [p](http::ResponseWriter& w, http::Request& r) { handlePrintStatus(w, r, p.Seam); });
          // One handler serves both methods; the capability check in localDeviceActor is what
          // separates reading a test from starting one.
          auto test = [p](http::ResponseWriter& w, http::Request& r) { handlePrinterTest(w, r, p.Tests); };
          m.HandleFunc("GET /api/v1/print/test", test);
          m.HandleFunc("POST /api/v1/print/test", test);
          auto profile = [profiles, p](http::ResponseWriter& w, http::Request& r) {
            handleLocalPrintProfile(w, r, profiles, p.LabelArtwork);
          };
          m.HandleFunc("GET /api/v1/workstation/print-profile", profile);
          m.HandleFunc("PUT /api/v1/workstation/print-profile", profile);
        },
        {"GET /api/v1/print/printers", "GET /api/v1/print/status", "GET /api/v1/print/test", "POST /api/v1/print/test",
         "GET /api/v1/workstation/print-profile", "PUT /api/v1/workstation/print-profile"});
  // Built from the same array and path function as registerLocalRoomPrinters, so the listed
  // patterns and the registered routes agree.
  std::vector<std::string> rooms;
  for (stations::Room room : kLocalRooms) rooms.push_back("GET " + roomPrintersPath(room));
  mount(
      api, [&](recordingMux& m) { registerLocalRoomPrinters(m, options.RoomPrinters); }, rooms);
  return newLocalDeviceRoutes(api.mux, api.patterns, std::move(options));
}

// Puts a single weighing route behind the same chain. Only the authority is set in the options, so
// logging falls back to the default logger and no activity recorder is given.
std::shared_ptr<LocalDeviceHandler> NewLocalWeighingHandler(LocalDeviceAuthority authority,
                                                            std::shared_ptr<http::Handler> handler) {
  auto mux = std::make_shared<http::ServeMux>();
  if (!handler) handler = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { unavailable(w); });
  mux->Handle(kLocalWeighingRoute, handler);
  LocalDeviceOptions options;
  options.Authority = std::move(authority);
  return newLocalDeviceRoutes(mux, {std::string(kLocalWeighingRoute)}, std::move(options));
}

// A null probe is allowed, since the constructor replaces it. No authority is taken, as the status
// route is answered without a session check from this code.
std::shared_ptr<LocalDeviceStatusHandler> NewLocalDeviceStatusHandler(std::shared_ptr<http::Handler> probe) {
  return std::make_shared<LocalDeviceStatusHandler>(std::move(probe));
}

}  // namespace veltrano::httpapi
