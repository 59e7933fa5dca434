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

// Reduces a Result to its Error, empty on success, so a transaction body can end with a single
// write and return its outcome.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// ---- a migrated database for the whole binary ----

std::mutex dbMu;
// Created by the first test that asks for it and then shared; dbMu guards both its creation and
// its removal.
std::unique_ptr<store::storetest::TempDatabase> migratedDB;

// Googletest runs this teardown after the last test and owns the object registered below. Dropping
// the database here keeps that work out of static destruction, where other globals may already be
// gone.
class DropDatabase : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(dbMu);
    migratedDB.reset();
  }
};
::testing::Environment* const dropDatabase = ::testing::AddGlobalTestEnvironment(new DropDatabase);

// The first call creates and migrates the database, later calls only return its name. The steps
// depend on each other: the schema needs its new owner before that owner can migrate it. The lock
// is held throughout, so two callers cannot both create one.
Result<std::string> MigratedDatabase(const store::storetest::Server& s, const std::shared_ptr<store::Cipher>& cipher) {
  std::lock_guard lock(dbMu);
  if (migratedDB) return migratedDB->name();
  auto db = store::storetest::TempDatabase::Create(s, "vt_observed");
  if (!db) return Fail(db.error());
  // The owner login is NOINHERIT: owning the database alone gives it no CREATE in public.
  if (Error e =
          store::storetest::AdminExec(s, (*db)->name(), "ALTER SCHEMA public OWNER TO \"" + s.owner.user + "\"")) {
    return Fail(e);
  }
  auto owner = store::postgres::Open(Context(), s.KeyValue(s.owner, (*db)->name()), cipher,
                                     {store::postgres::WithAppRole(s.app.user)});
  if (!owner) return Fail(owner.error());
  // The error is kept until the owner's store is closed, so that connection is released on failure
  // as well.
  Error err = (*owner)->Migrate(Context());
  (void)(*owner)->Close();
  if (err) return Fail(err);
  // Assigned last, so a failed setup leaves the global empty and the next test tries again instead
  // of using a half-migrated database.
  migratedDB = std::move(*db);
  return migratedDB->name();
}

// Each test gets its own store, tracker and observed layer over the one shared database. Tests are
// kept apart by fresh tenants, not by cleaning tables.
class ObservedOnPostgres : public store::storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The base setup may skip or fail the test, and a return there does not stop this function;
    // without the check the code below would go on without a usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    auto name = MigratedDatabase(server(), cipher_);
    ASSERT_TRUE(name) << name.error().Text();
    // Opened with the app login, not the owner's that ran the migration, so the tests write with
    // the application's rights.
    auto pg = store::postgres::Open(Context(), server().KeyValue(server().app, *name), cipher_);
    ASSERT_TRUE(pg) << pg.error().Text();
    pg_ = *pg;
    // The tracker shares the fixture's clock, so advancing clock_ is what lets deadlines fall due
    // without real waiting.
    tracker_ = std::make_shared<Tracker>(clock_);
    store_ = Observe(pg_, tracker_);
  }
  void TearDown() override {
    // Null when SetUp stopped early.
    if (pg_) (void)pg_->Close();
  }

  // A unique tenant per test keeps documents and feed positions from mixing, since the database
  // outlives the single test.
  static tenant::ID FreshTenant() { return tenant::MustParse(store::storetest::UniqueName("t")); }

  // The current position of the tenant's feed (administrative, so "clients" shows too).
  std::string Cursor(const tenant::ID& t) { return Changes(*tracker_, t, "").Cursor; }
  // Takes the cursor by const reference and leaves it alone, so a test can look at the feed in the
  // middle of a transaction and still measure from the same position afterwards.
  static Snapshot Changes(Tracker& tracker, const tenant::ID& t, const std::string& cursor) {
    auto snap = tracker.ReadAdministrative(Context(), t, cursor);
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap.value_or(Snapshot{});
  }
  // Moves the caller's cursor forward, so each call reports only what moved since the one before,
  // and a second call with no write between them returns an empty list. A Reset would mean the
  // cursor could not be continued, which none of these tests expects.
  std::vector<std::string> MovedSince(const tenant::ID& t, std::string& cursor) {
    auto snap = Changes(*tracker_, t, cursor);
    EXPECT_FALSE(snap.Reset);
    cursor = snap.Cursor;
    return snap.Changed;
  }

  // With the default of -1 the tests use the same request for a first write and for later rewrites
  // of the same id.
  static store::PutRequest Doc(std::string id, std::string payload, std::int64_t expected = -1) {
    return store::PutRequest{std::move(id), std::move(payload), {}, expected};
  }
  // Goes through the observed layer; tests that want a write the tracker does not see call pg_
  // directly.
  Result<store::Record> Put(const tenant::ID& t, const store::Collection& c, std::string id, std::string payload) {
    return store_->Documents().Put(Context(), t, c, Doc(std::move(id), std::move(payload)));
  }

  std::shared_ptr<store::storetest::TestCipher> cipher_ = std::make_shared<store::storetest::TestCipher>();
  // Starts at the current time, then stands still until a test advances it, which makes exact
  // checks such as 299 and 300 seconds possible.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Now());
  // Kept beside store_ so tests can write underneath the layer, and closed by TearDown.
  std::shared_ptr<store::postgres::Store> pg_;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<store::Store> store_;
};

