#include "server/internal/store/storetest/storetest.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <libpq-fe.h>
#include <unistd.h>

namespace veltrano::store::storetest {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string PctEscape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

Result<std::unique_ptr<PGconn, PGconnDeleter>> AdminConnect(const Server& s, std::string_view dbname) {
  std::unique_ptr<PGconn, PGconnDeleter> c(PQconnectdb(s.KeyValue(s.superuser, dbname).c_str()));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    return Fail(errors::New(std::string("storetest: connect as superuser: ") + (c ? PQerrorMessage(c.get()) : "")));
  }
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

std::mutex shared_mu;
std::unique_ptr<TempDatabase> shared_db;

// Drops the shared database after the last test, while libpq and OpenSSL are still whole.
class DropShared : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(shared_mu);
    shared_db.reset();
  }
};
[[maybe_unused]] ::testing::Environment* const drop_shared = ::testing::AddGlobalTestEnvironment(new DropShared);

}  // namespace

std::string Server::KeyValue(const Login& login, std::string_view dbname) const {
  return "host=" + QuoteValue(host) + " port=" + QuoteValue(port) + " user=" + QuoteValue(login.user) +
         " password=" + QuoteValue(login.password) + " dbname=" + QuoteValue(dbname) + " sslmode=disable";
}

std::string Server::URL(const Login& login, std::string_view dbname) const {
  return "postgres://" + PctEscape(login.user) + ":" + PctEscape(login.password) + "@" + host + ":" + port + "/" +
         PctEscape(dbname);
}

bool InCI() { return Env("CI") == "true"; }

std::optional<Server> FromEnvironment() {
  Server s{Env("VT_PG_HOST"),
           Env("VT_PG_PORT"),
           {Env("VT_PG_SUPERUSER"), Env("VT_PG_SUPERUSER_PASSWORD")},
           {Env("VT_PG_OWNER"), Env("VT_PG_OWNER_PASSWORD")},
           {Env("VT_PG_APP"), Env("VT_PG_APP_PASSWORD")},
           Env("VT_PG_DATABASE")};
  if (s.host.empty() || s.port.empty() || s.superuser.user.empty() || s.owner.user.empty() || s.app.user.empty() ||
      s.database.empty()) {
    return std::nullopt;
  }
  return s;
}

Error AdminExec(const Server& server, std::string_view dbname, std::string_view sql) {
  auto c = AdminConnect(server, dbname);
  if (!c) return c.error();
  PGresult* r = PQexec(c->get(), std::string(sql).c_str());
  Error err;
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    err = errors::New(std::string("storetest: ") + PQresultErrorMessage(r));
  }
  PQclear(r);
  return err;
}

Result<std::string> AdminQuery(const Server& server, std::string_view dbname, std::string_view sql) {
  auto c = AdminConnect(server, dbname);
  if (!c) return Fail(c.error());
  PGresult* r = PQexec(c->get(), std::string(sql).c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) < 1) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    return Fail(errors::New("storetest: query gave no row " + msg));
  }
  std::string v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

Result<std::unique_ptr<TempDatabase>> TempDatabase::Create(const Server& server, std::string_view prefix) {
  std::string name = UniqueName(prefix);
  if (Error e = AdminExec(server, "postgres", "CREATE DATABASE \"" + name + "\" OWNER \"" + server.owner.user + "\"")) {
    return Fail(e);
  }
  return std::unique_ptr<TempDatabase>(new TempDatabase(server, name));
}

TempDatabase::~TempDatabase() {
  (void)AdminExec(server_, "postgres", "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
}

void PgTest::SetUp() {
  server_ = FromEnvironment();
  if (!server_) {
    if (InCI()) FAIL() << "the VT_PG_* variables of scripts/test are not set, and CI=true requires the database";
    GTEST_SKIP() << "no PostgreSQL: run through scripts/test (VT_PG_* variables)";
  }
  std::lock_guard lock(shared_mu);
  if (!shared_db) {
    auto db = TempDatabase::Create(*server_);
    ASSERT_TRUE(db) << db.error().Text();
    shared_db = std::move(*db);
  }
}

const std::string& PgTest::database() const { return shared_db->name(); }

}  // namespace veltrano::store::storetest
