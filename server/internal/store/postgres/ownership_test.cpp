/*
 * Exercises the exclusive runtime lock end to end: the tests open stores on a test database, take
 * the lock, and then end it by closing, dropping or killing its session. They compare the store's
 * answers with the advisory locks that the database itself lists and, in places, with the pool's
 * counters. An Error counts as true when it holds a failure, so EXPECT_FALSE around a call means
 * that the call succeeded. Where a test needs a check to be stuck, it holds the owner's mutex
 * itself and runs the store call on another thread.
 */
#include "server/internal/store/postgres/ownership.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/runtime_fixture.h"

namespace veltrano::store::postgres {
namespace {

using namespace std::chrono_literals;

class OwnershipTest : public fixture::RuntimeTest {
 protected:
  // Advisory locks held in this test's database, as pg_locks lists them.
  std::string AdvisoryLocks() {
    // Counts across all schemas of the database and does not filter on granted. A refused store
    // still adds no row, because pg_try_advisory_lock never queues.
    return AdminValue(
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE l.locktype = 'advisory' "
        "AND d.datname = current_database()");
  }
  std::string AppConn() { return KeyValue(server().app); }

  // The body does nothing, so an error can only come from what surrounds it, such as the ownership
  // check.
  static Error Touch(Store& s) {
    return s.InTx(Context(), [](store::Store&) { return Error(); });
  }
};

TEST_F(OwnershipTest, OneRuntimePerDatabaseAndSchema) {
  // Two is the smallest limit acquire accepts: one connection stays with the lock and one is left
  // for transactions.
  auto first = MustOpen(AppConn(), {WithMaxConns(2)});
  auto second = MustOpen(AppConn(), {WithMaxConns(2)});
  ASSERT_TRUE(first && second);

  ASSERT_FALSE(first->AcquireExclusiveRuntime(Context()));
  // Taking it twice is a check and keeps one lock.
  ASSERT_FALSE(first->AcquireExclusiveRuntime(Context()));
  // The second call found owner_ set and went to its check, so it needed no further connection.
  EXPECT_EQ(AdvisoryLocks(), "1");
  EXPECT_FALSE(first->AssertExclusiveRuntime(Context()));
  EXPECT_FALSE(Touch(*first));

  Error refused = second->AcquireExclusiveRuntime(Context());
  EXPECT_TRUE(errors::Is(refused, kErrActiveRuntime)) << refused.Text();
  EXPECT_EQ(refused.Text(), "postgres: this native installation already has an active runtime");
  // The failure must also be recognisable by its class, not just by identity or text.
  EXPECT_NE(dynamic_cast<const EnvironmentFailer*>(refused.node()), nullptr);
  // The refused store keeps working without ownership, and gave its connection back.
  EXPECT_EQ(second->db()->pool->Stat().acquired, 0);
  EXPECT_FALSE(Touch(*second));

  // Another schema of the same database has a lock of its own.
  Admin("CREATE SCHEMA other AUTHORIZATION \"" + server().app.user + "\"");
  // The lock key ends in current_schema(), so this store hashes a different text, while the count
  // below covers the whole database and reaches 2.
  auto elsewhere = MustOpen(InSchema(server().app, "other"), {WithMaxConns(2)});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->AcquireExclusiveRuntime(Context()));
  EXPECT_EQ(AdvisoryLocks(), "2");
}

TEST_F(OwnershipTest, SingleConnectionStoreCannotOwn) {
  auto s = MustOpen(AppConn(), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  // Opening the store may already have used connections, so only the difference matters: acquire
  // must refuse on max_conns before it asks the pool for one.
  const auto before = s->db()->pool->AcquireCount();
  Error err = s->AcquireExclusiveRuntime(Context());
  EXPECT_TRUE(errors::Is(err, kErrExclusiveRuntimeUnavailable)) << err.Text();
  EXPECT_EQ(s->db()->pool->AcquireCount(), before);
  EXPECT_EQ(AdvisoryLocks(), "0");
}

TEST_F(OwnershipTest, NeverAcquiredStoreRunsWithoutChecks) {
  auto s = MustOpen(AppConn(), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  // This call demands an owner, whereas the check for transactions passes as long as the lock was
  // never taken.
  EXPECT_TRUE(errors::Is(s->AssertExclusiveRuntime(Context()), kErrExclusiveRuntimeUnavailable));
  EXPECT_FALSE(Touch(*s));
}

TEST_F(OwnershipTest, TerminatedBackendLosesTheLockForGood) {
  auto s = MustOpen(AppConn(), {WithMaxConns(3)});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->AcquireExclusiveRuntime(Context()));
  ASSERT_FALSE(Touch(*s));

  // The 5000 ms timeout makes the call wait for the backend to end, so its lock is gone before the
  // next transaction starts.
  Admin(
      "SELECT pg_terminate_backend(l.pid, 5000) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
      "WHERE l.locktype = 'advisory' AND d.datname = current_database()");

  // The store learns of the loss only here: the check's query fails on the dead session and sets
  // lost_.
  Error err = Touch(*s);
  EXPECT_TRUE(errors::Is(err, kErrExclusiveRuntimeUnavailable)) << err.Text();
  EXPECT_EQ(err.Text(), "store: exclusive native runtime ownership is unavailable; restart is required");
  EXPECT_TRUE(errors::Is(s->Documents().Get(Context(), tenant::MustParse("p1"), Collection("settings"), "x").error(),
                         kErrExclusiveRuntimeUnavailable));

  // Later checks fail without touching the held connection: they do not even wait for its mutex.
  auto owner = s->db()->ownership->current().owner;
  ASSERT_TRUE(owner);
  owner->mu.Lock();
  auto later = std::async(std::launch::async, [&] { return Touch(*s); });
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(later.get(), kErrExclusiveRuntimeUnavailable));
  owner->mu.Unlock();

  // A lost lock is never taken again, even though nobody holds it now.
  EXPECT_TRUE(errors::Is(s->AcquireExclusiveRuntime(Context()), kErrExclusiveRuntimeUnavailable));
  EXPECT_TRUE(errors::Is(s->AssertExclusiveRuntime(Context()), kErrExclusiveRuntimeUnavailable));
}

TEST_F(OwnershipTest, CloseReleasesTheLockAndEndsOwnership) {
  auto s = MustOpen(AppConn(), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->AcquireExclusiveRuntime(Context()));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(AdvisoryLocks(), "0");
  EXPECT_FALSE(s->Close());

  // Unlike a store that never took the lock, a closed one refuses transactions too, because close
  // sets engaged_ along with closed_.
  for (const Error& err : {s->AssertExclusiveRuntime(Context()), s->AcquireExclusiveRuntime(Context()), Touch(*s)}) {
    EXPECT_TRUE(errors::Is(err, kErrExclusiveRuntimeUnavailable)) << err.Text();
  }

  // The next runtime takes it.
  auto next = MustOpen(AppConn(), {WithMaxConns(2)});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->AcquireExclusiveRuntime(Context()));
}

