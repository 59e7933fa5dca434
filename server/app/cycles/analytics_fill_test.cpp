/*
 * Checks the choice of days, the periodic history cycle and the fill jobs against rollups in a
 * real store. The fixture supplies the clock, the order ranges and the lease, and each test sets
 * them up before it runs a cycle or a fill. A wrapper around the filler's rollups records the
 * calls, so tests can tell looked-up days from filled ones. Timer factories replace real waiting,
 * which lets a test decide what happens during a poll.
 */
#include "server/app/cycles/analytics_fill.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/cycles/cycle_timers_test.h"
#include "server/app/cycles/rollup_fixture_test.h"
#include "server/internal/store/store.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
using analytics::DayKey;

// Each case sets now close to a local midnight or a clock change, where counting in UTC or in
// steps of 24 hours could pick a wrong day.
TEST(HistoryPassDays, TheTwentyNineDaysBeforeTodayInThePharmacysZone) {
  const std::optional<time::Zone> zone = berlin();
  // The expected days hold only for this zone, so a wrong zone should fail here and not in the
  // table.
  ASSERT_EQ(zone->Name(), "Europe/Berlin");
  struct Case {
    const char* name;
    time::Time now;
    DayKey first, last;
  };
  const Case cases[] = {
      // 00:10 local is still 28 February in UTC.
      {"month end of a non-leap year", time::Date(2026, 2, 28, 23, 10), DayKey(2026, 1, 31), DayKey(2026, 2, 28)},
      {"leap year", time::Date(2028, 2, 29, 23, 10), DayKey(2028, 2, 1), DayKey(2028, 2, 29)},
      // 00:30 CEST on 30 March, the day after clocks went forward.
      {"after spring forward", time::Date(2026, 3, 29, 22, 30), DayKey(2026, 3, 1), DayKey(2026, 3, 29)},
      // 23:30 CEST on the day clocks go back, still 25 October locally.
      {"on fall back", time::Date(2026, 10, 25, 22, 30), DayKey(2026, 9, 26), DayKey(2026, 10, 24)},
  };
  for (const Case& c : cases) {
    const std::vector<DayKey> days = historyPassDays(c.now, zone);
    ASSERT_EQ(days.size(), 29u) << c.name;
    EXPECT_EQ(days.front().String(), c.first.String()) << c.name;
    EXPECT_EQ(days.back().String(), c.last.String()) << c.name;
    // Together with the count and both ends, this shows that no day is skipped or doubled, even
    // across a clock change.
    for (std::size_t i = 1; i < days.size(); ++i) EXPECT_EQ(days[i], days[i - 1].AddDays(1)) << c.name;
  }
}

// Rollups that count the calls, over the filler's.
class countingRollups final : public httpapi::AnalyticsRollups {
 public:
  explicit countingRollups(std::shared_ptr<httpapi::AnalyticsRollups> inner) : inner_(std::move(inner)) {}
  analytics::FillResult Fill(const Context& ctx, const tenant::ID& t, const std::vector<DayKey>& days) override {
    // Recorded before the inner call, so a fill that fails is counted as well.
    fills.push_back(days);
    backgroundWork = store::IsBackgroundWork(ctx);
    deadline = ctx.Deadline().has_value();
    auto out = inner_->Fill(ctx, t, days);
    // Set after the plain fields above. A test thread that reads true from this atomic therefore
    // also sees their values.
    filled.store(true);
    return out;
  }
  Result<analytics::RollupLookup> Lookup(const Context& ctx, const tenant::ID& t, DayKey day) override {
    // Counted before the forced failure, so a lookup that fails is part of the number.
    ++lookups;
    if (failAt && *failAt == day) return Fail(errors::New("rollup unreadable"));
    return inner_->Lookup(ctx, t, day);
  }
  bool Supports() const override { return inner_->Supports(); }

  std::vector<std::vector<DayKey>> fills;
  int lookups = 0;
  std::optional<DayKey> failAt;
  bool backgroundWork = false;
  bool deadline = false;
  std::atomic<bool> filled{false};

