// Opening the workstation's local hardware.
#include "server/app/localdevices/local_hardware_open.h"

#include <filesystem>

#include "base/secret.h"
#include "server/app/hardware/local_print_profiles.h"
#include "server/app/hardware/local_scale.h"
#include "server/app/localdevices/local_print_dispatch.h"
#include "server/app/native/native_lock.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

constexpr std::size_t kMasterKeyBytes = 32;

// The common error for unusable settings, a bad key, and a scale, commissioning or printers that
// fail to open; their own causes are not passed on. Failures of the directories, the lock and the
// record file keep their own errors.
const Error& unavailable() { return keyvault::kErrStorageUnavailable; }

// The instance lock as the hardware closes it last.
class heldInstanceLock final : public localClosable {
 public:
  explicit heldInstanceLock(std::unique_ptr<instanceLock> lock) : lock_(std::move(lock)) {}
  Error Close() override { return lock_->Close(); }

 private:
  std::unique_ptr<instanceLock> lock_;
};

// An unset name passes too, since it selects no real device.
bool simulatorOrEmpty(std::string_view name, std::string_view simulator) { return name.empty() || name == simulator; }

// Media set for a device disqualifies the configuration even when the printer is the simulator or
// unset.
bool simulatedPrintConfig(const stations::PrintConfig& c) {
  return c.DeviceMedia.empty() && simulatorOrEmpty(c.Printer, kSimulatorPrinter);
}

// A demonstration workstation runs simulators only.
Error demoRecordRefusal(const networkHardwareRecord& record) {
  // An empty Error means the record is acceptable. For example, an unset printer with the
  // simulator scale passes, but adding any card reader other than the simulator refuses the whole
  // record. A stored profile that can't be read is refused as well, because it can't be shown to
  // name simulators only.
  const Error forbidden = apperr::Forbidden("authz.forbidden");
  const setup::Devices& d = record.devices();
  if (!simulatorOrEmpty(d.Printer, kSimulatorPrinter) || !simulatorOrEmpty(d.Scale, kSimulatorScale) ||
      !simulatorOrEmpty(d.CardReader, kSimulatorCardReader)) {
    return forbidden;
  }
  if (!record.profile()) return Error();
  auto stored = localPrintProfileRecordFrom(*record.profile());
  if (!stored) return forbidden;
  auto profile = stored->profile();
  if (!profile || !simulatedPrintConfig(profile->Default)) return forbidden;
  // A single document may have its own printer, so a simulated default isn't enough and each
  // override is checked too.
  if (profile->Documents) {
    for (const auto& [doc, c] : *profile->Documents) {
      if (!simulatedPrintConfig(c)) return forbidden;
    }
  }
  return Error();
}

// Checked before anything is created on disk. A key of 31 bytes or a relative configuration
// directory is refused; a relative one would depend on the process's working directory. The
// commissioning factory isn't asked for here because it is optional.
bool openable(const networkHardwareSettings& s, const networkHardwareDeps& deps) {
  return s.personal && s.networked && config::IsDesktop(s.deployment) && s.masterKey.size() == kMasterKeyBytes &&
         std::filesystem::path(s.configDir).is_absolute() && deps.clock && deps.openScale && deps.printers;
}

}  // namespace

// The result holds a copy of the master key, so the caller has to wipe it after use, as the Config
// overload of openNetworkLocalHardware does.
networkHardwareSettings networkHardwareSettingsOf(const Config& cfg) {
  networkHardwareSettings s;
  s.personal = cfg.PersonalInstallation();
  s.networked = cfg.Network() != nullptr;
  // The order protects the dereference: without a network configuration, demo stays false and the
  // pointer isn't touched.
  s.demo = s.networked && cfg.Network()->server.Demo;
  s.deployment = cfg.Inner().Deployment;
  s.masterKey = cfg.Inner().MasterKey;
  s.configDir = cfg.Inner().ConfigDir;
  return s;
}

// ---- The demonstration commissioning ----

Result<std::vector<scalecommission::Port>> demoScaleCommission::Ports(const Context& ctx) {
  // A cancelled request reports its cancellation; otherwise the list is empty, which is a success
  // and not a refusal.
  if (Error err = ctx.Err()) return Fail(err);
  return std::vector<scalecommission::Port>{};
}

