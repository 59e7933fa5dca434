#include "server/internal/integrations/telemedicine/gate.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/telemedicine/fixture_test.h"
#include "server/internal/platform/timing/timing.h"

namespace veltrano::telemedicine {
namespace {

using namespace std::chrono_literals;

// Spins until cond holds; fails after 10 s so that a fault cannot hang the suite.
void eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
    std::this_thread::yield();
  }
}

// A session whose preempted runs resume after a few milliseconds of quiet.
std::shared_ptr<zeredivaSession> quickSession() {
  auto s = std::make_shared<zeredivaSession>();
  s->resumeAfter = 20ms;
  s->conn.quietPoll = 1ms;
  return s;
}

// The order in which the steps of a test happened.
struct Log {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return steps;
  }
};

TEST(YieldError, CountsAsCancellationAndAsYielding) {
  EXPECT_EQ(yieldError().Text(), "telemedicine: yielded the connection to an interactive caller: context canceled");
  EXPECT_TRUE(errors::Is(yieldError(), kCanceled));
  EXPECT_TRUE(IsYielding(errors::Errorf("crawl: %w", yieldError())));
  EXPECT_FALSE(IsYielding(kCanceled));
  EXPECT_TRUE(markedYielding(Yielding(Context())));
  EXPECT_FALSE(markedYielding(Context()));
}

TEST(ConnGate, AnInteractiveCallPreemptsABackgroundRunWhichResumesAfterQuiet) {
  auto s = quickSession();
  Log log;
  std::atomic<int> runs{0};
  sync::Event running;
  Error result;
  std::thread crawl([&] {
    result = s->backgroundRun(Context(), [&](const Context& ctx) -> Error {
      const int run = ++runs;
      log.add("run " + std::to_string(run));
      if (run == 1) {
        running.Set();
        ctx.Wait();
        EXPECT_TRUE(IsYielding(ctx.Cause()));
        log.add("yielded");
        return ctx.Err();
      }
      return Error();
    });
  });
  (void)running.Wait(Context());
  ASSERT_FALSE(s->conn.lock(Context()));
  log.add("interactive");
  s->conn.unlock();
  crawl.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"run 1", "yielded", "interactive", "run 2"}));
}

TEST(ConnGate, InteractiveCallersInARowKeepAWaitingRunOut) {
  auto s = quickSession();
  Log log;
  ASSERT_FALSE(s->conn.lock(Context()));
  log.add("first");
  std::thread crawl([&] {
    EXPECT_FALSE(s->backgroundRun(Context(), [&](const Context&) {
      log.add("run");
      return Error();
    }));
  });
  sync::Event secondHolds, secondReleases;
  std::thread second([&] {
    ASSERT_FALSE(s->conn.lock(Context()));
    log.add("second");
    secondHolds.Set();
    (void)secondReleases.Wait(Context());
    s->conn.unlock();
  });
  eventually([&] { return s->conn.waitingInteractive() == 1; });
  s->conn.unlock();
  (void)secondHolds.Wait(Context());
  secondReleases.Set();
  second.join();
  crawl.join();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"first", "second", "run"}));
}

TEST(ConnGate, ABackgroundAcquireYieldsToAWaitingInteractiveCaller) {
  auto s = quickSession();
  ASSERT_FALSE(s->conn.lock(Context()));
  std::thread waiter([&] {
    ASSERT_FALSE(s->conn.lock(Context()));
    s->conn.unlock();
  });
  eventually([&] { return s->conn.waitingInteractive() == 1; });
  s->conn.unlock();
  waiter.join();
  // Nothing waits now: a background acquire holds until it releases, and a second release does nothing.
  auto held = s->conn.background(Context());
  ASSERT_TRUE(held);
  held->second();
  held->second();
  ASSERT_FALSE(s->conn.lock(Context()));
  s->conn.unlock();
}