// Follows single writes through the branch of record that publishes directly. Every step reads the
// feed with the same cursor, so an unexpected topic shows up at the step that caused it.
TEST_F(ObservedOnPostgres, WritesOutsideATransactionPublishAtOnce) {
  const auto t = FreshTenant();
  std::string cursor = Cursor(t);
  ASSERT_TRUE(Put(t, store::kStaff, "s1", R"({"name":"Anna"})"));
  // One staff document belongs to two topics, and the feed lists them in alphabetical order, which
  // ElementsAre checks.
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("accounts", "staff"));

  // Rewriting the same content moves nothing; another value does.
  ASSERT_TRUE(Put(t, store::kStaff, "s1", R"({ "name" : "Anna" })"));
  // The two texts differ in their spaces, so this shows that the layer compares the parsed content
  // and not the bytes. The version went up by exactly one, which the rewrite check also needs.
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
  ASSERT_TRUE(Put(t, store::kStaff, "s1", R"({"name":"Berta"})"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("accounts", "staff"));

  ASSERT_TRUE(Put(t, store::kPrintLog, "p1", "{}"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("printing"));
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the delete
  // succeeded.
  ASSERT_FALSE(store_->Documents().Delete(Context(), t, store::kPrintLog, "p1"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("printing"));
  // A failed delete moves nothing.
  EXPECT_TRUE(store_->Documents().Delete(Context(), t, store::kPrintLog, "p1"));
  // The document is already gone, so the inner store returns an error and Delete leaves before it
  // records topics.
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());

  ASSERT_TRUE(store_->Journal().Append(Context(), t, "order-1", R"({"step":1})"));
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("protocols"));

  // A collection without topics publishes nothing.
  ASSERT_TRUE(Put(t, store::kFeatureLeases, "l1", R"({"n":1})"));
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
}

