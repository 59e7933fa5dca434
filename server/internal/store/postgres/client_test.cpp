/*
 * Runs the connection, its statement cache, the pool and transactions against a live PostgreSQL
 * server and compares what the client reports with what the server holds. The fixture turns the
 * test server's settings into a pool configuration; the tests open connections or pools from it,
 * while separate admin queries create tables, end backends or watch pg_stat_activity from outside.
 * A loopback relay stands in for a failing network where a test needs a cut or silent link. An
 * Error is true when something failed and a Result is true when it holds a value, so ASSERT_FALSE
 * around ExecScript, AdminExec or Commit means success. The pool configuration test only parses
 * strings and needs no server.
 */
#include "server/internal/store/postgres/client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/httptest/httptest.h"
#include "server/internal/store/postgres/pool.h"
#include "server/internal/store/postgres/pool_config.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::store::postgres {
namespace {

using namespace std::chrono_literals;
using storetest::PgTest;

// This query runs through Query like the others, so it is itself prepared, takes a cache slot and
// shows up in its own result. Expected sets therefore have to include this exact text.
constexpr const char* kListStatements = "SELECT statement FROM pg_prepared_statements";

// A TCP relay to the test server on loopback. Cut drops every relayed link at once; after Silence new
// connections (a cancel request, say) are accepted and never answered.
class Relay {
 public:
  // The listener is bound and its port read back before the accepting thread starts, so port() is
  // valid once the constructor returns and the thread finds target_ and listener_ already filled
  // in.
  Relay(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      // The address list is freed two lines below, so the first address is copied out.
      // sockaddr_storage is large enough for either IPv4 or IPv6.
      std::memcpy(&target_, res->ai_addr, res->ai_addrlen);
      target_len_ = res->ai_addrlen;
      freeaddrinfo(res);
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, which makes the kernel choose a free port; getsockname below tells
    // which one.
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = std::to_string(ntohs(addr.sin_port));
    accept_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ ends the loops, and Cut wakes the pumps early. The accepting thread
  // is joined before pumps_ is walked, because it is the one that appends to it. Descriptors are
  // closed only after the joins, so no thread can poll or read a number that has been closed and
  // given to another socket.
  ~Relay() {
    stop_ = true;
    Cut();
    accept_.join();
    for (auto& t : pumps_) t.join();
    close(listener_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) close(fd);
  }
  const std::string& port() const { return port_; }
  void Silence() { silent_ = true; }
  // Uses shutdown rather than close: the peers see the link end at once, while the descriptor
  // numbers stay reserved for the pumps still using them. The destructor closes them later. The
  // lock keeps the accepting thread from growing fds_ meanwhile.
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms timeout bounds how long a set stop_ can go unnoticed; a plain blocking accept
      // could keep the destructor's join waiting forever.
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // Held until the end of the round, connect included, so a concurrent Cut finds both ends of
      // a new link in fds_ or neither.
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      // The client is already recorded, so it stays open until the destructor, but no pump serves
      // it: the peer sees a successful connect and then nothing. Links made before Silence keep
      // their pumps and go on working.
      if (silent_) continue;
      int server = socket(target_.ss_family, SOCK_STREAM, 0);
      if (connect(server, reinterpret_cast<sockaddr*>(&target_), target_len_) != 0) {
        // This socket never entered fds_, so it is closed here. The client did, and is only shut
        // down, since the destructor will close it; closing it here too would close the number
        // twice.
        close(server);
        shutdown(client, SHUT_RDWR);
        continue;
      }
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // One thread carries both directions of a link: what is read from p[i] is written to p[1 - i].
  void Pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Tests for any event, not just POLLIN, so that a hang-up or socket error also reaches the
        // read below and ends the link.
        if (!p[i].revents) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // End of stream, a read error and a short write are treated alike: both sides are shut
        // down, so neither peer is left waiting on half a link.
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  sockaddr_storage target_{};
  socklen_t target_len_ = 0;
  int listener_ = -1;
  std::string port_;
  // This flag and silent_ are set by the test's thread and read by the relay's threads without the
  // mutex, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::mutex mu_;
  // Both ends of the relayed links and the unanswered clients. Entries stay until destruction even
  // when their link has ended; another shutdown on such a socket does no harm.
  std::vector<int> fds_;
  std::thread accept_;
  std::vector<std::thread> pumps_;  // added by the accepting thread only
};

class ClientTest : public PgTest {
 protected:
  // Parses the test server's settings in the unsealed form, as the app role unless owner is set,
  // and overrides only the connection limit. Tests adjust the returned copy further before
  // building a Pool from it.
  PoolConfig Config(int max_conns = 4, bool owner = false) {
    auto cfg = parsePoolConfig(server().KeyValue(owner ? server().owner : server().app, database()), false);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    cfg->max_conns = max_conns;
    return *cfg;
  }
  // The server's connection settings with the link through relay.
  ConnParams Relayed(const Relay& relay) {
    // Only the address is replaced. Role, password and database stay those of the test server, so
    // a login through the relay works as a direct one does.
    ConnParams p = Config().conn;
    p.Set("host", "127.0.0.1");
    p.Set("port", relay.port());
    return p;
  }
  // Whether the backend is gone or idle within a few seconds.
  bool BackendStops(int pid) {
    // 100 rounds with 50 ms pauses give the backend about five seconds plus query time. The
    // question is asked over an admin session, as the connection under test is closed by then. A
    // failed admin query counts as "not yet" and is tried again.
    for (int i = 0; i < 100; ++i) {
      auto busy = storetest::AdminQuery(
          server(), "postgres",
          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + std::to_string(pid));
      if (busy && *busy == "0") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Records a failure and returns nullptr instead of aborting, because a gtest ASSERT cannot be
  // used in a function that returns a value. Callers stop with ASSERT_TRUE on the pointer.
  std::unique_ptr<Conn> Connect() {
    auto c = Conn::Connect(Context(), Config().conn);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
};

// Sets the session options that change how PostgreSQL prints times, bytes and intervals, then
// expects exact values. Reading any of these columns as text would show up here as a wrong or
// unparsable value.
TEST_F(ClientTest, BinaryReadsIgnoreSessionSettings) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ExecScript(Context(),
                             "SET TimeZone = 'Pacific/Chatham'; SET DateStyle = 'SQL, DMY'; "
                             "SET bytea_output = 'escape'; SET IntervalStyle = 'sql_standard'"));
  auto r = c->QueryRow(Context(),
                       "SELECT timestamptz '2025-03-01 08:15:00.250001+00', '\\x00ff10'::bytea, 42::int4, "
                       "(-7)::int2, 9000000000::int8, true, 'grüß'::text, NULL::text, timestamp '2000-01-01 00:00:00'");
  ASSERT_TRUE(r) << r.error().Text();
  // 2025-03-01 08:15:00 UTC is 1740816900 seconds after 1970; times 1000000 plus the fraction
  // 250001 gives the expected number. The odd last digit would expose rounding through a
  // floating-point value.
  EXPECT_EQ(r->UnixMicros(0, 0), 1740816900250001LL);
  // The length is given explicitly because the first byte is NUL; built from the bare literal the
  // string would be empty.
  EXPECT_EQ(r->Bytea(0, 1), Bytes("\x00\xff\x10", 3));
  EXPECT_EQ(r->Int(0, 2), 42);
  EXPECT_EQ(r->Int(0, 3), -7);
  EXPECT_EQ(r->Int(0, 4), 9000000000LL);
  EXPECT_TRUE(r->Bool(0, 5));
  EXPECT_EQ(r->Text(0, 6), "grüß");
  EXPECT_TRUE(r->IsNull(0, 7));
  // PostgreSQL counts binary timestamps from 2000-01-01, so this one travels as 0 and the expected
  // value is exactly the shift between the two epochs, 946684800 seconds. The type has no time
  // zone, so the session's zone must not move it.
  EXPECT_EQ(r->UnixMicros(0, 8), 946684800LL * 1000000);

  // Parameters go the other way unchanged.
  const Bytes blob("\x00\x01\x02\xfe\xff", 5);
  // The instant -1234567 lies before 1970 and has a fraction of a second, which checks the sign
  // handling in both directions. The bytes include NUL and non-UTF-8 values, and the quote in a'b
  // needs no escaping because parameters are never spliced into the SQL.
  r = c->QueryRow(
      Context(), "SELECT $1::bytea, $2::int8 + 1, $3::bool, $4::timestamptz, $5::text, $6::text IS NULL",
      {Param::Bytes(blob), Param::Int(-5), Param::Bool(false), Param::UnixMicros(-1234567), "a'b", Param::Null()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Bytea(0, 0), blob);
  EXPECT_EQ(r->Int(0, 1), -4);
  EXPECT_FALSE(r->Bool(0, 2));
  EXPECT_EQ(r->UnixMicros(0, 3), -1234567);
  EXPECT_EQ(r->Text(0, 4), "a'b");
  EXPECT_TRUE(r->Bool(0, 5));
}

TEST_F(ClientTest, ServerErrorsCarrySQLStateAndConstraint) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // A temporary table belongs to this session, so it cannot clash with other tests and goes away
  // with the connection. The insert below must use the same connection to see it.
  ASSERT_FALSE(
      c->ExecScript(Context(), "CREATE TEMP TABLE t (id int CONSTRAINT t_pkey PRIMARY KEY); INSERT INTO t VALUES (1)"));
  auto r = c->Exec(Context(), "INSERT INTO t VALUES ($1)", {Param::Int(1)});
  ASSERT_FALSE(r);
  const PgError* pg = PgErrorOf(r.error());
  ASSERT_NE(pg, nullptr) << r.error().Text();
  EXPECT_EQ(pg->SQLState(), "23505");
  EXPECT_EQ(pg->ConstraintName(), "t_pkey");
  EXPECT_EQ(pg->table, "t");
  EXPECT_EQ(r.error().Text(), "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)");
  EXPECT_FALSE(c->Broken());
  // The connection stays usable, and a missing row is its own error.
  auto none = c->QueryRow(Context(), "SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoRows);
  // 42601 is PostgreSQL's syntax error. It comes after the QueryRow that found nothing, so it also
  // shows that the connection still takes statements.
  EXPECT_EQ(SQLStateOf(c->Query(Context(), "SELEC 1").error()), "42601");
}

// By default libpq prints server notices to stderr, so this fails if the connection leaves that
// handler in place.
TEST_F(ClientTest, NoticesStayOffStderr) {
  auto c = Connect();
  ASSERT_TRUE(c);
  testing::internal::CaptureStderr();
  auto r = c->Query(Context(), "DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$");
  // The capture is ended before the first assertion, so a failing query cannot leave stderr
  // redirected for the tests that follow.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(err.find("hello from the server"), std::string::npos);
}

TEST_F(ClientTest, ContextEndCancelsTheStatement) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Read before the query, as the connection is closed by the time the backend has to be looked
  // up.
  const int pid = c->BackendPID();
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Query(ctx, "SELECT pg_sleep(30)");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kDeadlineExceeded)) << r.error().Text();
  // The statement would take 30 s and the context ends after 200 ms; a result within 1 s shows
  // that the call does not wait for the sleep to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The server stopped the statement; the connection is closed.
  EXPECT_TRUE(BackendStops(pid));
  EXPECT_TRUE(c->Broken());
  // A broken connection is never usable again, so the second half needs a new one.
  c = Connect();
  ASSERT_TRUE(c);

