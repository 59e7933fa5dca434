/*
 * Exercises Guard with calls that return, hang, throw or are cancelled. Tests that need a hung
 * call hold it on a Latch, owned jointly by test and call because the call may outlive the test's
 * body. The 30 s waits only bound a failing run; the short limits given to Guard are what make the
 * calls time out.
 */
#include "devices/guard.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/sync/sync.h"
#include "devices/devices.h"

namespace veltrano::devices {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Lets a test hold a device call until it chooses to release it.
struct Latch {
  sync::Event release;
  sync::Event started;
  sync::Event finished;
};

TEST(Guard, AnEndedCallerNeverStartsTheCall) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::atomic<bool> started{false};
  // Capturing by reference is enough here, since the call must never start.
  const Error err = Guard(ctx, seconds(1), [&](const Context&) {
    started = true;
    return Error();
  });
  EXPECT_TRUE(errors::Is(err, kCanceled));
  EXPECT_FALSE(started);
}

TEST(Guard, ReturnsTheCallsOwnResult) {
  const Error boom = errors::New("boom");
  EXPECT_EQ(Guard(Context(), seconds(5), [&](const Context&) { return boom; }), boom);
  EXPECT_TRUE(Guard(Context(), seconds(5), [](const Context&) { return Error(); }).ok());
}

TEST(Guard, AHungCallTimesOutAndItsLateResultBlocksNothing) {
  auto latch = std::make_shared<Latch>();
  // The call ignores its context and holds on past the 50 ms limit, so Guard has to return without
  // it.
  const Error err = Guard(Context(), milliseconds(50), [latch](const Context&) {
    latch->started.Set();
    latch->release.WaitFor(seconds(30));
    latch->finished.Set();
    return errors::New("late");
  });
  EXPECT_EQ(err.Text(), "devices: operation timed out after 50ms");
  EXPECT_TRUE(errors::Is(err, kErrTimeout));
  latch->release.Set();
  EXPECT_TRUE(latch->finished.WaitFor(seconds(30)));
  // finished is set before the call returns, so only this wait shows that the late result was
  // posted and the thread came off the count.
  EXPECT_TRUE(AwaitAbandonedCalls(seconds(30)));
}

TEST(Guard, TheTimeoutNamesTheLimitEvenWhenTheCallerDeadlineCameFirst) {
  // The caller's 20 ms end the wait, yet the text must name the 1 s limit.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  auto latch = std::make_shared<Latch>();
  const Error err = Guard(ctx, seconds(1), [latch](const Context&) {
    latch->release.WaitFor(seconds(30));
    return Error();
  });
  EXPECT_EQ(err.Text(), "devices: operation timed out after 1s");
  latch->release.Set();
  cancel();
}

TEST(Guard, ALimitOfZeroHasExpired) {
  // The call is started even with a zero limit. Holding it keeps the mailbox empty, so the timeout
  // is the only possible outcome.
  auto latch = std::make_shared<Latch>();
  const Error err = Guard(Context(), Clock::duration::zero(), [latch](const Context&) {
    latch->release.WaitFor(seconds(30));
    return Error();
  });
  EXPECT_EQ(err.Text(), "devices: operation timed out after 0s");
  latch->release.Set();
}

TEST(Guard, ACallerCancellingMidCallGetsTheCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto latch = std::make_shared<Latch>();
  // Waiting for started puts the cancel in the middle of the call; cancelled any earlier, Guard
  // might return without starting it. The jthread joins before the latch and the cancel function
  // it refers to go away.
  std::jthread canceller([&] {
    latch->started.WaitFor(seconds(30));
    cancel();
  });
  const Error err = Guard(ctx, seconds(30), [latch](const Context&) {
    latch->started.Set();
    latch->release.WaitFor(seconds(30));
    return errors::New("stopped");
  });
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  EXPECT_FALSE(errors::Is(err, kErrTimeout));
  latch->release.Set();
}

TEST(Guard, TheChildContextEndsWhenTheGuardReturns) {
  Context seen;
  ASSERT_TRUE(Guard(Context(), seconds(5), [&](const Context& c) {
                seen = c;
                return Error();
              }).ok());
  // Five seconds have not passed, so it is Guard's own cancel on return that ended the context.
  EXPECT_TRUE(seen.Done());
}

TEST(Guard, UnwindingBecomesADeviceFailure) {
  struct Case {
    std::function<void()> raise;
    std::string want;
  };
  const Case cases[] = {
      {[] { throw Panic("boom"); }, "devices: device failure: driver panicked: boom"},
      {[] { throw std::runtime_error("boom"); }, "devices: device failure: driver panicked: boom"},
      {[] { throw 7; }, "devices: device failure: driver panicked: unknown exception"},
  };
  for (const auto& c : cases) {
    const Error err = Guard(Context(), seconds(5), [&](const Context&) -> Error {
      c.raise();
      return {};
    });
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(errors::Is(err, kErrDeviceFailure));
  }
}

// A driver whose call is abandoned, destroyed by its owner, and whose call then finishes and writes
// its state: the call holds the state, so nothing reads freed memory.
TEST(Guard, AnAbandonedCallOutlivesItsDriver) {
  struct Driver {
    struct State {
      int writes = 0;
      std::string last;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<Latch> latch = std::make_shared<Latch>();
    Error Read(const Context& ctx) {
      // Captures copies of the shared pointers, not this, so the call never touches the Driver
      // once it is destroyed.
      return Guard(ctx, milliseconds(20), [state = state, latch = latch](const Context&) {
        latch->release.WaitFor(seconds(30));
        state->writes++;
        state->last = std::string(64, 'x');
        latch->finished.Set();
        return Error();
      });
    }
  };
  auto driver = std::make_unique<Driver>();
  auto latch = driver->latch;
  // A weak pointer watches the state without keeping it alive; only the driver and the call own
  // it.
  std::weak_ptr<Driver::State> state = driver->state;
  EXPECT_TRUE(errors::Is(driver->Read(Context()), kErrTimeout));
  driver.reset();
  // The driver is gone, so the abandoned call is now the one owner left.
  EXPECT_FALSE(state.expired());
  latch->release.Set();
  ASSERT_TRUE(latch->finished.WaitFor(seconds(30)));
  // finished is set while the call still holds the state. Run destroys the call before lowering
  // the count, so only after this wait must the state be gone.
  EXPECT_TRUE(AwaitAbandonedCalls(seconds(30)));
  EXPECT_TRUE(state.expired());
}

TEST(Guard, AwaitAbandonedCallsWaitsForTheLastCallOrItsTimeout) {
  // Earlier tests release their calls without waiting for them; draining those first makes the
  // count of exactly 1 below hold.
  ASSERT_TRUE(AwaitAbandonedCalls(seconds(30)));
  auto latch = std::make_shared<Latch>();
  EXPECT_TRUE(errors::Is(Guard(Context(), milliseconds(10),
                               [latch](const Context&) {
                                 latch->release.WaitFor(seconds(30));
                                 return Error();
                               }),
                         kErrTimeout));
  EXPECT_EQ(RunningCalls(), 1u);
  // The latch is still held, so the count stays at 1 and the wait runs out.
  EXPECT_FALSE(AwaitAbandonedCalls(milliseconds(20)));
  std::jthread releaser([latch] { latch->release.Set(); });
  EXPECT_TRUE(AwaitAbandonedCalls(seconds(30)));
  EXPECT_EQ(RunningCalls(), 0u);
}

}  // namespace
}  // namespace veltrano::devices
