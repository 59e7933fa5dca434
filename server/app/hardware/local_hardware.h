// The workstation's local device service: one object that owns the sealed local-hardware record, the
// running scale, the local printers and the scale commissioning, admits every operation on them and
// closes them once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/hardware/hardware_record.h"
#include "server/app/hardware/local_print_profiles.h"
#include "server/internal/domain/printing/bench.h"
#include "server/internal/domain/printing/inventory.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/weighing/scale.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/scalecommission/scalecommission.h"
#include "server/internal/scalecontrol/scalecontrol.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Where an operation needs the server's own data store and this installation is a workstation.
class NetworkRuntimeError final : public ErrorNode {
 public:
  std::string Message() const override {
    return "This operation requires Veltrano Server. Use the Server application or connect the Desktop client to "
           "an approved Server.";
  }
  std::string TypeName() const override { return "app.NetworkRuntimeError"; }
};

// The demonstration devices.
inline constexpr std::string_view kSimulatorPrinter = "Veltrano Simulator";
inline constexpr std::string_view kSimulatorScale = "Veltrano Waagensimulator";
inline constexpr std::string_view kSimulatorCardReader = "Veltrano Kartensimulator";

// The running scale as the service uses it.
class localScaleRuntime {
 public:
  virtual ~localScaleRuntime() = default;
  virtual std::shared_ptr<weighing::Bench> current() const = 0;
  virtual bool simulated() const = 0;
  virtual bool UsesDevices(const setup::Devices& d) const = 0;
  // Reopens the scale when the configuration the devices imply changed; whether it now runs it.
  virtual bool ApplyDevices(const Context& ctx, const setup::Devices& d) = 0;
  virtual bool runs(const setup::Devices& d) const = 0;
  [[nodiscard]] virtual Error release() = 0;
  virtual std::string serialPortInUse() const = 0;
  // Hands a measurement to the pan memory of the current bench.
  virtual void Accept(const weighing::Measurement& m) = 0;
  // The clock the scale was opened with; null for the system clock.
  virtual std::shared_ptr<time::Clock> clock() const = 0;
};

// The workstation's local printers: dispatch, send, inventory and close.
class localPrintersRuntime : public printing::Dispatcher, public printing::Inventor {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};

// Something the service closes last (the instance lock).
class localClosable {
 public:
  virtual ~localClosable() = default;
  [[nodiscard]] virtual Error Close() = 0;
};

// What the capture entry's owner tells the service about a journaled capture.
class localCaptureEntries {
 public:
  virtual ~localCaptureEntries() = default;
  // The server answered the capture: it may be dropped with a change of the scale.
  virtual bool committed(const hardwareEntry& capture) const = 0;
};

struct networkLocalHardwareParts {
  bool demo = false;
  std::unique_ptr<networkHardwareRecord> record;
  std::shared_ptr<localScaleRuntime> scale;
  std::shared_ptr<localPrintersRuntime> printers;
  std::shared_ptr<httpapi::ScaleCommission> commission;
  std::shared_ptr<localClosable> lock;
  std::shared_ptr<const localCaptureEntries> captures;
  // Consulted before every save of the local print state; an error fails that save. Tests make the
  // print journal fail here; none saves everything.
  std::function<Error(const app::localPrintState&)> printSaveFault;
};

struct localCaptureState;

class networkLocalHardware final : public printing::Dispatcher, public printing::Inventor, public printing::Profiles {
 public:
  explicit networkLocalHardware(networkLocalHardwareParts parts);
  ~networkLocalHardware() override;
  networkLocalHardware(const networkLocalHardware&) = delete;
  networkLocalHardware& operator=(const networkLocalHardware&) = delete;

  // One admitted operation: its context ends with the caller's and with the service; released on
  // every way out.
  class operation {
   public:
    operation(operation&& other) noexcept;
    operation& operator=(operation&&) = delete;
    ~operation();
    const Context& ctx() const { return ctx_; }

   private:
    friend class networkLocalHardware;
    operation(networkLocalHardware* owner, Context ctx, CancelFunc cancel, std::uint64_t hook)
        : owner_(owner), ctx_(std::move(ctx)), cancel_(std::move(cancel)), hook_(hook) {}
    networkLocalHardware* owner_;
    Context ctx_;
    CancelFunc cancel_;
    std::uint64_t hook_;
  };
  Result<operation> begin(const Context& ctx);

  Result<setup::DeviceState> Devices(const Context& ctx);
  Result<setup::DeviceState> SaveDevices(const Context& ctx, const setup::Devices& devices);
  Result<printing::Dispatch> Dispatch(const Context& ctx, const printing::DeviceJob& job) override;
  [[nodiscard]] Error Send(const Context& ctx, const printing::DeviceJob& job) override;
  Result<printing::Inventory> Printers(const Context& ctx, const tenant::ID& tenant) override;
  [[nodiscard]] Error Close();

  Result<std::map<stations::StationID, stations::PrintProfile>> ListPrintProfiles(const Context& ctx,
                                                                                  const tenant::ID& tenant,
                                                                                  const stations::StationID& station);
  Result<stations::PrintProfile> PrintProfile(const Context& ctx, const tenant::ID& tenant,
                                              const stations::StationID& station) override;
  Result<stations::PrintProfile> SavePrintProfile(const Context& ctx, const tenant::ID& tenant,
                                                  const stations::StationID& station,
                                                  const stations::PrintProfile& profile);
  Result<printing::Bench> Bench(const Context& ctx, const tenant::ID& tenant, const stations::StationID& station);

