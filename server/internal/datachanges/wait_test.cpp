/*
 * Checks how Wait blocks and ends, how Watch brings that end forward, and how waiting readers are
 * counted. The fixture puts a tracker on a fake clock, starts waits on threads of their own and
 * compares the real time they took. A wait reads the fake clock when it starts, to turn deadlines
 * into a timeout, and then runs on real time, so moving the clock matters to the next wait or read
 * and not to one already blocked. The last test uses the system clock instead and runs many
 * readers and publishers at once.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/datachanges/tracker.h"
#include "server/internal/store/store.h"

namespace veltrano::datachanges {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const tenant::ID kPharmacy = tenant::MustParse("pharmacy-a");
const tenant::ID kOther = tenant::MustParse("pharmacy-b");

// Waits are measured on real short timers; deadlines are set on a fake clock.
constexpr auto kShort = 60ms;
// Longer than kPrompt, so a wait that ends only by its own timeout is caught as a failure.
constexpr auto kLong = 30s;
// Anything that should end "at once" ends well within this.
constexpr auto kPrompt = 5s;

struct Outcome {
  Error err;
  std::chrono::steady_clock::duration elapsed{};
};

class WaitTest : public ::testing::Test {
 protected:
  // Declared before the tracker, because members are built in this order and the tracker takes the
  // clock.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
  Tracker t_{clock_};

  // The empty cursor forces a reset, whose answer carries the current cursor. The read also marks
  // the scope's record as used, or makes one, which the test of dropped records relies on.
  std::string Current(const tenant::ID& id, bool admin = false) {
    auto snap = admin ? t_.ReadAdministrative(Context(), id, "") : t_.Read(Context(), id, "");
    EXPECT_TRUE(snap.has_value());
    return snap ? snap->Cursor : "";
  }

  Snapshot Read(const tenant::ID& id, const std::string& cursor) {
    auto snap = t_.Read(Context(), id, cursor);
    EXPECT_TRUE(snap.has_value());
    return snap.value_or(Snapshot{});
  }

  // Blocks the calling thread; elapsed is real time and has nothing to do with the fake clock.
  Outcome WaitNow(const tenant::ID& id, const std::string& cursor, time::Duration timeout,
                  const Context& ctx = Context()) {
    const auto start = std::chrono::steady_clock::now();
    Error err = t_.Wait(ctx, id, cursor, timeout);
    return {err, std::chrono::steady_clock::now() - start};
  }

  // Starts a wait on its own thread and returns once the tracker counts it as listening.
  std::future<Outcome> StartWait(const tenant::ID& id, const std::string& cursor, time::Duration timeout,
                                 const Context& ctx = Context()) {
    const auto before = Listeners(id);
    // Captures by value, since the references passed in may be gone while the thread still runs.
    auto f = std::async(std::launch::async, [=, this] { return WaitNow(id, cursor, timeout, ctx); });
    // A wait that returns at once may never be seen as listening, so the polling has to end by
    // itself.
    const auto give_up = std::chrono::steady_clock::now() + kPrompt;
    while (Listeners(id) == before && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return f;
  }

  // Gives 0 or 1, not the number of readers, because Listening names a tenant once. A second
  // StartWait on the same scope would therefore poll until it gives up. For the platform scope it
  // asks about any scope at all, so a platform wait has to be started before the others.
  std::size_t Listeners(const tenant::ID& id) {
    if (id.IsPlatform()) return t_.AnyListening() ? 1 : 0;
    std::size_t n = 0;
    for (const auto& l : t_.Listening()) n += l == id ? 1 : 0;
    return n;
  }

  // Shows only that the wait had not ended within d, and spends that whole time when it passes.
  static bool StillWaiting(std::future<Outcome>& f, std::chrono::milliseconds d = 100ms) {
    return f.wait_for(d) == std::future_status::timeout;
  }

  // The check fails after kPrompt, but get still blocks until the wait is over. It also empties
  // the future, so call this once per wait.
  static Outcome Finish(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(kPrompt), std::future_status::ready);
    return f.get();
  }
};

TEST_F(WaitTest, ReturnsAfterTheTimeoutWhenNothingMoves) {
  auto cursor = Current(kPharmacy);
  auto o = WaitNow(kPharmacy, cursor, kShort);
  EXPECT_FALSE(o.err);
  // The 5ms leave room for a timer that ends slightly early.
  EXPECT_GE(o.elapsed, kShort - 5ms);
  EXPECT_LT(o.elapsed, kPrompt);
  EXPECT_FALSE(t_.AnyListening());

  // A timeout of zero or less returns at once.
  EXPECT_FALSE(WaitNow(kPharmacy, cursor, 0s).err);
  EXPECT_FALSE(WaitNow(kPharmacy, cursor, -1s).err);
}

TEST_F(WaitTest, PublishesOfTheSameTenantOrThePlatformEndTheWait) {
  auto cursor = Current(kPharmacy);
  Current(kOther);

  auto w = StartWait(kPharmacy, cursor, kLong);
  // Listening needs the tracker's lock, so once StartWait has seen the reader, Wait has let go of
  // the lock and already holds its wake event. This publish cannot fall between the cursor check
  // and the wait.
  t_.Publish(kPharmacy, {"orders"});
  auto o = Finish(w);
  EXPECT_FALSE(o.err);
  EXPECT_LT(o.elapsed, kPrompt);
  // With the old cursor the next wait would be behind and return at once.
  cursor = Read(kPharmacy, cursor).Cursor;

  w = StartWait(kPharmacy, cursor, kLong);
  t_.Publish(kOther, {"orders"});
  // The other tenant raises the shared counter but does not wake this scope.
  EXPECT_TRUE(StillWaiting(w));
  t_.Publish(tenant::PlatformScope, {"trust"});
  EXPECT_FALSE(Finish(w).err);
  EXPECT_THAT(Read(kPharmacy, cursor).Changed, ElementsAre("trust"));
  EXPECT_FALSE(t_.AnyListening());
}

TEST_F(WaitTest, ACursorThatIsBehindReturnsAtOnce) {
  auto cursor = Current(kPharmacy);
  t_.Publish(kPharmacy, {"orders"});
  EXPECT_FALSE(WaitNow(kPharmacy, cursor, kLong).err);  // one revision behind
  // An empty or unreadable cursor counts as behind, so the reader comes back for its reset without
  // blocking.
  EXPECT_FALSE(WaitNow(kPharmacy, "", kLong).err);
  EXPECT_FALSE(WaitNow(kPharmacy, "garbage", kLong).err);

  // Administrative movements leave an ordinary cursor current, not behind.
  auto current = Read(kPharmacy, cursor).Cursor;
  auto admin = Current(kPharmacy, true);
  t_.Publish(kPharmacy, {"backups"});
  // "orders" moved at 1 and "backups" at 2. The cursor at 1 differs from the counter, but it
  // equals the latest revision an ordinary read can see, so this wait runs its full time.
  EXPECT_GE(WaitNow(kPharmacy, current, kShort).elapsed, kShort - 5ms);
  // This cursor was taken at 1 and counts administrative topics, so the move at 2 leaves it
  // behind.
  EXPECT_LT(WaitNow(kPharmacy, admin, kLong).elapsed, kPrompt);

  // Behind with an ended context reports the context; so does a current cursor.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(WaitNow(kPharmacy, "", kLong, ctx).err, kCanceled));
  EXPECT_TRUE(errors::Is(WaitNow(kPharmacy, current, kLong, ctx).err, kCanceled));

  // The tenant is checked first, before any record is looked up.
  EXPECT_TRUE(errors::Is(t_.Wait(Context(), tenant::ID(), current, kLong), store::kErrMissingTenantScope));
  EXPECT_FALSE(t_.AnyListening());
}

TEST_F(WaitTest, AWatchedDeadlineWakesAndThenEndsTheWait) {
  auto cursor = Current(kPharmacy);
  auto w = StartWait(kPharmacy, cursor, kLong);
  // The blocked reader worked out its timeout without this deadline, so it is woken to come back
  // and wait again with the shorter one.
  t_.Watch(kPharmacy, "locks", clock_->Now() + kShort);
  EXPECT_LT(Finish(w).elapsed, kPrompt);
  auto snap = Read(kPharmacy, cursor);
  EXPECT_THAT(snap.Changed, IsEmpty());
  // Recording a deadline moves no topic, so the cursor stays valid for the next wait.
  EXPECT_EQ(snap.Cursor, cursor);

  // The next wait lasts until the deadline, not its own timeout.
  auto o = WaitNow(kPharmacy, cursor, kLong);
  EXPECT_FALSE(o.err);
  EXPECT_GE(o.elapsed, kShort - 5ms);
  EXPECT_LT(o.elapsed, kPrompt);

  // The deadline minus the clock is now zero, and a timeout of zero returns without blocking.
  clock_->Advance(kShort);
  // Due now: the wait ends at once, and the read after it moves the topic once.
  EXPECT_LT(WaitNow(kPharmacy, cursor, kLong).elapsed, kPrompt);
  snap = Read(kPharmacy, cursor);
  EXPECT_THAT(snap.Changed, ElementsAre("locks"));
  auto again = Read(kPharmacy, snap.Cursor);
  // The deadline was used up by the read before, so it does not move the topic again.
  EXPECT_THAT(again.Changed, IsEmpty());
  EXPECT_EQ(again.Cursor, snap.Cursor);
}

TEST_F(WaitTest, OnlyTheEarliestFutureDeadlineIsKept) {
  auto cursor = Current(kPharmacy);
  const auto now = clock_->Now();

  // Past, unknown topic, empty tenant: nothing is recorded.
  t_.Watch(kPharmacy, "locks", now);
  t_.Watch(kPharmacy, "locks", now - 1s);
  t_.Watch(kPharmacy, "lock", now + 1s);
  t_.Watch(tenant::ID(), "locks", now + 1s);
  clock_->Advance(2s);
  // The clock has gone beyond each time given above, so a recorded deadline would show up here.
  EXPECT_THAT(Read(kPharmacy, cursor).Changed, IsEmpty());

  const auto base = clock_->Now();
  t_.Watch(kPharmacy, "locks", base + 20s);
  auto w = StartWait(kPharmacy, cursor, kLong);
  t_.Watch(kPharmacy, "locks", base + 30s);  // later: kept earlier, no wake
  t_.Watch(kPharmacy, "locks", base + 20s);  // equal: no wake
  EXPECT_TRUE(StillWaiting(w));
  t_.Watch(kPharmacy, "locks", base + 10s);  // earlier: replaces it and wakes
  EXPECT_LT(Finish(w).elapsed, kPrompt);

  // Exactly at the deadline, not after it: that is enough for the topic to move.
  clock_->Set(base + 10s);
  auto snap = Read(kPharmacy, cursor);
  EXPECT_THAT(snap.Changed, ElementsAre("locks"));
  // The replaced deadlines are gone with it.
  clock_->Set(base + 40s);
  // The clock is now past 20s and 30s as well, and neither moves the topic a second time.
  EXPECT_THAT(Read(kPharmacy, snap.Cursor).Changed, IsEmpty());
}

TEST_F(WaitTest, APlatformDeadlineShortensEveryTenantsWait) {
  auto a = Current(kPharmacy);
  auto b = Current(kOther);
  // Kept on the platform scope's record, which a tenant's wait consults besides its own.
  t_.Watch(tenant::PlatformScope, "updates", clock_->Now() + kShort);

  for (const auto& [id, cursor] : {std::pair{kPharmacy, a}, std::pair{kOther, b}}) {
    auto o = WaitNow(id, cursor, kLong);
    EXPECT_GE(o.elapsed, kShort - 5ms) << id;
    EXPECT_LT(o.elapsed, kPrompt) << id;
  }
  clock_->Advance(kShort);
  EXPECT_THAT(Read(kOther, b).Changed, ElementsAre("updates"));
  // The second tenant to read still learns of the move: the first read does not use it up for the
  // others.
  EXPECT_THAT(Read(kPharmacy, a).Changed, ElementsAre("updates"));
}

TEST_F(WaitTest, ListeningNamesTenantsInOrderWithoutThePlatform) {
  EXPECT_FALSE(t_.AnyListening());
  // Has to come first: for the platform scope, StartWait only sees whether any scope is listening,
  // which a waiting tenant would already make true.
  auto p = StartWait(tenant::PlatformScope, Current(tenant::PlatformScope), kLong);
  EXPECT_TRUE(t_.AnyListening());
  EXPECT_THAT(t_.Listening(), IsEmpty());

  auto b = StartWait(kOther, Current(kOther), kLong);
  auto a = StartWait(kPharmacy, Current(kPharmacy), kLong);
  // Started in the opposite order; the list follows the identifiers.
  EXPECT_THAT(t_.Listening(), ElementsAre(kPharmacy, kOther));

  t_.Publish(tenant::PlatformScope, {"updates"});  // wakes every scope
  for (auto* f : {&p, &a, &b}) EXPECT_FALSE(Finish(*f).err);
  EXPECT_FALSE(t_.AnyListening());
  EXPECT_THAT(t_.Listening(), IsEmpty());
}

TEST_F(WaitTest, ACancelledWaitLeavesNoListener) {
  auto [ctx, cancel] = WithCancel(Context());
  auto w = StartWait(kPharmacy, Current(kPharmacy), kLong, ctx);
  // A second reader of the same scope; its count must survive the first one's way out.
  const auto cursor = Current(kPharmacy);
  // Not through StartWait, which could not tell a second reader of this scope from the first;
  // hence the fixed pause below.
  auto other = std::async(std::launch::async, [&] { return WaitNow(kPharmacy, cursor, kLong); });
  std::this_thread::sleep_for(50ms);
  cancel();
  EXPECT_TRUE(errors::Is(Finish(w).err, kCanceled));
  EXPECT_TRUE(StillWaiting(other));
  // The count went from two to one, and the tenant is listed as long as it is above zero.
  EXPECT_THAT(t_.Listening(), ElementsAre(kPharmacy));
  t_.Publish(kPharmacy, {"orders"});
  EXPECT_FALSE(Finish(other).err);
  EXPECT_FALSE(t_.AnyListening());
}

TEST_F(WaitTest, ADroppedRecordReleasesItsReaders) {
  auto cursor = Current(kPharmacy);
  auto w = StartWait(kPharmacy, cursor, kLong);
  // Every record but the waiter's is used after it, so the waiter's is the least recently used.
  for (std::size_t i = 0; i + 1 < kCapacity; ++i) Current(tenant::MustParse("t" + std::to_string(i)));
  // The loop makes 255 records, 256 with the waiter's, so the tracker is full but has dropped
  // nothing.
  EXPECT_TRUE(StillWaiting(w, 20ms));
  // The 257th record pushes out the waiter's, and the drop has to wake its reader, who would
  // otherwise sit on an event that later publishes no longer reach.
  Current(tenant::MustParse("newcomer"));
  auto o = Finish(w);
  EXPECT_FALSE(o.err);
  // The tenant gets a new record with another generation, so the old cursor resets.
  EXPECT_TRUE(Read(kPharmacy, cursor).Reset);
  EXPECT_FALSE(t_.AnyListening());
}

// Many publishers and readers at once; every reader ends and no listener is left behind.
TEST(WaitConcurrency, ManyPublishersAndWaiters) {
  Tracker t;
  constexpr int kTenants = 4;
  constexpr int kWaiters = 16;
  constexpr int kPublishers = 4;
  std::vector<tenant::ID> ids;
  for (int i = 0; i < kTenants; ++i) ids.push_back(tenant::MustParse("pharmacy-" + std::to_string(i)));
  ids.push_back(tenant::PlatformScope);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&, w, ctx = ctx] {
      // Five scopes for sixteen readers, so each scope has at least three, the platform scope
      // included.
      const auto& id = ids[static_cast<std::size_t>(w) % ids.size()];
      std::string cursor;
      while (!stop.load()) {
        auto snap = t.Read(ctx, id, cursor);
        if (!snap) break;
        cursor = snap->Cursor;
        reads.fetch_add(1);
        // The short timeout lets a reader look at stop again even when nothing moves.
        if (Error err = t.Wait(ctx, id, cursor, 20ms)) {
          EXPECT_TRUE(errors::Is(err, kCanceled));
          break;
        }
      }
    });
  }
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      int n = 0;
      while (!stop.load()) {
        const auto& id = ids[static_cast<std::size_t>(p + n) % ids.size()];
        // Walks through the whole vocabulary while the scope changes with n as well, so
        // administrative topics and the platform scope get their share.
        t.Publish(id, {kTopics[static_cast<std::size_t>(n) % kTopicCount]});
        // Uses the real time, because this tracker runs on the system clock.
        if (n % 7 == 0) t.Watch(id, "locks", time::Now() + 5ms);
        if (n % 11 == 0) (void)t.Listening();
        ++n;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  // Ends the blocked waits at once; readers then leave through the error, or through stop if their
  // wait had just ended without one.
  cancel();
  stop.store(true);
  for (auto& th : threads) th.join();
  // More reads than readers means that at least one came back from a wait and read again.
  EXPECT_GT(reads.load(), kWaiters);
  // Every thread has been joined, so any count still left would be a leaked listener.
  EXPECT_FALSE(t.AnyListening());
  EXPECT_THAT(t.Listening(), IsEmpty());
}

}  // namespace
}  // namespace veltrano::datachanges
