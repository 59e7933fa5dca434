/*
 * Repeats a refresh over a list of pharmacies on one background thread until its context ends.
 * loop alternates between waitDue, which sleeps until a pass is due or a wake-up comes, and once,
 * which refreshes the pharmacies in turn and joins their errors. Failures can shorten the next
 * wait. The context given to start has to end before wait or the destructor can return, since both
 * join the thread.
 */
#include "server/app/cycles/periodic_cycle.h"

#include <chrono>

#include "base/defer.h"
#include "server/app/common/guards.h"

namespace veltrano::app {

namespace {

using namespace std::chrono_literals;

// The end time is fixed at construction, so time spent before Wait counts towards the delay.
class wallTimer final : public onceTimer {
 public:
  explicit wallTimer(time::Duration d) : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(d)) {}
  bool Wait(const Context& ctx) override { return !ctx.WaitUntil(at_); }
  void Stop() override {}

 private:
  Clock::time_point at_;
};

constexpr time::Duration kFirstBackOff = 30s;
constexpr time::Duration kDefaultRecheck = 60s;
constexpr time::Duration kDefaultTimeout = 105s;

}  // namespace

std::unique_ptr<onceTimer> realTimer(time::Duration d) { return std::make_unique<wallTimer>(d); }

// pending_ is set even when a waiter is called, so a wake-up between two sleeps is kept, and
// several count as one. The waiter runs outside the lock, so it may call back into this channel.
void wakeChannel::Send() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    waiter = waiter_;
  }
  if (waiter) waiter();
}

// Checking and registering under one lock keeps a Send from getting lost between them. True means
// a waiting wake-up was used up and no waiter was stored.
bool wakeChannel::arm(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  waiter_ = std::move(wake);
  return false;
}

void wakeChannel::disarm() {
  std::lock_guard lock(mu_);
  waiter_ = nullptr;
}

