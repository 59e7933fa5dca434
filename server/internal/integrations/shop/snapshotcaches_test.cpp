// Both order caches over the stored snapshots on the real store.
#include <gtest/gtest.h>

#include "server/internal/integrations/shop/detailcache.h"
#include "server/internal/integrations/shop/listcache.h"
#include "server/internal/integrations/shop/ordercaches.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

namespace fixture = store::postgres::fixture;
using orders::Status;

// Serves as the read time of both the orders and the snapshots. A fixed value lets stored and
// loaded records be compared exactly.
const time::Time kT = time::Date(2026, 4, 1, 8, 0, 0);

Order Ordered(std::string number, std::string status) {
  Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  o.CreatedAt = time::Date(2026, 3, 30, 12, 0, 0);
  Line l;
  l.Name = "Blüte A [TEST]";
  l.Kind = inventory::Kind::kFlower;
  o.Lines = {l};
  o.LinesReadAt = kT;
  return o;
}

// Sets up a repository and a snapshot store over the real database, and hands out new bindings to
// them. A cache built on a new binding starts without anything in memory, so whatever it returns
// must have been stored.
class SnapshotCaches : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base SetUp can end without a store, and its return does not end this function, so the
    // null store has to be caught here.
    if (!store_) return;
    repo_ = std::make_shared<foreigncache::Repository>(store_);
    snapshots_ = foreignsnapshots::New(repo_);
  }
  // A fresh binding, as after a restart.
  std::shared_ptr<foreignsnapshots::BoundShop> Bound() const {
    // Only the binding is new. The store and the source digest stay the same, so it reads what an
    // earlier binding wrote.
    return std::make_shared<foreignsnapshots::BoundShop>(snapshots_, source_);
  }

  // One digest for every binding of a test, so that writes and reads belong to the same source.
  sourceid::Digest source_ = [] {
    sourceid::Digest d{};
    d.fill(0x3c);
    return d;
  }();
  std::shared_ptr<foreigncache::Repository> repo_;
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
};

TEST_F(SnapshotCaches, StoredListsAndDetailsLoadIntoFreshCaches) {
  const std::vector<Order> fresh = {Ordered("A1", "new"), Ordered("A2", "new")};
  // Written through a binding that is dropped at once; the caches below use another one.
  ASSERT_FALSE(Bound()->ReplaceOrderSnapshots(
      Context(), tenant_, {OrderStatusSnapshot{Status::kNew, fresh, kT}},
      OrderDetailSnapshot{fresh, std::vector<std::string>{"A1", "A2"}, kT, true, std::nullopt}));

  auto bound = Bound();
  listCache lists(time::Duration::zero(), bound);
  auto got = lists.read(Context(), tenant_, Status::kNew);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->present);
  ASSERT_EQ(got->orders.size(), 2u);
  EXPECT_EQ(got->orders[1].Number, "A2");
  // Lists are stored with their lines, not only with the order numbers.
  EXPECT_EQ(got->orders[1].Lines, fresh[1].Lines);
  // Nothing was stored for this status, which is told apart from a stored but empty list.
  EXPECT_FALSE(lists.read(Context(), tenant_, Status::kConfirmed)->present);

  detailCache details(bound);
  auto snap = details.read(Context(), tenant_);
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_TRUE(snap->has_value());
  EXPECT_EQ(*(*snap)->ReservationNumbers, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ((*snap)->Orders->size(), 2u);
}

TEST_F(SnapshotCaches, AQueueRoundTripsAndAnIncompleteSnapshotWithoutOneIsIgnored) {
  ReservationQueueSnapshot queue{std::vector<Order>{Ordered("Q1", "confirmed")}, kT, false};
  // The reservations are marked incomplete, and the unfinished queue is stored with them.
  ASSERT_FALSE(Bound()->ReplaceOrderSnapshots(
      Context(), tenant_, {OrderStatusSnapshot{Status::kConfirmed, std::vector<Order>{}, kT}},
      OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, kT, false, queue}));
  {
    detailCache details(Bound());
    auto loaded = details.load(Context(), tenant_);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->Pending, queue);
    // load returns the incomplete snapshot with its queue, while read does not offer it as a
    // usable answer.
    EXPECT_FALSE(details.read(Context(), tenant_)->has_value());
  }

  // The store itself refuses to write one; an older writer may have left it.
  const std::string payload = R"({"sourceDigest":")" + foreignsnapshots::SourceDigest(source_) +
                              R"(","reservationsComplete":false,"reservationNumbers":[],"orders":[]})";
  // Written through the repository to get past the snapshot store's own check. The payload names
  // the same source as the row, so a foreign source cannot be why it is ignored.
  ASSERT_FALSE(repo_->ReplaceSource(Context(), tenant_, foreigncache::Key::kOrderDetails, source_,
                                    foreigncache::Snapshot{kT, payload}));
  detailCache details(Bound());
  auto loaded = details.load(Context(), tenant_);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Incomplete and without a queue, the snapshot counts as absent and not as an error.
  EXPECT_FALSE(loaded->has_value());
}

// After each step the test looks at fresh caches to see the store, and after invalidate also at
// the original list cache to see its memory.
TEST_F(SnapshotCaches, ReplaceAndInvalidateChangeStoreAndMemoryTogether) {
  auto bound = Bound();
  listCache lists(time::Duration::zero(), bound);
  detailCache details(bound);
  const orderCaches caches{lists, details};
  const std::vector<Order> fresh = {Ordered("A1", "new")};
  ASSERT_FALSE(caches.replace(Context(), tenant_, 0, 0, nullptr, {OrderStatusSnapshot{Status::kNew, fresh, kT}},
                              OrderDetailSnapshot{fresh, std::vector<std::string>{"A1"}, kT, true, std::nullopt}));
  {
    // Has a binding of its own and an empty memory, so the order it finds can only come from the
    // store.
    listCache restarted(time::Duration::zero(), Bound());
    auto got = restarted.read(Context(), tenant_, Status::kNew);
    ASSERT_TRUE(got && got->present);
    EXPECT_EQ(got->orders.size(), 1u);
  }
  ASSERT_FALSE(caches.invalidate(Context(), tenant_));
  // The cache that took part in the replace must have forgotten the list as well; clearing the
  // store alone would not be enough.
  EXPECT_FALSE(lists.read(Context(), tenant_, Status::kNew)->present);
  listCache restarted(time::Duration::zero(), Bound());
  detailCache restartedDetails(Bound());
  // The fresh caches find nothing either, so the stored lists and details are gone and would not
  // come back after a restart.
  EXPECT_FALSE(restarted.read(Context(), tenant_, Status::kNew)->present);
  EXPECT_FALSE(restartedDetails.load(Context(), tenant_)->has_value());
}

}  // namespace
}  // namespace veltrano::shop
