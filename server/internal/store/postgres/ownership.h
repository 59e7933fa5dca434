// Exclusive runtime ownership: at most one server process per database and schema. One pooled
// connection takes a session-level advisory lock and keeps it for the life of the store; every
// transaction re-checks in pg_locks that this very backend still holds it, and a lost lock is final.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/store/postgres/pool.h"

namespace veltrano::store::postgres {

// A fixed-text failure of the environment, compared by identity.
class environmentSentinel : public ErrorNode, public EnvironmentFailer {
 public:
  explicit environmentSentinel(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*faultclass.environmentError"; }
  bool EnvironmentFailure() const override { return true; }

 private:
  std::string text_;
};

// Another process holds the runtime lock of this database and schema.
inline const Error kErrActiveRuntime =
    MakeError<environmentSentinel>("postgres: this native installation already has an active runtime");

// The key text of the runtime lock, computed on the connection that uses it, so that it follows that
// connection's search path: "veltrano:native-runtime:" || database || ":" || schema.
inline constexpr std::string_view kRuntimeLockKeyPrefix = "veltrano:native-runtime:";
// An SQL expression for the 64-bit runtime lock key of the connection's current database and schema.
std::string runtimeLockKeySQL();

// The lock as taken: exists only once the lock was granted.
class runtimeOwnership {
 public:
  explicit runtimeOwnership(PooledConn conn) : connection_(std::move(conn)) {}

  // The database check on the held connection; a failed or unreadable check marks the lock lost.
  [[nodiscard]] Error check(const Context& ctx);
  bool lost() const { return lost_.load(); }

  // Serialises the checks on the held connection and the close.
  contextlock::Mutex mu;

 private:
  friend class RuntimeOwnershipState;
  PooledConn connection_;  // guarded by mu; empty after close
  std::atomic<bool> lost_{false};
};

// One per database record.
class RuntimeOwnershipState {
 public:
  RuntimeOwnershipState() = default;
  RuntimeOwnershipState(const RuntimeOwnershipState&) = delete;
  RuntimeOwnershipState& operator=(const RuntimeOwnershipState&) = delete;
  // A store dropped without Close still gives the lock up rather than handing its connection back.
  ~RuntimeOwnershipState() { close(); }

  struct snapshot {
    std::shared_ptr<runtimeOwnership> owner;
    bool closed = false;
  };
  snapshot current();

  // Takes the lock on a connection of pool (see Store::AcquireExclusiveRuntime).
  [[nodiscard]] Error acquire(const Context& ctx, Pool& pool);
  // Passes when the lock was never taken, checks it when it was, fails after close.
  [[nodiscard]] Error assertOwned(const Context& ctx);
  // Releases the lock once; later calls do nothing.
  void close();

 private:
  // Serialises acquirers; mu_ only guards the fields below and is never held while waiting.
  contextlock::Mutex acquiring_;
  std::mutex mu_;
  std::shared_ptr<runtimeOwnership> owner_;
  bool closed_ = false;
  // Set under mu_ once owner_ or closed_ is: until then every transaction passes without taking mu_.
  std::atomic<bool> engaged_{false};
};

std::shared_ptr<RuntimeOwnershipState> NewRuntimeOwnershipState();

// Unlocks and closes a connection that took, or may have taken, the runtime lock; the pool forgets it.
void closeOwnershipConnection(PooledConn conn);

}  // namespace veltrano::store::postgres