 private:
  std::shared_ptr<httpapi::AnalyticsRollups> inner_;
};

class AnalyticsFill : public rollupStoreTest {
 protected:
  void SetUp() override {
    rollupStoreTest::SetUp();
    // With no store from the base there is nothing to wrap, so the rest of the setup is left out.
    if (!store_) return;
    // buildAnalyticsHistoryCycle only tests the history for null, so any object serves here, even
    // an int.
    rec->history = std::make_shared<int>(0);
    counting = std::make_shared<countingRollups>(deps.Analytics.Rollups);
  }
  // Keeps the order of the rollups, because the tests compare it with the request order.
  std::vector<DayKey> daysOf(const std::vector<analytics::DayRollup>& rollups) {
    std::vector<DayKey> out;
    for (const auto& r : rollups) out.push_back(r.Day);
    return out;
  }
  std::shared_ptr<countingRollups> counting;
};

TEST_F(AnalyticsFill, TheHistoryPassFillsTheTwentyNineDaysThenContinues) {
  clock->Set(time::Date(2026, 2, 28, 23, 10));  // 00:10 on 1 March in Berlin
  auto cycle = buildAnalyticsHistoryCycle(rec, clock, zone, logger, deps);
  ASSERT_TRUE(cycle);
  ASSERT_FALSE(cycle->once(Context()));
  // A single span shows that the 29 days are read in one go, from the start of the first day to
  // the end of the last.
  ASSERT_EQ(ranges->spanCount(), 1u);
  EXPECT_EQ(ranges->spans[0].first, DayKey(2026, 1, 31).Start(zone));
  EXPECT_EQ(ranges->spans[0].second, DayKey(2026, 2, 28).End(zone));
  EXPECT_EQ(ranges->continued, 1);
  EXPECT_TRUE(stored(DayKey(2026, 1, 31)));
  EXPECT_TRUE(stored(DayKey(2026, 2, 28)));
  EXPECT_FALSE(stored(DayKey(2026, 1, 30)));
  EXPECT_FALSE(stored(DayKey(2026, 3, 1))) << "today is left alone";
  // An empty owner shows that the pass gave the lease back.
  EXPECT_TRUE(leaseNow().Owner.empty());
}

TEST_F(AnalyticsFill, TheHistoryCycleRunsEveryTwoMinutesStartToStartAndNotAtStart) {
  clockTimers timers(clock);
  auto cycle = buildAnalyticsHistoryCycle(rec, clock, zone, logger, deps, timers.factory());
  ASSERT_TRUE(cycle);
  auto [ctx, cancel] = WithCancel(Context());
  // The second firing cancels before another pass can begin. Two periods are asked for but only
  // one pass runs, and the clock has moved 2 times 120 s, or 240 s.
  timers.onFire = [&, cancel = cancel] {
    if (timers.asked().size() == 2) cancel();
  };
  const time::Time started = clock->Now();
  cycle->start(ctx);
  cycle->wait();
  EXPECT_EQ(timers.asked(), (std::vector<time::Duration>{120s, 120s})) << "no pass before the first period";
  EXPECT_EQ(ranges->spanCount(), 1u);
  EXPECT_EQ(clock->Now(), started + 240s);
}

TEST_F(AnalyticsFill, AHeldLeaseSkipsTheHistoryPassAndMakesAFillJobWait) {
  holdLease();
  auto cycle = buildAnalyticsHistoryCycle(rec, clock, zone, logger, deps);
  ASSERT_TRUE(cycle);
  EXPECT_FALSE(cycle->once(Context())) << "skipped, not failed";
  EXPECT_EQ(ranges->spanCount(), 0u);

  // The job polls once a second; the lease comes free at its second poll.
  std::vector<time::Duration> polls;
  // Frees the lease while making the second timer, and hands out timers that are due at once, so
  // the test spends no real seconds. The job finds the lease held, polls, finds it held again,
  // polls, and then runs.
  const timerFactory releasing = [&](time::Duration d) -> std::unique_ptr<onceTimer> {
    polls.push_back(d);
    if (polls.size() == 2) releaseLease();
    return realTimer(0s);
  };
  const std::vector<DayKey> days = {today.AddDays(-3), today.AddDays(-2)};
  analytics::FillResult out = fillMissingWithLease(Context(), *counting, leaseRunner, tenant_, days, releasing);
  ASSERT_FALSE(out.Err) << out.Err.Text();
  EXPECT_EQ(polls, (std::vector<time::Duration>{1s, 1s}));
  EXPECT_EQ(daysOf(out.Rollups), days);
  EXPECT_TRUE(stored(days[0]));
}

