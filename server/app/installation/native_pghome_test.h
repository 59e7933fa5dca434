// A personal installation in a fresh HOME whose server is to use a database of its own on the private
// PostgreSQL: a login owning the database and its public schema, dropped again afterwards.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_manifest.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::app::testing {

// A loopback address free at the time of asking.
inline std::string freeLoopbackAddr() {
  auto l = http::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) return "127.0.0.1:0";
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  return addr;
}

class PostgresHome : public TestHome {
 public:
  explicit PostgresHome(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    TestHome::SetUp();
    if (HasFatalFailure()) return;
    auto pg = store::storetest::FromEnvironment();
    if (!pg) {
      if (store::storetest::InCI()) FAIL() << "no PostgreSQL configured";
      GTEST_SKIP() << "no PostgreSQL configured (VT_PG_*)";
    }
    pg_ = *pg;
    login_ = {store::storetest::UniqueName("veltrano_" + prefix_), "pw-" + store::storetest::UniqueName("s")};
    db_ = store::storetest::UniqueName("vt_" + prefix_);
    ASSERT_FALSE(store::storetest::AdminExec(
        pg_, "postgres", "CREATE ROLE " + login_.user + " LOGIN NOINHERIT PASSWORD '" + login_.password + "'"));
    ASSERT_FALSE(store::storetest::AdminExec(pg_, "postgres", "CREATE DATABASE " + db_ + " OWNER " + login_.user));
    ASSERT_FALSE(store::storetest::AdminExec(pg_, db_, "ALTER SCHEMA public OWNER TO " + login_.user));
    ASSERT_TRUE(Install());
    plan_ = Plan();
  }
  void TearDown() override {
    if (!db_.empty()) {
      (void)store::storetest::AdminExec(pg_, "postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
      (void)store::storetest::AdminExec(pg_, "postgres", "DROP ROLE IF EXISTS " + login_.user);
    }
    TestHome::TearDown();
  }
  // The installed settings of this HOME.
  InstalledSettingsLoader Loader() const {
    return [this](std::string_view kind) {
      return loadUserSettingsFrom(kind, Env(), plan_.manifestPath, plan_.dataDir, plan_.logDir, plan_.vaultDir);
    };
  }

  store::storetest::Server pg_;
  store::storetest::Login login_;
  std::string db_;
  userInstallPlan plan_;

 private:
  std::string prefix_;
};

}  // namespace veltrano::app::testing
