// Prepared server databases for the recovery tests, each on a database of its own on the PostgreSQL
// server of scripts/test whose public schema belongs to a nonadministrative login of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/installation/native_database.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::app::testing {

class preparedDatabases {
 public:
  explicit preparedDatabases(store::storetest::Server server) : server_(std::move(server)) {}
  ~preparedDatabases() {
    dbs_.clear();
    for (const auto& role : roles_)
      (void)store::storetest::AdminExec(server_, "postgres", "DROP ROLE IF EXISTS " + role);
  }
  // A new prepared database; its connection string, or "" after a recorded failure.
  std::string Create(std::string_view key) {
    auto created = store::storetest::TempDatabase::Create(server_, "vt_recovery");
    EXPECT_TRUE(created) << created.error().Text();
    if (!created) return "";
    dbs_.push_back(std::move(*created));
    const store::storetest::Login login{store::storetest::UniqueName("veltrano_rec"),
                                        "pw-" + store::storetest::UniqueName("secret")};
    roles_.push_back(login.user);
    EXPECT_FALSE(store::storetest::AdminExec(
        server_, "postgres", "CREATE ROLE " + login.user + " LOGIN NOINHERIT PASSWORD '" + login.password + "'"));
    EXPECT_FALSE(
        store::storetest::AdminExec(server_, dbs_.back()->name(), "ALTER SCHEMA public OWNER TO " + login.user));
    const std::string dsn = server_.URL(login, dbs_.back()->name());
    Error prepared = prepareNativeServerSelfSchema(Context(), dsn, key, true);
    EXPECT_FALSE(prepared) << prepared.Text();
    return dsn;
  }
  const std::string& Name(std::size_t i) const { return dbs_.at(i)->name(); }
  const store::storetest::Server& Server() const { return server_; }

 private:
  store::storetest::Server server_;
  std::vector<std::unique_ptr<store::storetest::TempDatabase>> dbs_;
  std::vector<std::string> roles_;
};

}  // namespace veltrano::app::testing
