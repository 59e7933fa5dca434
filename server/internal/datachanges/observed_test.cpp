// The observed layer over the PostgreSQL store: what committed writes publish, and what they do not.
#include "server/internal/datachanges/observed.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::datachanges {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// ---- a migrated database for the whole binary ----

std::mutex dbMu;
std::unique_ptr<store::storetest::TempDatabase> migratedDB;

class DropDatabase : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(dbMu);
    migratedDB.reset();
  }
};
::testing::Environment* const dropDatabase = ::testing::AddGlobalTestEnvironment(new DropDatabase);

Result<std::string> MigratedDatabase(const store::storetest::Server& s, const std::shared_ptr<store::Cipher>& cipher) {
  std::lock_guard lock(dbMu);
  if (migratedDB) return migratedDB->name();
  auto db = store::storetest::TempDatabase::Create(s, "vt_observed");
  if (!db) return Fail(db.error());
  // The owner login is NOINHERIT: owning the database alone gives it no CREATE in public.
  if (Error e = store::storetest::AdminExec(s, (*db)->name(), "ALTER SCHEMA public OWNER TO \"" + s.owner.user + "\"")) {
    return Fail(e);
  }
  auto owner = store::postgres::Open(Context(), s.KeyValue(s.owner, (*db)->name()), cipher,
                                     {store::postgres::WithAppRole(s.app.user)});
  if (!owner) return Fail(owner.error());
  Error err = (*owner)->Migrate(Context());
  (void)(*owner)->Close();
  if (err) return Fail(err);
  migratedDB = std::move(*db);
  return migratedDB->name();
}

