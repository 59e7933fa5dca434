/*
 * Keeps one background thread that makes the automatic backups. start launches it, loop sweeps
 * once and then repeats pass, and pass runs once inside a guard and turns the outcome into the
 * next delay. The loop ends only with the context given to start, so that context must end before
 * wait or the destructor is called, or both block.
 */
#include "server/app/backups/backup_cycle.h"

#include <utility>

#include "server/app/common/guards.h"

namespace veltrano::app {

backupCycle::backupCycle(backupCycleOptions options)
    : opts_(std::move(options)), backups_(opts_.Backups), log_(opts_.Log ? *opts_.Log : log::Default()) {
  if (!opts_.Timer) opts_.Timer = &realTimer;
}

backupCycle::~backupCycle() { wait(); }

void backupCycle::start(const Context& ctx) {
  std::lock_guard held(mu_);
  // A second start is ignored until wait has joined the first thread.
  if (stopped_.joinable()) return;
  stopped_ = std::thread([this, ctx] { loopWithoutPanic(&log_, "backup", [&] { loop(ctx); }); });
}

void backupCycle::wait() {
  std::lock_guard held(mu_);
  if (stopped_.joinable()) stopped_.join();
}

void backupCycle::loop(const Context& ctx) {
  backups_->sweepLeftovers(ctx);
  repeatUntilStopped(ctx, opts_.Timer, [&] { return pass(ctx); });
}

Result<bool> backupCycle::once(const Context& ctx) {
  auto made = backups_->automatic(ctx);
  if (!made) return Fail(made.error());
  return made->has_value();
}

time::Duration backupCycle::pass(const Context& ctx) {
  bool made = false;
  const Error err = passWithoutPanic("backup", [&]() -> Error {
    auto r = once(ctx);
    if (!r) return r.error();
    made = *r;
    return {};
  });
  if (err) {
    // An attempt cut off by shutdown is not logged as a failure.
    if (!ctx.Done()) logPassFailure(log_, "backup: today's backup did not finish", err);
    return kBackupDelay;
  }
  return made ? kBackupDelay : kBackupRetryDelay;
}

std::unique_ptr<backupCycle> newBackupCycle(std::shared_ptr<sqlBackups> backups, timerFactory timer,
                                            std::optional<log::Logger> logger) {
  if (!backups || !backups->usable()) return nullptr;
  return std::make_unique<backupCycle>(backupCycleOptions{std::move(backups), std::move(timer), std::move(logger)});
}

}  // namespace veltrano::app