  // A context cancelled before the call must fail the query as well, and with kCanceled, which
  // callers can tell from a passed deadline.
  auto [done, cancel2] = WithCancel(Context());
  cancel2();
  auto pre = c->Query(done, "SELECT 1");
  ASSERT_FALSE(pre);
  EXPECT_TRUE(errors::Is(pre.error(), kCanceled));
}

TEST_F(ClientTest, LostConnectionIsItsOwnKind) {
  auto c = Connect();
  ASSERT_TRUE(c);
  int pid = c->BackendPID();
  ASSERT_FALSE(storetest::AdminExec(server(), "postgres", "SELECT pg_terminate_backend(" + std::to_string(pid) + ")"));
  // Gives the termination time to reach the client's socket, so the next statement meets a link
  // that is already dead.
  std::this_thread::sleep_for(100ms);
  auto r = c->Query(Context(), "SELECT 1");
  ASSERT_FALSE(r);
  // Two outcomes are valid. The client may still read the server's farewell, SQLSTATE 57P01 (admin
  // shutdown), or it may only notice that the link is gone. Either way the connection must count
  // as broken.
  EXPECT_TRUE(errors::Is(r.error(), kErrConnClosed) || SQLStateOf(r.error()) == "57P01") << r.error().Text();
  EXPECT_TRUE(c->Broken());
  // From here on there is no race: a connection known to be broken must answer with ConnError
  // wrapping kErrConnClosed, which marks the failure as one of the environment.
  auto next = c->Query(Context(), "SELECT 1");
  ASSERT_FALSE(next);
  EXPECT_TRUE(errors::Is(next.error(), kErrConnClosed));
  ASSERT_NE(errors::As<ConnError>(next.error()), nullptr);
  EXPECT_TRUE(errors::As<ConnError>(next.error())->EnvironmentFailure());
}

TEST_F(ClientTest, ConnectHonoursTheDeadline) {
  // A peer that accepts the TCP handshake but never speaks.
  http::httptest::HostileListener silent(http::httptest::HostileListener::Kind::kSilent);
  // connect_timeout stays 0, so the context's 300 ms is the only limit that can end this attempt.
  // With sslmode=disable the client sends its startup message straight away and then waits for a
  // reply that never comes.
  ConnParams p;
  p.Set("host", "127.0.0.1");
  p.Set("port", std::to_string(silent.port()));
  p.Set("user", "nobody");
  p.Set("dbname", "nothing");
  p.Set("sslmode", "disable");
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto c = Conn::Connect(ctx, p);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), kDeadlineExceeded)) << c.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ClientTest, PoolBoundsCountsAndHijacks) {
  Pool pool(Config(2));
  EXPECT_EQ(pool.Stat().total, 0);  // nothing opened up front
  auto a = pool.Acquire(Context());
  auto b = pool.Acquire(Context());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.AcquireCount(), 2);
  {
    // Both connections are out, so a third Acquire has to wait and give up when its context ends.
    auto [ctx, cancel] = WithTimeout(Context(), 100ms);
    auto c = pool.Acquire(ctx);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(errors::Is(c.error(), kDeadlineExceeded));
  }
  int pid = (*a)->BackendPID();
  a->Release();
  auto again = pool.Acquire(Context());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->BackendPID(), pid);  // reused, not reopened
  // Two first acquisitions plus the reuse make 3; the attempt that timed out is not counted.
  EXPECT_EQ(pool.AcquireCount(), 3);

  // A hijacked connection leaves the pool, which may then open another.
  std::unique_ptr<Conn> owned = b->Hijack();
  ASSERT_TRUE(owned);
  EXPECT_EQ(pool.Stat().total, 1);
  auto replacement = pool.Acquire(Context());
  ASSERT_TRUE(replacement) << replacement.error().Text();
  EXPECT_NE((*replacement)->BackendPID(), owned->BackendPID());
  auto q = owned->QueryRow(Context(), "SELECT 1::int4");
  EXPECT_TRUE(q);

  again->Release();
  replacement->Release();
  pool.Close();
  EXPECT_EQ(pool.Stat().total, 0);
  auto closed = pool.Acquire(Context());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kErrPoolClosed);
}