class ObservedOnPostgres : public store::storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto name = MigratedDatabase(server(), cipher_);
    ASSERT_TRUE(name) << name.error().Text();
    auto pg = store::postgres::Open(Context(), server().KeyValue(server().app, *name), cipher_);
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = *pg;
    tracker_ = std::make_shared<Tracker>(clock_);
    store_ = Observe(pg_, tracker_);
  }
  void TearDown() override {
    if (pg_) (void)pg_->Close();
  }

  static tenant::ID FreshTenant() { return tenant::MustParse(store::storetest::UniqueName("t")); }

  // The current position of the tenant's feed (administrative, so "clients" shows too).
  std::string Cursor(const tenant::ID& t) { return Changes(*tracker_, t, "").Cursor; }
  static Snapshot Changes(Tracker& tracker, const tenant::ID& t, const std::string& cursor) {
    auto snap = tracker.ReadAdministrative(Context(), t, cursor);
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap.value_or(Snapshot{});
  }
  std::vector<std::string> MovedSince(const tenant::ID& t, std::string& cursor) {
    auto snap = Changes(*tracker_, t, cursor);
    EXPECT_FALSE(snap.Reset);
    cursor = snap.Cursor;
    return snap.Changed;
  }

  static store::PutRequest Doc(std::string id, std::string payload, std::int64_t expected = -1) {
    return store::PutRequest{std::move(id), std::move(payload), {}, expected};
  }
  Result<store::Record> Put(const tenant::ID& t, const store::Collection& c, std::string id, std::string payload) {
    return store_->Documents().Put(Context(), t, c, Doc(std::move(id), std::move(payload)));
  }

  std::shared_ptr<store::storetest::TestCipher> cipher_ = std::make_shared<store::storetest::TestCipher>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Now());
  std::shared_ptr<store::postgres::Store> pg_;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(ObservedOnPostgres, WritesOutsideATransactionPublishAtOnce) {
  const auto t = FreshTenant();
  std::string cursor = Cursor(t);
  ASSERT_TRUE(Put(t, store::kStaff, "s1", R"({"name":"Anna"})"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("accounts", "staff"));

  // Rewriting the same content moves nothing; another value does.
  ASSERT_TRUE(Put(t, store::kStaff, "s1", R"({ "name" : "Anna" })"));
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
  ASSERT_TRUE(Put(t, store::kStaff, "s1", R"({"name":"Berta"})"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("accounts", "staff"));

  ASSERT_TRUE(Put(t, store::kPrintLog, "p1", "{}"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("printing"));
  ASSERT_FALSE(store_->Documents().Delete(Context(), t, store::kPrintLog, "p1"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("printing"));
  // A failed delete moves nothing.
  EXPECT_TRUE(store_->Documents().Delete(Context(), t, store::kPrintLog, "p1"));
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());

  ASSERT_TRUE(store_->Journal().Append(Context(), t, "order-1", R"({"step":1})"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("protocols"));

  // A collection without topics publishes nothing.
  ASSERT_TRUE(Put(t, store::kFeatureLeases, "l1", R"({"n":1})"));
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
}

TEST_F(ObservedOnPostgres, TransactionsPublishOnlyAfterCommit) {
  const auto a = FreshTenant();
  const auto b = FreshTenant();
  std::string ca = Cursor(a);
  std::string cb = Cursor(b);
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    if (auto r = tx.Documents().Put(Context(), a, store::kStaff, Doc("s1", "{}")); !r) return r.error();
    if (auto r = tx.Documents().Put(Context(), b, store::kConsumables, Doc("c1", "{}")); !r) return r.error();
    if (auto r = tx.Journal().Append(Context(), b, "order-1", "{}"); !r) return r.error();
    EXPECT_THAT(Changes(*tracker_, a, ca).Changed, IsEmpty());
    EXPECT_THAT(Changes(*tracker_, b, cb).Changed, IsEmpty());
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(MovedSince(a, ca), ElementsAre("accounts", "staff"));
  EXPECT_THAT(MovedSince(b, cb), ElementsAre("consumables", "protocols"));

  // A body that fails publishes nothing, and nothing was stored.
  const Error refused = errors::New("refused");
  err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    if (auto r = tx.Documents().Put(Context(), a, store::kStaff, Doc("s2", "{}")); !r) return r.error();
    return refused;
  });
  EXPECT_TRUE(errors::Is(err, refused));
  EXPECT_THAT(MovedSince(a, ca), IsEmpty());
  auto gone = store_->Documents().Get(Context(), a, store::kStaff, "s2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), store::kErrNotFound));
}

TEST_F(ObservedOnPostgres, NestedTransactionPublishesWithTheOuterCommit) {
  const auto t = FreshTenant();
  std::string cursor = Cursor(t);
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    Error inner = tx.InTx(Context(), [&](store::Store& nested) -> Error {
      return ErrOf(nested.Documents().Put(Context(), t, store::kBatches, Doc("b1", "{}")));
    });
    if (inner) return inner;
    EXPECT_THAT(Changes(*tracker_, t, cursor).Changed, IsEmpty());
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("batch-production", "inventory"));
}

TEST_F(ObservedOnPostgres, RetriedTransactionPublishesOnlyItsCommittedAttempt) {
  const auto t = FreshTenant();
  ASSERT_TRUE(pg_->Documents().Put(Context(), t, store::kStaff, Doc("shared", R"({"n":0})")));

  // Two layers over one database, each with a tracker of its own, so each transaction's report is seen
  // apart. The first attempt of each writes a consumable, later attempts a print-log entry.
  struct Side {
    std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
    std::shared_ptr<store::Store> layer;
    std::string cursor;
    std::atomic<int> attempts{0};
    Error err;
  };
  Side sides[2];
  for (auto& s : sides) {
    s.layer = Observe(pg_, s.tracker);
    s.cursor = Changes(*s.tracker, t, "").Cursor;
  }
  std::atomic<int> read{0};

  auto run = [&](Side& side, int n) {
    side.err = side.layer->InTx(Context(), [&](store::Store& tx) -> Error {
      const int attempt = ++side.attempts;
      if (auto r = tx.Documents().Get(Context(), t, store::kStaff, "shared"); !r) return r.error();
      if (attempt == 1) {
        // Both have read the shared document before either writes it: one of them must fail to
        // serialise and run again.
        ++read;
        for (int i = 0; i < 500 && read.load() < 2; ++i) std::this_thread::sleep_for(10ms);
        auto r = tx.Documents().Put(Context(), t, store::kConsumables, Doc("c" + std::to_string(n), "{}"));
        if (!r) return r.error();
      } else {
        auto r = tx.Documents().Put(Context(), t, store::kPrintLog, Doc("p" + std::to_string(n), "{}"));
        if (!r) return r.error();
      }
      return ErrOf(tx.Documents().Put(Context(), t, store::kStaff, Doc("shared", R"({"n":)" + std::to_string(n) + "}")));
    });
  };
  std::thread first([&] { run(sides[0], 1); });
  run(sides[1], 2);
  first.join();
  ASSERT_FALSE(sides[0].err) << sides[0].err.Text();
  ASSERT_FALSE(sides[1].err) << sides[1].err.Text();
  ASSERT_EQ(sides[0].attempts + sides[1].attempts, 3) << "exactly one transaction should have run again";

  // The committed attempts' topics moved; the rolled-back attempt left no trace.
  for (auto& s : sides) {
    auto snap = Changes(*s.tracker, t, s.cursor);
    EXPECT_FALSE(snap.Reset);
    if (s.attempts == 1) {
      EXPECT_THAT(snap.Changed, ElementsAre("accounts", "consumables", "staff"));
    } else {
      EXPECT_THAT(snap.Changed, ElementsAre("accounts", "printing", "staff"));
    }
  }
}

}  // namespace
}  // namespace veltrano::datachanges
