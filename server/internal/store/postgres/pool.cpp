/*
 * Lends out a bounded number of database connections and runs transactions on them. Acquire reuses
 * an idle connection or opens a new one, and the PooledConn it returns gives it back through
 * Return or takes it out of the count through Forget. The queue and counters live in Shared under
 * one mutex; borrowed connections hold a reference to it, so they can come back even after the
 * Pool is gone. A background thread prunes idle connections, and a Tx keeps one connection from
 * BEGIN until it ends.
 */
#include "server/internal/store/postgres/pool.h"

#include <algorithm>
#include <vector>

namespace veltrano::store::postgres {

using SteadyClock = std::chrono::steady_clock;

// How long COMMIT and ROLLBACK may take once the caller's cancellation no longer applies.
constexpr auto kEndLimit = std::chrono::seconds(15);

namespace pool_detail {

struct Idle {
  std::unique_ptr<Conn> conn;
  SteadyClock::time_point since;
  std::thread::id user;  // the thread that gave it back
};

// Whenever mu is free, total equals the idle connections plus the acquired ones plus those still
// being opened. Every change must keep that sum, or the pool exceeds its limit or stops short of
// it. All fields but config need mu.
struct Shared {
  explicit Shared(PoolConfig c) : config(std::move(c)) {}

  const PoolConfig config;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;  // most recently returned at the back
  int total = 0;
  int acquired = 0;
  std::int64_t acquire_count = 0;
  bool closed = false;

  // Age runs from creation, not last use, so a busy connection is replaced as well, once it is
  // back in the pool.
  bool Expired(const Conn& c, SteadyClock::time_point now) const {
    return c.Broken() || now - c.created_at() >= config.max_conn_lifetime;
  }

  void Return(std::unique_ptr<Conn> conn) {
    // Declared outside the block so that a rejected connection is destroyed after mu is released.
    std::unique_ptr<Conn> discard;
    {
      std::lock_guard lock(mu);
      --acquired;
      // A connection that comes back inside a transaction was left in an unknown state.
      if (closed || Expired(*conn, SteadyClock::now()) || conn->InTransaction()) {
        --total;
        discard = std::move(conn);
      } else {
        idle.push_back(Idle{std::move(conn), SteadyClock::now(), std::this_thread::get_id()});
      }
    }
    cv.notify_one();
  }

  // The connection may stay open but no longer counts: with max_conns 2 and both lent out, this
  // leaves total at 1 and Acquire may open another.
  void Forget() {
    {
      std::lock_guard lock(mu);
      --acquired;
      --total;
    }
    cv.notify_one();
  }
};

}  // namespace pool_detail

// ---- Querier ----

Result<std::int64_t> Querier::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

// Only an empty result is an error; further rows are passed on, not cut off.
Result<Rows> Querier::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows) return rows;
  if (rows->empty()) return Fail(kErrNoRows);
  return rows;
}

// ---- PooledConn ----

PooledConn::PooledConn(PooledConn&& o) noexcept : shared_(std::move(o.shared_)), conn_(std::move(o.conn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    // Hands back the connection held so far before it is overwritten; the self-assignment test
    // keeps an object from releasing its own.
    Release();
    shared_ = std::move(o.shared_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void PooledConn::Release() {
  if (conn_ && shared_) shared_->Return(std::move(conn_));
  conn_.reset();
  shared_.reset();
}

// The caller becomes the sole owner. An empty or already hijacked object yields null, and the
// later Release does nothing.
std::unique_ptr<Conn> PooledConn::Hijack() {
  if (shared_ && conn_) shared_->Forget();
  shared_.reset();
  return std::move(conn_);
}

// ---- Pool ----

Pool::Pool(PoolConfig config) : shared_(std::make_shared<pool_detail::Shared>(std::move(config))) {
  // The thread holds no lasting reference to Shared and locks it just to read the period. Its use
  // of this is valid because Close joins the thread before the Pool's members go.
  std::weak_ptr<pool_detail::Shared> weak = shared_;
  health_ = std::jthread([this, weak](const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      auto shared = weak.lock();
      if (!shared) return;
      auto period = shared->config.health_check_period;
      shared.reset();
      std::unique_lock lock(m);
      // The predicate is constantly false, so a spurious wakeup does not end the wait; a stop
      // request does at once, and Close need not sit out the period.
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      CheckHealth();
    }
  });
}

Pool::~Pool() { Close(); }

const PoolConfig& Pool::config() const { return shared_->config; }

bool Pool::Closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

void Pool::Close() {
  // Filled under the lock but destroyed at the end of the function, so connections are closed
  // without holding mu.
  std::deque<pool_detail::Idle> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    idle.swap(shared_->idle);
    shared_->total -= static_cast<int>(idle.size());
  }
  // Every waiter must wake to see closed, not just one.
  shared_->cv.notify_all();
  // A thread cannot join itself, and after a first Close there is nothing left to join.
  if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) {
    health_.request_stop();
    health_.join();
  }
}

std::int64_t Pool::AcquireCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->acquire_count;
}

PoolStat Pool::Stat() const {
  std::lock_guard lock(shared_->mu);
  return PoolStat{shared_->total, static_cast<int>(shared_->idle.size()), shared_->acquired, shared_->acquire_count};
}

