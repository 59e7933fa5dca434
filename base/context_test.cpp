/*
 * Exercises contexts from outside: how an end travels from parent to child, what Err and Cause
 * then report, and how deadlines enter and leave the timer queue. A typical test makes a context
 * together with its cancel function, ends it by cancel, timer or expire, and checks the handle and
 * its descendants. PendingTimers counts for the whole process, so tests compare it with a value
 * taken at their start. The fixture near the end collects what throwing callbacks report, and the
 * last test runs its own binary again to check process exit.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context_clock.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// A chain of three is cancelled in the middle: the end reaches grand but not parent. grand still
// has an hour of its own, so kCanceled there comes from child.
TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grand, cancel_grand] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grand.Err(), kCanceled);
  cancel_parent();
  EXPECT_EQ(child.Err(), kCanceled);
  cancel_grand();
}

// A late child takes over both parts of the parent's end. Err stays the general kCanceled, while
// Cause must be the very node given to cancel, since Error equality compares nodes, not texts.
TEST(Context, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancelCause(Context());
  const Error why = errors::New("shutdown");
  cancel(why);
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), kCanceled);
  EXPECT_EQ(child.Cause(), why);
  c2();
}

TEST(Context, DeadlineFiresAndCarriesCause) {
  const Error why = errors::New("budget spent");
  auto [ctx, cancel] = WithTimeoutCause(Context(), 20ms, why);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), why);
  cancel();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);  // the first end stays
}

TEST(Context, EarlierParentDeadlineWins) {
  auto [parent, c1] = WithTimeout(Context(), 10ms);
  // The child asks for an hour but must report and obey the parent's 10ms. The wait below gives up
  // after 5s, so its own hour cannot be what ends it.
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  c1();
  c2();
}

// The timer thread is woken only for a deadline earlier than the one it sleeps towards; each earlier
// one still fires, also after the deadline it slept towards was cancelled.
TEST(Context, EarlierDeadlinesFireWhileLaterOnesWait) {
  auto [hour, endHour] = WithTimeout(Context(), 1h);
  auto [twoHours, endTwoHours] = WithTimeout(Context(), 2h);
  endHour();
  auto [soon, endSoon] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(soon.WaitFor(5s));
  auto [again, endAgain] = WithTimeout(Context(), 20ms);
  auto [after, endAfter] = WithTimeout(Context(), 40ms);
  EXPECT_TRUE(after.WaitFor(5s));
  EXPECT_TRUE(again.Done());
  EXPECT_FALSE(twoHours.Done());
  endSoon();
  endAgain();
  endAfter();
  endTwoHours();
}

TEST(Context, ExpiredDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), kDeadlineExceeded);
  cancel();
}

ContextKey<std::string> kUserKey;
ContextKey<int> kOtherKey;

TEST(Context, ValuesAndWithoutCancel) {
  auto [c, cancel] = WithCancel(Context());
  // The literal becomes a std::string before it is stored. The any_cast in Value needs exactly the
  // key's type and would give null for a stored const char*.
  Context v = WithValue(c, kUserKey, "alice");
  Context v2 = WithValue(v, kOtherKey, 3);
  ASSERT_NE(v2.Value(kUserKey), nullptr);
  EXPECT_EQ(*v2.Value(kUserKey), "alice");
  EXPECT_EQ(*v2.Value(kOtherKey), 3);
  EXPECT_EQ(v.Value(kOtherKey), nullptr);
  Context detached = WithoutCancel(v2);
  cancel();
  EXPECT_TRUE(v2.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.CanEnd());
  EXPECT_EQ(*detached.Value(kUserKey), "alice");
}

TEST(Context, AfterFuncRunsOnceOrIsStopped) {
  std::atomic<int> runs{0};
  auto [c, cancel] = WithCancel(Context());
  auto stop = c.AfterFunc([&] { runs++; });
  auto [c2, cancel2] = WithCancel(Context());
  auto stop2 = c2.AfterFunc([&] { runs += 100; });
  EXPECT_TRUE(stop2());
  cancel2();
  cancel();
  // AfterFunc runs its function on another thread, so cancel may return first; the loop polls for
  // up to 200 * 5ms = 1s.
  for (int i = 0; i < 200 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(stop());
}

TEST(Context, ManyWaitersWakeOnCancel) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  ts.reserve(16);
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, c = c] {
      c.Wait();
      woke++;
    });
  // Gives the threads time to block in Wait. One that arrives after the cancel returns at once, so
  // the count is 16 either way.
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 16);
}

TEST(Context, EndedTimeoutsLeaveTheTimerQueue) {
  const std::size_t before = context_detail::PendingTimers();
  for (int i = 0; i < 20000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 1h);
    cancel();
  }
  EXPECT_EQ(context_detail::PendingTimers(), before) << "cancelled";

  // The returned pair dies at the end of the statement; dropping both handle and cancel function
  // must take the deadline out of the queue.
  for (int i = 0; i < 1000; ++i) (void)WithTimeout(Context(), 1h);
  EXPECT_EQ(context_detail::PendingTimers(), before) << "dropped without cancel";

  auto [parent, cancel_parent] = WithCancel(Context());
  std::vector<CancelFunc> keep;
  for (int i = 0; i < 1000; ++i) keep.push_back(WithTimeout(parent, 1h).second);
  EXPECT_EQ(context_detail::PendingTimers(), before + 1000);
  cancel_parent();
  EXPECT_EQ(context_detail::PendingTimers(), before) << "ended through the parent";
}

// Deadlines made out of order, some ended early from anywhere in the queue: the rest fire, each after
// every earlier one, and the queue ends empty.
TEST(Context, DeadlinesFireInTheirOrderAcrossRemovals) {
  const std::size_t before = context_detail::PendingTimers();
  // Half a second leaves room to make 120 deadlines and cancel 40 of them before the first is due.
  // The last slot follows 119 * 250us = 29.75ms after base.
  const auto base = Clock::now() + 500ms;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  std::vector<std::pair<Context, CancelFunc>> made;
  for (int i = 0; i < 120; ++i) {
    const int slot = (i * 37) % 120;  // every slot once, out of order
    made.push_back(WithDeadline(Context(), base + slot * 250us));
    // Runs on the thread that ends the context: this one for the cancels below, the timer thread
    // for the rest. Hence the mutex around fired.
    made.back().first.OnDone([&, slot] {
      std::lock_guard lock(mu);
      fired.push_back(slot);
      cv.notify_all();
    });
  }
  for (int i = 0; i < 120; i += 3) made[i].second();
  std::vector<int> byTimer;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired.size() == 120; })) << fired.size() << " ended";
    // Cancelled slots entered fired in the order of the cancel loop, so they are left out before
    // the order is checked. Slot 37 gives 37 * 13 = 481 and 481 % 120 = 1, so i = 1: ended by the
    // timer and kept.
    for (int slot : fired) {
      if (((slot * 13) % 120) % 3 != 0) byTimer.push_back(slot);  // 13 * 37 = 1 (mod 120): slot -> i
    }
  }
  for (int i = 0; i < 120; ++i) EXPECT_EQ(made[i].first.Err(), i % 3 == 0 ? kCanceled : kDeadlineExceeded) << i;
  EXPECT_EQ(byTimer.size(), 80u);
  EXPECT_TRUE(std::is_sorted(byTimer.begin(), byTimer.end()));
  EXPECT_EQ(context_detail::PendingTimers(), before);
  for (auto& [ctx, cancel] : made) cancel();
}

TEST(Context, AClockDeadlineEndsOnlyWhenItsClockSaysSo) {
  const auto at = Clock::now() - 1s;
  const std::size_t timers = context_detail::PendingTimers();
  auto d = WithClockDeadline(Context(), at);
  // The child inherits the deadline but must not arm a timer for it: at has already passed, so a
  // timer would end the child straight away.
  auto [child, cancel_child] = WithCancel(d.ctx);
  EXPECT_EQ(context_detail::PendingTimers(), timers);
  EXPECT_FALSE(d.ctx.Done()) << "the steady clock has passed the deadline, the owner's has not";
  EXPECT_EQ(child.Deadline(), at);
  d.expire();
  EXPECT_EQ(d.ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  d.cancel();
  EXPECT_EQ(d.ctx.Err(), kDeadlineExceeded) << "the first end stays";

  auto earlier = WithClockDeadline(Context(), Clock::now() + 1h);
  auto parent = WithClockDeadline(Context(), Clock::now() + 1min);
  auto inner = WithClockDeadline(parent.ctx, Clock::now() + 1h);
  EXPECT_EQ(inner.ctx.Deadline(), parent.ctx.Deadline());
  parent.cancel();
  EXPECT_EQ(inner.ctx.Err(), kCanceled);
  EXPECT_FALSE(earlier.ctx.Done());
}

// Children made while another thread cancels their parent (a data race for ThreadSanitizer before).
TEST(Context, ChildrenMadeDuringParentCancel) {
  for (int i = 0; i < 100; ++i) {
    auto [parent, cancel] = WithCancel(Context());
    std::atomic<bool> go{false};
    std::thread t([&go, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      cancel();
    });
    std::vector<std::pair<Context, CancelFunc>> children;
    go = true;
    // Depending on timing, a child is made before, during or after the cancel. In each case it
    // must have ended once the cancelling thread is joined.
    for (int j = 0; j < 20; ++j) children.push_back(j % 2 ? WithCancel(parent) : WithTimeout(parent, 1h));
    t.join();
    for (auto& [child, cancel_child] : children) {
      EXPECT_TRUE(child.Done());
      cancel_child();
    }
  }
}

// Stores the text of each reported exception under a mutex, because callbacks may throw on the
// cancelling thread, on an AfterFunc thread or on the timer thread.
class ContextPanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    SetContextPanicHook([this](const Recovered& r) {
      std::lock_guard lock(mu_);
      texts_.push_back(r.text);
    });
  }
  // The hook outlives a single test and holds this, so it is replaced before the fixture is
  // destroyed.
  void TearDown() override { SetContextPanicHook(nullptr); }

  // Polls for up to 400 * 5ms = 2s. On a timeout it returns what has arrived, so the caller's
  // comparison shows what is missing.
  std::vector<std::string> WaitForTexts(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu_);
        if (texts_.size() >= n) return texts_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu_);
    return texts_;
  }

  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST_F(ContextPanicHook, ThrowingCallbacksAreReportedAndTheRestRun) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<int> ran{0};
  ctx.OnDone([] { throw Panic("first callback"); });
  ctx.OnDone([&] { ran++; });
  auto stop = ctx.AfterFunc([] { throw std::runtime_error("after func"); });
  // OnDone callbacks run inside this call, so ran needs no waiting. The AfterFunc report comes
  // from another thread, in no fixed order, hence WaitForTexts and the sort.
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(child.Done());
  auto texts = WaitForTexts(2);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"after func", "first callback"}));
  // Registered on an ended context: runs at once, guarded the same way.
  ctx.OnDone([] { throw Panic("late"); });
  EXPECT_EQ(WaitForTexts(3).size(), 3u);
  cancel_child();
}

TEST_F(ContextPanicHook, TimerThreadSurvivesAThrowingCallback) {
  auto [first, c1] = WithTimeout(Context(), 5ms);
  first.OnDone([] { throw Panic("on the timer thread"); });
  EXPECT_TRUE(first.WaitFor(5s));
  // Nothing cancels second before the wait returns, so its end shows that the timer thread still
  // serves deadlines although a callback of first throws.
  auto [second, c2] = WithTimeout(Context(), 5ms);
  EXPECT_TRUE(second.WaitFor(5s));
  EXPECT_EQ(WaitForTexts(1), std::vector<std::string>{"on the timer thread"});
  c1();
  c2();
}

// A detached task may still make contexts while the process exits; the exit must stay clean. The exit
// runs in a process of its own, started afresh (a fork would inherit the timer thread's handle only).
TEST(Context, ADetachedTaskMakingContextsDoesNotSpoilTheExit) {
  if (std::getenv("VT_CONTEXT_EXIT_CHILD") != nullptr) {
    static std::atomic<bool> running{false};
    std::thread([] {
      for (;;) {
        const Context ctx;
        if (!ctx.Err()) running.store(true);
      }
    }).detach();
    while (!running.load()) std::this_thread::yield();
    // std::exit destroys static objects while the detached thread keeps making contexts, which is
    // the case under test. Waiting for running ensures that the thread is already at work.
    std::exit(0);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VT_CONTEXT_EXIT_CHILD", "1", 1);
    // The filter must follow a rename of this test: by default gtest also exits with 0 when
    // nothing matches, and the branch above would go unchecked.
    execl("/proc/self/exe", "vt_base_test", "--gtest_filter=Context.ADetachedTaskMakingContextsDoesNotSpoilTheExit",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers copied from the parent, and 127
    // fails the final check.
    _exit(127);
  }
  int status = 0;
  pid_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG gives 0 while the child still runs, so a hanging exit is reported after 60s instead of
  // blocking the test run.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the exit hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrano
