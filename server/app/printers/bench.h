// The printer bench: the application's one door to the label printers of a program. It hides the
// printing mode, opens and keeps one driver per printer name, submits jobs with the right medium,
// follows them, lists the printers with their media, and turns driver failures into the printing
// domain's codes. Every exchange that could hang runs as a named print step with its own limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "devices/devices.h"
#include "devices/printer/printer.h"
#include "server/internal/integrations/printclient/client.h"
#include "server/internal/integrations/printclient/printclient.h"

namespace veltrano::app {

inline constexpr std::chrono::seconds kResolveLimit{25};
inline constexpr std::chrono::seconds kCapabilitiesLimit{10};
inline constexpr std::chrono::seconds kSearchLimit{25};
inline constexpr std::chrono::seconds kCapabilityPhaseLimit{5};
inline constexpr int kCapabilitySlots = 4;
inline constexpr const char* kSimulatorName = "Veltrano Simulator";

using printerOpener =
    std::function<Result<std::shared_ptr<devices::printer::Printer>>(const Context&, const std::string& name)>;
using printerLister = std::function<Result<printing::Inventory>(const Context&)>;
using discovererFactory = std::function<std::shared_ptr<devices::Discoverer>()>;

class printerBench final : public printclient::Bench,
                           public printclient::Inventory,
                           public std::enable_shared_from_this<printerBench> {
 public:
  // Either function may be absent. Made shared: the tasks of its steps hold it.
  printerBench(printerOpener open, printerLister list) : open_(std::move(open)), list_(std::move(list)) {}

  Result<printclient::Ticket> Submit(const Context& ctx, const printing::DeviceJob& job) override;
  std::pair<printclient::JobState, Error> Job(const Context& ctx, const printing::DeviceJob& job,
                                              const printclient::Ticket& ticket) override;
  Result<printing::Inventory> Printers(const Context& ctx, const tenant::ID& tenant) override;

  // The cached driver of the trimmed name, opened once by one caller at a time.
  Result<std::shared_ptr<devices::printer::Printer>> printerFor(const Context& ctx, std::string_view name);
  // Closes every cached driver and empties the cache; the failures joined.
  [[nodiscard]] Error closeDevices();
  // The printing domain's reading of a failure: paper mismatches and printer faults joined in front.
  [[nodiscard]] Error explain(const Context& ctx, const std::string& printer, Error err);

 private:
  struct claim {
    std::shared_ptr<devices::printer::Printer> cached;
    std::optional<sync::Event> wait;
    std::optional<sync::Event> claimed;
  };
  claim claimResolution(const std::string& name);
  void finishResolution(const std::string& name, const sync::Event& done,
                        const std::shared_ptr<devices::printer::Printer>& opened);
  std::optional<printing::PrinterCapabilities> capabilitiesOf(const Context& ctx, const std::string& name);

  printerOpener open_;
  printerLister list_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<devices::printer::Printer>> cache_;
  std::map<std::string, sync::Event> resolving_;
};

// The bench of a printing mode ("" and "local", "network", "simulated"; anything else the simulator) and
// the mode name it runs under. clock may be null.
std::pair<std::shared_ptr<printerBench>, std::string> openPrinterBench(std::string_view mode,
                                                                       const std::shared_ptr<time::Clock>& clock);
// The printing device of the server: the bench of the mode in a print client that may resubmit. No
// device (and the failure logged) when the client cannot be built.
std::pair<std::shared_ptr<printclient::Client>, std::string> openPrinters(std::string_view mode,
                                                                          const std::shared_ptr<time::Clock>& clock);
// A bench over discovered printers: the factory is called twice, for opening and for listing.
std::shared_ptr<printerBench> benchFrom(const discovererFactory& factory);
std::shared_ptr<printerBench> simulatedBench(const std::shared_ptr<time::Clock>& clock);
std::shared_ptr<devices::Discoverer> localPrinters();
std::shared_ptr<devices::Discoverer> networkPrinters();

// How a descriptor's driver is made; tests replace the protocol drivers.
struct driverOpeners {
  std::function<Result<std::shared_ptr<devices::printer::Printer>>(const devices::Descriptor&)> ipp;
  std::function<Result<std::shared_ptr<devices::printer::Printer>>(const devices::Descriptor&)> spooler;
  std::function<Result<std::shared_ptr<devices::printer::Printer>>(const devices::Descriptor&)> raw;
};
driverOpeners& defaultDriverOpeners();
// The driver of a descriptor by its first deciding capability word; not yet wrapped.
Result<std::shared_ptr<devices::printer::Printer>> openProtocol(const devices::Descriptor& d,
                                                                const driverOpeners& with = defaultDriverOpeners());
// openProtocol wrapped in the retrying queue.
Result<std::shared_ptr<devices::printer::Printer>> openDescriptor(const devices::Descriptor& d,
                                                                  const driverOpeners& with = defaultDriverOpeners());

// The descriptors of a discovery with the error that may accompany them.
std::pair<std::vector<devices::Descriptor>, Error> discoverAll(devices::Discoverer& d, const Context& ctx);

// The medium sent for a paper code; empty for the printer default and unknown codes.
std::string mediaKeyword(stations::PaperSize paper);
bool descriptorNameMatches(const devices::Descriptor& d, std::string_view name);

// The printing domain's fault for the most severe state reason of a status.
std::optional<printing::Error> printerFault(const devices::printer::Status& status);

[[nodiscard]] Error transportFailure(Error err);
[[nodiscard]] Error submissionFailure(Error err);
[[nodiscard]] Error notSubmitted(Error err);
[[nodiscard]] Error guardTimeout(Error err);

// The inventory codes of a failed or partial search.
std::string discoveryCodeOf(const Error& err);
[[nodiscard]] Error discoveryFault(Error err);
printing::Inventory simulatedInventory();

// Internal sentinel of a step that outlived its limit.
inline const Error kErrStepBound = errors::New("print step bound");

// Runs step with the caller's context when limit is zero or less, else in a task of its own under a child
// context with the limit; a late answer is dropped.
template <class T>
Result<T> boundedStep(const Context& ctx, Clock::duration limit, std::function<Result<T>(const Context&)> step) {
  if (limit <= Clock::duration::zero()) return step(ctx);
  auto [child, cancel] = WithTimeout(ctx, limit);
  auto answer = std::make_shared<sync::Mailbox<Result<T>>>();
  std::thread([answer, step = std::move(step), child = child, cancel = cancel] {
    answer->TrySend(step(child));
    cancel();
  }).detach();
  auto got = answer->Receive(child);
  cancel();
  if (got) return std::move(*got);
  if (auto late = answer->TryReceive()) return std::move(*late);
  if (Error err = ctx.Err()) return Fail(err);
  return Fail(kErrStepBound);
}

// The step's error with the sentinel replaced by the time-out text; logs the step's end.
[[nodiscard]] Error stageOutcome(std::string_view stage, const std::string& printer, Clock::duration limit,
                                 Clock::time_point start, Error err);

// A bounded step with its time-out text and its log line.
template <class T>
Result<T> printStage(const Context& ctx, std::string_view stage, const std::string& printer, Clock::duration limit,
                     std::function<Result<T>(const Context&)> step) {
  const auto start = Clock::now();
  auto r = boundedStep<T>(ctx, limit, std::move(step));
  Error err = stageOutcome(stage, printer, limit, start, r ? Error{} : r.error());
  if (err) return Fail(err);
  return r;
}

}  // namespace veltrano::app
