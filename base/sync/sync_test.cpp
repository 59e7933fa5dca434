/*
 * Runs the events, mailbox, notifier, semaphore and task runner of base/sync with real threads.
 * Waits on an Event, Notifier or Semaphore that take a Context return an error that is false on
 * success, while their timed forms return true on success, so EXPECT_FALSE and EXPECT_TRUE can
 * both mean that a wait worked. State shared with threads is declared before the std::jthread or
 * TaskRunner that uses it, so the joins in their destructors finish before that state goes away.
 * The 30-second limits only stop a hang; a passing run ends its waits much sooner.
 */
#include "base/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Cancels ctx from another thread after a short pause.
std::jthread CancelLater(CancelFunc cancel, milliseconds after = milliseconds(20)) {
  // The caller must keep the returned jthread. Its destructor joins, so a dropped temporary would
  // sit out the pause and cancel before the caller's own wait had begun.
  return std::jthread([cancel = std::move(cancel), after] {
    std::this_thread::sleep_for(after);
    cancel();
  });
}

TEST(Event, BroadcastsToEveryWaiterOnce) {
  Event ev;
  std::atomic<int> woke{0};
  std::atomic<int> callbacks{0};
  for (int i = 0; i < 8; ++i) ev.OnSet([&] { callbacks++; });
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        EXPECT_FALSE(ev.Wait(Context()));
      } else {
        EXPECT_TRUE(ev.WaitFor(seconds(30)));
      }
      woke++;
    });
  }
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(ev.IsSet());
  // Several setters race; the event is set once and callbacks run once.
  std::vector<std::jthread> setters;
  // Each setter holds its own copy of ev, and the waiters holding the original must still wake, so
  // copies of an Event share one state.
  for (int i = 0; i < 4; ++i) setters.emplace_back([ev] { ev.Set(); });
  // Clearing a vector of jthreads joins them, so the counters below are read after all setters and
  // waiters have ended.
  setters.clear();
  waiters.clear();
  EXPECT_EQ(woke.load(), 16);
  EXPECT_EQ(callbacks.load(), 8);
  EXPECT_TRUE(ev.IsSet());
  // Later waits and registrations return at once.
  EXPECT_FALSE(ev.Wait(Context()));
  EXPECT_TRUE(ev.WaitFor(milliseconds(0)));
  bool ran = false;
  // On an event already set, OnSet runs the callback before it returns and gives id 0, as nothing
  // stays registered. The plain bool can therefore be read on the next line without a lock.
  EXPECT_EQ(ev.OnSet([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Event, WaitEndsWithTheContextOrTimeout) {
  Event ev;
  auto [ctx, cancel] = WithCancel(Context());
  auto t = CancelLater(cancel);
  EXPECT_TRUE(errors::Is(ev.Wait(ctx), kCanceled));

  auto [dctx, dcancel] = WithTimeout(Context(), milliseconds(20));
  EXPECT_TRUE(errors::Is(ev.Wait(dctx), kDeadlineExceeded));
  dcancel();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ev.WaitFor(milliseconds(30)));
  // Only the lower bound is checked; a busy machine may wake the thread much later than 30 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  // A set event wins over an ended context.
  ev.Set();
  EXPECT_FALSE(ev.Wait(ctx));
  // Removed callbacks do not run.
  Event other;
  bool ran = false;
  other.RemoveOnSet(other.OnSet([&] { ran = true; }));
  other.Set();
  EXPECT_FALSE(ran);
}

TEST(WaitAny, ReportsWhatEnded) {
  Event a, b, c;
  {
    std::jthread t([b] {
      std::this_thread::sleep_for(milliseconds(20));
      b.Set();
    });
    WaitResult r = WaitAny(Context(), {a, b, c});
    EXPECT_EQ(r.kind, WaitResult::Kind::Event);
    // fired(1) refers to the position in the list passed to WaitAny, so here it means b.
    EXPECT_TRUE(r.fired(1));
  }
  {
    WaitResult r = WaitAny(Context(), milliseconds(20), {a, c});
    EXPECT_EQ(r.kind, WaitResult::Kind::Timeout);
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    auto t = CancelLater(cancel);
    WaitResult r = WaitAny(ctx, seconds(30), {a, c});
    EXPECT_EQ(r.kind, WaitResult::Kind::Context);
    EXPECT_TRUE(errors::Is(r.err, kCanceled));
    // Already set events win over the ended context, lowest index first.
    c.Set();
    // c is set before b, so an answer of index 1 can only come from the order of the list, not
    // from the order of the Set calls.
    b.Set();
    r = WaitAny(ctx, {a, b, c});
    EXPECT_TRUE(r.fired(1));
  }
  {
    // No events: a plain cancellable sleep.
    auto [ctx, cancel] = WithTimeout(Context(), milliseconds(10));
    WaitResult r = WaitAny(ctx, seconds(30), std::span<const Event>());
    EXPECT_EQ(r.kind, WaitResult::Kind::Context);
    EXPECT_TRUE(errors::Is(r.err, kDeadlineExceeded));
    cancel();
  }
}

// Rounds 0, 3, 6 and so on race the waiters against a cancel, the others against a Set on a or b.
// Of 200 rounds, 67 cancel and 133 set an event, so with four waiters each up to 532 waits can end
// by an event.
TEST(WaitAny, ManyWaitersAndSettersUnderContention) {
  constexpr int kRounds = 200;
  std::atomic<int> events_seen{0};
  for (int round = 0; round < kRounds; ++round) {
    Event a, b;
    auto [ctx, cancel] = WithCancel(Context());
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, a, b] {
        WaitResult r = WaitAny(ctx, seconds(30), {a, b});
        if (r.kind == WaitResult::Kind::Event) events_seen++;
        EXPECT_NE(r.kind, WaitResult::Kind::Timeout);
      });
    }
    if (round % 3 == 0) {
      cancel();
    } else {
      (round % 3 == 1 ? a : b).Set();
    }
    // Join before the cancel below: the waiters use ctx by reference, and in an event round an
    // earlier cancel could end a wait as Kind::Context. In a cancelled round that cancel is the
    // second call and must do no harm.
    threads.clear();
    cancel();
  }
  EXPECT_GT(events_seen.load(), 0);
}

