// The settings of one periodic background cycle: which pharmacies a pass covers, what it does for each,
// and when the passes are due. The generic cycle that runs them is built over these options.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Every member may be left zero except Pharmacies and Refresh.
struct periodicOptions {
  std::string Task;
  time::Duration Interval{};
  // The configured period, read whenever the next pass is planned; an error keeps the period in force.
  std::function<Result<time::Duration>(const Context& ctx)> IntervalFor;
  // The longest single wait while IntervalFor is set.
  time::Duration Recheck{};
  // The time limit of one pharmacy's work within a pass.
  time::Duration Timeout{};
  bool StartToStart = false;
  bool StartImmediately = false;
  std::function<Result<std::vector<tenant::ID>>(const Context& ctx)> Pharmacies;
  std::function<Error(const Context& ctx, const tenant::ID& pharmacy)> Refresh;
  bool RetryFailedSoon = false;
  std::shared_ptr<time::Clock> Now;
  std::optional<log::Logger> Log;
};

}  // namespace veltrano::app