TEST_F(ClientTest, PoolRetiresIdleOldAndDirtyConnections) {
  PoolConfig cfg = Config(3);
  // Each pool in this test sets up one reason to retire a connection; this one checks the idle
  // limit.
  cfg.max_conn_idle_time = 50ms;
  Pool pool(cfg);
  {
    auto a = pool.Acquire(Context());
    ASSERT_TRUE(a);
  }
  EXPECT_EQ(pool.Stat().idle, 1);
  std::this_thread::sleep_for(80ms);
  // Called directly so that the test does not depend on the pool's own check period. The
  // connection has been idle for 80 ms against a limit of 50 ms.
  pool.CheckHealth();
  EXPECT_EQ(pool.Stat().total, 0);

  // The idle limit goes back to a long value, so that only the 50 ms lifetime can retire the
  // connection in the next pool.
  cfg.max_conn_idle_time = std::chrono::minutes(30);
  cfg.max_conn_lifetime = 50ms;
  Pool old(cfg);
  int first = 0;
  {
    auto a = old.Acquire(Context());
    ASSERT_TRUE(a);
    first = (*a)->BackendPID();
  }
  std::this_thread::sleep_for(80ms);
  // There is no CheckHealth call this time: Acquire must not hand out a connection past its
  // lifetime. A different backend PID proves that a new one was opened.
  auto b = old.Acquire(Context());
  ASSERT_TRUE(b);
  EXPECT_NE((*b)->BackendPID(), first);

  // A connection handed back inside a transaction is dropped, never reused.
  Pool dirty(Config(2));
  {
    auto a = dirty.Acquire(Context());
    ASSERT_TRUE(a);
    // The block is left open on purpose; the scope's end hands the connection back in that state.
    // Reusing it would run the next user's statements inside this transaction.
    ASSERT_TRUE((*a)->Query(Context(), "BEGIN"));
  }
  EXPECT_EQ(dirty.Stat().total, 0);
}

