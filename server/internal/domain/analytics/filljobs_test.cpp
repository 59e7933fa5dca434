/*
 * Exercises the fill jobs with real background tasks and a scripted fill. A typical test submits
 * days and polls Snapshot through finished until the job leaves "running"; latches hold a fill
 * open where the test has to act during the run. ScriptedFill records its batches, so a test can
 * check how days were split into passes. Scripts, latches and counters are declared before the
 * jobs that use them, because destroying the jobs waits for tasks that still refer to them.
 */
#include "server/internal/domain/analytics/filljobs.h"

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::analytics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-1");
const veltrano::Error kFillBroke = errors::New("fill broke");

// n consecutive days from 2024-01-01.
std::vector<DayKey> daysFrom(int first, int n) {
  std::vector<DayKey> out;
  for (int i = 0; i < n; ++i) out.push_back(DayKey(2024, 1, 1).AddDays(first + i));
  return out;
}

// One otherwise empty rollup per day; run looks only at Day, so the figures can stay unset.
FillResult rollupsFor(const std::vector<DayKey>& days) {
  FillResult r;
  for (const DayKey& d : days) {
    DayRollup rollup;
    rollup.Day = d;
    r.Rollups.push_back(rollup);
  }
  return r;
}

// A fill that records every batch; its script decides the answer (all days by default).
struct ScriptedFill {
  std::function<FillResult(const Context&, const std::vector<DayKey>&)> script;
  std::mutex mu;
  std::vector<std::vector<DayKey>> batches;

  HistoryFill fn() {
    // Captures this, so the ScriptedFill must outlive every job that calls it.
    return [this](const Context& ctx, const tenant::ID&, const std::vector<DayKey>& days) {
      {
        // The lock covers only the push: a script may block for as long as the test holds it.
        std::lock_guard lock(mu);
        batches.push_back(days);
      }
      return script ? script(ctx, days) : rollupsFor(days);
    };
  }
};

// Polls until the pharmacy's job has left "running".
FillJobSnapshot finished(FillJobs& jobs, const tenant::ID& pharmacy = kPharmacy) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  for (;;) {
    auto [snap, ok] = jobs.Snapshot(pharmacy);
    if (ok && snap.State != kJobRunning) return snap;
    // The 10 second cap turns a stuck job into a test failure; ADD_FAILURE does not stop the test,
    // so the last snapshot is still returned.
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "job still running";
      return snap;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(FillJobs, SubmissionLimits) {
  ScriptedFill fill;
  auto jobs = NewFillJobs(Context(), seconds(360), fill.fn());

  auto bad = jobs->Submit(tenant::ID(), daysFrom(0, 1));
  ASSERT_FALSE(bad);
  ASSERT_NE(errors::As<Error>(bad.error()), nullptr);
  EXPECT_EQ(errors::As<Error>(bad.error())->Code, kCodeTenantUnknown);

  // No days, only a zero day, and one day over the limit. The zero day is dropped first, so the
  // second list is refused as empty.
  for (const auto& days : {std::vector<DayKey>{}, std::vector<DayKey>{DayKey()}, daysFrom(0, 181)}) {
    auto r = jobs->Submit(kPharmacy, days);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidHistoryRange));
  }
  EXPECT_FALSE(jobs->Snapshot(kPharmacy).second);

  // 180 distinct days, with repeats and zero days besides.
  std::vector<DayKey> days = daysFrom(0, 180);
  days.emplace_back();
  days.push_back(days.front());
  auto ok = jobs->Submit(kPharmacy, days);
  ASSERT_TRUE(ok);
  // Certain even with an instant fill: the returned status is copied before the task can take the
  // mutex.
  EXPECT_EQ(ok->State, kJobRunning);
  EXPECT_EQ(ok->Total, 180);
  const FillJobSnapshot done = finished(*jobs);
  EXPECT_EQ(done.State, kJobCompleted);
  EXPECT_EQ(done.Completed, 180);
  EXPECT_GT(done.Revision, ok->Revision);

  // The next submission is a new job with fresh counts.
  auto next = jobs->Submit(kPharmacy, daysFrom(0, 2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->State, kJobRunning);
  EXPECT_EQ(next->Total, 2);
  EXPECT_EQ(next->Completed, 0);
  EXPECT_EQ(finished(*jobs).Completed, 2);
}

TEST(FillJobs, Unavailable) {
  ScriptedFill fill;
  auto [ended, cancel] = WithCancel(Context());
  // Cancelled before the jobs are built, so their derived context is done from the start.
  cancel();
  auto noFill = NewFillJobs(Context(), seconds(1), nullptr);
  auto noTime = NewFillJobs(Context(), time::Duration::zero(), fill.fn());
  auto cancelled = NewFillJobs(ended, seconds(1), fill.fn());
  for (FillJobs* jobs : {noFill.get(), noTime.get(), cancelled.get()}) {
    auto r = jobs->Submit(kPharmacy, daysFrom(0, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrHistoryJobsUnavailable));
  }
  CloseFillJobs(nullptr);
}

