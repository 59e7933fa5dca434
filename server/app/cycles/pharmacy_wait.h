// The background cycles that run for the installation's pharmacy, held back while no setup has named
// it: one line says they wait, and they start as soon as the pharmacy can be named, without a restart.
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
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// A cycle as the runtime starts it: started on the cycle context, it answers the wait for its end.
using cycleStart = std::function<std::function<void()>(const Context& ctx)>;

inline constexpr time::Duration kPharmacyRecheck = std::chrono::seconds(2);

struct pharmacyWaitOptions {
  // The installation's pharmacy; kErrNoCyclePharmacy while none is configured or set up.
  std::function<Result<tenant::ID>(const Context& ctx)> current;
  time::Duration Recheck{};  // how often a waiting start asks again (kPharmacyRecheck)
  timerFactory Timer;        // realTimer
  std::optional<log::Logger> Log;
};

struct heldCycles;

// The cycles that run for the installation's pharmacy, started in the order they are given: at once
// unless the pharmacy was missing (kErrNoCyclePharmacy) when this was made; then they are held until
// awaitPharmacy logs one info line naming them and asks again every Recheck on a task of its own. The
// first answer that is not that error starts the held cycles there.
class pharmacyCycles {
 public:
  pharmacyCycles(const Context& ctx, pharmacyWaitOptions options);

  // Starts or holds the cycle (none: the installation has none), named as its log lines begin; answers
  // its wait, empty for none; a held cycle's wait first waits for the waiting task, which ends
  // with the context.
  std::function<void()> start(std::string name, const cycleStart& start);
  // After the last start.
  void awaitPharmacy();

 private:
  Context ctx_;
  pharmacyWaitOptions options_;
  bool holding_ = false;
  std::shared_ptr<heldCycles> held_;
};

}  // namespace veltrano::app