TEST_F(OwnershipTest, DroppedStoreGivesTheLockUp) {
  {
    // Nothing calls Close here: the end of the block destroys the store, and the ownership state's
    // destructor must unlock.
    auto s = Open(Context(), AppConn(), cipher_, {WithMaxConns(2)});
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE((*s)->AcquireExclusiveRuntime(Context()));
  }
  EXPECT_EQ(AdvisoryLocks(), "0");
}

TEST_F(OwnershipTest, CancelledWaitLeavesTheLockConfirmed) {
  auto s = MustOpen(AppConn(), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->AcquireExclusiveRuntime(Context()));
  auto owner = s->db()->ownership->current().owner;
  ASSERT_TRUE(owner);

  // A check already running holds the connection; this caller gives up while it waits.
  owner->mu.Lock();
  auto [ctx, cancel] = WithCancel(Context());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return s->AssertExclusiveRuntime(c); });
  // Gives the other thread time to reach the mutex. If it is slower, the check at the start
  // reports the same kCanceled, so the result does not depend on timing.
  std::this_thread::sleep_for(50ms);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  Error err = waiting.get();
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  owner->mu.Unlock();

  // The caller gave up before any query ran, so nothing was learned about the lock and it must not
  // be marked lost.
  EXPECT_FALSE(owner->lost());
  EXPECT_FALSE(s->AssertExclusiveRuntime(Context()));
  EXPECT_FALSE(Touch(*s));
}

TEST_F(OwnershipTest, EndedContextIsReportedBeforeAnyWork) {
  auto s = MustOpen(AppConn(), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is tested before a connection is requested, so no lock can be left behind.
  EXPECT_TRUE(errors::Is(s->AcquireExclusiveRuntime(ctx), kCanceled));
  EXPECT_EQ(AdvisoryLocks(), "0");
}

}  // namespace
}  // namespace veltrano::store::postgres
