// Test support for the store: the PostgreSQL server that scripts/test starts (VT_PG_* variables), a
// fresh database per test binary or per test, and a test cipher that behaves as the real one does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace veltrano::store::storetest {

struct Login {
  std::string user;
  std::string password;
};

struct Server {
  std::string host;
  std::string port;
  Login superuser;
  Login owner;           // NOINHERIT, CREATEDB
  Login app;             // NOINHERIT, unprivileged
  std::string database;  // owned by the owner

  // "host=... port=... user=... password=... dbname=... sslmode=disable"
  std::string KeyValue(const Login& login, std::string_view dbname) const;
  // "postgres://user:password@host:port/dbname" (the sealed form; loopback without TLS)
  std::string URL(const Login& login, std::string_view dbname) const;
};

// The server named by the VT_PG_* variables, or nullopt when they are not all set.
std::optional<Server> FromEnvironment();
// True when CI=true: a missing server is then a failure, not a skip.
bool InCI();

// Runs statements as the superuser on dbname (results dropped).
[[nodiscard]] Error AdminExec(const Server& server, std::string_view dbname, std::string_view sql);
// The first column of the first row as text, as the superuser.
Result<std::string> AdminQuery(const Server& server, std::string_view dbname, std::string_view sql);
// A name unique to this process and call, usable as an identifier: prefix + "_" + pid + "_" + n.
std::string UniqueName(std::string_view prefix);

// A database created for the caller, owned by the owner role; dropped (with its sessions) on destruction.
class TempDatabase {
 public:
  static Result<std::unique_ptr<TempDatabase>> Create(const Server& server, std::string_view prefix = "vt_test");
  ~TempDatabase();
  const std::string& name() const { return name_; }

 private:
  TempDatabase(Server server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  Server server_;
  std::string name_;
};

// A fixture with the server at hand and one fresh database for the whole test binary. It skips the test
// when no server is configured, and fails it under CI=true.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const Server& server() const { return *server_; }
  // The database of this test binary.
  const std::string& database() const;

 private:
  std::optional<Server> server_;
};

}  // namespace veltrano::store::storetest