TEST(ConnGate, AnInteractiveCallerGivingUpLeavesTheCountAsBefore) {
  auto s = quickSession();
  ASSERT_FALSE(s->conn.lock(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  std::thread waiter([&, ctx = ctx] { err = s->conn.lock(ctx); });
  eventually([&] { return s->conn.waitingInteractive() == 1; });
  cancel();
  waiter.join();
  EXPECT_EQ(err, kCanceled);
  EXPECT_EQ(s->conn.waitingInteractive(), 0);
  s->conn.unlock();
  // The token was never kept by the leaver.
  ASSERT_FALSE(s->conn.lock(Context()));
  s->conn.unlock();
}

TEST(ConnGate, APoliteCallerWaitsForTheInteractiveOnes) {
  auto s = quickSession();
  Log log;
  ASSERT_FALSE(s->conn.lock(Context()));
  std::thread polite([&] {
    ASSERT_FALSE(s->conn.yielding(Context()));
    log.add("polite");
    s->conn.unlock();
  });
  std::thread interactive([&] {
    ASSERT_FALSE(s->conn.lock(Context()));
    log.add("interactive");
    s->conn.unlock();
  });
  eventually([&] { return s->conn.waitingInteractive() == 1; });
  s->conn.unlock();
  interactive.join();
  polite.join();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"interactive", "polite"}));

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(s->conn.yielding(ended), kCanceled);
  EXPECT_EQ(s->conn.background(ended).error(), kCanceled);
}

TEST(ConnGate, ABackgroundRunFailsOnlyWhenItsContextEnds) {
  auto s = quickSession();
  ASSERT_FALSE(s->conn.lock(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  bool ran = false;
  std::thread crawl([&, ctx = ctx] {
    err = s->backgroundRun(ctx, [&](const Context&) {
      ran = true;
      return Error();
    });
  });
  // The run waits for the connection; then the caller gives up.
  cancel();
  crawl.join();
  s->conn.unlock();
  EXPECT_FALSE(ran);
  EXPECT_EQ(err, kCanceled);
}

TEST(ConnGate, APreemptedRunWhoseContextEndsWhileWaitingForQuietFails) {
  auto s = quickSession();
  s->resumeAfter = std::chrono::hours(1);
  auto [ctx, cancel] = WithCancel(Context());
  sync::Event running;
  Error err;
  std::thread crawl([&, ctx = ctx] {
    err = s->backgroundRun(ctx, [&](const Context& child) {
      running.Set();
      child.Wait();
      return child.Err();
    });
  });
  (void)running.Wait(Context());
  ASSERT_FALSE(s->conn.lock(Context()));
  s->conn.unlock();
  eventually([&] { return s->conn.waitingForQuiet() == 1; });
  cancel();
  crawl.join();
  EXPECT_TRUE(IsYielding(err));
  EXPECT_TRUE(errors::Is(err, kCanceled));
  EXPECT_EQ(err.Text(),
            "telemedicine: yielded the connection to an interactive caller: context canceled: context canceled");
}

TEST(Enter, TakesTheConnectionThenLogsInAndMarksTheLogin) {
  SessionFixture f;
  f.dash.ServeLogin();
  auto stages = std::make_shared<timing::Stages>();
  const Context ctx = timing::Track(Context(), stages);
  ASSERT_FALSE(f.s->enter(ctx, [&](const Context& c) { return f.s->conn.lock(c); }));
  EXPECT_TRUE(f.s->loggedIn);
  bool marked = false;
  for (const log::Attr& a : stages->Attrs()) marked = marked || a.key == "dashboardLogin";
  EXPECT_TRUE(marked);
  f.s->conn.unlock();

  // A failed login releases the connection.
  f.s->invalidate();
  f.dash.On("/api/auth/callback/credentials", dashboardtest::JSON("", 401));
  EXPECT_EQ(f.s->enter(Context(), [&](const Context& c) { return f.s->conn.lock(c); }), kErrCredentialsRefused);
  ASSERT_FALSE(f.s->conn.lock(Context()));
  f.s->conn.unlock();
}

}  // namespace
}  // namespace veltrano::telemedicine