TEST_F(AnalyticsFill, AFillJobWhoseContextEndsWhileTheLeaseIsHeldGivesNothing) {
  holdLease();
  auto [ctx, cancel] = WithCancel(Context());
  std::shared_ptr<time::FakeClock> never = std::make_shared<time::FakeClock>();
  clockTimers timers(never);
  timers.hold();
  // Cancels only once a timer is being held. The cancellation thus meets the job in its wait and
  // not before it has asked for the lease.
  std::thread ender([&timers, cancel = cancel] {
    timers.awaitHeld();
    cancel();
  });
  analytics::FillResult out =
      fillMissingWithLease(ctx, *counting, leaseRunner, tenant_, {today.AddDays(-1)}, timers.factory());
  // Joined before the checks, because a thread that is still joinable when it is destroyed ends
  // the program.
  ender.join();
  EXPECT_TRUE(errors::Is(out.Err, kCanceled)) << out.Err.Text();
  EXPECT_TRUE(out.Rollups.empty());
  // No lookup means that the work under the lease never began.
  EXPECT_EQ(counting->lookups, 0);
  EXPECT_EQ(timers.asked(), std::vector<time::Duration>{1s});
}

TEST_F(AnalyticsFill, AFillJobLooksUpEveryDayAndFillsOnlyTheMissingOnesAtOnce) {
  // Ten days in request order, not sorted; seven of them stored.
  std::vector<DayKey> days;
  for (int back : {10, 2, 9, 3, 8, 4, 7, 5, 6, 1}) days.push_back(today.AddDays(-back));
  const std::vector<DayKey> missingDays = {today.AddDays(-2), today.AddDays(-4), today.AddDays(-6)};
  for (const DayKey& d : days) {
    if (std::find(missingDays.begin(), missingDays.end(), d) == missingDays.end()) store(d);
  }
  // The order of the two rounds matters. The first, with leases, fills the three missing days; the
  // second, without leases, then finds all ten stored and so checks the direct path.
  for (const auto& leases : {leaseRunner, std::shared_ptr<lease::Leases>()}) {
    counting->fills.clear();
    counting->lookups = 0;
    analytics::FillResult out = fillMissingWithLease(Context(), *counting, leases, tenant_, days);
    ASSERT_FALSE(out.Err) << out.Err.Text();
    EXPECT_EQ(counting->lookups, 10);
    // The stored days in request order are 10, 9, 3, 8, 7, 5 and 1 days back.
    std::vector<DayKey> want;
    for (const DayKey& d : days) {
      if (std::find(missingDays.begin(), missingDays.end(), d) == missingDays.end()) want.push_back(d);
    }
    if (leases) {
      ASSERT_EQ(counting->fills.size(), 1u);
      // The missing days are handed over in request order; the day order of the result comes from
      // the wrapped filler.
      EXPECT_EQ(counting->fills[0], missingDays);
      // Filled in day order after the stored ones in request order.
      want.insert(want.end(), {today.AddDays(-6), today.AddDays(-4), today.AddDays(-2)});
    } else {
      EXPECT_TRUE(counting->fills.empty()) << "the first run stored them";
      want = days;
    }
    EXPECT_EQ(daysOf(out.Rollups), want);
  }
}

