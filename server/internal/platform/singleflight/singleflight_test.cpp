#include "server/internal/platform/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::singleflight {
namespace {

using namespace std::chrono_literals;

// Polls until cond holds or two seconds pass.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(Group, OneRunServesEveryConcurrentCaller) {
  Group<std::string, int> g;
  std::atomic<int> runs{0};
  sync::Event release;
  std::vector<std::thread> callers;
  std::vector<Result<int>> got(50, Fail(errors::New("not run")));
  std::atomic<int> started{0};
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&, i] {
      ++started;
      got[i] = g.Do(Context(), "k", [&](const Context&) -> Result<int> {
        ++runs;
        release.WaitFor(5s);
        return 42;
      });
    });
  }
  // Every other caller lines up behind the running call before it ends.
  ASSERT_TRUE(Eventually([&] { return g.InFlight("k") && g.Waiting("k") == 49; })) << g.Waiting("k");
  release.Set();
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& r : got) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
  }
  EXPECT_FALSE(g.InFlight("k"));

  // Nothing is remembered: the next call runs again, also after a failure.
  const Error boom = errors::New("boom");
  auto failed = g.Do(Context(), "k", [&](const Context&) -> Result<int> {
    ++runs;
    return Fail(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), boom));
  auto again = g.Do(Context(), "k", [&](const Context&) -> Result<int> {
    ++runs;
    return 7;
  });
  EXPECT_EQ(again.value_or(0), 7);
  EXPECT_EQ(runs.load(), 3);
}

TEST(Group, DifferentKeysRunAtTheSameTime) {
  Group<int, int> g;
  sync::Event aStarted, bStarted;
  // Each call waits for the other to have started: they can only both finish when they overlap.
  std::thread a([&] {
    auto r = g.Do(Context(), 1, [&](const Context&) -> Result<int> {
      aStarted.Set();
      if (!bStarted.WaitFor(5s)) return Fail(errors::New("b never started"));
      return 1;
    });
    EXPECT_EQ(r.value_or(0), 1);
  });
  auto r = g.Do(Context(), 2, [&](const Context&) -> Result<int> {
    bStarted.Set();
    if (!aStarted.WaitFor(5s)) return Fail(errors::New("a never started"));
    return 2;
  });
  a.join();
  EXPECT_EQ(r.value_or(0), 2);
}

TEST(Group, CancelledWaiterLeavesAtOnceAndTheCallRunsOn) {
  Group<std::string, std::string> g;
  sync::Event started, release;
  std::thread first([&] {
    auto r = g.Do(Context(), "k", [&](const Context&) -> Result<std::string> {
      started.Set();
      release.WaitFor(5s);
      return std::string("value");
    });
    EXPECT_EQ(r.value_or(""), "value");
  });
  ASSERT_TRUE(started.WaitFor(5s));

  // A waiter without deadline or cancel waits for the result.
  Result<std::string> patient = Fail(errors::New("not run"));
  std::thread waiter([&] { patient = g.Do(Context(), "k", [](const Context&) -> Result<std::string> { return ""; }); });

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto gaveUp = g.Do(ctx, "k", [](const Context&) -> Result<std::string> { return std::string("never runs"); });
  canceller.join();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(errors::Is(gaveUp.error(), kCanceled));
  EXPECT_TRUE(g.InFlight("k"));

  release.Set();
  first.join();
  waiter.join();
  EXPECT_EQ(patient.value_or(""), "value");
}

TEST(Group, KeyIsForgottenBeforeWaitersAreReleased) {
  Group<int, int> g;
  sync::Event started, release;
  std::thread first([&] {
    (void)g.Do(Context(), 1, [&](const Context&) -> Result<int> {
      started.Set();
      release.WaitFor(5s);
      return 1;
    });
  });
  ASSERT_TRUE(started.WaitFor(5s));
  std::atomic<bool> sawInFlight{true};
  std::thread waiter([&] {
    auto r = g.Do(Context(), 1, [](const Context&) -> Result<int> { return 2; });
    EXPECT_EQ(r.value_or(0), 1);
    sawInFlight = g.InFlight(1);
  });
  std::this_thread::sleep_for(50ms);
  release.Set();
  first.join();
  waiter.join();
  EXPECT_FALSE(sawInFlight.load());
}

TEST(Group, PanickingCallReleasesWaitersWithTheSentinel) {
  Group<int, int> g;
  sync::Event started, release;
  std::thread first([&] {
    EXPECT_THROW((void)g.Do(Context(), 1,
                            [&](const Context&) -> Result<int> {
                              started.Set();
                              release.WaitFor(5s);
                              throw Panic("load failed hard");
                            }),
                 Panic);
  });
  ASSERT_TRUE(started.WaitFor(5s));
  Result<int> waited = 0;
  std::thread waiter([&] { waited = g.Do(Context(), 1, [](const Context&) -> Result<int> { return 9; }); });
  std::this_thread::sleep_for(50ms);
  release.Set();
  first.join();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), kErrPanicked));
  EXPECT_FALSE(g.InFlight(1));
  EXPECT_EQ(g.Do(Context(), 1, [](const Context&) -> Result<int> { return 3; }).value_or(0), 3);

  // Any exception counts as well as a Panic.
  EXPECT_THROW((void)g.Do(Context(), 2, [](const Context&) -> Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(g.InFlight(2));
}

}  // namespace
}  // namespace veltrano::singleflight
