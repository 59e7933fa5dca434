// Test support for the schema, document and journal tests: databases of their own whose public schema
// belongs to the owner login, and one migrated database shared by the document and journal tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::store::postgres::fixture {

// A fresh database whose public schema belongs to the owner. The owner login is NOINHERIT, so owning the
// database alone gives it no CREATE there.
inline Result<std::unique_ptr<storetest::TempDatabase>> OwnedDatabase(const storetest::Server& s,
                                                                      std::string_view prefix) {
  auto db = storetest::TempDatabase::Create(s, prefix);
  if (!db) return Fail(db.error());
  if (Error e = storetest::AdminExec(s, (*db)->name(), "ALTER SCHEMA public OWNER TO \"" + s.owner.user + "\"")) {
    return Fail(e);
  }
  return db;
}

// A fresh owned database with the schema migrated by the owner for the application role.
inline Result<std::unique_ptr<storetest::TempDatabase>> MigratedDatabase(const storetest::Server& s,
                                                                         const std::shared_ptr<store::Cipher>& cipher,
                                                                         std::string_view prefix) {
  auto db = OwnedDatabase(s, prefix);
  if (!db) return Fail(db.error());
  auto owner = Open(Context(), s.KeyValue(s.owner, (*db)->name()), cipher, {WithAppRole(s.app.user)});
  if (!owner) return Fail(owner.error());
  Error err = (*owner)->Migrate(Context());
  (void)(*owner)->Close();
  if (err) return Fail(err);
  return db;
}

inline std::mutex migrated_mu;
inline std::unique_ptr<storetest::TempDatabase> migrated_db;
// A second installation for the binary's restores, made on first use (guarded by migrated_mu).
inline std::unique_ptr<storetest::TempDatabase> target_db;

// Drops the databases while the libraries they need are still up.
class DropMigrated : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(migrated_mu);
    migrated_db.reset();
    target_db.reset();
  }
};
inline ::testing::Environment* const drop_migrated = ::testing::AddGlobalTestEnvironment(new DropMigrated);

// One migrated database for all tests of the binary that use it, the app role granted. Tests keep apart
// by using tenants of their own.
class MigratedTest : public storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::lock_guard lock(migrated_mu);
    if (!migrated_db) {
      auto db = MigratedDatabase(server(), cipher_, "vt_docs");
      ASSERT_TRUE(db) << db.error().Text();
      migrated_db = std::move(*db);
    }
    dbname_ = migrated_db->name();
  }

  const std::string& dbname() const { return dbname_; }

  // A store on the migrated database as the application role.
  std::shared_ptr<Store> OpenApp() {
    auto s = Open(Context(), server().KeyValue(server().app, dbname_), cipher_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Store> OpenOwner() {
    auto s = Open(Context(), server().KeyValue(server().owner, dbname_), cipher_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  // A store as the application role on a second migrated database, shared by the tests of the binary:
  // another installation to restore into, here under the given cipher.
  std::shared_ptr<Store> OpenTarget(const std::shared_ptr<store::Cipher>& cipher) {
    std::lock_guard lock(migrated_mu);
    if (!target_db) {
      auto db = MigratedDatabase(server(), cipher, "vt_target");
      EXPECT_TRUE(db) << db.error().Text();
      if (!db) return nullptr;
      target_db = std::move(*db);
    }
    auto s = Open(Context(), server().KeyValue(server().app, target_db->name()), cipher);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  // A tenant no other test uses.
  static tenant::ID FreshTenant() { return tenant::MustParse(storetest::UniqueName("t")); }

  // The first column of the first row, as the superuser.
  std::string Admin(std::string_view sql) {
    auto v = storetest::AdminQuery(server(), dbname_, sql);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : "";
  }
  void AdminExec(std::string_view sql) {
    Error e = storetest::AdminExec(server(), dbname_, sql);
    ASSERT_FALSE(e) << e.Text();
  }

  std::shared_ptr<storetest::TestCipher> cipher_ = std::make_shared<storetest::TestCipher>();

 private:
  std::string dbname_;
};

// A migrated database with a store open as the application role and a pharmacy of its own per test.
class AppStoreTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
    tenant_ = FreshTenant();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  std::shared_ptr<Store> store_;
  tenant::ID tenant_;
};

// A store as the application role on the shared migrated database, for suites registered before the
// tests run (contract suites over a factory). nullptr without a server; under CI that is a failure.
inline std::shared_ptr<Store> OpenSharedApp() {
  const auto server = storetest::FromEnvironment();
  if (!server) {
    if (storetest::InCI()) ADD_FAILURE() << "no PostgreSQL server configured under CI";
    return nullptr;
  }
  static const auto cipher = std::make_shared<storetest::TestCipher>();
  std::lock_guard lock(migrated_mu);
  if (!migrated_db) {
    auto db = MigratedDatabase(*server, cipher, "vt_docs");
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return nullptr;
    }
    migrated_db = std::move(*db);
  }
  auto s = Open(Context(), server->KeyValue(server->app, migrated_db->name()), cipher);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return *s;
}

// Runs body in a transaction of s with "app.tenant" set to scope, handing it the raw query interface.
inline Error RawTx(Store& s, std::string_view scope, const std::function<Error(Querier&)>& body) {
  return s.InTx(Context(), [&](store::Store& bound) -> Error {
    Querier& q = *dynamic_cast<Store&>(bound).Transaction();
    if (auto r = q.Query(Context(), "SELECT set_config('app.tenant', $1, true)", {Param::Text(scope)}); !r) {
      return r.error();
    }
    return body(q);
  });
}

}  // namespace veltrano::store::postgres::fixture