Result<scalecommission::Report> demoScaleCommission::Sniff(const Context&, std::string_view) {
  return Fail(apperr::Forbidden("authz.forbidden"));
}

Result<scalecommission::Report> demoScaleCommission::SniffSBI(const Context&, std::string_view) {
  return Fail(apperr::Forbidden("authz.forbidden"));
}

Result<scalecommission::Report> demoScaleCommission::SniffPNJ(const Context&, std::string_view) {
  return Fail(apperr::Forbidden("authz.forbidden"));
}

Result<scalecommission::Report> demoScaleCommission::SniffDialect(const Context&, std::string_view, std::string_view) {
  return Fail(apperr::Forbidden("authz.forbidden"));
}

// The factories run later, during the opening. The printers factory takes the system clock itself,
// so replacing deps.clock afterwards does not reach these printers.
networkHardwareDeps defaultNetworkHardwareDeps() {
  networkHardwareDeps deps;
  deps.clock = time::SystemClock();
  deps.openScale = openScaleWithCloser;
  deps.printers = [] { return openLocalNetworkPrinters(time::SystemClock()); };
  deps.commission = [](std::function<std::string()> inUse) -> Result<std::shared_ptr<httpapi::ScaleCommission>> {
    auto c = openScaleCommission(std::move(inUse));
    if (!c) return Fail(c.error());
    return std::shared_ptr<httpapi::ScaleCommission>(*c);
  };
  return deps;
}

// The scale opener is the same as on a real workstation; what makes the scale a simulator is the
// mode set during the opening. The printers factory holds its own share of the clock, and the
// commissioning ignores the port function because it never touches a port.
networkHardwareDeps demoNetworkHardwareDeps(std::shared_ptr<time::Clock> clock) {
  networkHardwareDeps deps;
  deps.clock = clock;
  deps.openScale = openScaleWithCloser;
  deps.printers = [clock] { return openNetworkPrinters("simulated", clock); };
  deps.commission = [](std::function<std::string()>) -> Result<std::shared_ptr<httpapi::ScaleCommission>> {
    return std::shared_ptr<httpapi::ScaleCommission>(std::make_shared<demoScaleCommission>());
  };
  return deps;
}

void networkHardwareWorker::Close() {
  if (!done) return;
  // Cancelling comes first, or the wait would last until the task ended by itself. The wait uses a
  // background context so that no caller's cancellation can cut it short.
  if (cancel) cancel();
  (void)done->Wait(Context::Background());
}

// ---- Opening ----

Result<std::unique_ptr<networkHardwareRecord>> openNetworkHardwareRecord(std::string path, std::string_view key) {
  // Takes its own copy of the key bytes, so the caller may wipe its buffer once this returns.
  // Failing to build the master key or the keyring gives the common error, while a failure to open
  // the file keeps the record's own.
  auto master = crypto::NewMasterKey(std::string(key));
  if (!master) return Fail(unavailable());
  auto ring = crypto::NewKeyring(*master);
  if (!ring) return Fail(unavailable());
  return networkHardwareRecord::open(std::move(path), std::move(*ring), std::make_shared<localHardwareEntries>());
}

// Tells the scale about a weight that was already captured and may still lie on the pan after a
// restart. A missing or unreadable capture is skipped without failing the opening.
void networkLocalHardware::restoreCapturePan() {
  if (scale_ == nullptr || !record_->capture()) return;
  auto entry = localCaptureStateFrom(*record_->capture());
  if (!entry) return;
  // An uncommitted entry doesn't count, so the one before it is used, if there is one. With a
  // committed 5 g followed by an uncommitted 7 g, the 5 g is restored, unless the pan was seen
  // empty after it. The pointer refers into entry and is valid only while entry lives.
  const localCaptureState* last = entry->Committed ? &*entry : entry->Previous.get();
  if (last != nullptr && last->Committed && !last->EmptySeen) scale_->Accept(last->Value.Measurement());
}

Result<std::unique_ptr<networkLocalHardware>> defaultNetworkLocalHardware(const Config& cfg) {
  return openNetworkLocalHardware(defaultNetworkHardwareDeps(), cfg);
}

