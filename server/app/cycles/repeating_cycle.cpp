/*
 * Runs a pass again and again on a thread of its own, with pass giving the pause before the next
 * run. The thread uses the object's members, so the destructor waits for it; the context given to
 * start must end, or that wait blocks for good.
 */
#include "server/app/cycles/repeating_cycle.h"

#include <utility>

#include "server/app/common/guards.h"

namespace veltrano::app {

repeatingCycle::repeatingCycle(repeatingCycleShape shape, wholePass pass, timerFactory timer,
                               std::optional<log::Logger> logger)
    : shape_(std::move(shape)),
      pass_(std::move(pass)),
      timer_(timer ? std::move(timer) : timerFactory(&realTimer)),
      log_(logger ? *logger : log::Default()) {}

repeatingCycle::~repeatingCycle() { wait(); }

void repeatingCycle::start(const Context& ctx) {
  std::lock_guard held(mu_);
  // A second start does nothing until wait has joined the thread, even if the loop has already
  // ended.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, ctx] {
    loopWithoutPanic(&log_, shape_.name, [&] { repeatUntilStopped(ctx, timer_, [&] { return pass(ctx); }); });
  });
}

void repeatingCycle::wait() {
  std::lock_guard held(mu_);
  if (thread_.joinable()) thread_.join();
}

time::Duration repeatingCycle::pass(const Context& ctx) {
  const Error err = passWithoutPanic(shape_.name, [&] { return pass_ ? pass_(ctx) : Error(); });
  // An error that arrives once the context has ended is taken as part of stopping and not logged.
  if (err && !ctx.Done()) logPassFailure(log_, shape_.failure, err);
  return shape_.pause;
}

Error forEveryPharmacy(const Context& ctx, const pharmacyList& pharmacies,
                       const std::function<void(const Context& ctx, const tenant::ID& pharmacy)>& step) {
  if (!pharmacies) return kErrNoCyclePharmacy;
  auto list = pharmacies(ctx);
  if (!list) return list.error();
  for (const tenant::ID& pharmacy : *list) {
    // Checked before each pharmacy only, so a context that ends during the last step still gives
    // success.
    if (Error err = ctx.Err()) return err;
    step(ctx, pharmacy);
  }
  return Error();
}

}  // namespace veltrano::app