  // The scale: commissioning, queries, the capture commit and the bench operations.
  Result<std::vector<scalecommission::Port>> Ports(const Context& ctx);
  Result<scalecommission::Report> Sniff(const Context& ctx, std::string_view port);
  Result<scalecommission::Report> SniffSBI(const Context& ctx, std::string_view port);
  Result<scalecommission::Report> SniffPNJ(const Context& ctx, std::string_view port);
  Result<scalecommission::Report> SniffDialect(const Context& ctx, std::string_view port, std::string_view dialect);
  Result<scalecontrol::Snapshot> QueryScale(const Context& ctx, const scalecontrol::Request& request);
  [[nodiscard]] Error CommitCapture(const Context& ctx, const tenant::ID& tenant, std::string_view captureID,
                                    const weighing::Measurement& measurement);
  weighing::Settlement Settle(const Context& ctx, time::Duration limit);
  [[nodiscard]] Error Tare(const Context& ctx);
  [[nodiscard]] Error Zero(const Context& ctx);
  std::optional<time::Time> LastReading();
  std::vector<std::string> ScaleCommands();
  [[nodiscard]] Error Accept(const Context& ctx, const weighing::Measurement& measurement);

  // Local print dispatch: hands one job to a printer at most once and keeps its outcome until the
  // server received it.
  std::pair<localPrintResult, Error> dispatchLocalPrint(const Context& ctx, const localPrintIdentity& identity,
                                                        const printing::DeviceJob& job);
  Result<std::optional<app::localPrintState>> localPrintState(const Context& ctx);
  [[nodiscard]] Error acknowledgeLocalPrint(const Context& ctx, const app::localPrintState& received);

  // The print-flow journal: a copy of the stored flow (none when empty), and its replacement by next
  // when the slot still holds expected (none equals none).
  Result<std::optional<localPrintFlow>> printFlow(const Context& ctx);
  [[nodiscard]] Error savePrintFlow(const Context& ctx, const std::optional<localPrintFlow>& expected,
                                    const localPrintFlow& next);

  // Hands the pan memory the last committed capture whose empty pan was not seen; once, at opening.
  void restoreCapturePan();

  // The capture journal of the local weighing flow: a copy of the entry (none without one); a new open
  // entry for the configured real scale, the committed one before it kept as its predecessor while
  // its pan was not seen empty; an open entry dropped for its predecessor.
  Result<std::optional<localCaptureState>> captureState(const Context& ctx);
  [[nodiscard]] Error prepareLocalWeighing(const Context& ctx, const localCaptureState& entry);
  [[nodiscard]] Error discardLocalWeighing(const Context& ctx, std::string_view captureID);
  // Ends when the service closes.
  const Context& lifetime() const { return lifetime_; }

  // Serialise local weighing requests and local print steps; taken before access, never both.
  contextlock::Mutex captureMu;
  contextlock::Mutex printMu;

 private:
  // Under access.
  setup::DeviceState deviceState() const;
  [[nodiscard]] Error validateProfileMedia(const Context& ctx, const tenant::ID& tenant,
                                           const stations::PrintProfile& profile);
  void end();
  // begin, the exclusive access lock, the operation context and the record's check.
  struct exclusiveUse {
    operation op;
    std::unique_lock<std::shared_mutex> access;
  };
  Result<exclusiveUse> exclusive(const Context& ctx);
  Result<scalecommission::Result> commissionScale(const Context& ctx, const scalecommission::Request& request);
  Result<scalecommission::Report> sniffScale(const Context& ctx, std::string_view port, bool sbiOnly,
                                             std::string_view dialect);
  Result<scalecommission::Report> scaleSniffer(const Context& ctx, const scalecommission::Request& request);
  // Under the exclusive access lock.
  Result<scalecontrol::Snapshot> observeCapture(scalecontrol::Snapshot snapshot);
  [[nodiscard]] Error saveLocalPrint(const app::localPrintState& state);
  [[nodiscard]] Error withScale(const Context& ctx, const std::function<Error(const Context&, weighing::Bench&)>& fn);
  // The stored profile when it is this tenant's and station's.
  Result<std::optional<stations::PrintProfile>> storedProfile(const tenant::ID& tenant,
                                                              const stations::StationID& station) const;

  std::mutex mu_;
  std::condition_variable idle_;
  std::int64_t operations_ = 0;
  std::shared_mutex access_;
  Context lifetime_;
  CancelFunc cancel_;
  const bool demo_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  Error closeErr_;
  std::shared_ptr<localClosable> lock_;
  std::unique_ptr<networkHardwareRecord> record_;
  std::shared_ptr<localScaleRuntime> scale_;
  std::shared_ptr<localPrintersRuntime> printers_;
  std::shared_ptr<httpapi::ScaleCommission> commission_;
  std::shared_ptr<const localCaptureEntries> captures_;
  std::function<Error(const app::localPrintState&)> printSaveFault_;
};

}  // namespace veltrano::app