void Pool::CheckHealth() {
  std::vector<std::unique_ptr<Conn>> discard;
  {
    std::lock_guard lock(shared_->mu);
    auto now = SteadyClock::now();
    std::deque<pool_detail::Idle> keep;
    for (auto& i : shared_->idle) {
      // With the defaults, a connection made 50 minutes ago and returned 30 minutes ago goes for
      // idleness, although its hour is not over.
      if (shared_->Expired(*i.conn, now) || now - i.since >= shared_->config.max_conn_idle_time) {
        discard.push_back(std::move(i.conn));
      } else {
        keep.push_back(std::move(i));
      }
    }
    shared_->idle.swap(keep);
    shared_->total -= static_cast<int>(discard.size());
  }
  if (!discard.empty()) shared_->cv.notify_all();
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  auto& s = *shared_;
  // Declared before lock, so on return it is destroyed after the mutex is released.
  std::vector<std::unique_ptr<Conn>> discard;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.closed) return Fail(kErrPoolClosed);
    if (Error e = ctx.Err()) return Fail(e);
    auto now = SteadyClock::now();
    // A thread gets back the connection it used last, when that one is idle: the client thread and its
    // server process then keep waking each other on the same processors, where a connection passed from
    // thread to thread under load pays for the migration on every statement.
    auto own = std::find_if(s.idle.rbegin(), s.idle.rend(),
                            [me = std::this_thread::get_id()](const pool_detail::Idle& i) { return i.user == me; });
    // Moves the match to the back, where the loop below takes from: with A, B, C idle and A last
    // used by this thread, the order becomes C, B, A. Without a match the most recently returned
    // one is taken.
    if (own != s.idle.rend() && own != s.idle.rbegin()) std::iter_swap(own, s.idle.rbegin());
    while (!s.idle.empty()) {
      pool_detail::Idle i = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.Expired(*i.conn, now)) {
        --s.total;
        discard.push_back(std::move(i.conn));
        continue;
      }
      ++s.acquired;
      ++s.acquire_count;
      return PooledConn(shared_, std::move(i.conn));
    }
    // The floor of 1 keeps a limit of zero or less from making every caller wait in vain.
    if (s.total < std::max(s.config.max_conns, 1)) {
      // Reserves the slot before unlocking. With 9 of 10 open and two callers, the first makes it
      // 10 and the second waits, though no connection exists yet.
      ++s.total;
      lock.unlock();
      discard.clear();
      auto conn = Conn::Connect(ctx, s.config.conn, s.config.statement_cache_capacity);
      lock.lock();
      if (!conn) {
        // Gives the reserved slot back, and a waiter may try in its turn.
        --s.total;
        lock.unlock();
        s.cv.notify_one();
        return Fail(conn.error());
      }
      ++s.acquired;
      ++s.acquire_count;
      return PooledConn(shared_, std::move(*conn));
    }
    // Cancelling the context does not signal cv, so the short limit is what lets a waiting caller
    // notice it, within about 25 ms.
    s.cv.wait_for(lock, std::chrono::milliseconds(25));
  }
}

// The connection goes back on return, so session state set by one call cannot be relied on in the
// next.
Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return (*conn)->Query(ctx, sql, params);
}

// ---- Tx ----

Result<std::unique_ptr<Tx>> Tx::Begin(const Context& ctx, Pool& pool, const TxOptions& options) {
  // The level goes into the statement's text, so only the known ones are accepted.
  const std::string& level = options.isolation;
  // The comparison is exact, so an upper-case level is refused too.
  if (!level.empty() && level != "serializable" && level != "repeatable read" && level != "read committed") {
    return Fail(errors::Errorf("postgres: unknown isolation level %q", level));
  }
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  std::string sql = "BEGIN";
  if (!options.isolation.empty()) sql += " ISOLATION LEVEL " + options.isolation;
  if (options.read_only) sql += " READ ONLY";
  auto r = (*conn)->Control(ctx, sql);
  // Leaving here returns the connection through Return, which drops it if it is broken or inside a
  // transaction.
  if (!r) return Fail(r.error());
  return std::unique_ptr<Tx>(new Tx(std::move(*conn)));
}

Tx::~Tx() { Rollback(); }

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (done_ || !conn_) return Fail(errors::New("postgres: the transaction is over"));
  return conn_->Query(ctx, sql, params);
}

Error Tx::Commit(const Context& ctx) {
  if (done_ || !conn_) return errors::New("postgres: the transaction is over");
  // The limit bounds the wait itself, so that no deadline is registered with the timer thread.
  auto r = conn_->Control(WithoutCancel(ctx), "COMMIT", SteadyClock::now() + kEndLimit);
  if (!r) {
    // A server error means nothing committed; without an answer the fate of the transaction is open.
    const bool answered = PgErrorOf(r.error()) != nullptr;
    // Marks the transaction done and gives the connection up before the error is reported.
    Rollback();
    if (answered) return r.error();
    return errors::Errorf("%w: %w", kErrCommitOutcomeUnknown, r.error());
  }
  done_ = true;
  conn_.Release();
  // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error, so the
  // tag is the only sign.
  if (r->Command() == "ROLLBACK") return kErrTxCommitRollback;
  return Error();
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  if (!conn_) return;
  // A broken connection cannot carry the statement; the server ends the transaction along with the
  // session.
  if (!conn_->Broken() && conn_->InTransaction()) {
    auto r = conn_->Control(Context(), "ROLLBACK", SteadyClock::now() + kEndLimit);
    // A session that may still be inside the transaction must not serve another caller.
    if (!r) conn_->Close();
  }
  conn_.Release();
}

}  // namespace veltrano::store::postgres
