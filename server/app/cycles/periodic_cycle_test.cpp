/*
 * Runs the cycle on a fake clock, so waits of minutes cost no real time and start times can be
 * compared exactly. The fixture's run() notes the clock as each pass starts, advances it by the
 * pass's length and cancels the context from inside the last pass, which is what ends the loop;
 * gaps() then turns the starts into distances. Tests that need several pharmacies, or a look at
 * the cycle from inside a pass, build it themselves and call start and then wait, or once for a
 * single pass on the test's thread.
 */
#include "server/app/cycles/periodic_cycle.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/cycles/cycle_timers_test.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kWest = tenant::MustParse("apotheke-west");
const tenant::ID kOst = tenant::MustParse("apotheke-ost");
const tenant::ID kNord = tenant::MustParse("apotheke-nord");

// Members are initialised in the order they are declared, so clock has to stay ahead of timers and
// t0, which are both made from it.
struct cycleFixture : ::testing::Test {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  clockTimers timers{clock};
  std::shared_ptr<log::Recorder> records = std::make_shared<log::Recorder>();
  time::Time t0 = clock->Now();
  std::vector<time::Time> starts;  // pass start times, on the fake clock

  // Interval, IntervalFor and Recheck stay zero, so the cycle falls back to its default period;
  // the 600 s in the tests below comes from there.
  periodicOptions options() {
    periodicOptions o;
    o.Task = "test cycle";
    o.Pharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> { return std::vector<tenant::ID>{kWest}; };
    o.Now = clock;
    o.Timer = timers.factory();
    o.Log = log::Logger(records);
    return o;
  }

  // Runs the cycle until it has made `passes` passes; pass i answers outcome(i) after taking `length`.
  void run(periodicOptions o, int passes, const std::function<Error(int)>& outcome = {}, time::Duration length = {}) {
    auto [ctx, cancel] = WithCancel(Context());
    // Replaces any Refresh the caller has set. The outcome's index is taken before the start is
    // recorded, so the first pass is 0.
    o.Refresh = [&, cancel = cancel](const Context&, const tenant::ID&) -> Error {
      const int i = static_cast<int>(starts.size());
      starts.push_back(clock->Now());
      // Advanced after the start was recorded, so the length counts as time spent in this pass and
      // shows up in the gap that follows it.
      clock->Advance(length);
      // Cancelled before the outcome is returned, so a failure of the last pass reaches the cycle
      // with its context already ended.
      if (static_cast<int>(starts.size()) == passes) cancel();
      return outcome ? outcome(i) : Error{};
    };
    auto cycle = newPeriodicCycle(std::move(o));
    ASSERT_TRUE(cycle);
    cycle->start(ctx);
    cycle->wait();
  }

