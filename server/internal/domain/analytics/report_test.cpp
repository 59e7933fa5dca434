#include "server/internal/domain/analytics/report.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::analytics {
namespace {

Item item(std::string name, Num amount, Num price, std::string key = "", std::string pzn = "") {
  return Item{
      .Name = std::move(name), .Key = std::move(key), .PZN = std::move(pzn), .Amount = amount, .PricePerGram = price};
}

Order order(std::string status, std::string delivery, std::string payment, std::vector<Item> items,
            std::string carrier = "") {
  Order o{.DeliveryType = std::move(delivery),
          .ReservationStatus = std::move(status),
          .PaymentStatus = std::move(payment),
          .Items = std::move(items)};
  o.CarrierFields.Carrier = std::move(carrier);
  return o;
}

// Purchase prices: alpha 6 €/g; the PZN "shared" is carried by two products at different prices and
// therefore has none.
Catalog catalog() {
  return NewCatalog({{.Key = "alpha", .PurchasePrice = NewNum(6)},
                     {.Key = "beta1", .PZN = "shared", .PurchasePrice = NewNum(2)},
                     {.Key = "beta2", .PZN = "shared", .PurchasePrice = NewNum(3)}});
}

// Eight orders, worked out by hand:
//   o1 new, pickup, paid:        alpha 10 g × 10 = 100 (margin 40); beta (PZN shared) 2 g × 5 = 10
//   o2 new, DHL, open:           alpha 1 g × 10 = 10 (margin 4); gamma 3 g without price
//   o3 new, unknown, "Paid":     no items
//   o4 canceled, pickup, "":     an item with a price but no amount
//   o5 canceled, DHL Express, paid; o6 canceled, UPS, open; o7 "Delivered", pickup, "x": delta 1 g × 2 each
//   o8 "", pickup, paid:         no items
std::vector<Order> fixture() {
  const Item delta = item("delta", NewNum(1), NewNum(2));
  return {
      order("new", "pickup", "paid",
            {item("alpha", NewNum(10), NewNum(10), "alpha"), item("beta", NewNum(2), NewNum(5), "", "shared")}),
      order("new", "STANDARD", "open", {item("alpha", NewNum(1), NewNum(10), "alpha"), item("gamma", NewNum(3), Num())},
            "DHL"),
      order("new", "courier", "Paid", {}),
      order("canceled", "pickup", "", {item("epsilon", Num(), NewNum(4))}),
      order("canceled", "express", "paid", {delta}, "DHL Express"),
      order("canceled", "STANDARD", "open", {delta}, "UPS"),
      order("Delivered", "pickup", "x", {delta}),
      order("", "pickup", "paid", {}),
  };
}

TEST(OrderReport, AggregatesAHandComputedRange) {
  const OrderFigures f = AggregateOrders(fixture(), catalog());
  EXPECT_EQ(f.Orders, 8);
  EXPECT_EQ(f.ByStatus,
            (std::vector<StatusCount>{
                {ReservationStatus::kCanceled, 3}, {ReservationStatus::kNew, 3}, {ReservationStatus::kUnknown, 2}}));
  EXPECT_EQ(f.UnrecognisedStatusOrders, 1);  // "Delivered", not ""
  EXPECT_EQ(f.OrdersWithoutItems, 2);
  EXPECT_EQ(f.Items, 6);
  EXPECT_EQ(f.ItemsWithoutFigures, 2);
  EXPECT_EQ(f.Grams, 16);  // gamma's 3 g without price do not count here
  EXPECT_EQ(f.Revenue, 126);
  EXPECT_TRUE(f.RevenuePartial);
  EXPECT_EQ(f.PaidOrders, 3);
  EXPECT_EQ(f.OpenOrders, 2);
  EXPECT_EQ(f.OtherOrders, 3);  // "Paid" is not "paid"
  EXPECT_EQ(f.PaidRevenue, 112);
  EXPECT_EQ(f.OpenRevenue, 12);
  EXPECT_EQ(f.OtherRevenue, 2);
  EXPECT_EQ(f.MarginTotal, 44);
  EXPECT_EQ(f.MarginBasis, 110);  // beta's conflicting PZN gives it no purchase price
  EXPECT_EQ(f.MarginPct, NewNum(40));
  EXPECT_EQ(f.Pickup, 4);
  EXPECT_EQ(f.Shipping, 3);
  EXPECT_EQ(f.UnknownChannel, 1);
  EXPECT_EQ(f.DHL, 1);
  EXPECT_EQ(f.DHLExpress, 1);
  EXPECT_EQ(f.OtherCarrier, 1);
  EXPECT_EQ(f.Averages,
            (ReportAverages{
                .Basis = 5, .CoveragePct = 62.5, .RevenuePerOrder = 25.2, .GramsPerOrder = 3.2, .ItemsPerOrder = 1.2}));
}

TEST(OrderReport, EdgeCases) {
  const OrderFigures none = AggregateOrders({}, catalog());
  EXPECT_EQ(none, OrderFigures{});
  EXPECT_FALSE(none.MarginPct.IsSet());

  // Orders without items still count in their channel and payment bucket; nothing is priced.
  const OrderFigures empty = AggregateOrders({order("new", "pickup", "paid", {})}, catalog());
  EXPECT_EQ(empty.PaidOrders, 1);
  EXPECT_EQ(empty.Pickup, 1);
  EXPECT_TRUE(empty.RevenuePartial);
  EXPECT_FALSE(empty.MarginPct.IsSet());
  EXPECT_EQ(empty.Averages, ReportAverages{});

  // A purchase price on items of no revenue leaves the percentage unset.
  const OrderFigures free =
      AggregateOrders({order("new", "pickup", "paid", {item("a", NewNum(1), NewNum(0), "alpha")})}, catalog());
  EXPECT_EQ(free.MarginTotal, -6);
  EXPECT_FALSE(free.MarginPct.IsSet());

  // Half cents in all three buckets: the parts still add up to the rounded total.
  const Item half = item("h", NewNum(1), NewNum(0.005));
  const OrderFigures split =
      AggregateOrders({order("new", "pickup", "paid", {half}), order("new", "pickup", "open", {half}),
                       order("new", "pickup", "other", {half})},
                      catalog());
  EXPECT_EQ(split.Revenue, 0.02);
  EXPECT_EQ(split.PaidRevenue, 0);
  EXPECT_EQ(split.OpenRevenue, 0.01);
  EXPECT_EQ(split.OtherRevenue, 0.01);
}

TEST(OrderReport, ModeAndMoment) {
  const time::Time at = time::Date(2024, 3, 15, 10);
  EXPECT_EQ(BuildReport({}, catalog(), static_cast<Mode>(0), at).Mode, Mode::kDemo);
  const OrderReport r = BuildReport(fixture(), catalog(), Mode::kPartnerAPI, at);
  EXPECT_EQ(r.Mode, Mode::kPartnerAPI);
  EXPECT_EQ(r.GeneratedAt, at);
  EXPECT_EQ(static_cast<const OrderFigures&>(r), AggregateOrders(fixture(), catalog()));
}

DayRollup rollup(DayKey day, std::int64_t orders, std::int64_t shipping, std::vector<ProductLine> products = {}) {
  DayRollup r;
  r.Day = day;
  r.Orders = orders;
  r.ShippingOrders = shipping;
  r.Products = std::move(products);
  return r;
}

TEST(ChannelInsights, WeekdaysAndShares) {
  // 2024-03-11 is a Monday, 2024-03-17 a Sunday.
  const ChannelInsights in = BuildChannelInsights(
      {rollup(DayKey(2024, 3, 11), 2, 1), rollup(DayKey(), 50, 50), rollup(DayKey(2024, 3, 17), 1, 0)});
  EXPECT_EQ(in.Days, 2);
  EXPECT_EQ(in.Orders, 3);
  EXPECT_EQ(in.Shipping, 1);
  EXPECT_EQ(in.Pickup, 2);
  EXPECT_EQ(in.ShippingPct, 33);
  EXPECT_EQ(in.PickupPct, 67);
  EXPECT_EQ(in.Weekdays[0], (WeekdayCount{.Weekday = 1, .Pickup = 1, .Shipping = 1}));
  EXPECT_EQ(in.Weekdays[6], (WeekdayCount{.Weekday = 0, .Pickup = 1, .Shipping = 0}));
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(in.Weekdays[i], (WeekdayCount{.Weekday = i + 1})) << i;
  }

  const ChannelInsights half = BuildChannelInsights({rollup(DayKey(2024, 3, 12), 2, 1)});
  EXPECT_EQ(half.PickupPct, 50);
  EXPECT_EQ(half.ShippingPct, 50);

  const ChannelInsights none = BuildChannelInsights({});
  EXPECT_EQ(none.PickupPct, 0);
  EXPECT_EQ(none.ShippingPct, 0);
  EXPECT_TRUE(none.TopProducts.empty());
}

TEST(ChannelInsights, TopTenProducts) {
  std::vector<ProductLine> lines;
  for (int i = 0; i < 12; ++i) {
    ProductLine line;
    line.Name = Sprintf("p%02d", i);
    line.Grams = i + 1;
    line.Orders = 1;
    lines.push_back(line);
  }
  const ChannelInsights in = BuildChannelInsights({rollup(DayKey(2024, 3, 12), 12, 0, lines)});
  ASSERT_EQ(in.TopProducts.size(), 10u);
  EXPECT_EQ(in.TopProducts.front().Name, "p11");
  EXPECT_EQ(in.TopProducts.back().Name, "p02");
}

}  // namespace
}  // namespace veltrano::analytics