TEST_F(ClientTest, TransactionsCommitAndRollBack) {
  Pool pool(Config(2));
  // The table is made over the admin session, so the app role needs an explicit grant before its
  // transactions can write to it.
  ASSERT_FALSE(storetest::AdminExec(
      server(), database(), "CREATE TABLE tx_probe (v int); GRANT ALL ON tx_probe TO \"" + server().app.user + "\""));
  {
    auto tx = Tx::Begin(Context(), pool, {"serializable", false});
    ASSERT_TRUE(tx) << tx.error().Text();
    auto iso = (*tx)->QueryRow(Context(), "SELECT current_setting('transaction_isolation')");
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->Text(0, 0), "serializable");
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO tx_probe VALUES (1)"));
    EXPECT_FALSE((*tx)->Commit(Context()));
  }
  {
    auto tx = Tx::Begin(Context(), pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO tx_probe VALUES (2)"));
    // Destroyed without commit: rolled back.
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    auto tx = Tx::Begin(ctx, pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO tx_probe VALUES (3)"));
    // Division by zero fails the whole transaction, so the insert of 3 is lost too. PostgreSQL
    // answers a COMMIT in that state with the tag ROLLBACK and no error, which the caller would
    // otherwise take for success.
    ASSERT_FALSE((*tx)->Exec(ctx, "SELECT 1/0"));
    // The server already aborted the transaction: its commit is a rollback.
    EXPECT_EQ((*tx)->Commit(ctx), kErrTxCommitRollback);
    cancel();
  }
  auto sum = pool.QueryRow(Context(), "SELECT coalesce(sum(v), 0)::int8 FROM tx_probe");
  ASSERT_TRUE(sum);
  // Each block inserts a different value, so a wrong sum hints at the culprit: 3 if the destroyed
  // transaction had committed (1 + 2), 4 if the failed one had (1 + 3).
  EXPECT_EQ(sum->Int(0, 0), 1);
  // The transactions have ended by commit, by destruction and by a failed commit; each must have
  // given its connection back.
  EXPECT_EQ(pool.Stat().acquired, 0);
}

TEST_F(ClientTest, AnUnansweredCancelNeverHoldsUpTheCaller) {
  Relay relay(server().host, server().port);
  auto c = Conn::Connect(Context(), Relayed(relay));
  ASSERT_TRUE(c) << c.error().Text();
  const int pid = (*c)->BackendPID();
  // The cancel request reaches a listener that never answers.
  relay.Silence();
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  // Shared with the thread, which may outlive this function if the query hangs; a promise on the
  // stack would then be written after its end.
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  // Detached because joining a hung query would hang the test as well. The thread owns the
  // connection and a copy of the context, so it needs nothing from this frame.
  std::thread([done, conn = std::move(*c), ctx = ctx]() mutable {
    auto r = conn->Query(ctx, "SELECT pg_sleep(30)");
    done->set_value(r ? Error() : r.error());
  }).detach();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready) << "the query waits for the cancel's answer";
  cancel();
  Error err = result.get();
  EXPECT_TRUE(errors::Is(err, kDeadlineExceeded)) << err.Text();
  // The cancel went to the silent relay and never reached the server, so pg_sleep may still be
  // running there. This stops it, rather than leaving the backend busy for up to 30 s.
  ASSERT_FALSE(storetest::AdminExec(server(), "postgres", "SELECT pg_cancel_backend(" + std::to_string(pid) + ")"));
}

