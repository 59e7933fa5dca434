// Test support for the runtime, ownership, reset and row tests: a database of each test's own, login
// roles made for one test (created through the superuser, dropped afterwards), and stores on them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::store::postgres::fixture {

class RuntimeTest : public storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = storetest::TempDatabase::Create(server(), "vt_rt");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  void TearDown() override {
    for (auto& s : stores_) (void)s->Close();
    stores_.clear();
    db_.reset();
    for (const auto& d : extraDBs_) {
      (void)storetest::AdminExec(server(), "postgres", "DROP DATABASE IF EXISTS \"" + d + "\" WITH (FORCE)");
    }
    for (const auto& r : roles_) (void)storetest::AdminExec(server(), "postgres", "DROP ROLE IF EXISTS " + r);
  }

  const std::string& dbname() const { return db_->name(); }

  // A role of this test: LOGIN (unless NOLOGIN is among the attributes) with a password.
  storetest::Login MakeRole(std::string_view attributes = "NOINHERIT") {
    storetest::Login l{storetest::UniqueName("veltrano_t"), "pw-" + storetest::UniqueName("secret")};
    const bool login = attributes.find("NOLOGIN") == std::string_view::npos;
    Error e = storetest::AdminExec(server(), "postgres",
                                   "CREATE ROLE " + l.user + (login ? " LOGIN " : " ") + std::string(attributes) +
                                       " PASSWORD '" + l.password + "'");
    EXPECT_FALSE(e) << e.Text();
    roles_.push_back(l.user);
    return l;
  }

  // A database of this test beside the main one, dropped afterwards.
  std::string MakeDatabase(std::string_view owner) {
    std::string name = storetest::UniqueName("vt_rtx");
    Error e =
        storetest::AdminExec(server(), "postgres", "CREATE DATABASE " + name + " OWNER \"" + std::string(owner) + "\"");
    EXPECT_FALSE(e) << e.Text();
    extraDBs_.push_back(name);
    return name;
  }

  std::string KeyValue(const storetest::Login& login, std::string_view extra = "") const {
    return server().KeyValue(login, dbname()) + std::string(extra);
  }
  // A connection string whose search path selects schema.
  std::string InSchema(const storetest::Login& login, std::string_view schema) const {
    return KeyValue(login, " options='-csearch_path=" + std::string(schema) + "'");
  }

  Result<std::shared_ptr<Store>> OpenWith(const std::string& conn, std::vector<Option> opts = {}) {
    auto s = Open(Context(), conn, cipher_, opts);
    if (s) stores_.push_back(*s);
    return s;
  }
  // A store that must open.
  std::shared_ptr<Store> MustOpen(const std::string& conn, std::vector<Option> opts = {}) {
    auto s = OpenWith(conn, std::move(opts));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  // Statements as the superuser on this test's database.
  void Admin(std::string_view sql, std::string_view db = {}) {
    Error e = storetest::AdminExec(server(), db.empty() ? dbname() : db, sql);
    ASSERT_FALSE(e) << e.Text();
  }
  std::string AdminValue(std::string_view sql, std::string_view db = {}) {
    auto v = storetest::AdminQuery(server(), db.empty() ? dbname() : db, sql);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : "";
  }

  std::shared_ptr<storetest::TestCipher> cipher_ = std::make_shared<storetest::TestCipher>();

 private:
  std::unique_ptr<storetest::TempDatabase> db_;
  std::vector<std::string> roles_;
  std::vector<std::string> extraDBs_;
  std::vector<std::shared_ptr<Store>> stores_;
};

}  // namespace veltrano::store::postgres::fixture
