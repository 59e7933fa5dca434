/*
 * Builds the reduced application that runs while a server recovery is pending: a request handler
 * over an opened store, paired with a runtime that shuts it down. The factory inspects the
 * recovery, opens the store, insists that the server management is already set up, and then
 * assembles sessions, login throttle and change feed. The handler and a background watch share one
 * status reader and one tracker: the watch publishes status changes into the tracker, and the
 * handler's feed reads and waits on it. A failed assembly closes the store again; a successful one
 * passes it to the runtime.
 */
#include "server/app/recovery/recovery_maintenance.h"

#include <utility>

#include "base/defer.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "server/app/cycles/feed_watch.h"
#include "server/app/native/native_store.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/datachanges/topics.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/serveradmin/sessions.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/service.h"
#include "server/internal/sessionpolicy/sessionpolicy.h"
#include "server/internal/setup/partner.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

Error unavailable() { return apperr::New("internal.unavailable"); }

}  // namespace

httpapi::ServerRecoveryStatusReader recoveryStatusReader(Config config) {
  return [config = std::move(config)](const Context& ctx) -> Result<httpapi::ServerRecoveryStatus> {
    if (Error err = ctx.Err()) return Fail(err);
    auto state = inspectRecovery(config);
    if (!state) return Fail(state.error());
    // Only the phase and three identifiers are copied out; the connection strings in the inspected
    // state stay behind.
    return httpapi::ServerRecoveryStatus{state->Phase, state->Evidence.OperationID, state->Evidence.BackupID,
                                         state->Evidence.SafetyBackupID};
  };
}

Result<datachanges::Snapshot> recoveryChanges::Read(const Context& ctx, std::string_view cursor) {
  return feed_->ReadAdministrative(ctx, tenant::PlatformScope, cursor);
}

Error recoveryChanges::Wait(const Context& ctx, std::string_view cursor, time::Duration limit) {
  return feed_->Wait(ctx, tenant::PlatformScope, cursor, limit);
}

std::function<void()> startRecoveryWatch(std::shared_ptr<datachanges::Tracker> tracker,
                                         httpapi::ServerRecoveryStatusReader status, const timerFactory& timer) {
  // This context has no parent, so the watch lives until the returned function cancels it.
  auto [ctx, cancel] = WithCancel(Context());
  installationSignatures signatures;
  // The signature is the status as JSON, compared between ticks. Both failures map to the same
  // word, so going from a readable status to "unreadable" is one change and staying there is none.
  signatures[std::string(datachanges::kTopicRecovery)] = [ctx = ctx, status = std::move(status)]() -> std::string {
    auto current = status(ctx);
    if (!current) return "unreadable";
    return json::Marshal(*current).value_or("unreadable");
  };
  std::shared_ptr<runningFeedWatch> watch =
      startFeedWatch(ctx, std::make_shared<trackerFeed>(tracker.get()), nullptr, std::move(signatures), timer);
  // The watch holds the tracker until it has ended.
  return [cancel = cancel, watch, tracker]() mutable {
    // Cancelling has to come first: wait() blocks until the watch ends.
    cancel();
    if (watch) watch->wait();
  };
}

stoppingCloser::~stoppingCloser() { (void)Close(); }

Error stoppingCloser::Close() {
  if (closed_) return {};
  // Set before the work, so a second call, such as the destructor's after an explicit Close,
  // returns success without closing the store again, even if the first attempt failed.
  closed_ = true;
  if (stop_) stop_();
  return store_ ? store_->Close() : Error();
}

Result<nativeApplication> newServerRecoveryMaintenance(const nativeServerOptions& options) {
  return newServerRecoveryMaintenanceWith(
      [](const Config& config, const log::Logger&) { return openBackend(config, kInstalledStoreTimeout); }, options);
}

Result<nativeApplication> newServerRecoveryMaintenanceWith(const recoveryStoreOpener& open,
                                                           const nativeServerOptions& options,
                                                           const timerFactory& timer) {
  const Config& config = options.config;
  // Checked before opening, so a refusal here leaves no store to close.
  if (!inspectRecovery(config) || !options.socketlessNative || !open) return Fail(unavailable());
  std::shared_ptr<const webbundle::FS> web = webdist::Bundle();
  if (!web) return Fail(errors::New("app: the web bundle is missing"));
  const log::Logger& logger = options.logger;
  auto opened = open(config, logger);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<store::Store> s = *opened;
  bool built = false;
  // Covers each early return below; once built is true the runtime closes the store instead.
  Defer closing([&] {
    if (!built) (void)s->Close();
  });

  std::shared_ptr<time::Clock> clock = time::SystemClock();
  auto service = servermanagement::New(
      s, rand::SystemSource(), [clock] { return clock->Now(); },
      setup::NewPartnerVerification(nullptr, nullptr, clock));
  if (!service) return Fail(service.error());
  {
    auto [ctx, cancel] = WithTimeout(Context(), kRecoveryManagementStateWait);
    auto required = (*service)->Required(ctx);
    cancel();
    // A failed or timed-out query is refused just like a management that still needs its setup.
    if (!required || *required) return Fail(unavailable());
  }
  auto sessions = serveradmin::NewSessions([clock] { return clock->Now(); }, rand::SystemSource());
  if (!sessions) return Fail(sessions.error());
  auto throttle = auth::NewThrottle(auth::Kind::Login);
  if (!throttle) return Fail(throttle.error());
  auto bound = std::make_shared<servermanagement::StoreReadRepository>(s);
  httpapi::ServerRecoveryStatusReader status = recoveryStatusReader(config);
  auto tracker = std::make_shared<datachanges::Tracker>(clock);

  httpapi::Options http;
  http.SocketlessNative = true;
  http.SetupServer = true;
  http.WebFS = web;
  http.Logger = logger;
  http.LoginThrottle = *throttle;
  http.Sessions = std::make_shared<httpapi::SessionOptions>();
  http.Sessions->Policy = std::make_shared<sessionpolicy::Repository>(s);
  http.ServerDataChanges = std::make_shared<recoveryChanges>(tracker);
  auto handler = httpapi::NewServerRecoveryManagement(*service, *sessions, bound, status, http);
  if (!handler) return Fail(handler.error());

  // No failure return follows, so the watch started next cannot be left running without an owner.
  built = true;
  auto stop = startRecoveryWatch(tracker, std::move(status), timer);
  return nativeApplication{*handler, std::make_shared<stoppingCloser>(s, std::move(stop))};
}

}  // namespace veltrano::app