TEST_F(ClientTest, NulBytesInTextParametersNeverReachTheServer) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Explicit lengths keep the NUL bytes in the strings. A text array is sent as a text literal
  // too, so a NUL in one of its elements has to be caught as well.
  for (const Param& p : {Param::Text(std::string("a\0b", 3)), Param::TextArray({"x", std::string("y\0", 2)})}) {
    auto r = c->Query(Context(), "SELECT $1::text", {p});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrNulInText)) << r.error().Text();
    // The message gives the position, counted from 1 as in the SQL, but not the value.
    EXPECT_EQ(r.error().Text(), "postgres: a text parameter holds a NUL byte (parameter $1)");
  }
  // Bytes may hold any value, and the connection goes on.
  auto bytes = c->QueryRow(Context(), "SELECT length($1::bytea)::int4", {Param::Bytes(std::string("a\0b", 3))});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->Int(0, 0), 3);
}

TEST_F(ClientTest, CommitOutlivesTheCallerAndReportsALostAnswer) {
  ASSERT_FALSE(storetest::AdminExec(
      server(), database(),
      "CREATE TABLE commit_probe (v int); GRANT ALL ON commit_probe TO \"" + server().app.user + "\""));
  Pool pool(Config(2));
  {
    auto [ctx, cancel] = WithCancel(Context());
    auto tx = Tx::Begin(ctx, pool);
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO commit_probe VALUES (1)"));
    // The caller hangs up just before COMMIT: the transaction still commits, and says so.
    cancel();
    Error err = (*tx)->Commit(ctx);
    EXPECT_FALSE(err) << err.Text();
  }
  {
    // Declared before the pool so that it is destroyed after it: the transaction and the pool go
    // first, while the relay's threads and sockets still exist.
    Relay relay(server().host, server().port);
    PoolConfig cfg = Config(1);
    cfg.conn.Set("host", "127.0.0.1");
    cfg.conn.Set("port", relay.port());
    Pool relayed(cfg);
    auto tx = Tx::Begin(Context(), relayed);
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE((*tx)->Exec(Context(), "INSERT INTO commit_probe VALUES (2)"));
    // With the link cut before COMMIT is answered, the client cannot know whether the server
    // applied it. The error must therefore carry both facts, the unknown outcome and the closed
    // connection; a plain failure could lead a caller to repeat work that was done.
    relay.Cut();
    Error err = (*tx)->Commit(Context());
    EXPECT_TRUE(errors::Is(err, kErrCommitOutcomeUnknown)) << err.Text();
    EXPECT_TRUE(errors::Is(err, kErrConnClosed)) << err.Text();
  }
  auto sum = pool.QueryRow(Context(), "SELECT coalesce(sum(v), 0)::int8 FROM commit_probe");
  ASSERT_TRUE(sum);
  // Read over a direct pool. Row 1 was committed despite the cancelled context; row 2 never was,
  // because its link was down before COMMIT could be sent.
  EXPECT_EQ(sum->Int(0, 0), 1);
}

TEST_F(ClientTest, OnlyKnownIsolationLevelsBegin) {
  Pool pool(Config(1));
  // Levels are matched exactly, not cleaned up: a valid name in capitals is refused, and so is
  // "read uncommitted", although PostgreSQL itself accepts it. This keeps arbitrary text out of
  // the BEGIN statement.
  for (const char* level : {"serializable; DROP TABLE x", "read uncommitted", "SERIALIZABLE", "chaos"}) {
    auto tx = Tx::Begin(Context(), pool, {level, false});
    ASSERT_FALSE(tx) << level;
    EXPECT_EQ(tx.error().Text(), Sprintf("postgres: unknown isolation level %q", level));
  }
  // The level is checked before a connection is taken, so refusals cost the pool nothing.
  EXPECT_EQ(pool.AcquireCount(), 0);
  for (const char* level : {"", "serializable", "repeatable read", "read committed"}) {
    // The pool holds a single connection, so each round also relies on the previous transaction
    // having released it when it was destroyed.
    auto tx = Tx::Begin(Context(), pool, {level, false});
    ASSERT_TRUE(tx) << level << ": " << tx.error().Text();
  }
}

