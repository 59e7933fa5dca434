// Exclusive runtime ownership: the session lock on one dedicated connection.
#include "server/internal/store/postgres/ownership.h"

#include <chrono>

#include "server/internal/store/postgres/internal.h"

namespace veltrano::store::postgres {
namespace {

constexpr auto kCheckLimit = std::chrono::seconds(5);

// The lock's row in pg_locks for this very backend: an advisory ExclusiveLock, granted, objsubid 1,
// classid and objid the upper and lower halves of the key taken as unsigned.
const std::string& checkSQL() {
  static const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM pg_locks l, (SELECT " + runtimeLockKeySQL() +
      " AS k) key WHERE l.locktype = 'advisory' AND l.mode = 'ExclusiveLock' AND l.granted AND l.objsubid = 1"
      " AND l.classid::bigint = ((key.k >> 32) & 4294967295) AND l.objid::bigint = (key.k & 4294967295)"
      " AND l.pid = pg_backend_pid())";
  return sql;
}

}  // namespace

std::string runtimeLockKeySQL() {
  return "hashtextextended('" + std::string(kRuntimeLockKeyPrefix) +
         "' || current_database() || ':' || current_schema(), 0)";
}

std::shared_ptr<RuntimeOwnershipState> NewRuntimeOwnershipState() { return std::make_shared<RuntimeOwnershipState>(); }

void closeOwnershipConnection(PooledConn pooled) {
  std::unique_ptr<Conn> conn = pooled.Hijack();
  if (!conn) return;
  auto [ctx, cancel] = WithTimeout(Context(), kCheckLimit);
  // The unlock's answer does not matter: closing the session ends the lock in any case.
  (void)conn->Query(ctx, "SELECT pg_advisory_unlock(" + runtimeLockKeySQL() + ")");
  cancel();
  conn->Close();
}

Error runtimeOwnership::check(const Context& ctx) {
  if (lost_.load()) return kErrExclusiveRuntimeUnavailable;
  if (Error e = ctx.Err()) return e;
  if (Error e = mu.LockContext(ctx)) return e;
  struct unlocker {
    contextlock::Mutex& m;
    ~unlocker() { m.Unlock(); }
  } unlock{mu};
  if (lost_.load() || !connection_) return kErrExclusiveRuntimeUnavailable;
  if (Error e = ctx.Err()) return e;
  // A cancelled caller must never interrupt a query on the held connection.
  auto [checkCtx, cancel] = WithTimeout(WithoutCancel(ctx), kCheckLimit);
  auto rows = connection_->Query(checkCtx, checkSQL());
  cancel();
  if (!rows || rows->empty() || rows->IsNull(0, 0) || !rows->Bool(0, 0)) {
    lost_.store(true);
    return kErrExclusiveRuntimeUnavailable;
  }
  return ctx.Err();
}

RuntimeOwnershipState::snapshot RuntimeOwnershipState::current() {
  std::lock_guard lock(mu_);
  return snapshot{owner_, closed_};
}

Error RuntimeOwnershipState::acquire(const Context& ctx, Pool& pool) {
  if (Error e = ctx.Err()) return e;
  // Every transaction reads the state under mu_, so it is never held while a connection is awaited: a
  // full pool empties only when those transactions commit.
  if (Error e = acquiring_.LockContext(ctx)) return e;
  struct unlocker {
    contextlock::Mutex& m;
    ~unlocker() { m.Unlock(); }
  } unlock{acquiring_};
  snapshot s = current();
  if (s.closed) return kErrExclusiveRuntimeUnavailable;
  if (s.owner) return s.owner->check(ctx);
  // The lock keeps one connection for itself; the store needs another to work.
  if (pool.config().max_conns < 2) return kErrExclusiveRuntimeUnavailable;
  auto conn = pool.Acquire(ctx);
  if (!conn) return kErrExclusiveRuntimeUnavailable;
  auto rows = (*conn)->Query(ctx, "SELECT pg_try_advisory_lock(" + runtimeLockKeySQL() + ")");
  if (!rows || rows->empty() || rows->IsNull(0, 0)) {
    closeOwnershipConnection(std::move(*conn));
    return kErrExclusiveRuntimeUnavailable;
  }
  if (!rows->Bool(0, 0)) {
    conn->Release();
    return kErrActiveRuntime;
  }
  auto owner = std::make_shared<runtimeOwnership>(std::move(*conn));
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      owner_ = std::move(owner);
      engaged_.store(true, std::memory_order_release);
      return Error();
    }
  }
  // Closed while the lock was being taken: give it straight back.
  closeOwnershipConnection(std::move(owner->connection_));
  return kErrExclusiveRuntimeUnavailable;
}

Error RuntimeOwnershipState::assertOwned(const Context& ctx) {
  if (!engaged_.load(std::memory_order_acquire)) return Error();
  snapshot s = current();
  if (s.closed) return kErrExclusiveRuntimeUnavailable;
  if (s.owner) return s.owner->check(ctx);
  return Error();
}

void RuntimeOwnershipState::close() {
  std::shared_ptr<runtimeOwnership> owner;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    engaged_.store(true, std::memory_order_release);
    owner = std::move(owner_);
  }
  if (!owner) return;
  owner->mu.Lock();
  owner->lost_.store(true);
  if (owner->connection_) closeOwnershipConnection(std::move(owner->connection_));
  owner->mu.Unlock();
}

// ---- the store's side ----

Error Database::AssertOwnership(const Context& ctx) { return ownership->assertOwned(ctx); }

void Database::ReleaseOwnership() { ownership->close(); }

Error Store::AcquireExclusiveRuntime(const Context& ctx) {
  if (!db_ || tx_) return kErrExclusiveRuntimeUnavailable;
  return db_->ownership->acquire(ctx, *db_->pool);
}

Error Store::AssertExclusiveRuntime(const Context& ctx) {
  if (!db_) return kErrExclusiveRuntimeUnavailable;
  auto s = db_->ownership->current();
  if (s.owner && !s.closed) return s.owner->check(ctx);
  return kErrExclusiveRuntimeUnavailable;
}

Error Store::AssertOwnedRuntime(const Context& ctx) {
  if (!db_) return kErrExclusiveRuntimeUnavailable;
  return db_->ownership->assertOwned(ctx);
}

}  // namespace veltrano::store::postgres
