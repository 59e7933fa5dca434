// The automatic backup cycle: a sweep of stale working files at start, then an automatic backup at once
// and again 24 hours after each backup or failed attempt, every 5 minutes while none can be made.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/backups/sql_backups.h"
#include "server/app/cycles/periodic_cycle.h"

namespace veltrano::app {

inline constexpr time::Duration kBackupRetryDelay = std::chrono::minutes(5);
inline constexpr time::Duration kBackupDelay = std::chrono::hours(24);

struct backupCycleOptions {
  std::shared_ptr<sqlBackups> Backups;
  timerFactory Timer;  // realTimer when empty
  std::optional<log::Logger> Log;
};

class backupCycle {
 public:
  explicit backupCycle(backupCycleOptions options);
  ~backupCycle();
  backupCycle(const backupCycle&) = delete;
  backupCycle& operator=(const backupCycle&) = delete;

  // Runs the loop on a thread of its own until ctx ends.
  void start(const Context& ctx);
  // Blocks until the loop has ended.
  void wait();

  // The sweep, then passes until ctx ends, on the calling thread.
  void loop(const Context& ctx);
  // One automatic attempt: whether a backup was made.
  Result<bool> once(const Context& ctx);
  // One guarded pass: the delay before the next.
  time::Duration pass(const Context& ctx);

 private:
  backupCycleOptions opts_;
  std::shared_ptr<sqlBackups> backups_;
  log::Logger log_;
  std::mutex mu_;
  std::thread stopped_;
};

// The cycle of a usable service, none otherwise.
std::unique_ptr<backupCycle> newBackupCycle(std::shared_ptr<sqlBackups> backups, timerFactory timer,
                                            std::optional<log::Logger> logger);

}  // namespace veltrano::app
