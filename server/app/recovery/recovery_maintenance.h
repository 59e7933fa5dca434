// The recovery maintenance: while a server recovery is pending and cannot complete, the server's window
// gets only a small administration surface that shows the recovery's status and tells the window when
// it changes. It reads the recovery state, never writes it.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_server.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/servermanagement_recovery.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// How long the surface waits for the server management's state.
inline constexpr std::chrono::seconds kRecoveryManagementStateWait{15};

using recoveryStoreOpener =
    std::function<Result<std::shared_ptr<store::Store>>(const Config& config, const log::Logger& logger)>;

// The status of the recovery, read afresh on every call through the configuration's inspection.
httpapi::ServerRecoveryStatusReader recoveryStatusReader(Config config);

// The change feed of the surface: the platform scope only, administrative topics included.
class recoveryChanges final : public httpapi::ServerDataChanges {
 public:
  explicit recoveryChanges(std::shared_ptr<datachanges::Tracker> feed) : feed_(std::move(feed)) {}
  Result<datachanges::Snapshot> Read(const Context& ctx, std::string_view cursor) override;
  [[nodiscard]] Error Wait(const Context& ctx, std::string_view cursor, time::Duration limit) override;

 private:
  std::shared_ptr<datachanges::Tracker> feed_;
};

// Publishes "recovery" for the platform scope when the status changed between two ticks while someone
// listens; the stop function ends the watch and waits for it. timer: the real one-second timer when empty.
std::function<void()> startRecoveryWatch(std::shared_ptr<datachanges::Tracker> tracker,
                                         httpapi::ServerRecoveryStatusReader status, const timerFactory& timer = {});

// The surface's runtime: closing stops the watch first, then closes the store.
class stoppingCloser final : public nativeRuntime {
 public:
  stoppingCloser(std::shared_ptr<store::Store> store, std::function<void()> stop)
      : store_(std::move(store)), stop_(std::move(stop)) {}
  ~stoppingCloser() override;
  [[nodiscard]] Error Close() override;

 private:
  std::shared_ptr<store::Store> store_;
  std::function<void()> stop_;
  bool closed_ = false;
};

// The maintenance surface over the store that openBackend opens.
Result<nativeApplication> newServerRecoveryMaintenance(const nativeServerOptions& options);
// The same over any opener, with the watch on timer (the real one when empty).
Result<nativeApplication> newServerRecoveryMaintenanceWith(const recoveryStoreOpener& open,
                                                           const nativeServerOptions& options,
                                                           const timerFactory& timer = {});

}  // namespace veltrano::app
