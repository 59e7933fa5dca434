// Local print dispatch of a workstation: the job digest that a stored print state is compared by, the
// result of one hand-over to a printer, and the local printers runtime with its clean close and the
// raster warm-up it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/local_hardware.h"
#include "server/app/local_print_journal.h"
#include "server/app/printers/bench.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/integrations/printclient/client.h"

namespace veltrano::app {

inline constexpr std::size_t kMaxLocalPrintDocumentBytes = 52428800;
inline constexpr std::int64_t kMaxLocalPrintCopies = 20;

inline const Error kErrLocalPrintUnreceipted = errors::New("app: a local print still needs its central receipt");

struct localPrintDigests {
  std::string Job;
  std::string Document;
};
// The digest of the job with its document left out and the document's digest in its place.
Result<localPrintDigests> localPrintJobDigest(const printing::DeviceJob& job);

// The outcome of one hand-over: the print client's flags and its error.
localPrintResult localPrintDispatchResult(const printing::Dispatch& flags, const Error& err);
// The outcome when the printer may or may not have printed.
localPrintResult uncertainLocalPrint();

// The workstation's printers: a print client over the bench that submits a job at most once.
class networkPrinterRuntime final : public localPrintersRuntime {
 public:
  networkPrinterRuntime(std::shared_ptr<printclient::Client> client, std::shared_ptr<printerBench> bench)
      : client_(std::move(client)), bench_(std::move(bench)) {}

  Result<printing::Dispatch> Dispatch(const Context& ctx, const printing::DeviceJob& job) override;
  [[nodiscard]] Error Send(const Context& ctx, const printing::DeviceJob& job) override;
  Result<printing::Inventory> Printers(const Context& ctx, const tenant::ID& tenant) override;
  std::pair<printclient::Result, Error> Print(const Context& ctx, const printing::DeviceJob& job);
  [[nodiscard]] Error Close() override;

 private:
  std::shared_ptr<printclient::Client> client_;
  std::shared_ptr<printerBench> bench_;
};

// The printers runtime of a mode ("local", or "simulated" for a demonstration workstation).
Result<std::shared_ptr<localPrintersRuntime>> openNetworkPrinters(std::string_view mode,
                                                                  const std::shared_ptr<time::Clock>& clock);
// The workstation's own printers, with the raster warm-up started beside them.
Result<std::shared_ptr<localPrintersRuntime>> openLocalNetworkPrinters(const std::shared_ptr<time::Clock>& clock);

// Starts warm in a task of its own where the spooler may need drawn pages ("windows"; "linux", where
// CUPS stands in for the spooler), and logs its end with the time it took.
void startPrintRasterWarmup(std::string_view os, std::function<Error(const Context&)> warm);

}  // namespace veltrano::app
