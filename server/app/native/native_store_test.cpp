/*
 * Opens the store stack against a real PostgreSQL schema and checks who may own it, which errors
 * callers see and when the store is released. Ownership is the main probe: an installed server can
 * open the schema only while no other one holds it, so a successful second opening proves that the
 * first store was closed. A listener that accepts but never answers serves both as a database that
 * hangs and as proof that nothing connected.
 */
#include "server/app/native/native_store.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/installation/native_database.h"
#include "server/app/installation/native_schema_fixture_test.h"
#include "server/app/native/native_application.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/runtime_fixture.h"

namespace veltrano::app {
namespace {

namespace pg = store::postgres;
namespace fs = std::filesystem;
const std::string kKey(32, 'k');

// Walks down through the wrappers by Unwrap until it meets the PostgreSQL store. Gives null when a
// layer is neither that store nor a wrapper, so callers check the result or rely on an opening
// that succeeded.
pg::Store* backendOf(const std::shared_ptr<store::Store>& s) {
  store::Store* at = s.get();
  while (at != nullptr) {
    if (auto* p = dynamic_cast<pg::Store*>(at)) return p;
    auto* w = dynamic_cast<store::Wrapper*>(at);
    at = w ? w->Unwrap() : nullptr;
  }
  return nullptr;
}

// Adds two kinds of configuration on the same prepared database: the installed server, which takes
// ownership, and the plain run, which does not.
class StoreOpeningTest : public NativeSchemaTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it is checked
    // here before the schema is prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    PrepareNativeSchema(kKey, "vt-store");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    RuntimeTest::TearDown();
  }

  // The configuration of an installed server whose sealed profile names dsn.
  Config Installed(std::string_view dsn, std::string_view maxConns = "1") {
    // The connection comes from the profile, not from an environment variable as in Plain. The
    // limit of one connection is the default here because it is the case that the store has to
    // raise.
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    p.Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(std::string(dsn))};
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_ + "/data"},
                                                      {"VELTRANO_DB_MAX_OPEN_CONNS", std::string(maxConns)},
                                                      {"VELTRANO_BOOTSTRAP_DIR", dir_}}),
                                      kKey, p);
    EXPECT_TRUE(c) << c.error().Text();
    return withPersonalInstallation(c.value_or(Config{}));
  }
  // The environment-only configuration of a plain run.
  Config Plain(std::string_view dsn) {
    // The key file is written before the configuration is loaded, and readable by its owner only.
    Spit(dir_ + "/master.key", std::string(64, 'a'));
    ::chmod((dir_ + "/master.key").c_str(), 0600);
    auto c = loadConfiguredKeyWithRuntime(testing::Fixed({{"VELTRANO_DB_DSN", std::string(dsn)},
                                                          {"VELTRANO_DATA_DIR", dir_ + "/plain"},
                                                          {"VELTRANO_MASTER_KEY_FILE", dir_ + "/master.key"},
                                                          {"VELTRANO_DB_MAX_OPEN_CONNS", "1"}}),
                                          nullptr, nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(Config{});
  }
  static void Spit(const std::string& p, const std::string& s) { keyvault::testfiles::Spit(p, s); }
};

TEST_F(StoreOpeningTest, InstalledServerOwnsItsSchemaAndAPlainRunDoesNot) {
  auto installed = openStore(Installed(dsn_));
  ASSERT_TRUE(installed) << installed.error().Text();
  pg::Store* backend = backendOf(*installed);
  ASSERT_NE(backend, nullptr);
  // Configured as 1 and raised to 2, because ownership keeps one connection for itself.
  EXPECT_EQ(backend->MaxConns(), 2);
  // No error means that this store holds the ownership at this moment.
  EXPECT_FALSE(backend->AssertExclusiveRuntime(Context()));
  // The stack: latch over observer over PostgreSQL, with the tracker found by unwrapping.
  EXPECT_NE(store::persistlatch::LatchOf(*installed), nullptr);
  EXPECT_NE(datachanges::FromStore(*installed), nullptr);
  // The data directory did not exist before; a personal installation creates it with access for
  // the owner alone.
  EXPECT_EQ(fs::status(dir_ + "/data").permissions() & fs::perms::all, fs::perms::owner_all);

  // A second server on the same schema is refused and keeps no pool.
  auto second = openStore(Installed(dsn_));
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), pg::kErrActiveRuntime)) << second.error().Text();
  EXPECT_EQ(second.error().Text(), "postgres: this native installation already has an active runtime");

  // Closing the first store gives up the ownership, which the third opening then needs. The
  // refused second one must not have disturbed it.
  ASSERT_FALSE((*installed)->Close());
  auto third = openStore(Installed(dsn_));
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_FALSE((*third)->Close());

  // A plain run with the same database and one connection keeps one and takes no ownership, so a
  // second plain run opens beside it.
  auto plain = openStore(Plain(server().URL(login_, db_) + "?sslmode=disable"));
  ASSERT_TRUE(plain) << plain.error().Text();
  // The configured 1 stays 1, since no connection is set aside for ownership.
  EXPECT_EQ(backendOf(*plain)->MaxConns(), 1);
  auto plainToo = openStore(Plain(server().URL(login_, db_) + "?sslmode=disable"));
  ASSERT_TRUE(plainToo) << plainToo.error().Text();
  EXPECT_FALSE((*plain)->Close());
  EXPECT_FALSE((*plainToo)->Close());
}

