#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  c1();
  c2();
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
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 16);
}

}  // namespace
}  // namespace veltrano