TEST(Mailbox, SendNeverBlocks) {
  Mailbox<std::string> box;
  EXPECT_TRUE(box.TrySend("first"));
  EXPECT_FALSE(box.TrySend("second"));  // full: the new value is dropped
  EXPECT_EQ(box.TryReceive(), "first");
  EXPECT_EQ(box.TryReceive(), std::nullopt);

  EXPECT_FALSE(box.Put("a"));
  // Put returns true when it overwrote a waiting value, and false, as for "a", when the box was
  // empty.
  EXPECT_TRUE(box.Put("b"));  // the latest value replaces the one not yet taken
  EXPECT_TRUE(box.Full());
  EXPECT_EQ(box.ReceiveFor(milliseconds(0)), "b");
  EXPECT_EQ(box.ReceiveFor(milliseconds(20)), std::nullopt);

  auto [ctx, cancel] = WithCancel(Context());
  auto t = CancelLater(cancel);
  auto r = box.Receive(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), kCanceled));
}

TEST(Mailbox, LatestValueReachesASlowReceiver) {
  Mailbox<int> box;
  constexpr int kLast = 20000;
  std::jthread producer([&] {
    for (int i = 1; i <= kLast; ++i) box.Put(i);
  });
  int last = 0;
  // The receiver may miss many numbers, but nothing overwrites 20000 after the last Put, so the
  // loop is sure to meet it. If that value were lost, Receive would block for good, as Context()
  // has no deadline.
  while (last != kLast) {
    auto v = box.Receive(Context());
    ASSERT_TRUE(v.has_value());
    EXPECT_GT(*v, last);  // values only move forward
    last = *v;
  }
}

TEST(Notifier, CoalescesAndWakes) {
  Notifier n;
  EXPECT_FALSE(n.TryTake());
  n.Notify();
  n.Notify();
  EXPECT_TRUE(n.TryTake());
  EXPECT_FALSE(n.TryTake());
  EXPECT_FALSE(n.WaitFor(milliseconds(10)));

  std::jthread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    n.Notify();
  });
  // Correct whether Notify comes before or after the wait starts, because a notification is kept
  // until taken. This wait uses it up, which leaves the cancelled context below as the only thing
  // that can end the next one.
  EXPECT_FALSE(n.Wait(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(n.Wait(ctx), kCanceled));
}

TEST(Semaphore, BoundsConcurrencyUnderContention) {
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 100; ++k) {
        bool got = false;
        if (i % 3 == 0) {
          got = !sem.Acquire(Context());
        } else if (i % 3 == 1) {
          got = sem.AcquireFor(seconds(30));
        } else {
          while (!(got = sem.TryAcquire())) std::this_thread::yield();
        }
        ASSERT_TRUE(got);
        const int now = ++inside;
        int p = peak.load();
        // Raises peak to now unless another thread has stored more. A failed exchange reloads p:
        // with now 3 and p 1, if peak has become 2, the loop retries with p 2.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        // Must come before Release. Otherwise a new holder could enter first and inside would read
        // 4 although only 3 units are out.
        --inside;
        sem.Release();
        done++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(done.load(), 1200);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.Available(), 3);
}

