// Lease records on PostgreSQL: two server processes (two stores on one database) exclude each other.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/repository/leases/leases.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::leases {
namespace {

using namespace std::chrono_literals;
namespace postgres = store::postgres;
namespace storetest = store::storetest;

// Each call to Process() opens another store on the one temporary database, so the runners can
// only learn of each other's leases through PostgreSQL. The members are destroyed in reverse
// order, so the stores go before the database they are connected to.
class LeasesOnPostgres : public storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = postgres::fixture::MigratedDatabase(server(), cipher_, "vt_leases");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // Runs before the members are destroyed, so each store is closed while db_ still exists. The
    // result of Close is dropped on purpose.
    for (auto& s : stores_) (void)s->Close();
  }

  // The runner of one server process: its own store stack, lease records on its housekeeping view.
  std::shared_ptr<lease::Leases> Process() {
    auto app = postgres::Open(Context(), server().KeyValue(server().app, db_->name()), cipher_);
    EXPECT_TRUE(app) << app.error().Text();
    // ASSERT macros can't be used in a function that returns a value, so a failed open is recorded
    // and answered with nullptr; the test stops on that itself.
    if (!app) return nullptr;
    stores_.push_back(*app);
    // A new latch for each call, so the two runners don't share one in memory.
    auto guarded = store::persistlatch::Guard(*app, store::persistlatch::NewLatch());
    return lease::New(std::make_shared<StoreRecords>(store::persistlatch::HousekeepingOf(guarded)), lease::MintLeaseID);
  }

  std::shared_ptr<storetest::TestCipher> cipher_ = std::make_shared<storetest::TestCipher>();
  std::unique_ptr<storetest::TempDatabase> db_;
  std::vector<std::shared_ptr<postgres::Store>> stores_;
};

TEST_F(LeasesOnPostgres, TwoProcessesNeverRunTheSameLeaseAtOnce) {
  auto first = Process();
  auto second = Process();
  ASSERT_TRUE(first && second);
  const tenant::ID pharmacy = tenant::MustParse(storetest::UniqueName("t"));

  // Held by one process: the other is told its work did not run, for this pharmacy only.
  auto [ran, err] = first->RunExclusive(Context(), pharmacy, "prescription-acceptance", [&](const Context&) {
    // Called from inside the first runner's operation, so the lease is certainly held at this
    // moment and no timing is involved.
    auto blocked = second->RunExclusive(Context(), pharmacy, "prescription-acceptance",
                                        [](const Context&) { return errors::New("must not run"); });
    // Being blocked is not a failure: the pair is false with an empty error.
    EXPECT_FALSE(blocked.first);
    EXPECT_FALSE(blocked.second) << blocked.second.Text();
    auto elsewhere = second->RunExclusive(Context(), tenant::MustParse(storetest::UniqueName("u")),
                                          "prescription-acceptance", [](const Context&) { return Error(); });
    EXPECT_TRUE(elsewhere.first) << elsewhere.second.Text();
    return Error();
  });
  ASSERT_TRUE(ran) << err.Text();
  EXPECT_FALSE(err);

  // Released: the other process takes it now.
  auto after =
      second->RunExclusive(Context(), pharmacy, "prescription-acceptance", [](const Context&) { return Error(); });
  EXPECT_TRUE(after.first) << after.second.Text();

  // Racing acquirers in both processes: never two operations at once, and none fails.
  std::atomic<int> active{0}, maxActive{0}, runs{0};
  std::vector<std::future<std::pair<bool, Error>>> results;
  for (int i = 0; i < 8; ++i) {
    // Even tasks use the first runner and odd ones the second, four each, so rivals meet both
    // within one process and across the two.
    auto runner = i % 2 == 0 ? first : second;
    // runner belongs to the loop body and is captured by value; the counters are captured by
    // reference and outlive the tasks.
    results.push_back(std::async(std::launch::async, [&, runner] {
      return runner->RunExclusive(Context(), pharmacy, "day-rollup-warm", [&](const Context&) {
        const int now = ++active;
        int seen = maxActive.load();
        // Raises maxActive to now unless it is already as high. With now 2 and seen 1 it writes 2;
        // a failed exchange reloads seen, and the loop ends once seen reaches now.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        ++runs;
        // Keeps the lease long enough for the other tasks to try for it; an overlap would bring
        // active to 2.
        std::this_thread::sleep_for(100ms);
        --active;
        return Error();
      });
    }));
  }
  for (auto& f : results) {
    auto [started, e] = f.get();
    EXPECT_FALSE(e) << e.Text();
  }
  // A task that finds the lease taken doesn't run its operation, so the number of runs depends on
  // timing and may be anything from 1 to 8.
  EXPECT_GE(runs.load(), 1);
  EXPECT_EQ(maxActive.load(), 1);
}

}  // namespace
}  // namespace veltrano::leases
