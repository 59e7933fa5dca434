// Order lock and print lease records on the real store.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::repository::stations {
namespace {

using domain::LockRecord;
using domain::MustStationID;

// Tests the lock and lease records from the stored payload up to the registries built on them.
// Both repositories run over one store and collection, which lets the cases show that equal order
// keys do not collide. Revisions carry most of the checks: a write must name the version it read,
// and a loser gets a conflict it can recognise. The last cases put domain registries on top, first
// through two separate stores and then over a wrapper that makes every write lose.
LockRecord Held(std::string order) {
  LockRecord r;
  r.Order = std::move(order);
  r.Holder.Station = MustStationID("st-1");
  r.Holder.Label = "Theke";
  r.Holder.Reason = "print";
  r.ClaimedAt = time::Date(2026, 3, 4, 5, 6, 7, 500000000);
  r.Since = r.ClaimedAt;
  return r;
}

class LockRecords : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Returning from the base SetUp does not stop this one, and without a store both constructors
    // would panic.
    if (IsSkipped() || HasFatalFailure()) return;
    locks_ = NewOrderLocks(store_);
    leases_ = NewPrintLeases(store_);
  }
  std::string Stored(const std::string& id) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kOrderLocks, id);
    EXPECT_TRUE(rec) << rec.error().Text();
    // EXPECT_TRUE does not stop the test, so a missing record yields an empty string for the
    // caller's comparison to fail on.
    return rec ? rec->Payload : "";
  }

  std::shared_ptr<OrderLocks> locks_, leases_;
};

TEST_F(LockRecords, RevisionsAndPrefixes) {
  auto never = locks_->Get(Context(), tenant_, "A-1");
  ASSERT_TRUE(never) << never.error().Text();
  LockRecord released;
  released.Order = "A-1";
  EXPECT_EQ(never->first, released);
  EXPECT_EQ(never->second, 0);

  ASSERT_FALSE(locks_->Put(Context(), tenant_, Held("A-1"), 0));
  Error twice = locks_->Put(Context(), tenant_, Held("A-1"), 0);
  EXPECT_TRUE(errors::Is(twice, domain::kErrLockConflict));
  EXPECT_FALSE(errors::Is(twice, store::kErrAlreadyExists)) << "the store's error is dropped";
  // Writes at revisions 1, 2 and 3, which leaves the record at 4 and makes 3 stale for the check
  // after next.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(locks_->Put(Context(), tenant_, Held("A-1"), i + 1));
  ASSERT_EQ(locks_->Get(Context(), tenant_, "A-1")->second, 4);
  EXPECT_TRUE(errors::Is(locks_->Put(Context(), tenant_, Held("A-1"), 3), domain::kErrLockConflict));
  // B-1 was never written, so a positive revision finds nothing to update. That is reported as the
  // store's not-found error with context, not as a lost race.
  Error none = locks_->Put(Context(), tenant_, Held("B-1"), 3);
  EXPECT_TRUE(errors::Is(none, store::kErrNotFound)) << none.Text();
  EXPECT_TRUE(none.Text().starts_with(R"(stations: write the lock on "B-1": )")) << none.Text();
  EXPECT_FALSE(errors::Is(none, domain::kErrLockConflict));

  // The same key held in both registries at once; each lists only its own.
  ASSERT_FALSE(leases_->Put(Context(), tenant_, Held("A-1"), 0));
  LockRecord releasedC1;
  releasedC1.Order = "C-1";
  ASSERT_FALSE(leases_->Put(Context(), tenant_, releasedC1, 0));
  auto locks = locks_->All(Context(), tenant_);
  auto leases = leases_->All(Context(), tenant_);
  ASSERT_TRUE(locks && leases);
  ASSERT_EQ(locks->size(), 1u);
  EXPECT_EQ(locks->front(), Held("A-1"));
  ASSERT_EQ(leases->size(), 2u) << "released records are listed too";
  EXPECT_EQ(leases->at(0).Order, "A-1");
  EXPECT_EQ(leases->at(1).Order, "C-1");
}