bool wakeChannel::take() {
  std::lock_guard lock(mu_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

periodicCycle::periodicCycle(periodicOptions options)
    : opt_(std::move(options)), log_(opt_.Log ? *opt_.Log : log::Default()) {
  if (opt_.Task.empty()) opt_.Task = "data refresh";
  if (opt_.Interval <= time::Duration{0}) opt_.Interval = kDefaultCycleInterval;
  if (opt_.Recheck <= time::Duration{0}) opt_.Recheck = kDefaultRecheck;
  if (opt_.Timeout <= time::Duration{0}) opt_.Timeout = kDefaultTimeout;
  if (!opt_.Now) opt_.Now = time::SystemClock();
  if (!opt_.Timer) opt_.Timer = &realTimer;
  interval_.store(opt_.Interval);
}

periodicCycle::~periodicCycle() { wait(); }

std::unique_ptr<periodicCycle> newPeriodicCycle(periodicOptions options) {
  if (!options.Pharmacies || !options.Refresh) return nullptr;
  return std::make_unique<periodicCycle>(std::move(options));
}

// A further call does nothing until wait has joined the thread.
void periodicCycle::start(const Context& ctx) {
  std::lock_guard lock(run_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this, ctx] { loopWithoutPanic(&log_, opt_.Task, [&] { loop(ctx); }); });
}

void periodicCycle::wait() {
  std::lock_guard lock(run_);
  if (thread_.joinable()) thread_.join();
}

// Doubles from 30 s up to the period: with a period of 100 s, failures 1, 2 and 3 give 30, 60 and
// 100 s. Stopping at the period also keeps d from overflowing after many failures.
time::Duration periodicCycle::backOff(time::Duration period, int failures) {
  if (failures <= 0) return time::Duration{0};
  time::Duration d = kFirstBackOff;
  for (int j = 1; j < failures && d < period; ++j) d *= 2;
  return std::min(period, d);
}

void periodicCycle::loop(const Context& ctx) {
  int failures = 0;
  std::optional<time::Time> last;
  bool first = opt_.StartImmediately;
  while (true) {
    const time::Duration b = failures == 0 ? time::Duration{0} : backOff(currentInterval(ctx), failures);
    if (ctx.Done()) return;
    if (!waitDue(ctx, last, first, b)) return;
    const time::Time started = opt_.Now->Now();
    Error err = passWithoutPanic(opt_.Task, [&] { return once(ctx); });
    if (err && !ctx.Done()) logPassFailure(log_, opt_.Task + ": the automatic pass did not finish", err);
    if (err && errors::As<progressedFailure>(err) == nullptr && opt_.RetryFailedSoon) {
      ++failures;
    } else {
      failures = 0;
    }
    // With StartToStart the period counts from this pass's start, so a 40 s pass in a 60 s cycle
    // leaves 20 s. Otherwise it counts from the next waitDue call.
    last = opt_.StartToStart ? std::optional<time::Time>(started) : std::nullopt;
    first = false;
  }
}

// base stays fixed while the interval is read anew each round. With 600 s and a 60 s recheck, a
// change to 120 s seen after the first minute leaves 60 s to wait. False means the context ended.
bool periodicCycle::waitDue(const Context& ctx, std::optional<time::Time> last, bool first, time::Duration backoff) {
  const time::Time base = last ? *last : opt_.Now->Now();
  while (true) {
    time::Duration p = currentInterval(ctx);
    if (backoff > time::Duration{0} && backoff < p) p = backoff;
    const time::Time now = opt_.Now->Now();
    const time::Time target = first ? now : base + p;
    const time::Duration wait = std::max(time::Duration{0}, target - now);
    publishNext(ctx, now + wait);
    const bool capped = opt_.IntervalFor && opt_.Recheck < wait;
    auto timer = opt_.Timer(capped ? opt_.Recheck : wait);

    auto [sleeping, stop] = WithCancel(ctx);
    Defer release([&] { stop(); });
    bool woken = false;
    if (opt_.Wake) {
      // stop is captured by copy, since Send may still call the waiter after disarm, when this
      // round's variables are gone.
      woken = opt_.Wake->arm([stop = stop] { stop(); });
    }
    const bool fired = !woken && timer->Wait(sleeping);
    if (opt_.Wake) opt_.Wake->disarm();
    if (fired) {
      if (!capped) return true;
      if (ctx.Done()) return false;
      continue;
    }
    // An ended context outranks a wake-up. A wake-up that ended the sleep must be taken, or the
    // next arm would report it again.
    timer->Stop();
    if (ctx.Done()) return false;
    // Only a wake-up ends the sleep early while the cycle's context lives.
    if (opt_.Wake) opt_.Wake->take();
    return true;
  }
}

// A run of read errors is logged once. An error or a value of zero or less keeps the stored
// interval, so the result stays positive.
time::Duration periodicCycle::currentInterval(const Context& ctx) {
  if (!opt_.IntervalFor) return interval_.load();
  auto configured = opt_.IntervalFor(ctx);
  if (!configured) {
    if (!intervalFailing_ && !ctx.Done()) {
      log_.Warn(opt_.Task + ": the configured interval could not be read; keeping the current one",
                log::Err(configured.error()), log::Duration("interval", interval_.load()));
    }
    intervalFailing_ = true;
  } else if (*configured > time::Duration{0}) {
    intervalFailing_ = false;
    interval_.store(*configured);
  }
  return interval_.load();
}

void periodicCycle::publishNext(const Context& ctx, time::Time at) {
  auto pharmacies = opt_.Pharmacies(ctx);
  if (!pharmacies) {
    if (!ctx.Done())
      log_.Warn(opt_.Task + ": the installation pharmacy could not be resolved", log::Err(pharmacies.error()));
    return;
  }
  std::unique_lock lock(mu_);
  for (const tenant::ID& pharmacy : *pharmacies) next_[pharmacy] = at;
}

// One pharmacy's failure does not stop the next, and each has its own timeout. The result is a
// progressedFailure only when each failure is one.
Error periodicCycle::once(const Context& ctx) {
  auto pharmacies = opt_.Pharmacies(ctx);
  if (!pharmacies) return pharmacies.error();
  std::vector<Error> failures;
  bool allProgressed = true;
  for (const tenant::ID& pharmacy : *pharmacies) {
    if (ctx.Done()) return ctx.Err();
    auto [limited, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(opt_.Timeout));
    Error err = opt_.Refresh(limited, pharmacy);
    cancel();
    if (!err) continue;
    if (errors::As<progressedFailure>(err) == nullptr) allProgressed = false;
    failures.push_back(std::move(err));
  }
  if (failures.empty()) return {};
  Error joined = errors::Join(std::move(failures));
  if (allProgressed) return progressedFailure(std::move(joined));
  return joined;
}

std::optional<time::Time> periodicCycle::nextFetchAt(const tenant::ID& pharmacy) const {
  std::shared_lock lock(mu_);
  auto it = next_.find(pharmacy);
  if (it == next_.end()) return std::nullopt;
  return it->second;
}

std::optional<time::Time> nextFetchAt(const periodicCycle* cycle, const tenant::ID& pharmacy) {
  if (cycle == nullptr) return std::nullopt;
  return cycle->nextFetchAt(pharmacy);
}

time::Duration staleWarningWindow(const periodicCycle* cycle) {
  if (cycle == nullptr) return 2 * kDefaultCycleInterval + time::Duration(1);
  return cycle->staleWarningWindow();
}

// A delay of zero or less does not sleep but still reports an ended context.
Error waitFor(const Context& ctx, time::Duration d) {
  if (d <= time::Duration{0}) return ctx.Err();
  auto timer = realTimer(d);
  const bool fired = timer->Wait(ctx);
  timer->Stop();
  return fired ? Error{} : ctx.Err();
}

// pass returns the pause before its next run, so the first run comes without a wait.
void repeatUntilStopped(const Context& ctx, const timerFactory& timer, const std::function<time::Duration()>& pass) {
  const timerFactory make = timer ? timer : timerFactory(&realTimer);
  while (!ctx.Done()) {
    auto t = make(pass());
    if (!t->Wait(ctx)) {
      t->Stop();
      return;
    }
  }
}

}  // namespace veltrano::app
