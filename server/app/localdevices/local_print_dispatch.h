// Local print dispatch of a workstation: the job digest that a stored print state is compared by, the
// result of one hand-over to a printer, and the local printers runtime with its clean close and the
// raster warm-up it starts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "devices/printer/raster.h"
#include "server/app/hardware/local_hardware.h"
#include "server/app/hardware/local_print_journal.h"
#include "server/app/printers/bench.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/plugingate.h"
#include "server/internal/httpapi/stations_routes.h"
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

// What the device routes read from the server through the server link.
class roomPrintPolicyServer {
 public:
  virtual ~roomPrintPolicyServer() = default;
  virtual Result<stations::RoomConfig> ReadRoomPrintPolicy(const Context& ctx, const tenant::ID& tenant,
                                                           const stations::StationID& station, stations::Room room) = 0;
  // The local actor stamped in ctx, checked with the server once more.
  [[nodiscard]] virtual Error VerifiedLocalActor(const Context& ctx) = 0;
};
class labelArtworkServer {
 public:
  virtual ~labelArtworkServer() = default;
  virtual Result<printing::LabelArtwork> ReadLabelArtwork(const Context& ctx, const tenant::ID& tenant) = 0;
};

// The printers of a room: the documents the server's room policy prints, configured from the station's
// print profile.
class networkRoomPrinters final : public httpapi::RoomPrinterReader {
 public:
  networkRoomPrinters(std::shared_ptr<roomPrintPolicyServer> api, std::shared_ptr<printing::Profiles> profiles)
      : api_(std::move(api)), profiles_(std::move(profiles)) {}
  Result<std::map<stations::Document, stations::PrintConfig>> RoomPrinters(const Context& ctx, const tenant::ID& tenant,
                                                                           const stations::StationID& station,
                                                                           stations::Room room) override;

 private:
  std::shared_ptr<roomPrintPolicyServer> api_;
  std::shared_ptr<printing::Profiles> profiles_;
};

// The patient label's artwork as the server names it, else the standard label; each episode of failure
// is logged once when it begins and once when it ends, across all copies.
class networkLabelArtwork final : public httpapi::LabelArtworkSource {
 public:
  explicit networkLabelArtwork(std::shared_ptr<labelArtworkServer> api)
      : api_(std::move(api)), failing_(std::make_shared<std::atomic<bool>>(false)) {}
  printing::LabelArtwork LabelArtwork(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<labelArtworkServer> api_;
  std::shared_ptr<std::atomic<bool>> failing_;
};

// The printers runtime of a mode ("local", or "simulated" for a demonstration workstation).
Result<std::shared_ptr<localPrintersRuntime>> openNetworkPrinters(std::string_view mode,
                                                                  const std::shared_ptr<time::Clock>& clock);
// The workstation's own printers, with the raster warm-up (warm; tests give their own) started beside them.
Result<std::shared_ptr<localPrintersRuntime>> openLocalNetworkPrinters(
    const std::shared_ptr<time::Clock>& clock,
    std::function<Error(const Context&)> warm = devices::printer::WarmRasterizer);

// Starts warm in a task of its own where the spooler may need drawn pages ("windows"; "linux", where
// CUPS stands in for the spooler), and logs its end with the time it took.
void startPrintRasterWarmup(std::string_view os, std::function<Error(const Context&)> warm);

}  // namespace veltrano::app
