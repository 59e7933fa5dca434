// The generic periodic background cycle: one task that waits until the next pass is due, runs the pass
// over every pharmacy one after the other, logs failed passes, backs off after failures when asked to,
// and publishes the planned time of the next pass per pharmacy. Beside it the two helpers of the cycles
// that are not per pharmacy, and the one-shot timer every cycle sleeps on.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The installation's pharmacies cannot name the one a background cycle runs for.
inline const Error kErrNoCyclePharmacy =
    errors::New("app: the background cycles need the pharmacy they run for (VELTRANO_PHARMACY)");

using pharmacyList = std::function<Result<std::vector<tenant::ID>>(const Context& ctx)>;

// A timer that fires once.
class onceTimer {
 public:
  virtual ~onceTimer() = default;
  // True once it fired, false when ctx ended first.
  virtual bool Wait(const Context& ctx) = 0;
  virtual void Stop() = 0;
};
using timerFactory = std::function<std::unique_ptr<onceTimer>(time::Duration)>;
// The wall-clock timer; a non-positive duration fires at once.
std::unique_ptr<onceTimer> realTimer(time::Duration d);

// Wake-up signals for a cycle: a signal ends the cycle's current wait, and one sent while the cycle is
// not waiting ends its next wait at once. Signals sent before that one is taken merge into it.
class wakeChannel {
 public:
  void Send();

  // The cycle's side: true when a signal is pending (and takes it); otherwise wake is called on the
  // next signal until disarm.
  bool arm(std::function<void()> wake);
  void disarm();
  bool take();

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> waiter_;
};

// The error of a pass in which the work moved forward before it failed; never increases the back-off.
class progressedFailure final : public ErrorNode {
 public:
  explicit progressedFailure(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Text(); }
  std::string TypeName() const override { return "app.progressedFailure"; }
  std::vector<Error> Causes() const override { return {err_}; }
  operator veltrano::Error() const { return MakeError<progressedFailure>(*this); }  // NOLINT: implicit on purpose

 private:
  Error err_;
};

// Every member may be left zero except Pharmacies and Refresh.
struct periodicOptions {
  std::string Task;           // "data refresh"
  time::Duration Interval{};  // 600 s
  // The configured period, read whenever the next pass is planned; an error keeps the period in force.
  std::function<Result<time::Duration>(const Context& ctx)> IntervalFor;
  // The longest single wait while IntervalFor is set (60 s).
  time::Duration Recheck{};
  // The time limit of one pharmacy's work within a pass (105 s).
  time::Duration Timeout{};
  bool StartToStart = false;
  bool StartImmediately = false;
  pharmacyList Pharmacies;
  std::function<Error(const Context& ctx, const tenant::ID& pharmacy)> Refresh;
  bool RetryFailedSoon = false;
  std::shared_ptr<wakeChannel> Wake;  // none: the cycle runs only on its schedule
  std::shared_ptr<time::Clock> Now;
  timerFactory Timer;  // realTimer
  std::optional<log::Logger> Log;
};

inline constexpr time::Duration kDefaultCycleInterval = std::chrono::seconds(600);

class periodicCycle {
 public:
  explicit periodicCycle(periodicOptions options);
  ~periodicCycle();
  periodicCycle(const periodicCycle&) = delete;
  periodicCycle& operator=(const periodicCycle&) = delete;

  // Runs the loop on a thread of its own until ctx ends.
  void start(const Context& ctx);
  // Blocks until the loop has ended.
  void wait();
  // One full pass now, on the calling thread.
  Error once(const Context& ctx);
  std::optional<time::Time> nextFetchAt(const tenant::ID& pharmacy) const;
  // The period in force.
  time::Duration cadence() const { return interval_.load(); }
  time::Duration staleWarningWindow() const { return 2 * cadence() + time::Duration(1); }

  // The wait before the next pass after failures consecutive failed passes under period p.
  static time::Duration backOff(time::Duration period, int failures);

 private:
  void loop(const Context& ctx);
  // False when the loop must end.
  bool waitDue(const Context& ctx, std::optional<time::Time> last, bool first, time::Duration backoff);
  time::Duration currentInterval(const Context& ctx);
  void publishNext(const Context& ctx, time::Time at);

  periodicOptions opt_;
  log::Logger log_;
  std::mutex run_;
  std::thread thread_;
  mutable std::shared_mutex mu_;
  std::map<tenant::ID, time::Time> next_;
  std::atomic<time::Duration> interval_;
  bool intervalFailing_ = false;
};

// The cycle, or none without Pharmacies or Refresh.
std::unique_ptr<periodicCycle> newPeriodicCycle(periodicOptions options);

// The operations that answer for a missing cycle too.
std::optional<time::Time> nextFetchAt(const periodicCycle* cycle, const tenant::ID& pharmacy);
time::Duration staleWarningWindow(const periodicCycle* cycle);

// Sleeps for d unless ctx ends first (its error then); d <= 0 answers ctx's error at once.
Error waitFor(const Context& ctx, time::Duration d);

// Runs pass at once and again after each pause it returns, until ctx ends.
void repeatUntilStopped(const Context& ctx, const timerFactory& timer, const std::function<time::Duration()>& pass);

}  // namespace veltrano::app
