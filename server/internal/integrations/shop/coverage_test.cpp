#include "server/internal/integrations/shop/coverage.h"

#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using orders::Status;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

TEST(OrderHistoryWindow, Bounds) {
  EXPECT_TRUE(OrderHistoryWindow{0}.IsFull());
  EXPECT_TRUE(OrderHistoryWindow{-3}.IsFull());
  EXPECT_TRUE(OrderHistoryWindow{-3}.since(T0).IsZero());
  EXPECT_EQ(OrderHistoryWindow{7}.since(T0), T0 - 7 * 24h);
  // Without a current time there is nothing to count back from, so the start stays zero, which
  // also stands for no limit.
  EXPECT_TRUE(OrderHistoryWindow{7}.since(time::Time()).IsZero());
  EXPECT_FALSE(OrderHistoryWindow{7}.IsFull());
}

TEST(OrderRefreshReport, MissingAndTruncatedInCrawlOrder) {
  OrderRefreshReport r;
  r.Coverage = {{Status::kNew, true, 3, T0, 0, false},
                {Status::kConfirmed, false, 0, time::Time(), 0, false},
                {Status::kInProcess, true, 50, T0, 0, true},
                {Status::kComplete, false, 0, time::Time(), 30, false}};
  EXPECT_EQ(r.Missing(), (std::vector<Status>{Status::kConfirmed, Status::kComplete}));
  EXPECT_EQ(r.Truncated(), std::vector<Status>{Status::kInProcess});

  std::vector<Order> orders(3);
  EXPECT_TRUE(oldestCreatedAt(orders).IsZero());
  orders[1].CreatedAt = T0;
  orders[2].CreatedAt = T0 - 1h;
  // The first order still has a zero time and must be skipped; taken as a date it would be the
  // oldest.
  EXPECT_EQ(oldestCreatedAt(orders), T0 - 1h);
}

TEST(LastCoverage, RemembersOnlyReportsWithCoverage) {
  shoptest::StandIn standin;
  std::shared_ptr<Partner> partner = *NewPartner(shoptest::StandInSettings(standin, kPharmacy, T0));
  EXPECT_FALSE(partner->LastOrderCoverage(kPharmacy).second);

  OrderRefreshReport failed;
  // A status that was tried and failed still counts as coverage, so this report is remembered.
  failed.Coverage = {{Status::kNew, false, 0, time::Time(), 0, false}};
  partner->coverage->remember(failed);
  // The empty report says the caches were replaced, yet it must not displace the failed one before
  // it.
  partner->coverage->remember(OrderRefreshReport{{}, true, false, false});
  auto [got, found] = partner->LastOrderCoverage(kPharmacy);
  EXPECT_TRUE(found);
  EXPECT_EQ(got, failed);
  EXPECT_FALSE(partner->LastOrderCoverage(tenant::MustParse("apotheke-sued")).second);

  // The adapters hand the partner out as the coverage reader.
  AdaptersInputs in;
  in.Orders = partner;
  in.Now = [] { return T0; };
  Adapters a = *NewAdapters(in);
  ASSERT_NE(a.Coverage(), nullptr);
  EXPECT_TRUE(a.Coverage()->LastOrderCoverage(kPharmacy).second);
  EXPECT_NE(a.Canceller(), nullptr);
}

}  // namespace
}  // namespace veltrano::shop