TEST_F(LockRecords, StoredForm) {
  LockRecord r = Held("A-1");
  // The instant stays the same, 05:06:07.5 UTC, but the offset is stored with it and gives
  // 06:06:07.5+01:00.
  r.ClaimedAt = r.ClaimedAt.WithOffset(3600);
  r.Since = time::Time();
  r.LeaseID = "lease-1";
  r.Process = true;
  r.Holder.UserID = "u-7";
  r.Holder.UserName = "Anna Berg";
  r.Holds = 2;
  ASSERT_FALSE(locks_->Put(Context(), tenant_, r, 0));
  EXPECT_EQ(Stored("order-lock:A-1"),
            R"({"order":"A-1","station":"st-1","label":"Theke","reason":"print",)"
            R"("claimedAt":"2026-03-04T06:06:07.5+01:00","leaseId":"lease-1","since":"0001-01-01T00:00:00Z",)"
            R"("process":true,"userId":"u-7","user":"Anna Berg","holds":2})");
  auto back = locks_->Get(Context(), tenant_, "A-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, r);
  EXPECT_TRUE(back->first.Since.IsZero());

  // A released record still writes station, label, reason and both times, while the fields marked
  // kOmitEmpty disappear.
  LockRecord plain;
  plain.Order = "B-1";
  ASSERT_FALSE(locks_->Put(Context(), tenant_, plain, 0));
  EXPECT_EQ(Stored("order-lock:B-1"), R"({"order":"B-1","station":"","label":"","reason":"",)"
                                      R"("claimedAt":"0001-01-01T00:00:00Z","since":"0001-01-01T00:00:00Z"})");

  // A stored station that does not parse reads as no station, without an error.
  for (const char* station : {"", "Not A Station"}) {
    SCOPED_TRACE(station);
    // The seeded payload also lacks label, reason and since, which read as defaults. The lock must
    // still count as held, or an unreadable station would free the order.
    Seed(tenant_, store::kOrderLocks, "order-lock:C-1",
         std::string(R"({"order":"C-1","station":")") + station + R"(","claimedAt":"2026-03-04T05:06:07Z"})");
    auto got = locks_->Get(Context(), tenant_, "C-1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->first.Holder.Station.IsZero());
    EXPECT_FALSE(got->first.Released());
  }

  // Truncated JSON breaks Get for this order and All for the whole tenant. It comes last because
  // no listing would succeed after it.
  Seed(tenant_, store::kOrderLocks, "order-lock:D-1", "{");
  auto broken = locks_->Get(Context(), tenant_, "D-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with(R"(stations: read the lock on "D-1": )"));
  auto all = locks_->All(Context(), tenant_);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Text().starts_with("stations: list locks: "));
}

TEST_F(LockRecords, OneOfTwoWritersAtTheSameRevisionWins) {
  // Brings the record to version 1, the revision both writers below present.
  ASSERT_FALSE(locks_->Put(Context(), tenant_, Held("A-1"), 0));
  std::atomic<int> lost{0}, won{0};
  {
    // Leaving the block joins both threads, so the counters are final when they are checked.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&] {
        Error err = locks_->Put(Context(), tenant_, Held("A-1"), 1);
        if (!err) {
          ++won;
        } else if (errors::Is(err, domain::kErrLockConflict)) {
          ++lost;
        } else {
          // Any error other than the conflict is a failure in its own right and must not be
          // counted as a lost race.
          ADD_FAILURE() << err.Text();
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 1);
}

// Lock records that lose every write: before each Put another writer moves the record on.
class Overtaken final : public domain::LockRecords {
 public:
  explicit Overtaken(std::shared_ptr<OrderLocks> inner) : inner_(std::move(inner)) {}
  Result<std::vector<LockRecord>> All(const Context& ctx, const tenant::ID& t) override { return inner_->All(ctx, t); }
  Result<std::pair<LockRecord, domain::Revision>> Get(const Context& ctx, const tenant::ID& t,
                                                      const std::string& order) override {
    return inner_->Get(ctx, t, order);
  }
  // With revision 0, the interfering write creates version 1, so the caller's own write at 0 is
  // bound to conflict. The counter goes up once per attempt by the caller, not per write to the
  // store.
  Error Put(const Context& ctx, const tenant::ID& t, const LockRecord& r, domain::Revision rev) override {
    ++puts;
    // The interfering record is a released one, so each new read finds the lock free and only the
    // lost write stands in the way.
    LockRecord other;
    other.Order = r.Order;
    if (Error err = inner_->Put(ctx, t, other, rev)) return err;
    return inner_->Put(ctx, t, r, rev);
  }
  int puts = 0;

 private:
  std::shared_ptr<OrderLocks> inner_;
};

TEST_F(LockRecords, RegistriesOverTheStoreExcludeEachOther) {
  std::atomic<int> minted{0};
  // Shared by all registries here; the atomic counter gives every lease a different ID.
  auto mint = [&]() -> Result<std::string> { return "lease-" + std::to_string(++minted); };
  auto second = OpenApp();
  ASSERT_TRUE(second);
  // The two registries have different stores and repositories, so they can learn of each other's
  // leases only through the stored records.
  const domain::LockRegistry a = domain::NewLockRegistry(NewPrintLeases(store_), mint);
  const domain::LockRegistry b = domain::NewLockRegistry(NewPrintLeases(second), mint);
  const time::Time now = time::Date(2026, 3, 4, 5, 0, 0);
  domain::Holder one{MustStationID("st-1"), "Theke", "print", "", ""};
  domain::Holder two{MustStationID("st-2"), "Labor", "print", "", ""};

  auto lease = a.ClaimLease(Context(), tenant_, "A-1", one, now);
  ASSERT_TRUE(lease) << lease.error().Text();
  // Times are passed in as arguments, so the ten seconds need no waiting. The refusal has to be a
  // LockError, not just some failure.
  auto refused = b.ClaimLease(Context(), tenant_, "A-1", two, now.Add(std::chrono::seconds(10)));
  ASSERT_FALSE(refused);
  ASSERT_NE(errors::As<domain::LockError>(refused.error()), nullptr) << refused.error().Text();
  // Releasing with the lease obtained by the first registry lets the second one claim the same
  // order.
  ASSERT_FALSE(a.ReleaseLease(Context(), tenant_, *lease, now.Add(std::chrono::seconds(20))));
  auto after = b.ClaimLease(Context(), tenant_, "A-1", two, now.Add(std::chrono::seconds(30)));
  ASSERT_TRUE(after) << after.error().Text();
  (void)second->Close();

  auto overtaken = std::make_shared<Overtaken>(NewOrderLocks(store_));
  const domain::LockRegistry c = domain::NewLockRegistry(overtaken, mint);
  auto lost = c.ClaimLease(Context(), tenant_, "B-1", one, now);
  ASSERT_FALSE(lost);
  const auto* locked = errors::As<domain::LockError>(lost.error());
  ASSERT_NE(locked, nullptr) << lost.error().Text();
  EXPECT_EQ(locked->Code, "resource.locked");
  // The registry tries again after each conflict, stops after kLockAttempts writes and then
  // reports the order as locked instead of passing on the raw conflict.
  EXPECT_EQ(overtaken->puts, domain::kLockAttempts);
}

}  // namespace
}  // namespace veltrano::repository::stations