TEST_F(ObservedOnPostgres, TransactionsPublishOnlyAfterCommit) {
  // Two tenants in one transaction show that the collected topics are kept apart by tenant and
  // published to each feed separately.
  const auto a = FreshTenant();
  const auto b = FreshTenant();
  std::string ca = Cursor(a);
  std::string cb = Cursor(b);
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    if (auto r = tx.Documents().Put(Context(), a, store::kStaff, Doc("s1", "{}")); !r) return r.error();
    if (auto r = tx.Documents().Put(Context(), b, store::kConsumables, Doc("c1", "{}")); !r) return r.error();
    if (auto r = tx.Journal().Append(Context(), b, "order-1", "{}"); !r) return r.error();
    // Read through the shared tracker while the transaction is still open. Both writes above have
    // succeeded, yet their topics are only in the transaction's records.
    EXPECT_THAT(Changes(*tracker_, a, ca).Changed, IsEmpty());
    EXPECT_THAT(Changes(*tracker_, b, cb).Changed, IsEmpty());
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(MovedSince(a, ca), ElementsAre("accounts", "staff"));
  // The consumable and the journal entry come from different views of the bound layer but end in
  // the same records, so they arrive together.
  EXPECT_THAT(MovedSince(b, cb), ElementsAre("consumables", "protocols"));

  // A body that fails publishes nothing, and nothing was stored.
  const Error refused = errors::New("refused");
  // The write itself succeeds and records its topics, then the body returns an error. InTx passes
  // that error on before its publishing loop, and the records are discarded with the attempt.
  err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    if (auto r = tx.Documents().Put(Context(), a, store::kStaff, Doc("s2", "{}")); !r) return r.error();
    return refused;
  });
  EXPECT_TRUE(errors::Is(err, refused));
  EXPECT_THAT(MovedSince(a, ca), IsEmpty());
  // Read outside the transaction to show that the document was rolled back along with its report.
  auto gone = store_->Documents().Get(Context(), a, store::kStaff, "s2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), store::kErrNotFound));
}

// The store handed to the body is itself an observed layer, so calling InTx on it takes the nested
// branch, which shares the outer records instead of starting new ones.
TEST_F(ObservedOnPostgres, NestedTransactionPublishesWithTheOuterCommit) {
  const auto t = FreshTenant();
  std::string cursor = Cursor(t);
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    Error inner = tx.InTx(Context(), [&](store::Store& nested) -> Error {
      return ErrOf(nested.Documents().Put(Context(), t, store::kBatches, Doc("b1", "{}")));
    });
    if (inner) return inner;
    // The nested call has already returned successfully here, but only the outer commit may
    // publish.
    EXPECT_THAT(Changes(*tracker_, t, cursor).Changed, IsEmpty());
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("batch-production", "inventory"));
}

