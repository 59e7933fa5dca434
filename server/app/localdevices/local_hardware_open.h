// Opening a paired workstation's local hardware: the private directory, the single-instance lock, the
// sealed record under the installation's key, the running scale with its pan memory restored, the scale
// commissioning and the printers; a demonstration workstation gets simulators and refuses real devices.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/app/hardware/hardware_record.h"
#include "server/app/hardware/local_hardware.h"
#include "server/app/native/native_config.h"
#include "server/app/scale/running.h"
#include "server/internal/httpapi/scalesetup.h"

namespace veltrano::app {

inline constexpr std::string_view kLocalHardwareDir = "local-hardware";
inline constexpr std::string_view kLocalHardwareLock = "veltrano.lock";
inline constexpr std::string_view kLocalHardwareRecord = "devices.sealed";

using networkHardwareFactory = std::function<Result<std::unique_ptr<networkLocalHardware>>(const Config& cfg)>;
using networkPrintersFactory = std::function<Result<std::shared_ptr<localPrintersRuntime>>()>;
// Given the function that names the running scale's serial port.
using networkCommissionFactory =
    std::function<Result<std::shared_ptr<httpapi::ScaleCommission>>(std::function<std::string()> inUse)>;

struct networkHardwareDeps {
  std::shared_ptr<time::Clock> clock;
  scaleOpenFunc openScale;
  networkPrintersFactory printers;
  networkCommissionFactory commission;  // may be absent
};

// What the opening reads of a configuration.
struct networkHardwareSettings {
  bool personal = false;
  bool networked = false;
  bool demo = false;
  config::Deployment deployment = config::Deployment::kServer;
  std::string masterKey;
  std::string configDir;
};
networkHardwareSettings networkHardwareSettingsOf(const Config& cfg);

// The commissioning of a demonstration workstation: no ports, and no sniffing.
class demoScaleCommission final : public httpapi::ScaleCommission,
                                  public httpapi::ScaleSBICommission,
                                  public httpapi::ScalePNJCommission,
                                  public httpapi::ScaleDialectCommission {
 public:
  Result<std::vector<scalecommission::Port>> Ports(const Context& ctx) override;
  Result<scalecommission::Report> Sniff(const Context& ctx, std::string_view port) override;
  Result<scalecommission::Report> SniffSBI(const Context& ctx, std::string_view port) override;
  Result<scalecommission::Report> SniffPNJ(const Context& ctx, std::string_view port) override;
  Result<scalecommission::Report> SniffDialect(const Context& ctx, std::string_view port,
                                               std::string_view dialect) override;
};

networkHardwareDeps defaultNetworkHardwareDeps();
networkHardwareDeps demoNetworkHardwareDeps(std::shared_ptr<time::Clock> clock);

// A background task of the local hardware; nothing in this version starts one.
struct networkHardwareWorker {
  CancelFunc cancel;
  std::optional<sync::Event> done;
  // Nothing for an absent worker; otherwise cancels and waits for the task's end.
  void Close();
};

Result<std::unique_ptr<networkLocalHardware>> defaultNetworkLocalHardware(const Config& cfg);
Result<std::unique_ptr<networkLocalHardware>> openNetworkLocalHardware(networkHardwareDeps deps, const Config& cfg);
Result<std::unique_ptr<networkLocalHardware>> openNetworkLocalHardware(networkHardwareDeps deps,
                                                                       const networkHardwareSettings& settings);
// The sealed record at path under a keyring of the 32 key bytes alone; a missing file is an empty record.
Result<std::unique_ptr<networkHardwareRecord>> openNetworkHardwareRecord(std::string path, std::string_view key);

}  // namespace veltrano::app
