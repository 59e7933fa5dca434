/*
 * Checks the job runner with real switches in the store and a hand-driven sleep, so rechecks and
 * further passes happen when a test ticks and not by the clock. start builds the runner, replaces
 * its sleep and launches the workers on a cancellable context; stop cancels that context and joins
 * them. Workers and watchers share the one fake sleep, so a tick wakes both kinds. Final counts
 * and logs are read after stop, when no worker can change them.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "base/panic.h"
#include "base/sync/sync.h"
#include "server/internal/pluginhost/service.h"
#include "server/internal/pluginhost/testplugins_test.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::pluginhost {
namespace {

using namespace std::chrono_literals;
using testplugins::alpha;

// A wait that ends only when the test ticks or the context ends; it notes what was asked.
class fakeSleep {
 public:
  bool operator()(const Context& ctx, time::Duration d) {
    // Registered before mu_ is taken, because the callback locks it too. It does so to keep its
    // notice from falling between the sleeper's check of the predicate and its wait, where it
    // would be lost.
    const auto id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool elapsed = false;
    {
      std::unique_lock lock(mu_);
      asked_.push_back(d);
      // A sleeper waits for a change from the generation it found: one that enters at 3 leaves
      // when a tick makes it 4, and one that enters afterwards needs the tick to 5.
      const std::int64_t gen = generation_;
      ++sleepers_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return generation_ != gen || ctx.Done(); });
      --sleepers_;
      // The end of the context wins over a tick, and false tells the runner's loops to stop.
      elapsed = !ctx.Done();
    }
    ctx.RemoveOnDone(id);
    return elapsed;
  }
  // Waits until someone sleeps, then wakes every sleeper.
  void tick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ > 0; });
    ++generation_;
    cv_.notify_all();
  }
  // Waits until at least n sleep at once.
  void awaitSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }
  std::vector<time::Duration> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t generation_ = 0;
  int sleepers_ = 0;
  std::vector<time::Duration> asked_;
};

// Waits for the event, boundedly: a job that is never started or cancelled fails the wait, not the run.
Error awaitEvent(sync::Event& e) {
  auto [ctx, cancel] = WithTimeout(Context(), 30s);
  Error err = e.Wait(ctx);
  cancel();
  return err;
}

class RunnerTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = New(store_, {alpha()}, std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 0, 0)));
    ASSERT_TRUE(s) << s.error().Text();
    service_ = *s;
  }
  void TearDown() override {
    // Workers read the store, so they are joined before the base fixture is torn down.
    stop();
    AppStoreTest::TearDown();
  }

  void start(std::vector<PluginJob> jobs, PharmacyFunc pharmacy = nullptr) {
    if (!pharmacy) pharmacy = [this](const Context&) { return Result<std::pair<tenant::ID, bool>>({tenant_, true}); };
    runner_ = service_->Jobs(std::move(jobs), std::move(pharmacy), log::Logger(logs_));
    // Set before Start, because the workers read it from their own threads as soon as they run.
    runner_->Sleep = [this](const Context& ctx, time::Duration d) { return sleep_(ctx, d); };
    runner_->Start(cycle_);
  }
  void stop() {
    // The cancel must come first: a healthy worker ends with its context, and Wait would otherwise
    // join threads that go on. A second stop, from TearDown, finds no threads left.
    cancel_();
    Wait(runner_.get());
  }
  void switchAlpha(bool on) {
    // host-alpha is the sole plug-in of this service, so front is its status; the revision read
    // here is the one Switch demands.
    auto list = service_->List(Context(), tenant_);
    ASSERT_TRUE(list) << list.error().Text();
    auto s = service_->Switch(Context(), tenant_, "host-alpha", on, list->front().Revision, "admin");
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(logs_->mu);
    std::vector<std::string> out;
    for (const auto& r : logs_->records) out.push_back(r.message);
    return out;
  }

  std::shared_ptr<Service> service_;
  std::shared_ptr<JobRunner> runner_;
  std::shared_ptr<log::Recorder> logs_ = std::make_shared<log::Recorder>();
  fakeSleep sleep_;
  Context cycle_;
  CancelFunc cancel_;

 public:
  // Done in the constructor, so that stop has a cancel function to call even when SetUp returned
  // early.
  RunnerTest() { std::tie(cycle_, cancel_) = WithCancel(Context()); }
};

TEST_F(RunnerTest, TheJobRunsOnlyWhileSwitchedOnAndSwitchingOffCancelsThePass) {
  sync::Event running;
  sync::Event cancelled;
  std::atomic<int> runs = 0;
  start({{"host-alpha", plugin::Job{"long", [&](const Context& ctx) {
                                      ++runs;
                                      EXPECT_EQ(plugin::PharmacyOf(ctx), tenant_);
                                      running.Set();
                                      (void)sync::WaitAny(ctx, {});
                                      cancelled.Set();
                                      return time::Duration::zero();
                                    }}}});
  // Off: the worker only waits out its recheck.
  sleep_.tick();
  sleep_.awaitSleepers(1);
  EXPECT_EQ(runs.load(), 0);

  switchAlpha(true);
  sleep_.tick();
  ASSERT_FALSE(awaitEvent(running)) << "the job runs one recheck after the switch";
  // The watcher waits one recheck, then finds the plug-in switched off.
  sleep_.awaitSleepers(1);
  EXPECT_FALSE(cancelled.IsSet());
  switchAlpha(false);
  // Wakes the watcher, whose own admission fails and cancels the context of the pass.
  sleep_.tick();
  ASSERT_FALSE(awaitEvent(cancelled)) << "switching the plug-in off cancels its running pass";
  stop();
  EXPECT_EQ(runs.load(), 1);
  // 15s is the recheck of worker and watcher, 1s the floor put under the zero the job returned.
  for (time::Duration d : sleep_.asked()) EXPECT_TRUE(d == 15s || d == 1s) << d.count();
  EXPECT_TRUE(messages().empty()) << "a switched-off plug-in is no fault";
}

TEST_F(RunnerTest, TheJobsOwnWaitStandsAboveASecond) {
  switchAlpha(true);
  // The loop waits max(d, min(recheck, 1s)): 0s, -3s and 500ms are raised to 1s, while 5min and 2s
  // stand.
  const std::vector<time::Duration> answers = {0s, -3s, 5min, 2s, 500ms};
  std::atomic<std::size_t> runs = 0;
  start({{"host-alpha", plugin::Job{"paced", [&](const Context&) {
                                      const std::size_t i = runs++;
                                      return i < answers.size() ? answers[i] : 1h;
                                    }}}});
  while (runs.load() <= answers.size()) sleep_.tick();
  stop();
  std::vector<time::Duration> waits;
  for (time::Duration d : sleep_.asked()) {
    // Drops the watcher's rechecks, which sleep through the same fake.
    if (d != 15s) waits.push_back(d);
  }
  // Cuts off the wait of a sixth run, which may or may not have been noted before stop; too few
  // waits would be padded with zeros and fail the comparison.
  waits.resize(answers.size());
  EXPECT_EQ(waits, (std::vector<time::Duration>{1s, 1s, 5min, 2s, 1s}));
}

TEST_F(RunnerTest, APanickingJobStopsAloneAndIsLoggedOnce) {
  switchAlpha(true);
  std::atomic<int> boom = 0;
  std::atomic<int> steady = 0;
  start({{"host-alpha", plugin::Job{"boom",
                                    [&](const Context&) -> time::Duration {
                                      // Counted ahead of the throw, so a worker that came back for
                                      // another pass would show as 2.
                                      ++boom;
                                      throw Panic("kaboom");
                                    }}},
         {"host-alpha", plugin::Job{"steady", [&](const Context&) {
                                      ++steady;
                                      return time::Duration::zero();
                                    }}}});
  while (steady.load() < 4 || boom.load() == 0) sleep_.tick();
  stop();
  EXPECT_EQ(boom.load(), 1);
  std::lock_guard lock(logs_->mu);
  ASSERT_EQ(logs_->records.size(), 1U);
  const log::Record& r = logs_->records.front();
  EXPECT_EQ(r.level, log::Level::Error);
  EXPECT_EQ(r.message, "plugin job panicked and was stopped");
  std::map<std::string, std::string> attrs;
  for (const auto& a : r.attrs) attrs[a.key] = a.value.Text();
  EXPECT_EQ(attrs["plugin"], "host-alpha");
  EXPECT_EQ(attrs["job"], "boom");
  EXPECT_EQ(attrs["error"], "plugin host-alpha job boom: kaboom");
  EXPECT_FALSE(attrs["stack"].empty());
}

TEST_F(RunnerTest, AdmissionLogsOnlyFaults) {
  struct Case {
    std::string name;
    PharmacyFunc pharmacy;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"no pharmacy bound",
       [](const Context&) {
         return Result<std::pair<tenant::ID, bool>>({tenant::ID(), false});
       },
       {}},
      {"the binding cannot be read",
       [](const Context&) -> Result<std::pair<tenant::ID, bool>> { return Fail(errors::New("setup: unreadable")); },
       {"plugin job could not resolve the pharmacy"}},
      {"the store refuses the pharmacy",
       [](const Context&) {
         // Bound, but to an empty id, which load refuses before reading; that is a fault and not a
         // plain off, so it is logged.
         return Result<std::pair<tenant::ID, bool>>({tenant::ID(), true});
       },
       {"plugin job could not tell whether its plugin is effective"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->records.clear();
    // stop cancelled the context of the previous case; a worker started on it would end without
    // trying an admission.
    std::tie(cycle_, cancel_) = WithCancel(Context());
    std::atomic<int> runs = 0;
    start({{"host-alpha", plugin::Job{"never",
                                      [&](const Context&) {
                                        ++runs;
                                        return time::Duration::zero();
                                      }}}},
          c.pharmacy);
    // The worker sleeps after its first admission, so by now the log line is written; without a
    // tick there is no second one.
    sleep_.awaitSleepers(1);
    stop();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(messages(), c.logged);
  }
}

TEST(Runner, AnAbsentRunnerStartsAndWaitsForNothing) {
  // Both free functions test the pointer, which lets a caller without a runner use the same calls.
  Start(nullptr, Context());
  Wait(nullptr);
}

}  // namespace
}  // namespace veltrano::pluginhost