TEST_F(ObservedOnPostgres, RetriedTransactionPublishesOnlyItsCommittedAttempt) {
  const auto t = FreshTenant();
  // Written below the layers, so neither side's tracker reports the seed document.
  ASSERT_TRUE(pg_->Documents().Put(Context(), t, store::kStaff, Doc("shared", R"({"n":0})")));

  // Two layers over one database, each with a tracker of its own, so each transaction's report is seen
  // apart. The first attempt of each writes a consumable, later attempts a print-log entry.
  struct Side {
    // Separate trackers are needed because a shared one would merge the topics of both
    // transactions and hide which attempt they came from.
    std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
    std::shared_ptr<store::Store> layer;
    std::string cursor;
    // Counts runs of the body, including those that are rolled back, and so tells the retried side
    // from the other.
    std::atomic<int> attempts{0};
    Error err;
  };
  Side sides[2];
  for (auto& s : sides) {
    s.layer = Observe(pg_, s.tracker);
    s.cursor = Changes(*s.tracker, t, "").Cursor;
  }
  // Counts the sides whose first attempt has read the shared document; both wait on it before
  // writing.
  std::atomic<int> read{0};

  auto run = [&](Side& side, int n) {
    side.err = side.layer->InTx(Context(), [&](store::Store& tx) -> Error {
      const int attempt = ++side.attempts;
      if (auto r = tx.Documents().Get(Context(), t, store::kStaff, "shared"); !r) return r.error();
      if (attempt == 1) {
        // Both have read the shared document before either writes it: one of them must fail to
        // serialise and run again.
        ++read;
        // Waits up to 500 times 10 ms, about 5 seconds, for the other side. The limit keeps the
        // test from hanging if the other side fails before its read.
        for (int i = 0; i < 500 && read.load() < 2; ++i) std::this_thread::sleep_for(10ms);
        auto r = tx.Documents().Put(Context(), t, store::kConsumables, Doc("c" + std::to_string(n), "{}"));
        if (!r) return r.error();
      } else {
        // A different collection from the first attempt, so a leaked first attempt would show as
        // "consumables" on the retried side.
        auto r = tx.Documents().Put(Context(), t, store::kPrintLog, Doc("p" + std::to_string(n), "{}"));
        if (!r) return r.error();
      }
      // Both sides write the document both have read, which forces the conflict. The values 1 and
      // 2 differ from the seed's 0 and from each other, so the write is a real change for
      // whichever side comes second.
      return ErrOf(
          tx.Documents().Put(Context(), t, store::kStaff, Doc("shared", R"({"n":)" + std::to_string(n) + "}")));
    });
  };
  // One side runs on its own thread and the other on this one. The join comes before the results
  // are read, so err and attempts are final by then.
  std::thread first([&] { run(sides[0], 1); });
  run(sides[1], 2);
  first.join();
  ASSERT_FALSE(sides[0].err) << sides[0].err.Text();
  ASSERT_FALSE(sides[1].err) << sides[1].err.Text();
  // One side needs a single run and the other two, 1 + 2 = 3. Which side loses is left to the
  // database, so the checks below look at each side's own count.
  ASSERT_EQ(sides[0].attempts + sides[1].attempts, 3) << "exactly one transaction should have run again";

  // The committed attempts' topics moved; the rolled-back attempt left no trace.
  for (auto& s : sides) {
    auto snap = Changes(*s.tracker, t, s.cursor);
    EXPECT_FALSE(snap.Reset);
    if (s.attempts == 1) {
      // "accounts" and "staff" come from the shared document on both sides; only the middle topic
      // depends on the attempt.
      EXPECT_THAT(snap.Changed, ElementsAre("accounts", "consumables", "staff"));
    } else {
      EXPECT_THAT(snap.Changed, ElementsAre("accounts", "printing", "staff"));
    }
  }
}

// Shows both halves of Put for a lock: the changed claim time does not count as content, while the
// new lease end is still registered as a deadline.
TEST_F(ObservedOnPostgres, LockRenewalMovesNothingButItsLeaseEnd) {
  const auto t = FreshTenant();
  auto lock = [](time::Time claimed) {
    return R"({"station":"s1","process":false,"claimedAt":")" + claimed.FormatRFC3339Nano() + R"("})";
  };
  // A claim whose lease has long run out registers nothing.
  ASSERT_TRUE(Put(t, store::kOrderLocks, "o1", lock(clock_->Now() - 1h)));
  // Taken after the first claim, so whatever creating the lock document moved is already behind
  // the cursor.
  std::string cursor = Cursor(t);
  // Only claimedAt differs from the stored lock, so no topic moves, but the layer now watches a
  // lease end 300 seconds from here.
  ASSERT_TRUE(Put(t, store::kOrderLocks, "o1", lock(clock_->Now())));
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
  // One second short of the lease end. The next step of one second reaches exactly 300, and the
  // topic moves at that moment, not after it.
  clock_->Advance(299s);
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
  clock_->Advance(1s);
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("locks"));
  // A deadline moves its topic once; reading again after it has passed reports nothing new.
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());

  // Print leases belong to no topic and have no lease end here.
  ASSERT_TRUE(Put(t, store::kOrderLocks, "print-lease:o1", lock(clock_->Now())));
  // One second past the 300 at which an ordinary lock would have moved "locks", so a wrongly
  // registered deadline would show.
  clock_->Advance(301s);
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
}

