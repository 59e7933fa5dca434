// The one running balance of a program: opened from the environment or from the stored device set,
// found again at start when a stored serial balance moved, and replaced in place when the stored set
// changes. Readers take the bench under the mutex and use it outside; device work never holds it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/scale/scale.h"
#include "server/internal/auth/staff.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/weighing/scale.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/devices.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/setup/repository.h"
#include "server/internal/setup/setup.h"

namespace veltrano::app {

// A configuration opened: the bench (or none), the device's close operation (or none), the flag.
struct scaleOpening {
  std::shared_ptr<weighing::Bench> bench;
  std::function<Error()> closer;
  bool simulated = false;
};
using scaleOpenFunc =
    std::function<Result<scaleOpening>(const config::ScaleConfig& cfg, const std::shared_ptr<time::Clock>& clock)>;

// What a port sweep found for a stored serial balance.
struct scaleProof {
  std::string port;
  std::string dialect;
  bool atConfigured = false;
  bool atOneOther = false;
  bool atSeveral = false;
};
using scaleProver = std::function<Result<scaleProof>(const Context& ctx, const config::ScaleConfig& cfg)>;

// All five fields equal as stored, byte for byte.
bool sameScaleConfig(const config::ScaleConfig& a, const config::ScaleConfig& b);
// Contains ":" and neither "/" nor "\".
bool isNetworkAddress(std::string_view scale);
// The stored set's own configuration; none when it names no scale.
std::optional<config::ScaleConfig> scaleFromStoredDevices(const setup::Devices& d);
// The stored set's scale when the environment names none (mode "" or "off"), else the environment's.
config::ScaleConfig scaleConfigOf(const config::ScaleConfig& env, const setup::Devices& d);
// Whether the effective configuration comes from the stored set.
bool fromStoredRecord(const config::ScaleConfig& env, const setup::Devices& d);
// The effective configuration, with a moved serial balance's new port when the prover found it.
config::ScaleConfig resolvedScaleConfig(const Context& ctx, const config::ScaleConfig& env, const setup::Devices& d,
                                        const scaleProver& prover);
// openScaleDevice with the device's Close as the closer.
Result<scaleOpening> openScaleWithCloser(const config::ScaleConfig& cfg, const std::shared_ptr<time::Clock>& clock);
// The stored device set; empty without a repository or when it cannot be loaded.
setup::Devices storedDevices(const Context& ctx, setup::Repository* repo);

// The weighing bench as the scale routes hold it.
class scaleBenchHandle final : public httpapi::ScaleBench {
 public:
  explicit scaleBenchHandle(std::shared_ptr<weighing::Bench> bench) : bench_(std::move(bench)) {}
  const std::shared_ptr<weighing::Bench>& Bench() const { return bench_; }

  std::optional<time::Time> LastReading() override { return bench_->LastReading(); }
  weighing::Settlement Settle(const Context& ctx, time::Duration wait) override { return bench_->Settle(ctx, wait); }
  Error Tare(const Context& ctx) override { return bench_->Tare(ctx); }
  Error Zero(const Context& ctx) override { return bench_->Zero(ctx); }
  std::vector<std::string> ScaleCommands() override { return bench_->ScaleCommands(); }

 private:
  std::shared_ptr<weighing::Bench> bench_;
};

// The device routes' runtime: a saved device set is taken into use at once.
class runningScale final : public weighing::PanMemory, public httpapi::DeviceRuntime {
 public:
  // Null bench: no balance.
  std::shared_ptr<weighing::Bench> current() const;
  bool simulated() const;
  void Accept(const weighing::Measurement& m) override;
  bool UsesDevices(const setup::Devices& d) const override;
  bool ApplyDevices(const Context& ctx, const setup::Devices& d) override;
  bool runs(const setup::Devices& d) const;
  [[nodiscard]] Error release();
  std::string serialPortInUse() const;
  // The clock the scale was opened with; null for the system clock.
  const std::shared_ptr<time::Clock>& clock() const { return clock_; }

 private:
  friend Result<std::shared_ptr<runningScale>> newRunningScale(const Context& ctx, std::shared_ptr<time::Clock> clock,
                                                               scaleOpenFunc open, const scaleProver& prover,
                                                               config::ScaleConfig env, const setup::Devices& d,
                                                               log::Logger logger);
  runningScale() = default;
  // Opens next and swaps it in; the opening error leaves everything as it was.
  [[nodiscard]] Error replaceLocked(const config::ScaleConfig& next);

  config::ScaleConfig env_;
  std::shared_ptr<time::Clock> clock_;
  scaleOpenFunc open_;
  log::Logger logger_ = log::Default();
  mutable std::mutex mu_;
  config::ScaleConfig cfg_;
  std::shared_ptr<weighing::Bench> bench_;
  std::function<Error()> device_;
  bool sim_ = false;
};

// Opens the resolved configuration; an opening error is returned and no running scale exists.
Result<std::shared_ptr<runningScale>> newRunningScale(const Context& ctx, std::shared_ptr<time::Clock> clock,
                                                      scaleOpenFunc open, const scaleProver& prover,
                                                      config::ScaleConfig env, const setup::Devices& d,
                                                      log::Logger logger);

// The commissioning of a running scale: its serial port is never sniffed.
std::shared_ptr<scaleCommission> scaleCommissionOf(const std::shared_ptr<runningScale>& scale,
                                                   const log::Logger& logger);

// The scale routes' dependencies; empty without a running scale. simulated is the flag recorded at
// opening.
httpapi::ScaleDeps scaleDeps(const std::shared_ptr<runningScale>& scale, bool simulated,
                             std::shared_ptr<time::Clock> clock, const log::Logger& logger);

// The operator at a scale station, from the station token of the staff member's check-in.
class stationOperators final : public httpapi::WeighingStationOperators {
 public:
  stationOperators(std::shared_ptr<const auth::StaffSigner> signer, std::shared_ptr<httpapi::StaffRecords> staff)
      : signer_(std::move(signer)), staff_(std::move(staff)) {}
  Result<std::string> StationOperator(const Context& ctx, const tenant::ID& tenant, std::string_view token) override;

 private:
  std::shared_ptr<const auth::StaffSigner> signer_;
  std::shared_ptr<httpapi::StaffRecords> staff_;
};

}  // namespace veltrano::app
