// The connection pool, the query interface shared by the pool and transactions, and transactions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/postgres/client.h"

namespace veltrano::store::postgres {

// The commit of a transaction that had already failed: the server rolled it back instead.
inline const Error kErrTxCommitRollback = errors::New("commit unexpectedly resulted in rollback");
// COMMIT was sent but no answer came back: the transaction may or may not have committed.
inline const Error kErrCommitOutcomeUnknown = errors::New("postgres: the outcome of the commit is unknown");

struct PoolConfig {
  ConnParams conn;
  int max_conns = 10;
  int min_conns = 0;
  std::chrono::steady_clock::duration max_conn_lifetime = std::chrono::hours(1);
  std::chrono::steady_clock::duration max_conn_idle_time = std::chrono::minutes(30);
  std::chrono::steady_clock::duration health_check_period = std::chrono::minutes(1);
  // Per connection: prepared statements and statement descriptions kept for reuse.
  int statement_cache_capacity = 512;
  int description_cache_capacity = 512;
};

// Execute, query and query one row: offered by the pool (each call on its own connection) and by a
// transaction (every call on the transaction's connection).
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // The command's row count.
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // At least one row, or kErrNoRows.
  Result<Rows> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
};

class Pool;

namespace pool_detail {
struct Shared;
}

// A connection borrowed from the pool; it goes back when this is destroyed or released.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn() { Release(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

  void Release();
  // Takes the connection out of the pool for good (the session lock of the runtime lives on one); the
  // pool may open another in its place.
  std::unique_ptr<Conn> Hijack();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<pool_detail::Shared> shared, std::unique_ptr<Conn> conn)
      : shared_(std::move(shared)), conn_(std::move(conn)) {}
  std::shared_ptr<pool_detail::Shared> shared_;
  std::unique_ptr<Conn> conn_;
};

struct PoolStat {
  int total = 0;  // open connections, idle and in use
  int idle = 0;
  int acquired = 0;                // in use now
  std::int64_t acquire_count = 0;  // connections ever handed out
};

// A bounded pool. Creating it opens no connection; connections are made on demand, live at most
// max_conn_lifetime, are closed after max_conn_idle_time unused, and a health check prunes them.
class Pool : public Querier {
 public:
  explicit Pool(PoolConfig config);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a connection while the pool is full; honours the context.
  Result<PooledConn> Acquire(const Context& ctx);
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;

  // Closes idle connections now and in-use ones when they come back; later Acquire calls fail.
  void Close();
  bool Closed() const;

  std::int64_t AcquireCount() const;
  PoolStat Stat() const;
  const PoolConfig& config() const;

  // One pass of the health check (the background task runs it every health_check_period).
  void CheckHealth();

 private:
  std::shared_ptr<pool_detail::Shared> shared_;
  std::jthread health_;
};

struct TxOptions {
  // "serializable", "read committed", "repeatable read"; empty for the database's default.
  std::string isolation;
  bool read_only = false;
};

// A transaction on one pooled connection. It rolls back when destroyed unless committed.
class Tx : public Querier {
 public:
  static Result<std::unique_ptr<Tx>> Begin(const Context& ctx, Pool& pool, const TxOptions& options = {});
  ~Tx() override;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // kErrTxCommitRollback when the server rolled the transaction back instead. COMMIT runs on a context
  // without the caller's cancellation and with a limit of its own, so that a caller who gives up does not
  // hear of a failure for a transaction that committed; a lost answer is kErrCommitOutcomeUnknown.
  [[nodiscard]] Error Commit(const Context& ctx);
  // Runs on a context of its own, so that a cancelled caller still ends its transaction; errors are
  // dropped (a failed rollback discards the connection). Nothing after a commit.
  void Rollback();
  bool Done() const { return done_; }
  Conn& conn() { return *conn_; }

 private:
  explicit Tx(PooledConn conn) : conn_(std::move(conn)) {}
  PooledConn conn_;
  bool done_ = false;
};

}  // namespace veltrano::store::postgres