TEST(Semaphore, CancelledAndTimedAcquireTakeNothing) {
  Semaphore sem(2);
  ASSERT_FALSE(sem.Acquire(Context(), 2));
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_FALSE(sem.AcquireFor(milliseconds(20)));

  auto [ctx, cancel] = WithCancel(Context());
  auto t = CancelLater(cancel);
  EXPECT_TRUE(errors::Is(sem.Acquire(ctx), kCanceled));
  sem.Release(2);
  EXPECT_EQ(sem.Available(), 2);

  // A request above the capacity can never be met, so it fails at once even with a context that
  // never ends.
  EXPECT_TRUE(errors::Is(sem.Acquire(Context(), 3), kErrSemaphoreTooLarge));
  EXPECT_FALSE(sem.AcquireFor(milliseconds(1), 3));
  EXPECT_THROW(sem.Release(), Panic);
  EXPECT_EQ(sem.Available(), 2);
}

TEST(Semaphore, LargeWaiterIsNotStarved) {
  Semaphore sem(4);
  ASSERT_TRUE(sem.TryAcquire(1));
  std::atomic<bool> big_done{false};
  std::jthread big([&] {
    EXPECT_FALSE(sem.Acquire(Context(), 4));
    // Set before Release(4), so the small request, which can only pass once those units are back,
    // is sure to see true.
    big_done = true;
    sem.Release(4);
  });
  // Wait until the big request is queued; from then on small ones must queue behind it.
  while (sem.TryAcquire(1)) {
    sem.Release(1);
    std::this_thread::yield();
  }
  EXPECT_FALSE(sem.TryAcquire(1));
  std::atomic<bool> small_done{false};
  std::jthread small([&] {
    EXPECT_TRUE(sem.AcquireFor(seconds(30), 1));
    EXPECT_TRUE(big_done.load());
    small_done = true;
    sem.Release(1);
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(big_done.load());
  sem.Release(1);
  big.join();
  small.join();
  EXPECT_TRUE(small_done.load());
  EXPECT_EQ(sem.Available(), 4);
}

TEST(TaskRunner, TasksOutliveTheirCallerAndAreJoined) {
  std::atomic<int> finished{0};
  TaskRunner runner;
  auto start_some = [&] {
    for (int i = 0; i < 20; ++i) {
      // The task outlives this lambda's call, so it may refer only to things that live in the test
      // body, such as finished.
      ASSERT_TRUE(runner.Go([&] {
        std::this_thread::sleep_for(milliseconds(5));
        finished++;
      }));
    }
  };
  start_some();  // the starting scope has returned; the tasks keep running
  runner.Close();
  EXPECT_EQ(finished.load(), 20);
  EXPECT_EQ(runner.Running(), 0u);
  EXPECT_FALSE(runner.Go([&] { finished++; }));
  runner.Close();  // idempotent
  EXPECT_EQ(finished.load(), 20);
}

TEST(TaskRunner, ShutdownCancelsTheTasksContext) {
  std::atomic<int> ended{0};
  TaskRunner runner;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runner.Go([&](const Context& ctx) {
      ctx.Wait();
      EXPECT_TRUE(errors::Is(ctx.Err(), kCanceled));
      ended++;
    }));
  }
  // Exact, not a race: the five tasks all block in ctx.Wait until Shutdown cancels their context.
  EXPECT_EQ(runner.Running(), 5u);
  runner.Shutdown();
  EXPECT_EQ(ended.load(), 5);
}

TEST(TaskRunner, PanicsAreReportedAndDoNotEscape) {
  std::mutex mu;
  std::vector<std::string> reports;
  {
    TaskRunner runner(Context(), [&](const Recovered& r) {
      // Tasks run on their own threads, so reports can arrive at the same time.
      std::lock_guard lock(mu);
      reports.push_back(r.text);
    });
    ASSERT_TRUE(runner.Go([] { throw Panic("boom"); }));
    ASSERT_TRUE(runner.Go([] { throw std::runtime_error("bad"); }));
    // Refused with a panic that reaches the handler like the other two. The runner stays open, as
    // the 200 Go calls below still succeed.
    ASSERT_TRUE(runner.Go([&runner] { runner.Close(); }));  // would wait for itself
    runner.Wait();
    // Many short tasks: finished threads are reaped as new ones start.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(runner.Go([] {}));
  }  // the destructor joins
  // The tasks end in no fixed order, so the texts are sorted before they are compared. No lock is
  // needed once the runner has joined its threads.
  std::sort(reports.begin(), reports.end());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "bad");
  EXPECT_EQ(reports[1], "boom");
  EXPECT_EQ(reports[2], "sync: TaskRunner.Close called from one of its tasks");
}

}  // namespace
}  // namespace veltrano::sync