Result<std::unique_ptr<networkLocalHardware>> openNetworkLocalHardware(networkHardwareDeps deps, const Config& cfg) {
  networkHardwareSettings settings = networkHardwareSettingsOf(cfg);
  // The wipe runs after the inner opening has returned, on success and on failure alike. Nothing
  // built there may therefore keep a view into this key.
  secret::WipeOnExit wipe(settings.masterKey);
  return openNetworkLocalHardware(std::move(deps), settings);
}

// Opens in a fixed order: directories, lock, record, scale, commissioning, printers. Each step
// relies on earlier ones, and a failure after the lock is taken goes through failWith so that the
// lock is released too.
Result<std::unique_ptr<networkLocalHardware>> openNetworkLocalHardware(networkHardwareDeps deps,
                                                                       const networkHardwareSettings& settings) {
  if (!openable(settings, deps)) return Fail(unavailable());
  // The caller's real factories are replaced before any of them can run; only the clock is kept.
  // Commissioning is then present even if the caller supplied none.
  if (settings.demo) {
    networkHardwareDeps demo = demoNetworkHardwareDeps(deps.clock);
    deps.printers = std::move(demo.printers);
    deps.openScale = std::move(demo.openScale);
    deps.commission = std::move(demo.commission);
  }
  const std::string dir = (std::filesystem::path(settings.configDir) / kLocalHardwareDir).string();
  if (Error err = keyvault::EnsurePrivateDirectory(settings.configDir)) return Fail(err);
  if (Error err = keyvault::EnsurePrivateDirectory(dir)) return Fail(err);
  // Taken before the record is opened, so that two processes don't work on the same sealed file.
  // Nothing has been built yet, which is why a failure here returns directly.
  auto lock = lockPrivateRuntimeFile(dir + "/" + std::string(kLocalHardwareLock));
  if (!lock) return Fail(lock.error());

  networkLocalHardwareParts parts;
  parts.demo = settings.demo;
  parts.lock = std::make_shared<heldInstanceLock>(std::move(*lock));
  parts.captures = std::make_shared<localHardwareEntries>();
  // Every later failure closes what was built: the scale, the printers, the record and the lock.
  const auto failWith = [&parts](Error err) -> Result<std::unique_ptr<networkLocalHardware>> {
    (void)networkLocalHardware(std::move(parts)).Close();
    // By now parts has been moved from, so failWith can be used once and its result must be
    // returned at once.
    return Fail(std::move(err));
  };

  auto record = openNetworkHardwareRecord(dir + "/" + std::string(kLocalHardwareRecord), settings.masterKey);
  if (!record) return failWith(record.error());
  parts.record = std::move(*record);
  // Runs before the scale and printers are opened, so a record naming a real device is refused
  // before any device is started from it.
  if (settings.demo) {
    if (Error err = demoRecordRefusal(*parts.record)) return failWith(err);
  }

  config::ScaleConfig env;
  if (settings.demo) env.Mode = "simulated";
  // The background context keeps the scale independent of any single request. The device choice
  // comes from the record, so this can't move above the record's opening.
  auto running = newRunningScale(Context::Background(), deps.clock, deps.openScale, nullptr, env,
                                 parts.record->devices(), log::Default());
  if (!running) return failWith(unavailable());
  parts.scale = localScaleOf(*running);

  if (deps.commission) {
    // The closure asks the running scale for its port at the time of the call, so commissioning
    // sees a later change of port. This is why the scale has to be running first.
    auto commission = deps.commission([scale = *running] { return scale->serialPortInUse(); });
    if (!commission) return failWith(unavailable());
    parts.commission = std::move(*commission);
  }
  auto printers = deps.printers();
  // A factory that succeeds with a null pointer is treated as a failure. The printers come last
  // because the default factory also starts the raster warm-up, which an earlier failure would
  // make pointless.
  if (!printers || *printers == nullptr) return failWith(unavailable());
  parts.printers = std::move(*printers);

  // The hardware now owns all the parts, including the lock, so failWith must not be used from
  // here on. The pan is restored last, as that needs both the scale and the record in place.
  auto hardware = std::make_unique<networkLocalHardware>(std::move(parts));
  hardware->restoreCapturePan();
  return hardware;
}

}  // namespace veltrano::app
