/*
 * Exercises Mutex with real threads, contexts and short sleeps. The first tests each pin down a
 * rule, such as when a wait is given up, who may unlock and what a wrong unlock does; the last two
 * let many threads compete and look for overlapping holders. LockContext gives an empty Error on
 * success, so a false result means the lock is held.
 */
#include "server/internal/platform/contextlock/contextlock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::contextlock {
namespace {

using namespace std::chrono_literals;

void ExpectUnlockPanics(Mutex& mu) {
  try {
    mu.Unlock();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "contextlock: unlock of unlocked mutex");
  }
}

// The context is checked before the lock word is touched, so even a free mutex is refused and
// stays free.
TEST(MutexTest, EndedContextFailsAtOnceAndLeavesMutexFree) {
  Mutex mu;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = mu.LockContext(ctx);
  EXPECT_TRUE(errors::Is(err, kCanceled));
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(MutexTest, WaiterGivesUpAtDeadline) {
  Mutex mu;
  mu.Lock();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The deadline is already running when this clock starts, so the measured wait can fall a little
  // short of 50 ms; the 40 ms bound leaves room for that.
  const auto start = Clock::now();
  Error err = mu.LockContext(ctx);
  EXPECT_TRUE(errors::Is(err, kDeadlineExceeded)) << err.Text();
  EXPECT_GE(Clock::now() - start, 40ms);
  cancel();
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());  // the abandoned wait took nothing
  mu.Unlock();
}

TEST(MutexTest, WaiterGivesUpWhenCancelledFromAnotherThread) {
  Mutex mu;
  mu.Lock();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(errors::Is(mu.LockContext(ctx), kCanceled));
  canceller.join();
  EXPECT_FALSE(mu.TryLock());  // still held by the first holder
  mu.Unlock();
}

TEST(MutexTest, TryLock) {
  Mutex mu;
  EXPECT_TRUE(mu.TryLock());
  const auto start = Clock::now();
  EXPECT_FALSE(mu.TryLock());
  EXPECT_LT(Clock::now() - start, 100ms);
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(MutexTest, UnlockOfUnlockedMutexPanics) {
  // Clearing the held bit of a free word changes nothing, so the mutex stays usable after the
  // throw.
  Mutex fresh;
  ExpectUnlockPanics(fresh);
  EXPECT_TRUE(fresh.TryLock());  // the failed unlock did not hand out a token
  fresh.Unlock();

  Mutex twice;
  twice.Lock();
  twice.Unlock();
  ExpectUnlockPanics(twice);
  EXPECT_TRUE(twice.TryLock());
  EXPECT_FALSE(twice.TryLock());
  twice.Unlock();
}

TEST(MutexTest, NotReentrant) {
  Mutex mu;
  ASSERT_FALSE(mu.LockContext(Context::Background()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // The holder is waiting for itself here, and only the 30 ms deadline ends the call.
  EXPECT_TRUE(errors::Is(mu.LockContext(ctx), kDeadlineExceeded));
  cancel();
  mu.Unlock();
}

TEST(MutexTest, AnyThreadMayUnlockAndWakesWaiter) {
  Mutex mu;
  mu.Lock();
  std::atomic<bool> acquired{false};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::thread waiter([&, c = ctx] {
    EXPECT_FALSE(mu.LockContext(c));
    acquired = true;
  });
  // Gives the waiter time to block. If it starts late the check below still holds, because the
  // lock is not released until the unlock.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(acquired);
  std::thread([&] { mu.Unlock(); }).join();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();
  cancel();
}

// Many threads racing on a fresh mutex, some with short deadlines: the first use initialises once,
// and the holders never overlap.
TEST(MutexTest, MutualExclusionUnderContention) {
  Mutex mu;
  int inside = 0;
  int overlaps = 0;
  long total = 0;
  // Atomic because it is counted without the lock; inside, overlaps and total are plain integers
  // that change only while the lock is held.
  std::atomic<int> gave_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Even-numbered threads may give up after 1 ms while odd ones can wait 10 s, so abandoned
        // waits mix with successful ones. Each round adds to either total or gave_up, 1600 in all.
        auto [ctx, cancel] = WithTimeout(Context::Background(), t % 2 == 0 ? 1ms : 10s);
        if (Error err = mu.LockContext(ctx)) {
          ++gave_up;
          cancel();
          continue;
        }
        if (++inside != 1) ++overlaps;
        ++total;
        --inside;
        mu.Unlock();
        cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total + gave_up.load(), 8 * 200);
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

// Waiters without a deadline sleep until an unlock wakes them: holders taking the lock by Lock, TryLock
// and LockContext never overlap, and no unlock leaves a sleeper behind (a lost wake-up never finishes).
TEST(MutexTest, UnlockWakesSleepingWaiters) {
  // Each thread shares ownership, because the timeout branch detaches the threads and they may
  // then outlive the test body.
  struct Shared {
    Mutex mu;
    int inside = 0;
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
  };
  auto shared = std::make_shared<Shared>();
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  // Held while the threads start, so that early ones find the lock taken and have to wait.
  shared->mu.Lock();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([shared, t] {
      // This context can end but is not cancelled before the rounds are over, so a waiting
      // LockContext registers a callback, while Lock waits without one.
      auto [ctx, cancel] = WithCancel(Context::Background());
      for (int i = 0; i < kRounds; ++i) {
        if (t % 3 == 0) {
          shared->mu.Lock();
        } else if (t % 3 == 1) {
          while (!shared->mu.TryLock()) std::this_thread::yield();
        } else if (Error err = shared->mu.LockContext(ctx)) {
          ADD_FAILURE() << err.Text();
          break;
        }
        if (++shared->inside != 1) ++shared->overlaps;
        --shared->inside;
        shared->mu.Unlock();
      }
      cancel();
      ++shared->finished;
    });
  }
  shared->mu.Unlock();
  const auto limit = Clock::now() + 60s;
  while (shared->finished.load() < kThreads && Clock::now() < limit) std::this_thread::yield();
  if (shared->finished.load() < kThreads) {
    // Joining a thread that never wakes would hang the test instead of failing it.
    for (auto& th : threads) th.detach();
    FAIL() << "waiters still asleep after 60 s: a wake-up was lost";
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_TRUE(shared->mu.TryLock());
  shared->mu.Unlock();
}

}  // namespace
}  // namespace veltrano::contextlock