TEST_F(ObservedOnPostgres, ReadingAPairingPoolWatchesItsOpenCandidates) {
  const auto t = FreshTenant();
  // One candidate that is still open and expires in 60 seconds by the fake clock.
  const std::string pool = R"({"HighWater":1,"Candidates":[{"ExpiresAt":")" +
                           (clock_->Now() + 60s).FormatRFC3339Nano() + R"(","Consumed":false}]})";
  // Written through the store below, so that only the read registers the expiry.
  ASSERT_TRUE(pg_->Documents().Put(Context(), t, store::kSettings, Doc("server-pairing-candidates", pool)));
  std::string cursor = Cursor(t);
  // The result's content does not matter here; passing the record through Get is what hands its
  // payload to the deadline rules.
  ASSERT_TRUE(store_->Documents().Get(Context(), t, store::kSettings, "server-pairing-candidates"));
  // 59 of the 60 seconds: nothing is due yet. The following second reaches the expiry and moves
  // "clients".
  clock_->Advance(59s);
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
  clock_->Advance(1s);
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("clients"));
  // "clients" is administrative: an ordinary read does not see it.
  auto plain = tracker_->Read(Context(), t, "");
  ASSERT_TRUE(plain);
  EXPECT_THAT(plain->Changed, IsEmpty());
}

// Walks through the two comparisons Put makes for cached partner data: one on content, which
// ignores fetch times, and one on the raw payload, which does not.
TEST_F(ObservedOnPostgres, UpstreamCacheRefreshMovesDataFreshness) {
  const auto t = FreshTenant();
  std::string cursor = Cursor(t);
  const std::string id = "foreign-snapshot:orders:open";
  const std::string first = R"({"fetchedAt":"2026-01-01T10:00:00Z","rows":[1,2]})";
  ASSERT_TRUE(Put(t, store::kOrderCache, id, first));
  // There is no earlier record, so both comparisons count the write as a change.
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("data-freshness", "orders"));

  ASSERT_TRUE(Put(t, store::kOrderCache, id, first));
  // The same bytes again pass both comparisons as unchanged, so not even the freshness topic
  // moves.
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());

  ASSERT_TRUE(Put(t, store::kOrderCache, id, R"({"fetchedAt":"2026-01-01T10:10:00Z","rows":[1,2]})"));
  // Only fetchedAt went from 10:00 to 10:10. The content comparison sees the same rows and leaves
  // "orders" alone; the raw payloads differ, so freshness moves.
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("data-freshness"));

  ASSERT_TRUE(Put(t, store::kOrderCache, id, R"({"fetchedAt":"2026-01-01T10:10:00Z","rows":[1,2,3]})"));
  // The fetch time stays and a row is added, so this time both comparisons find a difference.
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("data-freshness", "orders"));

  // A copy of an unknown kind belongs to no topic, not even to the freshness of partner data.
  ASSERT_TRUE(Put(t, store::kOrderCache, "foreign-snapshot:unknown", first));
  // The freshness step also requires a non-empty topic list, which keeps unknown copies out
  // although they lie in the same collection.
  EXPECT_THAT(MovedSince(t, cursor), IsEmpty());
}

// A view of the real store that counts reads and can write in between the layer's read and its write.
class Interposer final : public store::Store, public store::Documents {
 public:
  explicit Interposer(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}

  // The object is its own Documents view, so every document call made by the layer passes through
  // the overrides below.
  store::Documents& Documents() override { return *this; }
  store::Journal& Journal() override { return inner_->Journal(); }
  // Hands on the inner store's own transaction, so reads and writes made inside one are neither
  // counted nor interrupted.
  Error InTx(const Context& ctx, const store::TxFunc& fn) override { return inner_->InTx(ctx, fn); }
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  // The real store belongs to the fixture, which closes it in TearDown.
  Error Close() override { return Error(); }

