// One complete office publication on the real store, read back by a fresh client after a restart.
#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/officeworld_test.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

using namespace officetest;
namespace fixture = store::postgres::fixture;

class StoredOfficePublication : public fixture::AppStoreTest {};

TEST_F(StoredOfficePublication, AFreshClientReadsThePublishedOfficeFromTheStore) {
  // Without a store there is nothing to read back, so the test ends here without a failure.
  if (!store_) return;
  sourceid::Digest d{};
  d.fill(0x62);
  // Shared by both clients; together with the digest it is all that passes from the first to the
  // second.
  auto snapshots = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  {
    World w(nullptr, tenant_, std::make_shared<foreignsnapshots::BoundShop>(snapshots, d));
    w.Add({"N1", "new", T0 - 48h});
    w.Add({"D1", "delivered", T0 - 47h});
    w.Add({"K1", "complete", T0 - 46h});
    // The client's own crawl runs here in place of a stub. It must get the callback's context,
    // which carries the reading it has to fill.
    auto got = w.partner->RefreshCompleteOfficeOrders(Context(), tenant_, [&](const Context& ctx) {
      auto rows = w.partner->OfficeSnapshotRows(ctx, tenant_, T0);
      return rows ? OfficeRowsRead{*rows, Error()} : OfficeRowsRead{{}, rows.error()};
    });
    ASSERT_FALSE(got.Err) << got.Err.Text();
    // K1 is complete and so not part of the office.
    ASSERT_EQ(got.Rows.size(), 2u);
  }

  // The first world is gone by now, so nothing held in its memory can answer. The digest must be
  // the same one, as the snapshots are bound to it.
  World restarted(nullptr, tenant_, std::make_shared<foreignsnapshots::BoundShop>(snapshots, d));
  Adapters a = test::adaptersOver(restarted.partner);
  auto office = a.Office()->OfficeOrders(Context(), tenant_, orders::OfficeFilter{}, T0);
  ASSERT_TRUE(office) << office.error().Text();
  ASSERT_EQ(office->size(), 2u);
  EXPECT_EQ((*office)[0].Number.String(), "N1");
  EXPECT_EQ((*office)[1].Number.String(), "D1");
  auto listed = restarted.partner->OrdersByStatus(Context(), tenant_, orders::Status::kNew, ListQuery{});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].LinesReadAt.IsZero());
  // D1 is delivered, so N1 alone is reserved.
  auto reserved = restarted.partner->LocalReservationOrders(Context(), tenant_);
  ASSERT_TRUE(reserved) << reserved.error().Text();
  ASSERT_EQ(reserved->size(), 1u);
  EXPECT_EQ((*reserved)[0].Number, "N1");
  // No request for orders means the office, the list and the reservations above all came from the
  // store.
  EXPECT_EQ(restarted.RequestsTo("/api/v1/orders"), 0u);
}

}  // namespace
}  // namespace veltrano::shop