TEST_F(ClientTest, SealedConfigIgnoresTheEnvironment) {
  const auto& s = server();
  std::string svcfile = ::testing::TempDir() + "/vt_pg_service.conf";
  {
    std::ofstream f(svcfile);
    // The service entry holds a working login for another role but an address that leads
    // elsewhere, so a client that follows it ends up failing to connect or as the wrong user.
    f << "[hostile]\nhost=10.255.255.1\nport=1\nuser=" << s.superuser.user << "\npassword=" << s.superuser.password
      << "\ndbname=postgres\n";
  }
  const std::pair<const char*, std::string> hostile[] = {
      {"PGHOST", "10.255.255.1"},
      {"PGPORT", "1"},
      {"PGPASSWORD", "wrong"},
      {"PGSSLMODE", "require"},
      {"PGSERVICE", "hostile"},
      {"PGSERVICEFILE", svcfile},
      {"PGUSER", s.superuser.user},
      {"PGAPPNAME", "hostile"},
      {"PGCONNECT_TIMEOUT", "1"},
      {"PGCLIENTENCODING", "LATIN1"},
      {"PGTARGETSESSIONATTRS", "read-only"},
      {"PGGSSENCMODE", "require"},
  };
  for (const auto& [k, v] : hostile) setenv(k, v.c_str(), 1);
  auto cfg = parsePoolConfig(s.URL(s.app, database()), true);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto c = Conn::Connect(Context(), cfg->conn);
  // Cleared before the first assertion, so a failure here cannot leave these settings in the
  // process for later tests.
  for (const auto& [k, v] : hostile) unsetenv(k);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->QueryRow(Context(),
                          "SELECT current_user::text, current_database()::text, current_setting('client_encoding')");
  ASSERT_TRUE(r) << r.error().Text();
  // The three values show that role, database and encoding come from the connection string and not
  // from PGUSER, PGSERVICE or PGCLIENTENCODING.
  EXPECT_EQ(r->Text(0, 0), s.app.user);
  EXPECT_EQ(r->Text(0, 1), database());
  EXPECT_EQ(r->Text(0, 2), "UTF8");

  // The not-sealed path is the development one: it does take the environment.
  setenv("PGAPPNAME", "from-env", 1);
  auto loose = parsePoolConfig(s.KeyValue(s.app, database()), false);
  ASSERT_TRUE(loose);
  auto lc = Conn::Connect(Context(), loose->conn);
  unsetenv("PGAPPNAME");
  ASSERT_TRUE(lc);
  // The server reports application_name back when the session starts, so no query is needed to see
  // which name arrived.
  EXPECT_EQ((*lc)->ParameterStatus("application_name"), "from-env");
}

// The statements the server holds prepared for this connection, from its own view.
std::multiset<std::string> ServerStatements(Conn& c) {
  // A multiset, as one SQL text can be prepared more than once with different parameter types.
  std::multiset<std::string> out;
  // Because it is prepared like any other query, calling this on a full cache evicts the least
  // recently used statement before the list is read.
  auto r = c.Query(Context(), kListStatements);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return out;
  for (int i = 0; i < r->size(); ++i) out.insert(r->Text(i, 0));
  return out;
}

TEST_F(ClientTest, QueriesRunAsCachedPreparedStatements) {
  // A capacity of 4 is just filled by the statements below, which makes each later eviction
  // predictable.
  auto made = Conn::Connect(Context(), Config().conn, 4);
  ASSERT_TRUE(made) << made.error().Text();
  Conn& c = **made;
  ASSERT_TRUE(c.QueryRow(Context(), "SELECT 1::int4"));
  ASSERT_TRUE(c.QueryRow(Context(), "SELECT 2::int4"));
  // One text with other declared parameter types is another statement.
  auto i = c.QueryRow(Context(), "SELECT $1", {Param::Int(5)});
  ASSERT_TRUE(i) << i.error().Text();
  EXPECT_EQ(i->Int(0, 0), 5);
  auto b = c.QueryRow(Context(), "SELECT $1", {Param::Bytes(Bytes("\x00\x07", 2))});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Bytea(0, 0), Bytes("\x00\x07", 2));
  // Transaction control and settings run unnamed.
  ASSERT_TRUE(c.Exec(Context(), "BEGIN"));
  ASSERT_TRUE(c.Exec(Context(), "SET LOCAL application_name = 'probe'"));
  ASSERT_TRUE(c.Exec(Context(), "COMMIT"));
  // Two constant queries and two variants of "SELECT $1"; BEGIN, SET and COMMIT added nothing.
  EXPECT_EQ(c.CachedStatements(), 4u);

  // Full: the least recently used goes, on the server too. Using "SELECT 1" again leaves "SELECT 2" the
  // oldest, which the listing evicts.
  ASSERT_TRUE(c.QueryRow(Context(), "SELECT 1::int4"));
  EXPECT_EQ(ServerStatements(c),
            (std::multiset<std::string>{"SELECT $1", "SELECT $1", "SELECT 1::int4", kListStatements}));
  // The order is now listing, "SELECT 1", the bytes variant, the integer variant, so the integer
  // variant is the one to go. The next two calls are cache hits and evict nothing.
  ASSERT_TRUE(c.QueryRow(Context(), "SELECT 2::int4"));  // evicts one "SELECT $1"
  ASSERT_TRUE(c.QueryRow(Context(), "SELECT 1::int4"));
  EXPECT_EQ(ServerStatements(c),
            (std::multiset<std::string>{"SELECT $1", "SELECT 1::int4", "SELECT 2::int4", kListStatements}));
  EXPECT_EQ(c.CachedStatements(), 4u);

  // The pool gives its connections the configured capacity; 0 turns the cache off.
  for (int capacity : {0, 512}) {
    PoolConfig cfg = Config(1);
    cfg.statement_cache_capacity = capacity;
    Pool pool(cfg);
    ASSERT_TRUE(pool.QueryRow(Context(), "SELECT 1::int4"));
    // With a single connection in the pool this is the one that ran the query above, so its count
    // shows whether that query was cached.
    auto pc = pool.Acquire(Context());
    ASSERT_TRUE(pc);
    EXPECT_EQ((*pc)->CachedStatements(), capacity == 0 ? 0u : 1u) << capacity;
  }
}

