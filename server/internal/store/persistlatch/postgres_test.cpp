// The latch over the PostgreSQL store: a write that loses its connection trips only its pharmacy.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::store::persistlatch {
namespace {

using namespace std::chrono_literals;

// Gives each test a migrated database of its own and a store opened on it; migration and store
// share one cipher_.
class LatchOnPostgres : public storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that call, so it is checked
    // before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = postgres::fixture::MigratedDatabase(server(), cipher_, "vt_latch");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto app = postgres::Open(Context(), server().KeyValue(server().app, db_->name()), cipher_);
    ASSERT_TRUE(app) << app.error().Text();
    pg_ = *app;
  }
  void TearDown() override {
    // pg_ is still null when SetUp stopped early. Closing here comes before the members, db_ among
    // them, are destroyed.
    if (pg_) (void)pg_->Close();
  }

  std::shared_ptr<storetest::TestCipher> cipher_ = std::make_shared<storetest::TestCipher>();
  std::unique_ptr<storetest::TempDatabase> db_;
  std::shared_ptr<postgres::Store> pg_;
};

// The fixed payload is what the later read of "kept" is compared with.
PutRequest put(std::string id) { return PutRequest{std::move(id), R"({"n":1})", {}, -1}; }

TEST_F(LatchOnPostgres, KilledConnectionTripsOnlyItsPharmacy) {
  const tenant::ID a = tenant::MustParse(storetest::UniqueName("a"));
  const tenant::ID b = tenant::MustParse(storetest::UniqueName("b"));
  auto latch = NewLatch();
  auto g = Guard(pg_, latch);
  // These two writes show that the pharmacy is writable beforehand and leave one document and one
  // journal entry for the reads after the trip.
  ASSERT_TRUE(g->Documents().Put(Context(), a, kProducts, put("kept")));
  ASSERT_TRUE(g->Journal().Append(Context(), a, "order-1", R"({"step":1})"));

  // The other pharmacy keeps writing throughout.
  std::atomic<bool> stop{false};
  std::atomic<int> otherWrites{0};
  // A plain vector is enough: only the other thread touches it until join, and the test reads it
  // afterwards.
  std::vector<std::string> otherErrors;
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      // The ids cycle through b-0 to b-4, so from the sixth write on existing documents are
      // written again.
      auto r = g->Documents().Put(Context(), b, kProducts, put("b-" + std::to_string(i % 5)));
      if (r) {
        ++otherWrites;
      } else {
        otherErrors.push_back(r.error().Text());
      }
    }
  });

  Error txErr = g->InTx(Context(), [&](Store& tx) -> Error {
    // Looks beneath the guarded view for the PostgreSQL store, so that the pid belongs to the
    // connection running this very transaction.
    auto* bound = Find<postgres::Store>(&tx);
    if (bound == nullptr || bound->Transaction() == nullptr) return errors::New("test: no transaction");
    auto pid = bound->Transaction()->Query(Context(), "SELECT pg_backend_pid()");
    if (!pid) return pid.error();
    const std::string backend = std::to_string(pid->Int(0, 0));
    if (Error e = storetest::AdminExec(server(), db_->name(), "SELECT pg_terminate_backend(" + backend + ")")) return e;
    // pg_terminate_backend only signals the backend, so the loop waits until it has left
    // pg_stat_activity: at most 100 rounds of 20 ms, about two seconds plus the queries.
    for (int i = 0; i < 100; ++i) {
      auto left =
          storetest::AdminQuery(server(), "postgres", "SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend);
      if (left && *left == "0") break;
      std::this_thread::sleep_for(20ms);
    }
    auto lost = tx.Documents().Put(Context(), a, kProducts, put("lost"));
    EXPECT_FALSE(lost);
    // The write's own error is handed back, so that InTx fails with the lost connection as its
    // reason.
    return lost ? Error() : lost.error();
  });
  ASSERT_TRUE(txErr);
  ASSERT_TRUE(latch->Tripped(a).has_value()) << txErr.Text();
  EXPECT_FALSE(ExpectedOutcome(*latch->Tripped(a)));

  // Writes of the tripped pharmacy are refused, through every view; its reads keep working.
  auto refused = g->Documents().Put(Context(), a, kProducts, put("after"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrPersistenceFailed));
  EXPECT_THAT(refused.error().Text(),
              ::testing::StartsWith("blob: persistence has failed for this pharmacy in this process: "));
  EXPECT_TRUE(errors::Is(HousekeepingOf(g)->Delete(Context(), a, kProducts, "kept"), kErrPersistenceFailed));
  auto appended = g->Journal().Append(Context(), a, "order-1", R"({"step":2})");
  EXPECT_FALSE(appended);
  auto kept = g->Documents().Get(Context(), a, kProducts, "kept");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Payload, R"({"n":1})");
  auto entries = g->Journal().Read(Context(), a, 1, 10);
  ASSERT_TRUE(entries) << entries.error().Text();
  // Still one entry: the refused append of step 2 left nothing behind.
  EXPECT_EQ(entries->size(), 1u);
  auto lost = g->Documents().Get(Context(), a, kProducts, "lost");
  EXPECT_TRUE(!lost && errors::Is(lost.error(), kErrNotFound)) << "the broken transaction wrote nothing";

  // Gives the other pharmacy time to write after the trip, not just before it.
  std::this_thread::sleep_for(100ms);
  stop = true;
  other.join();
  EXPECT_GT(otherWrites.load(), 0);
  EXPECT_THAT(otherErrors, ::testing::IsEmpty());
  // AssertWritable returns an error, so false means that b may write.
  EXPECT_FALSE(latch->AssertWritable(b));
  EXPECT_TRUE(g->Documents().Put(Context(), b, kProducts, put("b-after")));
}

}  // namespace
}  // namespace veltrano::store::persistlatch
