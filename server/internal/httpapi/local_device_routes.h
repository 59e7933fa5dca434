// The routes a paired workstation answers itself: its device assignment, scale, printers, test pages,
// print profile and room printers, the local weighing route and the device status probe. Each request
// passes the local chain, which admits it only for the user the server confirmed for this
// workstation's session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/log/log.h"
#include "server/internal/auth/auth.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/devices.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/stations_routes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kLocalWeighingRoute = "POST /api/v1/scan/weight";
inline constexpr std::string_view kDeviceStatusPath = "/api/v1/auth/device-status";

// What admits one workstation-local request: the session as the server confirmed it, this
// workstation's station, the context the request continues under and its release. Release may be
// set on failure too and is then still called.
struct LocalAuthorization {
  auth::Session Session{};
  stations::StationID Station{};
  Context Ctx{};
  CancelFunc Release{};
  Error Err{};
};
using LocalDeviceAuthority = std::function<LocalAuthorization(const Context& ctx)>;

// This station's print profile on the workstation.
class LocalPrintProfiles {
 public:
  virtual ~LocalPrintProfiles() = default;
  virtual Result<stations::PrintProfile> PrintProfile(const Context& ctx, const tenant::ID& tenant,
                                                      const stations::StationID& station) = 0;
  // The stored profile.
  virtual Result<stations::PrintProfile> SavePrintProfile(const Context& ctx, const tenant::ID& tenant,
                                                          const stations::StationID& station,
                                                          const stations::PrintProfile& profile) = 0;
};

struct LocalDeviceOptions {
  LocalDeviceAuthority Authority;
  std::shared_ptr<DeviceAssignment> Devices;
  ScaleDeps Scale;
  PrintDeps Print;
  std::shared_ptr<LocalPrintProfiles> Profiles;
  std::shared_ptr<RoomPrinterReader> RoomPrinters;
  // Unset: the process default logger.
  std::optional<log::Logger> Logger;
  std::shared_ptr<ActivityRecorder> Activity;
  // The paired device's id for the activity note; unset or "" when unknown.
  std::function<std::string(const Context&)> DeviceID;
};

class LocalDeviceHandler final : public http::Handler {
 public:
  // The cleaned path is one of the routes; the method plays no part.
  bool Handles(const http::Request& r) const;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { handler_->ServeHTTP(w, r); }

 private:
  friend std::shared_ptr<LocalDeviceHandler> newLocalDeviceRoutes(std::shared_ptr<http::ServeMux> mux,
                                                                  const std::vector<std::string>& patterns,
                                                                  LocalDeviceOptions options);
  std::shared_ptr<http::Handler> handler_;
  std::map<std::string, std::set<std::string>, std::less<>> methods_;
};

class LocalDeviceStatusHandler final : public http::Handler {
 public:
  explicit LocalDeviceStatusHandler(std::shared_ptr<http::Handler> probe);
  // The cleaned path is the status route, whatever the method.
  bool Handles(const http::Request& r) const;
  // Straight to the probe, through no middleware.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { probe_->ServeHTTP(w, r); }

 private:
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Handler> probe_;
};

// The device, scale, printer, print-profile and room-printer routes. Panics when the scale routes
// register anything but their mount list.
std::shared_ptr<LocalDeviceHandler> NewLocalDeviceHandler(LocalDeviceOptions options);
// POST /api/v1/scan/weight behind the local chain; without a handler "internal.unavailable".
std::shared_ptr<LocalDeviceHandler> NewLocalWeighingHandler(LocalDeviceAuthority authority,
                                                            std::shared_ptr<http::Handler> handler);
// Without a probe "internal.unavailable".
std::shared_ptr<LocalDeviceStatusHandler> NewLocalDeviceStatusHandler(std::shared_ptr<http::Handler> probe);

// The twelve steps of the local chain around mux, whose routes are patterns ("METHOD /path").
std::shared_ptr<LocalDeviceHandler> newLocalDeviceRoutes(std::shared_ptr<http::ServeMux> mux,
                                                         const std::vector<std::string>& patterns,
                                                         LocalDeviceOptions options);

// Only the registered path exactly as sent, escaped plainly, not opaque and without Upgrade, else
// "request.invalid_parameter"; a method not registered for it gets a bare 405.
http::Middleware requireExactRequest(std::map<std::string, std::set<std::string>, std::less<>> methods);

// Admits a request for the session the authority confirms: a pharmacy session with subject, version
// and station, and the capability to read (GET) or operate (everything else) the pharmacy. The
// request continues with the session, the station and the local-device mark; the authority's release
// runs once, after the rest of the chain or on refusal.
http::Middleware localDeviceActor(LocalDeviceAuthority authority);

// GET and PUT /api/v1/workstation/print-profile; a PUT answers the profile read back.
void handleLocalPrintProfile(http::ResponseWriter& w, http::Request& r,
                             const std::shared_ptr<LocalPrintProfiles>& profiles,
                             const std::shared_ptr<LabelArtworkSource>& artwork);
// A printing error in the chain through the print fault mapping, anything else through stationFault.
Error localPrintProfileFault(const Error& err);
// GET /api/v1/rooms/<room>/printers for the six rooms, each a literal path.
void registerLocalRoomPrinters(recordingMux& mux, std::shared_ptr<RoomPrinterReader> reader);

}  // namespace veltrano::httpapi
