#include "server/internal/store/postgres/client.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/internal/store/postgres/pool.h"
#include "server/internal/store/postgres/pool_config.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::store::postgres {
namespace {

using namespace std::chrono_literals;
using storetest::PgTest;

class ClientTest : public PgTest {
 protected:
  PoolConfig Config(int max_conns = 4, bool owner = false) {
    auto cfg = parsePoolConfig(server().KeyValue(owner ? server().owner : server().app, database()), false);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    cfg->max_conns = max_conns;
    return *cfg;
  }
  std::unique_ptr<Conn> Connect() {
    auto c = Conn::Connect(Context(), Config().conn);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
};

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
  EXPECT_EQ(r->UnixMicros(0, 0), 1740816900250001LL);
  EXPECT_EQ(r->Bytea(0, 1), Bytes("\x00\xff\x10", 3));
  EXPECT_EQ(r->Int(0, 2), 42);
  EXPECT_EQ(r->Int(0, 3), -7);
  EXPECT_EQ(r->Int(0, 4), 9000000000LL);
  EXPECT_TRUE(r->Bool(0, 5));
  EXPECT_EQ(r->Text(0, 6), "grüß");
  EXPECT_TRUE(r->IsNull(0, 7));
  EXPECT_EQ(r->UnixMicros(0, 8), 946684800LL * 1000000);

  // Parameters go the other way unchanged.
  const Bytes blob("\x00\x01\x02\xfe\xff", 5);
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
  EXPECT_EQ(SQLStateOf(c->Query(Context(), "SELEC 1").error()), "42601");
}

TEST_F(ClientTest, NoticesStayOffStderr) {
  auto c = Connect();
  ASSERT_TRUE(c);
  testing::internal::CaptureStderr();
  auto r = c->Query(Context(), "DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(err.find("hello from the server"), std::string::npos);
}

TEST_F(ClientTest, ContextEndCancelsTheStatement) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Query(ctx, "SELECT pg_sleep(30)");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server stopped the statement; the connection goes on.
  ASSERT_FALSE(c->Broken());
  auto again = c->QueryRow(Context(), "SELECT 1::int4");
  ASSERT_TRUE(again) << again.error().Text();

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
  std::this_thread::sleep_for(100ms);
  auto r = c->Query(Context(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrConnClosed) || SQLStateOf(r.error()) == "57P01") << r.error().Text();
  EXPECT_TRUE(c->Broken());
  auto next = c->Query(Context(), "SELECT 1");
  ASSERT_FALSE(next);
  EXPECT_TRUE(errors::Is(next.error(), kErrConnClosed));
  ASSERT_NE(errors::As<ConnError>(next.error()), nullptr);
  EXPECT_TRUE(errors::As<ConnError>(next.error())->EnvironmentFailure());
}

TEST_F(ClientTest, ConnectHonoursTheDeadline) {
  // A socket that accepts the TCP handshake but never speaks.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ConnParams p;
  p.Set("host", "127.0.0.1");
  p.Set("port", std::to_string(ntohs(addr.sin_port)));
  p.Set("user", "nobody");
  p.Set("dbname", "nothing");
  p.Set("sslmode", "disable");
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto c = Conn::Connect(ctx, p);
  cancel();
  close(fd);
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
  cfg.max_conn_idle_time = 50ms;
  Pool pool(cfg);
  {
    auto a = pool.Acquire(Context());
    ASSERT_TRUE(a);
  }
  EXPECT_EQ(pool.Stat().idle, 1);
  std::this_thread::sleep_for(80ms);
  pool.CheckHealth();
  EXPECT_EQ(pool.Stat().total, 0);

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
  auto b = old.Acquire(Context());
  ASSERT_TRUE(b);
  EXPECT_NE((*b)->BackendPID(), first);

  // A connection handed back inside a transaction is dropped, never reused.
  Pool dirty(Config(2));
  {
    auto a = dirty.Acquire(Context());
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Query(Context(), "BEGIN"));
  }
  EXPECT_EQ(dirty.Stat().total, 0);
}

TEST_F(ClientTest, TransactionsCommitAndRollBack) {
  Pool pool(Config(2));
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
    ASSERT_FALSE((*tx)->Exec(ctx, "SELECT 1/0"));
    // The server already aborted the transaction: its commit is a rollback.
    EXPECT_EQ((*tx)->Commit(ctx), kErrTxCommitRollback);
    cancel();
  }
  auto sum = pool.QueryRow(Context(), "SELECT coalesce(sum(v), 0)::int8 FROM tx_probe");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Int(0, 0), 1);
  EXPECT_EQ(pool.Stat().acquired, 0);
}

TEST_F(ClientTest, SealedConfigIgnoresTheEnvironment) {
  const auto& s = server();
  std::string svcfile = ::testing::TempDir() + "/vt_pg_service.conf";
  {
    std::ofstream f(svcfile);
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
  for (const auto& [k, v] : hostile) unsetenv(k);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->QueryRow(Context(),
                          "SELECT current_user::text, current_database()::text, current_setting('client_encoding')");
  ASSERT_TRUE(r) << r.error().Text();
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
  EXPECT_EQ((*lc)->ParameterStatus("application_name"), "from-env");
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
  EXPECT_EQ(cfg->conn.connect_timeout, 7s);
  EXPECT_TRUE(cfg->conn.resolve_host);
  EXPECT_EQ(cfg->max_conns, 10);
  EXPECT_EQ(cfg->min_conns, 0);
  EXPECT_EQ(cfg->max_conn_lifetime, std::chrono::hours(1));
  EXPECT_EQ(cfg->max_conn_idle_time, std::chrono::minutes(30));
  EXPECT_EQ(cfg->health_check_period, std::chrono::minutes(1));
  for (const auto& [k, v] : cfg->conn.keywords) EXPECT_FALSE(v.empty()) << k;

  auto bad = parsePoolConfig("postgres://app@db.example.com/veltrano?sslmode=require", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "postgres: unsupported sealed connection settings");
  auto unparsable = parsePoolConfig("host=x password secret", false);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::store::postgres