TEST_F(ClientTest, StatementsDroppedOnTheServerArePreparedAgain) {
  const std::string query = "SELECT 40 + 2";
  struct Case {
    const char* name;
    std::string drop;  // run through the simple path; "" drops the statement by its own name
  };
  const Case cases[] = {{"by name", ""}, {"deallocate all", "DEALLOCATE ALL"}, {"discard all", "DISCARD ALL"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->QueryRow(Context(), query));
    std::string drop = tc.drop;
    if (drop.empty()) {
      // The lookup is prepared too, but its own text differs from the query it searches for, so it
      // does not match itself.
      auto name = c->QueryRow(Context(), "SELECT name FROM pg_prepared_statements WHERE statement = $1", {query});
      ASSERT_TRUE(name) << name.error().Text();
      drop = "DEALLOCATE " + name->Text(0, 0);
    }
    ASSERT_FALSE(c->ExecScript(Context(), drop));
    // The server reports dropping them all; the cache follows without a failed round trip.
    if (!tc.drop.empty()) {
      EXPECT_EQ(c->CachedStatements(), 0u);
    }
    // After a drop by name the cache still holds the entry: the server rejects it, and outside a
    // transaction the client prepares the query afresh and runs it once more. After the two other
    // drops the cache is already empty and this is an ordinary first use.
    auto again = c->QueryRow(Context(), query);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Int(0, 0), 42);
    EXPECT_EQ(ServerStatements(*c).count(query), 1u);
  }

  // Inside a transaction the error has already failed it: no retry, but the entry is gone afterwards.
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->QueryRow(Context(), query));
  auto name = c->QueryRow(Context(), "SELECT name FROM pg_prepared_statements WHERE statement = $1", {query});
  ASSERT_TRUE(name);
  ASSERT_FALSE(c->ExecScript(Context(), "DEALLOCATE " + name->Text(0, 0)));
  ASSERT_TRUE(c->Exec(Context(), "BEGIN"));
  auto in_tx = c->QueryRow(Context(), query);
  ASSERT_FALSE(in_tx);
  // 26000 is the server's "prepared statement does not exist". Running the query again would be
  // useless here, as a failed block refuses everything until it ends, so the error goes to the
  // caller.
  EXPECT_EQ(SQLStateOf(in_tx.error()), "26000");
  ASSERT_TRUE(c->Exec(Context(), "ROLLBACK"));
  auto after = c->QueryRow(Context(), query);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Int(0, 0), 42);
}

TEST_F(ClientTest, SchemaChangeRePreparesTheStatement) {
  const std::string table = storetest::UniqueName("stmt_schema");
  ASSERT_FALSE(storetest::AdminExec(server(), database(),
                                    "CREATE TABLE " + table + " (a int4); INSERT INTO " + table +
                                        " VALUES (1); GRANT ALL ON " + table + " TO \"" + server().app.user + "\""));
  // SELECT * makes the result's columns follow the table, so altering the table changes the result
  // type of a statement already prepared.
  const std::string query = "SELECT * FROM " + table;
  auto c = Connect();
  ASSERT_TRUE(c);
  auto r = c->QueryRow(Context(), query);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->columns(), 1);

  ASSERT_FALSE(storetest::AdminExec(server(), database(), "ALTER TABLE " + table + " ADD COLUMN b text DEFAULT 'x'"));
  // The server refuses the cached statement because its result type changed. The caller must not
  // notice: the query is prepared again and returns both columns.
  r = c->QueryRow(Context(), query);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->columns(), 2);
  EXPECT_EQ(r->Text(0, 1), "x");

  // In a transaction the changed result type fails it; the next statement outside is prepared afresh.
  ASSERT_FALSE(storetest::AdminExec(server(), database(), "ALTER TABLE " + table + " DROP COLUMN b"));
  ASSERT_TRUE(c->Exec(Context(), "BEGIN"));
  auto in_tx = c->QueryRow(Context(), query);
  ASSERT_FALSE(in_tx);
  // 0A000 is what PostgreSQL reports when a cached plan's result type has changed.
  EXPECT_EQ(SQLStateOf(in_tx.error()), "0A000");
  ASSERT_TRUE(c->Exec(Context(), "ROLLBACK"));
  r = c->QueryRow(Context(), query);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->columns(), 1);
  // The replaced statement was deallocated, not left behind.
  EXPECT_EQ(ServerStatements(*c).count(query), 1u);
}

