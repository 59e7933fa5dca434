// The runtime of a paired workstation: one in-process handler for every request of the window. It
// opens the local devices, builds the link to the server with its trust, update and log companions
// and the local routes, answers the workstation's own routes, refuses the server routes that only the
// workstation itself may call, and forwards every other API request through two request slots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentkit/webbundle/webbundle.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/tls.h"
#include "base/log/log.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/app/common/activity.h"
#include "server/app/desktop/device_status.h"
#include "server/app/hardware/local_hardware.h"
#include "server/app/localdevices/local_hardware_open.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_runtime.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/auth/auth.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/local_device_routes.h"

namespace veltrano::app {

// The largest print document of one hardware command.
inline constexpr int kDesktopHardwareDocumentBytes = 52428800;
// Marks a request of the window's own background work.
inline constexpr std::string_view kBackgroundHeader = "X-Veltrano-Background";

// ---- The companions of the runtime, as the runtime calls them ----

// Follows the server's CA: the pool of the pinned and the learned CAs, a check task, a nudge.
class desktopTrustFollower {
 public:
  virtual ~desktopTrustFollower() = default;
  virtual Result<std::shared_ptr<const http::CertPool>> Pool() = 0;
  virtual void useSource(std::shared_ptr<networkclient::Handler> link) = 0;
  virtual void start() = 0;
  // Never blocks; a nudge already waiting absorbs this one.
  virtual void announced() = 0;
  // Stores the CA the administrator confirmed and trusts it at once, also when it was held already.
  [[nodiscard]] virtual Error acceptConfirmed(std::string_view pem) = 0;
  // Stops the check task and waits until it has ended.
  virtual void close() = 0;
};

// The self-updater; as a handler it answers the update state route.
class desktopUpdater : public http::Handler {
 public:
  // The server refused this program's version; serverVersion is its own or "".
  virtual void Required(std::string serverVersion) = 0;
  virtual void useSource(std::shared_ptr<networkclient::Handler> link) = 0;
};

// Turns the link's certificate failures into the errors the interface shows.
class desktopCAMismatch {
 public:
  virtual ~desktopCAMismatch() = default;
  // "network.server_foreign" with err as cause.
  virtual Error fault(const Context& ctx, const Error& err) = 0;
  // "network.server_certificate_expired" with err as cause.
  virtual Error expired(const Error& err) = 0;
};

// The log sharing task.
class desktopLogSharing {
 public:
  virtual ~desktopLogSharing() = default;
  virtual void start() = 0;
  // Stops the task and waits until it has ended.
  virtual void close() = 0;
};

// A set of routes the workstation answers itself.
class desktopLocalRoutes : public http::Handler {
 public:
  virtual bool Handles(const http::Request& r) const = 0;
};

// ---- The local authority ----

// The user the server confirms for this workstation's session.
struct desktopLocalActor {
  authz::Principal Principal{};
  std::string UserID{};
  std::string DeviceID{};
  stations::StationID Workstation{};
  std::uint64_t SessionVersion = 0;
  time::Time ExpiresAt{};
};

// A verification: the actor, the context bound to its session and its release; Release is set on
// failure too and must be called.
struct verifiedDesktopActor {
  desktopLocalActor Actor{};
  Context Ctx{};
  CancelFunc Release{};
  Error Err{};
};
using desktopActorVerifier = std::function<verifiedDesktopActor(networkclient::Handler& link, const Context& ctx)>;

// The verifier's refusals besides networkclient::kErrLocalSessionEnded, matched by identity.
inline const Error& kErrActorServerVersion = networkclient::kErrServerVersion;
inline const Error& kErrActorUnknownRole = networkclient::kErrUnknownRole;

// What admits a workstation-local request; Release is set on failure too and must be called.
using localAuthorization = httpapi::LocalAuthorization;
using desktopLocalAuthority = httpapi::LocalDeviceAuthority;

// ---- Building ----

class networkDesktopHandler;

// What the local route builders are given.
struct desktopRouteInputs {
  std::shared_ptr<networkclient::Handler> link;
  networkLocalHardware* hardware = nullptr;
  desktopLocalAuthority authority;
  std::function<bool()> demonstrationMode;
  std::shared_ptr<runtimeActivity> activity;
};

// The builders of the runtime's parts; an empty member takes the part of defaultDesktopRuntimeParts.
struct desktopRuntimeParts {
  std::function<std::shared_ptr<runtimeActivity>(log::Logger logger, std::string_view logDir)> activity;
  std::function<Result<std::shared_ptr<desktopTrustFollower>>(std::string_view pinnedPEM, const log::Logger& logger,
                                                              const Config& cfg)>
      trust;
  // The folder "dist" of the interface bundle.
  std::function<std::shared_ptr<const webbundle::FS>()> bundle;
  std::function<std::shared_ptr<desktopUpdater>(const log::Logger& logger)> updater;
  std::function<std::shared_ptr<desktopCAMismatch>(std::string_view origin)> mismatch;
  desktopActorVerifier verifyActor;
  std::function<std::shared_ptr<desktopLocalRoutes>(const desktopRouteInputs& in)> devices;
  std::function<std::shared_ptr<desktopLocalRoutes>(const desktopRouteInputs& in)> weighing;
  std::function<std::shared_ptr<desktopLocalRoutes>(const desktopRouteInputs& in)> printing;
  // Absent when nothing is shared.
  std::function<std::shared_ptr<desktopLogSharing>(std::string_view logDir, std::shared_ptr<networkclient::Handler>)>
      logs;
  // The CA confirmation route; follower is absent when the pairing pinned no CA.
  std::function<std::shared_ptr<http::Handler>(std::shared_ptr<desktopCAMismatch> mismatch,
                                               std::shared_ptr<desktopTrustFollower> follower)>
      confirmation;
  // The device status route over the runtime.
  std::function<std::shared_ptr<desktopLocalRoutes>(networkDesktopHandler& runtime)> status;
};

// The parts of this build: the client-trust follower, the self-updater, the CA mismatch reporter with its
// guarded confirmation route, the link's own verification of the session user, the log sharing over
// the link, and the local device, print, weighing and status routes.
desktopRuntimeParts defaultDesktopRuntimeParts();

// Builds the runtime over the hardware factory (the default opener when empty).
Result<std::shared_ptr<http::Handler>> newNetworkDesktopHandlerWithHardware(networkHardwareFactory factory,
                                                                            log::Logger logger, const Config& cfg);
Result<std::shared_ptr<http::Handler>> newNetworkDesktopHandlerWithParts(const desktopRuntimeParts& parts,
                                                                         networkHardwareFactory factory,
                                                                         log::Logger logger, const Config& cfg);

// The fault that a failure of the link becomes; always an application error with err as cause.
// reporter may be null; limit is the response limit of forwarded requests, else 0.
Error networkDesktopFault(const Context& ctx, const Error& err, desktopCAMismatch* reporter, std::int64_t limit);
// Answers networkDesktopFault(background, err, no reporter, limit).
void networkDesktopError(http::ResponseWriter& w, const Error& err, std::int64_t limit);

// Admits a local request for the user the link confirms.
desktopLocalAuthority networkLocalAuthority(std::shared_ptr<networkclient::Handler> link, desktopActorVerifier verify,
                                            std::shared_ptr<desktopCAMismatch> mismatch);

// The relayed change stream's writer: a chunk naming the trust topic nudges the follower.
class trustAnnouncements final : public http::ResponseWriter, public http::Unwrapper {
 public:
  trustAnnouncements(http::ResponseWriter& w, std::shared_ptr<desktopTrustFollower> trust)
      : w_(w), trust_(std::move(trust)) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override { w_.WriteHeader(code); }
  Result<std::size_t> Write(std::string_view data) override;
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  http::ResponseWriter& w_;
  std::shared_ptr<desktopTrustFollower> trust_;
};

class networkDesktopHandler final : public http::Handler, public runtimeCloser {
 public:
  ~networkDesktopHandler() override;
  networkDesktopHandler(const networkDesktopHandler&) = delete;
  networkDesktopHandler& operator=(const networkDesktopHandler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Once; later calls return the first result, which joins the hardware's and the activity log's.
  [[nodiscard]] Error Close() override;

  const std::shared_ptr<networkclient::Handler>& link() const { return api_; }
  const std::shared_ptr<desktopCAMismatch>& mismatch() const { return mismatch_; }
  // The two slots of forwarded requests, the one of background requests among them, and the one of
  // the device status check.
  sync::Semaphore& requestSlots() { return requests_; }
  sync::Semaphore& backgroundSlot() { return background_; }
  sync::Semaphore& statusRequests() { return statusRequests_; }
  deviceStatusGate& statusGate() { return statusGate_; }
  // GET /api/v1/auth/device-status: 204 while the server confirms the window's session for this
  // workstation, 401 once it has ended, a quiet 503 when the server cannot tell now.
  void deviceStatus(http::ResponseWriter& w, http::Request& r);

 private:
  friend Result<std::shared_ptr<http::Handler>> newNetworkDesktopHandlerWithParts(const desktopRuntimeParts&,
                                                                                  networkHardwareFactory, log::Logger,
                                                                                  const Config&);
  networkDesktopHandler() = default;
  // Forwarding through the slots: the background slot first, then a request slot.
  void forward(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<desktopLogSharing> logs_;
  std::shared_ptr<networkclient::Handler> api_;
  std::shared_ptr<http::Handler> assets_;
  sync::Semaphore requests_{2};
  sync::Semaphore background_{1};
  sync::Semaphore statusRequests_{1};
  deviceStatusGate statusGate_;
  std::shared_ptr<desktopLocalRoutes> status_;
  std::unique_ptr<networkLocalHardware> hardware_;
  std::once_flag closeOnce_;
  Error closeErr_;
  std::shared_ptr<desktopLocalRoutes> devices_;
  std::shared_ptr<desktopLocalRoutes> weighing_;
  std::shared_ptr<desktopLocalRoutes> printing_;
  std::shared_ptr<runtimeActivity> activity_;
  std::shared_ptr<desktopUpdater> updater_;
  std::shared_ptr<desktopTrustFollower> trust_;
  std::shared_ptr<desktopCAMismatch> mismatch_;
  std::shared_ptr<http::Handler> confirmation_;
};

}  // namespace veltrano::app