TEST_F(StoreOpeningTest, InstalledServerErrors) {
  // An unprepared schema keeps the contract error itself.
  const auto other = MakeRole("NOINHERIT");
  // A new database whose schema was never prepared: the login works, so the refusal is about the
  // schema and not about access.
  const std::string empty = MakeDatabase(other.user);
  Admin("ALTER SCHEMA public OWNER TO " + other.user, empty);
  auto unprepared = openStore(Installed(server().URL(other, empty)));
  ASSERT_FALSE(unprepared);
  EXPECT_TRUE(errors::Is(unprepared.error(), pg::kErrRuntimeContract)) << unprepared.error().Text();
  // The error was not turned into an application error, so callers can still recognise the
  // contract error directly.
  EXPECT_FALSE(apperr::From(unprepared.error()));

  // Here opening itself fails, and such errors are translated into an application code.
  auto refused = openStore(Installed(server().URL({login_.user, "wrong"}, db_)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "database.authentication_failed")) << refused.error().Text();

  // A database that never answers ends by the deadline, as unavailable.
  http::httptest::HostileListener silent(http::httptest::HostileListener::Kind::kSilent);
  // Uses 300 milliseconds in place of the 15 second default, so the test does not wait out the
  // full time.
  auto timedOut = openStoreWithin(Installed(Sprintf("postgres://v:pw@127.0.0.1:%d/db", silent.port())),
                                  std::chrono::milliseconds(300));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(apperr::HasCode(timedOut.error(), "database.unreachable")) << timedOut.error().Text();
  // The translated error keeps its cause, so both the code for the user and the internal reason
  // can be tested.
  EXPECT_TRUE(errors::Is(apperr::From(timedOut.error())->Cause(), kErrNativeDatabaseUnavailable));
}

TEST_F(StoreOpeningTest, RefusedConfigurationsNeverConnect) {
  http::httptest::HostileListener silent(http::httptest::HostileListener::Kind::kSilent);
  Config pending = Installed(Sprintf("postgres://v:pw@127.0.0.1:%d/db", silent.port()));
  auto recovery = std::make_shared<ServerRecovery>();
  recovery->bootstrapDirectory = dir_;
  pending.SetRecovery(recovery);
  auto got = openStore(pending);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "bootstrap: server recovery requires maintenance before runtime startup");
  // No connection and no data directory: the pending recovery is refused before either step.
  EXPECT_EQ(silent.accepted(), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/data"));
}

TEST_F(StoreOpeningTest, TheApplicationGetsTheStoreAndAFailedCompositionClosesIt) {
  nativeServerOptions options;
  options.config = Installed(dsn_);
  // Without a composition the store is opened, then closed again: a second server may take it.
  auto none = newHandler(options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoComposition);

  // Holds a reference beyond the failed composition. The store therefore cannot be released by its
  // last owner going away, and the later opening succeeds only if newHandler closed it explicitly.
  std::shared_ptr<store::Store> handed;
  SetNativeComposition([&](const nativeServerOptions&, std::shared_ptr<store::Store> s, time::Time,
                           std::shared_ptr<const webbundle::FS> bundle) -> Result<nativeApplication> {
    handed = s;
    EXPECT_NE(bundle, nullptr);
    return Fail(errors::New("composition: refused"));
  });
  auto refused = newHandler(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "composition: refused");
  ASSERT_NE(handed, nullptr);
  // The composition receives the whole stack, not the bare PostgreSQL store: the tracker is found
  // by unwrapping.
  EXPECT_NE(datachanges::FromStore(handed), nullptr);
  // Closed: the ownership is free for the next server.
  auto next = openStore(Installed(dsn_));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_FALSE((*next)->Close());
  // The composition is set outside this test's objects and captures a local by reference, so it is
  // removed before that local ends.
  SetNativeComposition(nullptr);
}

}  // namespace
}  // namespace veltrano::app