  Result<store::Record> Get(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                            std::string_view id) override {
    ++gets;
    return inner_->Documents().Get(ctx, t, c, id);
  }
  Result<std::map<std::string, store::Record>> GetMany(const Context& ctx, const tenant::ID& t,
                                                       const store::Collection& c,
                                                       const std::vector<std::string>& ids) override {
    return inner_->Documents().GetMany(ctx, t, c, ids);
  }
  // The hook is taken out of the field before it is called, so it affects one Put only. It runs
  // after the layer's read and ahead of the real write, which is the gap the test needs.
  Result<store::Record> Put(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                            const store::PutRequest& req) override {
    // Runs once.
    if (auto hook = std::exchange(beforePut, nullptr)) hook();
    return inner_->Documents().Put(ctx, t, c, req);
  }
  Error Delete(const Context& ctx, const tenant::ID& t, const store::Collection& c, std::string_view id) override {
    return inner_->Documents().Delete(ctx, t, c, id);
  }
  Result<store::Page> List(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                           const store::ListQuery& q) override {
    return inner_->Documents().List(ctx, t, c, q);
  }
  Result<std::vector<store::Record>> FindByIndex(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                                                 std::string_view field, std::string_view value) override {
    return inner_->Documents().FindByIndex(ctx, t, c, field, value);
  }

  // Counts single-document reads, the kind the layer makes before a write; GetMany and List are
  // not included.
  std::atomic<int> gets{0};
  std::function<void()> beforePut;

 private:
  std::shared_ptr<store::Store> inner_;
};

TEST_F(ObservedOnPostgres, ReadBeforeTheWriteDecidesWhatCountsAsAChange) {
  const auto t = FreshTenant();
  // The layer over the spy reports to the fixture's tracker, so Cursor and MovedSince work for it
  // unchanged.
  auto spy = std::make_shared<Interposer>(pg_);
  auto layer = Observe(spy, tracker_);
  std::string cursor = Cursor(t);

  // No topics: no read before the write.
  ASSERT_TRUE(layer->Documents().Put(Context(), t, store::kFeatureLeases, Doc("l1", "{}")));
  EXPECT_EQ(spy->gets.load(), 0);

  ASSERT_TRUE(layer->Documents().Put(Context(), t, store::kProducts, Doc("p1", R"({"n":1})")));
  // Exactly one read for the first write to a collection with topics, even though the document
  // does not exist yet.
  EXPECT_EQ(spy->gets.load(), 1);
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("inventory", "product-types"));

  // Another writer gets in between the read and the write: the version skips, so the write counts even
  // though its content equals what was read.
  spy->beforePut = [&] { ASSERT_TRUE(pg_->Documents().Put(Context(), t, store::kProducts, Doc("p1", R"({"n":2})"))); };
  // The layer reads version 1 with n = 1, the hook stores n = 2 as version 2, and this write puts
  // n = 1 back as version 3. Comparing content alone would call it a rewrite.
  auto rec = layer->Documents().Put(Context(), t, store::kProducts, Doc("p1", R"({"n":1})"));
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Version, 3);
  // The hook wrote through pg_, which reports nothing, so these topics can only come from the
  // layer's own write.
  EXPECT_THAT(MovedSince(t, cursor), ElementsAre("inventory", "product-types"));
}

TEST_F(ObservedOnPostgres, LayerIsFoundThroughTheStack) {
  // Puts another wrapper on top, so the lookup has to go past it to reach the observed layer.
  auto guarded = store::persistlatch::Guard(store_, store::persistlatch::NewLatch());
  EXPECT_EQ(FromStore(guarded), tracker_);
  EXPECT_EQ(FromStore(store_), tracker_);
  // The bare store lies under the layer, and the lookup goes only downwards, so it finds none.
  EXPECT_EQ(FromStore(pg_), nullptr);
  auto* layer = dynamic_cast<store::Wrapper*>(store_.get());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->Unwrap(), pg_.get());
}

// ---- the read before against an inner store that fails it ----