  // Distances from start to start, pass length included; n starts give n - 1 gaps, and none or one
  // start gives an empty list.
  std::vector<time::Duration> gaps() const {
    std::vector<time::Duration> out;
    for (std::size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
    return out;
  }

  std::size_t logged(std::string_view message) {
    std::lock_guard lock(records->mu);
    std::size_t n = 0;
    for (const auto& r : records->records) n += r.message == message ? 1 : 0;
    return n;
  }
};

TEST(PeriodicBackOff, DoublesFromThirtySecondsUpToThePeriod) {
  struct Case {
    time::Duration period;
    int failures;
    time::Duration want;
  };
  // The wait is 30 s doubled for each further failure and capped at the period: under 600 s the
  // fifth failure gives 480 s, and the sixth would give 960 s but is cut to 600 s. A period below
  // 30 s caps even the first wait, so 20 s stays 20 s.
  const std::vector<Case> cases = {
      {600s, 0, 0s},   {600s, 1, 30s},  {600s, 2, 60s},  {600s, 3, 120s}, {600s, 4, 240s},
      {600s, 5, 480s}, {600s, 6, 600s}, {600s, 9, 600s}, {120s, 1, 30s},  {120s, 2, 60s},
      {120s, 3, 120s}, {120s, 4, 120s}, {20s, 1, 20s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(periodicCycle::backOff(c.period, c.failures), c.want)
        << c.period.count() << " ns after " << c.failures << " failures";
  }
}

TEST_F(cycleFixture, FailedPassesComeSoonerUntilOneSucceedsOrProgressed) {
  const Error down = errors::New("partner down");
  // fail, fail, fail, progressed, fail, success, fail
  auto outcome = [&](int i) -> Error {
    if (i == 3) return progressedFailure(errors::Errorf("stage: %w", down));
    if (i == 5) return {};
    return down;
  };
  auto o = options();
  o.RetryFailedSoon = true;
  run(o, 8, outcome);
  // The progressed failure at index 3 is followed by a full period and also clears the count: the
  // plain failure after it waits 30 s again, not the 240 s a fourth failure in a row would give.
  // The success at index 5 does the same.
  EXPECT_EQ(gaps(), (std::vector<time::Duration>{30s, 60s, 120s, 600s, 30s, 600s, 30s}));
  EXPECT_EQ(starts.front(), t0 + 600s);
  // Seven of the eight passes fail, and the progressed one is logged like the others.
  EXPECT_EQ(logged("test cycle: the automatic pass did not finish"), 6u);  // the last one ended with the context
}

TEST_F(cycleFixture, WithoutRetryFailedSoonEveryWaitIsAFullPeriod) {
  run(options(), 4, [](int) { return errors::New("down"); });
  EXPECT_EQ(gaps(), (std::vector<time::Duration>{600s, 600s, 600s}));
}

TEST_F(cycleFixture, PeriodCountsFromTheEndOrTheStartOfThePass) {
  struct Case {
    const char* name;
    bool startToStart;
    time::Duration length;
    time::Duration gap;
  };
  // End to start adds the pass to the wait, 50 s + 600 s. Start to start absorbs it, and a pass of
  // 700 s has overrun its due time by 100 s, so the next one starts the moment it ends.
  const std::vector<Case> cases = {
      {"end to start", false, 50s, 650s},
      {"start to start", true, 50s, 600s},
      {"start to start, pass longer than the period", true, 700s, 700s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run() cancels when starts.size() equals the number of passes. With three starts left over
    // from the case before, the first new pass would make it four and the loop would never end.
    starts.clear();
    auto o = options();
    o.StartToStart = c.startToStart;
    o.StartImmediately = true;
    // The clock keeps running from case to case, so t0 is the right base for the first one only.
    const time::Time begin = clock->Now();
    run(o, 3, {}, c.length);
    EXPECT_EQ(starts.front(), begin);
    EXPECT_EQ(gaps(), (std::vector<time::Duration>{c.gap, c.gap}));
  }
}

TEST_F(cycleFixture, StartImmediatelyPublishesNowBeforeTheFirstPass) {
  auto o = options();
  o.StartImmediately = true;
  std::optional<time::Time> seen;
  auto [ctx, cancel] = WithCancel(Context());
  periodicCycle* self = nullptr;
  o.Refresh = [&, cancel = cancel](const Context&, const tenant::ID& pharmacy) -> Error {
    // Asked from inside the pass, so the time has to be published before Refresh is called. self
    // is set before start(), hence before this can run.
    seen = self->nextFetchAt(pharmacy);
    cancel();
    return {};
  };
  auto cycle = newPeriodicCycle(o);
  self = cycle.get();
  EXPECT_FALSE(cycle->nextFetchAt(kWest));
  cycle->start(ctx);
  cycle->wait();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, t0);
  // The pharmacy list names kWest alone, so no time is published for another pharmacy.
  EXPECT_FALSE(cycle->nextFetchAt(kOst));
}

TEST_F(cycleFixture, AChangedIntervalTakesEffectAtTheNextRecheck) {
  // Changed from 600 s to 120 s at 60 s into the wait: due at base + 120 s. Changed only at 180 s: the
  // new due time has passed, so the pass starts at that recheck.
  for (const time::Duration changedAt : {60s, 180s}) {
    SCOPED_TRACE(changedAt.count());
    starts.clear();
    const time::Time base = clock->Now();
    auto configured = std::make_shared<std::atomic<time::Duration>>(600s);
    timers.onFire = [&, configured] {
      if (clock->Now() - base >= changedAt) configured->store(120s);
    };
    auto o = options();
    o.Interval = 600s;
    o.IntervalFor = [configured](const Context&) -> Result<time::Duration> { return configured->load(); };
    run(o, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0] - base, changedAt == 60s ? 120s : 180s);
  }
  // The callback refers to base and changedAt, which end with the loop, so it must not stay
  // installed.
  timers.onFire = nullptr;
}

TEST_F(cycleFixture, AFailingIntervalReadWarnsOncePerFailureRun) {
  auto calls = std::make_shared<int>(0);
  auto o = options();
  o.IntervalFor = [calls](const Context&) -> Result<time::Duration> {
    const int n = ++*calls;
    // Calls 1 to 5 are one run of failures, call 6 ends it and call 7 begins a second, hence two
    // warnings for six failed reads. The 600 s wait is split into rechecks of 60 s, which gives
    // enough reads to get past call 8.
    if (n <= 5 || n == 7) return Fail(errors::New("settings unreadable"));
    return time::Duration(600s);
  };
  run(o, 1);
  EXPECT_GE(*calls, 8);
  EXPECT_EQ(logged("test cycle: the configured interval could not be read; keeping the current one"), 2u);
}

TEST_F(cycleFixture, AWakeSignalEndsTheWaitAtOnce) {
  auto wake = std::make_shared<wakeChannel>();
  auto o = options();
  o.Wake = wake;
  timers.hold();
  std::thread sender([&] {
    // Sending only once the timer is held makes sure the signal meets a cycle that is already
    // waiting; one sent earlier would take the other path, that of a pending signal.
    timers.awaitHeld();
    wake->Send();
  });
  run(o, 1);
  sender.join();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], t0);  // no time passed on the clock
  EXPECT_EQ(timers.asked(), std::vector<time::Duration>{600s});
}