TEST(FillJobs, DaysJoinTheRunningJob) {
  std::latch started(1), release(1);
  ScriptedFill fill;
  fill.script = [&](const Context&, const std::vector<DayKey>& days) {
    // Only the first pass blocks, so the job is sure to be running during the submissions below;
    // the second pass goes straight through.
    if (fill.batches.size() == 1) {
      started.count_down();
      release.wait();
    }
    return rollupsFor(days);
  };
  auto jobs = NewFillJobs(Context(), seconds(360), fill.fn());
  auto first = jobs->Submit(kPharmacy, daysFrom(0, 100));
  ASSERT_TRUE(first);

  // Beyond 180 days the job refuses and stays exactly as it was.
  auto refused = jobs->Submit(kPharmacy, daysFrom(100, 90));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrHistoryRangeExceedsLimit));
  auto [same, found] = jobs->Snapshot(kPharmacy);
  ASSERT_TRUE(found);
  EXPECT_EQ(same.Total, 100);
  EXPECT_EQ(same.Revision, first->Revision);

  // The same days again: nothing new, yet a new revision.
  auto again = jobs->Submit(kPharmacy, daysFrom(0, 100));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Total, 100);
  EXPECT_GT(again->Revision, first->Revision);

  // New days, out of order and with one already seen, go to a second pass in day order.
  started.wait();
  // 2024-01-01 is among the first 100 days, so two of the three are fresh and the total goes from
  // 100 to 102.
  auto more = jobs->Submit(kPharmacy, {DayKey(2024, 6, 2), DayKey(2024, 1, 1), DayKey(2024, 6, 1)});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Total, 102);
  EXPECT_EQ(more->State, kJobRunning);
  release.count_down();

  const FillJobSnapshot done = finished(*jobs);
  EXPECT_EQ(done.State, kJobCompleted);
  EXPECT_EQ(done.Completed, 102);
  std::lock_guard lock(fill.mu);
  ASSERT_EQ(fill.batches.size(), 2u);
  EXPECT_EQ(fill.batches[0], daysFrom(0, 100));
  EXPECT_EQ(fill.batches[1], (std::vector<DayKey>{DayKey(2024, 6, 1), DayKey(2024, 6, 2)}));
}

TEST(FillJobs, FailedFills) {
  struct Case {
    const char* name;
    time::Duration timeout;
    std::function<FillResult(const Context&, const std::vector<DayKey>&)> script;
    veltrano::Error want;
    std::int64_t completed;
  };
  const std::vector<Case> cases = {
      {"omitted day", seconds(360),
       [](const Context&, const std::vector<DayKey>& days) {
         // Leaves out the first of ten days, so 9 are counted and the job fails without an error
         // from the fill itself.
         return rollupsFor(std::vector<DayKey>(days.begin() + 1, days.end()));
       },
       kErrHistoryFillOmittedDays, 9},
      {"fill error", seconds(360),
       [](const Context&, const std::vector<DayKey>& days) {
         // A repeat and a day never asked for: of three rollups only days[0] counts, giving
         // Completed 1. The fill's own error is reported rather than the one for omitted days.
         FillResult r = rollupsFor({days[0], days[0], DayKey(2030, 1, 1)});
         r.Err = kFillBroke;
         return r;
       },
       kFillBroke, 1},
      {"time limit", milliseconds(30),
       [](const Context& ctx, const std::vector<DayKey>&) {
         // Blocks until the job's 30 ms limit ends the context.
         ctx.Wait();
         return FillResult{{}, ctx.Err()};
       },
       kDeadlineExceeded, 0},
  };
  for (const Case& c : cases) {
    ScriptedFill fill;
    fill.script = c.script;
    auto jobs = NewFillJobs(Context(), c.timeout, fill.fn());
    ASSERT_TRUE(jobs->Submit(kPharmacy, daysFrom(0, 10))) << c.name;
    const FillJobSnapshot done = finished(*jobs);
    EXPECT_EQ(done.State, kJobFailed) << c.name;
    EXPECT_TRUE(errors::Is(done.Err, c.want)) << c.name << ": " << done.Err.Text();
    EXPECT_EQ(done.Completed, c.completed) << c.name;
    EXPECT_EQ(fill.batches.size(), 1u) << c.name;  // failed days are not retried
  }
}

