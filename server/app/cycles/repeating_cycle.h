// The shape of the background cycles that cover the whole installation in one pass: the pass runs at
// once when the cycle starts and again a fixed pause after each run ended, guarded so that neither a
// failure nor a panic ends the cycle.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The work of one whole pass.
using wholePass = std::function<Error(const Context& ctx)>;

struct repeatingCycleShape {
  std::string name;     // the guards' task name
  std::string failure;  // logged when a pass failed
  time::Duration pause{};
};

class repeatingCycle {
 public:
  repeatingCycle(repeatingCycleShape shape, wholePass pass, timerFactory timer, std::optional<log::Logger> logger);
  ~repeatingCycle();
  repeatingCycle(const repeatingCycle&) = delete;
  repeatingCycle& operator=(const repeatingCycle&) = delete;

  // Runs the loop on a thread of its own until ctx ends.
  void start(const Context& ctx);
  // Blocks until the loop has ended.
  void wait();
  // One guarded pass on the calling thread: the pause before the next.
  time::Duration pass(const Context& ctx);

 private:
  repeatingCycleShape shape_;
  wholePass pass_;
  timerFactory timer_;
  log::Logger log_;
  std::mutex mu_;
  std::thread thread_;
};

// Runs step for each pharmacy one after the other, without a time limit of its own; a step reports its
// own failure. The pharmacy list's error, or the context's once it ended before a pharmacy.
Error forEveryPharmacy(const Context& ctx, const pharmacyList& pharmacies,
                       const std::function<void(const Context& ctx, const tenant::ID& pharmacy)>& step);

}  // namespace veltrano::app