TEST_F(cycleFixture, CancellingMidPassStopsTheLaterPharmaciesAndLogsNothing) {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<tenant::ID> started;
  bool secondSawEnd = false;
  auto o = options();
  o.StartImmediately = true;
  o.Pharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{kWest, kOst, kNord};
  };
  o.Refresh = [&, cancel = cancel](const Context& pass, const tenant::ID& pharmacy) -> Error {
    started.push_back(pharmacy);
    if (pharmacy != kOst) return {};
    cancel();
    // The pass's context has to end together with the cycle's, at once, or a long Refresh would
    // not notice the stop. kNord is then never started, and the cancellation error is not logged
    // as a failed pass.
    secondSawEnd = pass.Done();
    return pass.Err();
  };
  auto cycle = newPeriodicCycle(o);
  cycle->start(ctx);
  cycle->wait();
  EXPECT_EQ(started, (std::vector<tenant::ID>{kWest, kOst}));
  EXPECT_TRUE(secondSawEnd);
  EXPECT_EQ(records->Count(), 0u);
}

TEST_F(cycleFixture, OnePassJoinsThePharmaciesFailures) {
  const Error a = errors::New("west failed");
  const Error b = errors::New("nord failed");
  struct Case {
    const char* name;
    std::map<tenant::ID, Error> fail;
    bool progressed;
  };
  const std::vector<Case> cases = {
      {"one plain failure", {{kWest, progressedFailure(a)}, {kNord, b}}, false},
      {"all progressed", {{kWest, progressedFailure(a)}, {kNord, progressedFailure(b)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tenant::ID> ran;
    auto o = options();
    o.Pharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> {
      return std::vector<tenant::ID>{kWest, kOst, kNord};
    };
    o.Refresh = [&](const Context&, const tenant::ID& pharmacy) -> Error {
      ran.push_back(pharmacy);
      auto it = c.fail.find(pharmacy);
      return it == c.fail.end() ? Error{} : it->second;
    };
    auto cycle = newPeriodicCycle(o);
    const Error err = cycle->once(Context());
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_TRUE(errors::Is(err, a));
    EXPECT_TRUE(errors::Is(err, b));
    // The texts are joined in the order of the pharmacy list; kOst succeeded and adds no line.
    EXPECT_EQ(err.Text(), "west failed\nnord failed");
    // In the first case a progressed failure still sits inside the joined error, so finding one is
    // not enough. Only when it is the outermost node does the whole pass count as progressed,
    // which needs every failure in it to be one.
    EXPECT_EQ(errors::As<progressedFailure>(err) == err.node(), c.progressed);
  }

  auto o = options();
  o.Refresh = [](const Context&, const tenant::ID&) { return Error{}; };
  const Error unresolved = errors::New("no binding");
  // Without a pharmacy list the pass fails with the list's own error, while an empty list is a
  // pass that succeeds with nothing to do.
  o.Pharmacies = [&](const Context&) -> Result<std::vector<tenant::ID>> { return Fail(unresolved); };
  EXPECT_TRUE(errors::Is(newPeriodicCycle(o)->once(Context()), unresolved));
  o.Pharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> { return std::vector<tenant::ID>{}; };
  EXPECT_FALSE(newPeriodicCycle(o)->once(Context()));
}

TEST(PeriodicCycle, AMissingCycleIsHarmless) {
  periodicOptions o;
  o.Pharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> { return std::vector<tenant::ID>{}; };
  EXPECT_EQ(newPeriodicCycle(o), nullptr);
  EXPECT_FALSE(nextFetchAt(nullptr, kWest));
  // A missing cycle answers as if it ran on the default period: twice 600 s plus one nanosecond,
  // so an age of exactly two periods is still inside the window.
  EXPECT_EQ(staleWarningWindow(nullptr), 1200s + 1ns);

  o.Refresh = [](const Context&, const tenant::ID&) { return Error{}; };
  o.Interval = 300s;
  auto cycle = newPeriodicCycle(o);
  ASSERT_TRUE(cycle);
  EXPECT_EQ(staleWarningWindow(cycle.get()), 600s + 1ns);
  EXPECT_EQ(cycle->cadence(), 300s);
  o.Interval = {};
  EXPECT_EQ(newPeriodicCycle(o)->cadence(), 600s);
}

TEST(PeriodicCycle, WaitForAnswersAtOnceForNoDuration) {
  EXPECT_FALSE(waitFor(Context(), 0s));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // An ended context wins over a zero duration, and the hour below is not slept through either.
  EXPECT_TRUE(errors::Is(waitFor(ctx, 0s), kCanceled));
  EXPECT_TRUE(errors::Is(waitFor(ctx, 1h), kCanceled));
}

TEST_F(cycleFixture, RepeatUntilStoppedRunsAtOnceThenAfterEachPause) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0;
  std::vector<time::Time> at;
  repeatUntilStopped(ctx, timers.factory(), [&, cancel = cancel]() -> time::Duration {
    at.push_back(clock->Now());
    // Cancelling inside the third pass does not skip its pause: the timer is still asked for, and
    // the loop ends when that wait reports the ended context.
    if (++runs == 3) cancel();
    return 1h;
  });
  EXPECT_EQ(at, (std::vector<time::Time>{t0, t0 + 1h, t0 + 2h}));
  EXPECT_EQ(timers.asked(), (std::vector<time::Duration>{1h, 1h, 1h}));  // the last one never fires

  // A held timer: the pass ran once, and the loop returns when the context ends.
  auto [held, stop] = WithCancel(Context());
  timers.hold();
  runs = 0;
  // The loop occupies this thread, so the stop has to come from another one, and only once the
  // pause has begun.
  std::thread stopper([&, stop = stop] {
    timers.awaitHeld();
    stop();
  });
  repeatUntilStopped(held, timers.factory(), [&]() -> time::Duration {
    ++runs;
    return 24h;
  });
  stopper.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace veltrano::app
