// The balance as the application sees it: a scale configuration opened as a device and as the weighing
// bench over it, device readings and faults turned into the domain's readings and API codes, and the
// commissioning of a balance (port listing and sniffing).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "devices/scale/dialect.h"
#include "devices/scale/driver.h"
#include "devices/scale/port.h"
#include "devices/scale/sniffer.h"
#include "server/internal/domain/weighing/scale.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/scalesetup.h"
#include "server/internal/scalecommission/scalecommission.h"

namespace veltrano::app {

// An opened scale configuration: no bench and no device for mode "" or "off", else both.
struct openedScale {
  std::shared_ptr<weighing::Bench> bench;
  std::shared_ptr<devices::scale::Scale> device;
  bool simulated = false;
};

// Opens a configuration without any input or output on the balance; the driver connects on first use.
// clock may be null (the system clock).
Result<openedScale> openScaleDevice(std::string_view mode, std::string_view port, std::int64_t baud,
                                    std::string_view address, std::string_view dialect,
                                    const std::shared_ptr<time::Clock>& clock);

// The dialect of a trimmed name, compared exactly; "" is the first of the table.
Result<devices::scale::Dialect> scaleDialectOf(std::string_view name);

// The serial settings of a balance: a baud rate of 0 takes the dialect's default, the rest the opener's.
devices::scale::SerialConfig scaleSerialConfig(std::string_view port, std::int64_t baud,
                                               const devices::scale::Dialect& dialect);
Result<std::shared_ptr<devices::scale::Scale>> openSerialScale(std::string_view port, std::int64_t baud,
                                                               const devices::scale::Dialect& dialect,
                                                               const std::shared_ptr<time::Clock>& clock);
Result<std::shared_ptr<devices::scale::Scale>> openNetworkScale(std::string_view address,
                                                                const devices::scale::Dialect& dialect,
                                                                const std::shared_ptr<time::Clock>& clock);

// The open device as the weighing domain's balance. The driver serialises its own operations.
class scaleBench final : public weighing::Balance, public weighing::ScaleCommander {
 public:
  scaleBench(std::shared_ptr<devices::scale::Scale> device, bool simulated)
      : device_(std::move(device)), simulated_(simulated) {}

  Result<weighing::Reading> Read(const Context& ctx) override;
  Error Tare(const Context& ctx) override;
  Error Zero(const Context& ctx) override;
  // The descriptor's exact "tare" and "zero" capabilities, in order.
  std::vector<std::string> ScaleCommands() const override;

 private:
  std::shared_ptr<devices::scale::Scale> device_;
  bool simulated_ = false;
};

// The device reading in grams, or the error of its condition or of a missing weight.
Result<weighing::Reading> weighingReadingOf(bool simulated, const devices::scale::Reading& r);

// Device errors as API errors ("scale.*" codes, the device error as cause); none for none.
Error scaleReadFault(const Error& err);
Error scaleCommandFault(const Error& err);

// ---- Commissioning ----

// What a commissioning's sniffers are built with; empty members keep the sniffer's defaults.
struct snifferOptions {
  devices::scale::SerialDialer dial;
  std::vector<int> rates;
  std::chrono::nanoseconds dwell{0};
};

using portLister = std::function<Result<std::vector<devices::scale::SerialPort>>()>;

class scaleCommission final : public httpapi::ScaleCommission,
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

 private:
  friend Result<std::shared_ptr<scaleCommission>> openScaleCommission(std::function<std::string()> inUse,
                                                                      const snifferOptions& options, portLister list);
  scaleCommission() = default;
  Result<scalecommission::Report> sniffWith(const Context& ctx, const devices::scale::Sniffer* sniffer,
                                            std::string_view port) const;

  portLister list_;
  std::optional<devices::scale::Sniffer> sniff_;
  std::optional<devices::scale::Sniffer> sbi_;
  std::optional<devices::scale::Sniffer> pnj_;
  std::map<std::string, devices::scale::Sniffer, std::less<>> restricted_;
  std::function<std::string()> in_use_;
};

// The commissioning, or the first sniffer's construction error. list defaults to ListSerialPorts.
Result<std::shared_ptr<scaleCommission>> openScaleCommission(std::function<std::string()> inUse,
                                                             const snifferOptions& options = {},
                                                             portLister list = nullptr);
// The commissioning with inUse as the running scale's port; a construction error is logged and gives none.
std::shared_ptr<scaleCommission> scaleCommissionOf(std::function<std::string()> inUse, const log::Logger& logger,
                                                   const snifferOptions& options = {});
// A sniffer for one dialect: its own rates (else the defaults), the probes "listen" and its request.
Result<devices::scale::Sniffer> newRestrictedSniffer(std::string_view dialect, const snifferOptions& options);
// The restricted sniffers of "mtsics" and "kcp".
Result<std::map<std::string, devices::scale::Sniffer, std::less<>>> newRestrictedSniffers(
    const snifferOptions& options);

// Trimmed, lower-cased, "/dev/tty." read as "/dev/cu.".
std::string normalisedSerialPort(std::string_view name);
// Both names normalised equal and not empty.
bool sameSerialPort(std::string_view a, std::string_view b);
scalecommission::Report sniffReportOf(const devices::scale::SniffReport& r);

}  // namespace veltrano::app