TEST(FillJobs, APanickingFillFailsItsJob) {
  std::atomic<int> reported{0};
  ScriptedFill fill;
  fill.script = [&](const Context&, const std::vector<DayKey>& days) -> FillResult {
    // Only the first call throws, so the follow-up job can succeed with the same fill.
    if (fill.batches.size() == 1) throw Panic("fill exploded");
    return rollupsFor(days);
  };
  auto jobs = NewFillJobs(Context(), seconds(360), fill.fn(), [&](const Recovered& r) {
    if (r.text.find("fill exploded") != std::string::npos) ++reported;
  });
  ASSERT_TRUE(jobs->Submit(kPharmacy, daysFrom(0, 3)));
  const FillJobSnapshot failed = finished(*jobs);
  EXPECT_EQ(failed.State, kJobFailed);
  EXPECT_TRUE(errors::Is(failed.Err, kErrHistoryFillPanicked));
  EXPECT_NE(failed.Err.Text().find("fill exploded"), std::string::npos);

  auto next = jobs->Submit(kPharmacy, daysFrom(0, 3));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Completed, 0);
  EXPECT_EQ(finished(*jobs).State, kJobCompleted);
  // The job reads as failed before the panic reaches the task's guard, so the jobs are closed
  // before the hook's count is checked.
  jobs->Close();
  EXPECT_EQ(reported, 1);
}

TEST(FillJobs, CloseCancelsAndJoins) {
  std::latch started(1);
  std::atomic<bool> fillReturned{false};
  ScriptedFill fill;
  fill.script = [&](const Context& ctx, const std::vector<DayKey>&) {
    started.count_down();
    ctx.Wait();
    // Gives a Close that returns too early time to be caught: fillReturned would still be false.
    std::this_thread::sleep_for(milliseconds(20));
    fillReturned = true;
    return FillResult{{}, ctx.Err()};
  };
  auto jobs = NewFillJobs(Context(), seconds(360), fill.fn());
  ASSERT_TRUE(jobs->Submit(kPharmacy, daysFrom(0, 5)));
  started.wait();
  jobs->Close();
  EXPECT_TRUE(fillReturned);
  // Another pharmacy, to show that closing covers all of them and not just the one that had a job.
  auto r = jobs->Submit(tenant::MustParse("apotheke-2"), daysFrom(0, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrHistoryJobsUnavailable));
  auto [snap, found] = jobs->Snapshot(kPharmacy);
  ASSERT_TRUE(found);
  EXPECT_EQ(snap.State, kJobFailed);
  EXPECT_TRUE(errors::Is(snap.Err, kCanceled));
  jobs->Close();  // a second close waits again and returns
}

TEST(FillJobs, ManyPharmaciesFromManyThreads) {
  ScriptedFill fill;
  auto jobs = NewFillJobs(Context(), seconds(360), fill.fn());
  const std::vector<tenant::ID> pharmacies = {tenant::MustParse("apotheke-1"), tenant::MustParse("apotheke-2"),
                                              tenant::MustParse("apotheke-3")};
  std::mutex mu;
  std::vector<std::uint64_t> revisions;
  std::atomic<int> refused{0};
  {
    // A jthread joins in its destructor, so this scope ends only after all 8 * 40 = 320
    // submissions, and the checks below read settled data.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          const tenant::ID& p = pharmacies[static_cast<std::size_t>(t + i) % pharmacies.size()];
          // Starts go up to 7 * 7 + 39 = 88 and runs have 1 to 5 days, so ranges overlap and a
          // submission may join a job, repeat its days or start a new one.
          auto r = jobs->Submit(p, daysFrom((t * 7 + i) % 170, 1 + i % 5));
          if (!r) {
            if (!errors::Is(r.error(), kErrHistoryRangeExceedsLimit)) ++refused;
            continue;
          }
          std::lock_guard lock(mu);
          revisions.push_back(r->Revision);
          (void)jobs->Snapshot(p);
        }
      });
    }
  }
  EXPECT_EQ(refused, 0);
  const std::set<std::uint64_t> distinct(revisions.begin(), revisions.end());
  // All pharmacies share one counter raised under the lock, so no two accepted submissions may get
  // the same revision.
  EXPECT_EQ(distinct.size(), revisions.size());
  for (const tenant::ID& p : pharmacies) {
    const FillJobSnapshot s = finished(*jobs, p);
    EXPECT_EQ(s.State, kJobCompleted);
    // A day lost between the last pass and a late submission would leave Completed below Total.
    EXPECT_EQ(s.Completed, s.Total);
  }
}

TEST(FillJobs, HistoryProgressKeys) {
  // Three different values, so a swapped key would show.
  auto text = json::Marshal(HistoryProgress{.Total = 12, .Completed = 10, .Retry = 2});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"total":12,"completed":10,"retry":2})");
}

}  // namespace
}  // namespace veltrano::analytics