class FailingReads final : public store::Store, public store::Documents {
 public:
  store::Documents& Documents() override { return *this; }
  // No test here uses the journal, so reaching it ends the run at once instead of returning
  // something misleading.
  store::Journal& Journal() override { std::abort(); }
  Error InTx(const Context&, const store::TxFunc&) override { return errors::New("no transactions here"); }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override { return Error(); }

  Result<store::Record> Get(const Context&, const tenant::ID&, const store::Collection&, std::string_view) override {
    return Fail(readErr);
  }
  Result<std::map<std::string, store::Record>> GetMany(const Context&, const tenant::ID&, const store::Collection&,
                                                       const std::vector<std::string>&) override {
    return Fail(readErr);
  }
  Result<store::Record> Put(const Context&, const tenant::ID&, const store::Collection&,
                            const store::PutRequest&) override {
    // Counted before failing, so a test can tell a write that was refused from one that was never
    // attempted.
    ++puts;
    return Fail(writeErr);
  }
  Error Delete(const Context&, const tenant::ID&, const store::Collection&, std::string_view) override {
    return Error();
  }
  Result<store::Page> List(const Context&, const tenant::ID&, const store::Collection&,
                           const store::ListQuery&) override {
    return store::Page{};
  }
  Result<std::vector<store::Record>> FindByIndex(const Context&, const tenant::ID&, const store::Collection&,
                                                 std::string_view, std::string_view) override {
    return std::vector<store::Record>{};
  }

  // Set by the test before each write to choose how the layer's read before it fails.
  Error readErr;
  Error writeErr = errors::New("write refused");
  int puts = 0;
};

// Runs without a database: the fake fails every read and every write, which leaves the layer's
// choice of error as the only thing that varies.
TEST(ObservedReadBefore, ConflictStopsTheWriteAndOtherFailuresAreNamed) {
  const auto t = tenant::MustParse("pharmacy-a");
  auto inner = std::make_shared<FailingReads>();
  auto tracker = std::make_shared<Tracker>();
  auto layer = Observe(inner, tracker);
  const store::PutRequest req{"s1", "{}", {}, -1};
  auto start = tracker->ReadAdministrative(Context(), t, "");
  ASSERT_TRUE(start);

  // Wrapped rather than used bare, so the layer has to recognise the conflict with errors::Is and
  // not by equality.
  inner->readErr = errors::Errorf("%w: serialization failure", store::kErrTransactionConflict);
  auto conflicted = layer->Documents().Put(Context(), t, store::kStaff, req);
  ASSERT_FALSE(conflicted);
  EXPECT_TRUE(errors::Is(conflicted.error(), store::kErrTransactionConflict));
  // The layer returned the read's conflict without calling the inner Put.
  EXPECT_EQ(inner->puts, 0);

  inner->readErr = errors::New("connection reset");
  auto failed = layer->Documents().Put(Context(), t, store::kStaff, req);
  ASSERT_FALSE(failed);
  // The write was still attempted after an ordinary read failure, and its error remains the one
  // that errors::Is finds; the read's error appears only in the text.
  EXPECT_TRUE(errors::Is(failed.error(), inner->writeErr));
  EXPECT_EQ(failed.error().Text(), "write refused (after the read before it: connection reset)");

  // Not found is the ordinary answer for a new document: the write's error stays as it is.
  inner->readErr = errors::Errorf("%w: staff/s1", store::kErrNotFound);
  failed = layer->Documents().Put(Context(), t, store::kStaff, req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "write refused");
  // The conflict added no write, the reset connection one and the missing document one, which
  // makes two.
  EXPECT_EQ(inner->puts, 2);

  // Failed writes publish nothing.
  auto snap = tracker->ReadAdministrative(Context(), t, start->Cursor);
  ASSERT_TRUE(snap);
  // Measured from the cursor taken before the first attempt, so it covers all three failed writes.
  EXPECT_THAT(snap->Changed, IsEmpty());
}

}  // namespace
}  // namespace veltrano::datachanges