TEST_F(ClientTest, FailedPreparesAndFailedTransactionsLeaveTheCacheClean) {
  const std::string table = storetest::UniqueName("stmt_late");
  const std::string query = "SELECT count(*)::int8 FROM " + table;
  auto c = Connect();
  ASSERT_TRUE(c);
  auto missing = c->QueryRow(Context(), query);
  ASSERT_FALSE(missing);
  EXPECT_EQ(SQLStateOf(missing.error()), "42P01");
  // The table does not exist, so the prepare itself fails. A cached entry for it would make the
  // later run, after the table is created, refer to a name the server never had.
  EXPECT_EQ(c->CachedStatements(), 0u);
  ASSERT_FALSE(storetest::AdminExec(
      server(), database(),
      "CREATE TABLE " + table + " (a int4); GRANT ALL ON " + table + " TO \"" + server().app.user + "\""));
  auto found = c->QueryRow(Context(), query);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Int(0, 0), 0);

  // A failed transaction refuses every prepare; its statements are neither prepared nor cached.
  ASSERT_TRUE(c->Exec(Context(), "BEGIN"));
  ASSERT_FALSE(c->Exec(Context(), "SELECT 1/0"));
  // Counted after the failing statement, so it does not matter whether that one was itself cached.
  std::size_t cached = c->CachedStatements();
  auto refused = c->QueryRow(Context(), "SELECT 7::int4");
  ASSERT_FALSE(refused);
  // 25P02 is the server's answer to statements in a failed transaction block. The same text
  // succeeds after ROLLBACK, which shows that the refusal left no trace.
  EXPECT_EQ(SQLStateOf(refused.error()), "25P02");
  EXPECT_EQ(c->CachedStatements(), cached);
  ASSERT_TRUE(c->Exec(Context(), "ROLLBACK"));
  auto seven = c->QueryRow(Context(), "SELECT 7::int4");
  ASSERT_TRUE(seven) << seven.error().Text();
  EXPECT_EQ(seven->Int(0, 0), 7);
}

TEST_F(ClientTest, ContextEndCancelsAPrepare) {
  const std::string table = storetest::UniqueName("stmt_locked");
  ASSERT_FALSE(storetest::AdminExec(
      server(), database(),
      "CREATE TABLE " + table + " (a int4); GRANT ALL ON " + table + " TO \"" + server().app.user + "\""));
  const std::string query = "SELECT count(*)::int8 FROM " + table;
  // Parsing the query waits for the lock.
  auto locker = Connect();
  ASSERT_TRUE(locker);
  // The lock lasts as long as the transaction, so the block stays open until the ROLLBACK further
  // down. Until then another session cannot even analyse a query on this table, which holds the
  // prepare up rather than the execution.
  ASSERT_FALSE(locker->ExecScript(Context(), "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"));

  auto c = Connect();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->QueryRow(ctx, query);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(c->Broken());
  // The interrupted prepare must not be recorded as a statement the server holds.
  EXPECT_EQ(c->CachedStatements(), 0u);

  // Has to come before the repeated query, which runs without a deadline and would wait for the
  // lock indefinitely.
  ASSERT_FALSE(locker->ExecScript(Context(), "ROLLBACK"));
  c = Connect();
  ASSERT_TRUE(c);
  auto again = c->QueryRow(Context(), query);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Int(0, 0), 0);
  EXPECT_EQ(ServerStatements(*c).count(query), 1u);
}

TEST(PoolConfigTest, SealedDefaultsAndRefusals) {
  auto cfg =
      parsePoolConfig("postgres://app:pw@db.example.com:6432/veltrano?sslmode=verify-full&connect_timeout=7", true);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->conn.Get("sslmode"), "verify-full");
  EXPECT_EQ(cfg->conn.Get("sslsni"), "1");
  EXPECT_EQ(cfg->conn.Get("sslrootcert"), SystemRootCertificates());
  EXPECT_EQ(cfg->conn.Get("passfile"), "/dev/null");
  EXPECT_EQ(cfg->conn.Get("port"), "6432");
  // The timeout from the URL ends up in its own field, as a duration that Connect can combine with
  // the context's deadline.
  EXPECT_EQ(cfg->conn.connect_timeout, 7s);
  EXPECT_TRUE(cfg->conn.resolve_host);
  EXPECT_EQ(cfg->max_conns, 10);
  EXPECT_EQ(cfg->min_conns, 0);
  EXPECT_EQ(cfg->max_conn_lifetime, std::chrono::hours(1));
  EXPECT_EQ(cfg->max_conn_idle_time, std::chrono::minutes(30));
  EXPECT_EQ(cfg->health_check_period, std::chrono::minutes(1));
  // libpq treats an empty value like a missing one and falls back to the environment, so an empty
  // entry would undo the sealing for that keyword.
  for (const auto& [k, v] : cfg->conn.keywords) EXPECT_FALSE(v.empty()) << k;

  auto bad = parsePoolConfig("postgres://app@db.example.com/veltrano?sslmode=require", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "postgres: unsupported sealed connection settings");
  // "password" without an equals sign makes the string unparsable. The error must not repeat the
  // input, since a connection string may carry a password that would then end up in logs.
  auto unparsable = parsePoolConfig("host=x password secret", false);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::store::postgres