TEST_F(AnalyticsFill, AFailingLookupEndsTheCollectingWithWhatWasFound) {
  store(today.AddDays(-5));
  counting->failAt = today.AddDays(-3);
  // Day 4 back is missing, day 5 back is stored, and day 3 back fails. Today is never reached,
  // which makes three lookups and one rollup.
  analytics::FillResult out = fillMissingWithLease(Context(), *counting, leaseRunner, tenant_,
                                                   {today.AddDays(-4), today.AddDays(-5), today.AddDays(-3), today});
  EXPECT_EQ(out.Err.Text(), "rollup unreadable");
  EXPECT_EQ(daysOf(out.Rollups), std::vector<DayKey>{today.AddDays(-5)});
  EXPECT_EQ(counting->lookups, 3);
  EXPECT_TRUE(counting->fills.empty()) << "nothing is filled after a failed lookup";
  EXPECT_TRUE(leaseNow().Owner.empty());
}

TEST_F(AnalyticsFill, FillJobsRunOnABackgroundContextWithTheJobsTimeLimit) {
  EXPECT_FALSE(buildAnalyticsFillJobs(nullptr, leaseRunner));
  // This filler has no source of order ranges, so its rollups are present but cannot fill, and no
  // jobs are built.
  auto sourceless = std::make_shared<fillerRollups>(analytics::NewFiller(rollups, nullptr, clock, zone, {}, {}));
  EXPECT_FALSE(buildAnalyticsFillJobs(sourceless, leaseRunner));

  auto jobs = buildAnalyticsFillJobs(counting, leaseRunner);
  ASSERT_TRUE(jobs);
  // The job works apart from this thread. The test spins until the job is no longer running and
  // reads the recorded flags only then.
  auto submitted = jobs->Submit(tenant_, {today.AddDays(-1)});
  ASSERT_TRUE(submitted) << submitted.error().Text();
  while (jobs->Snapshot(tenant_).first.State == analytics::kJobRunning) std::this_thread::yield();
  const analytics::FillJobSnapshot done = jobs->Snapshot(tenant_).first;
  EXPECT_EQ(done.State, analytics::kJobCompleted) << done.Err.Text();
  EXPECT_EQ(done.Completed, 1);
  EXPECT_TRUE(counting->filled.load());
  // Both flags were taken inside Fill, so they describe the context the job really ran on,
  // including the deadline set by its time limit.
  EXPECT_TRUE(counting->backgroundWork);
  EXPECT_TRUE(counting->deadline);
  jobs->Close();
}

TEST_F(AnalyticsFill, TheHistoryCycleIsBuiltOnlyWithAllItNeeds) {
  EXPECT_TRUE(buildAnalyticsHistoryCycle(rec, clock, zone, logger, deps));
  EXPECT_FALSE(buildAnalyticsHistoryCycle(rec, clock, std::nullopt, logger, deps));
  EXPECT_FALSE(buildAnalyticsHistoryCycle(rec, clock, zone, logger, httpapi::DomainDeps{}));
  httpapi::DomainDeps counted;
  // The wrapper can fill, as the job tests show, yet the cycle needs the filler itself and must
  // not accept it.
  counted.Analytics.Rollups = counting;
  EXPECT_FALSE(buildAnalyticsHistoryCycle(rec, clock, zone, logger, counted)) << "not the filler";
  EXPECT_FALSE(buildAnalyticsHistoryCycle(nullptr, clock, zone, logger, deps));
  // Only the copy loses its history. The fixture's record stays whole for the next case.
  auto historyless = std::make_shared<integrations>(*rec);
  historyless->history = nullptr;
  EXPECT_FALSE(buildAnalyticsHistoryCycle(historyless, clock, zone, logger, deps));
  auto unnamed = std::make_shared<integrations>(*rec);
  unnamed->pharmacies = std::make_shared<installationPharmacies>();
  EXPECT_FALSE(buildAnalyticsHistoryCycle(unnamed, clock, zone, logger, deps));
  // A cycle that is not built leaves no log line, whatever was lacking.
  EXPECT_TRUE(loggedLines(*records).empty());
}

}  // namespace
}  // namespace veltrano::app
