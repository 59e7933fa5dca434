#include "server/internal/domain/analytics/rollup.h"

#include <gtest/gtest.h>

namespace veltrano::analytics {
namespace {

Item item(std::string name, Num amount, Num price, std::string slug = "") {
  return Item{.Name = std::move(name), .Slug = std::move(slug), .Amount = amount, .PricePerGram = price};
}

// Four orders on one day, the figures worked out by hand:
//   #0 (no number) pickup, delivered:  Alpha 10 g × 9.99 = 99.90; a Beta line without amount (skipped)
//   #1 (no number) shipping DHL, complete: " Alpha " 5 g × 10.005 = 50.025; Beta 2.5 g without price
//   A-3 unknown channel, delivered: unnamed 1 g × 3.333 = 3.333
//   A-4 shipping, "onhold_other":  beta 2.5 g × 4 = 10
std::vector<Order> fixture() {
  Order o0{.DeliveryType = "pickup", .ReservationStatus = "delivered"};
  o0.Items = {item("Alpha", NewNum(10), NewNum(9.99), "alpha-slug"), item("Beta", Num(), NewNum(12))};
  Order o1{.DeliveryType = "STANDARD", .ReservationStatus = "complete"};
  o1.CarrierFields.ShippingMethod = "DHL";
  o1.Items = {item(" Alpha ", NewNum(5), NewNum(10.005), "other-slug"), item("Beta", NewNum(2.5), Num(), "beta")};
  Order o3{.Number = "A-3", .DeliveryType = "courier", .ReservationStatus = "delivered"};
  o3.Items = {item("  ", NewNum(1), NewNum(3.333))};
  Order o4{.Number = "A-4", .DeliveryType = "express", .ReservationStatus = "onhold_other"};
  o4.Items = {item("beta", NewNum(2.5), NewNum(4))};
  return {o0, o1, o3, o4};
}

TEST(DayRollup, AggregatesAHandComputedDay) {
  const DayKey day(2024, 3, 15);
  const DayRollup r = AggregateDayRollup(day, fixture());
  EXPECT_EQ(r.Day, day);
  EXPECT_EQ(r.Orders, 4);
  EXPECT_EQ(r.ShippingOrders, 2);
  EXPECT_EQ(r.PickupOrders(), 2);  // the unknown channel counts as pickup here
  EXPECT_EQ(r.FulfilledOrders, 3);
  EXPECT_EQ(r.FulfilledPickupOrders, 1);  // but never as a fulfilled pickup
  EXPECT_EQ(r.FulfilledShippingOrders, 1);
  EXPECT_EQ(r.Items, 4);
  EXPECT_EQ(r.ItemsWithoutFigures, 1);
  // 10 + 5 + 2.5 + 1 + 2.5 g; 99.90 + 50.025 + 3.333 + 10 = 163.258 €.
  EXPECT_DOUBLE_EQ(r.Grams, 21);
  EXPECT_DOUBLE_EQ(r.Revenue, 163.26);
  EXPECT_DOUBLE_EQ(r.ShippingGrams, 10);
  EXPECT_DOUBLE_EQ(r.ShippingRevenue, 60.03);  // 60.025 as a double is just above the half
  EXPECT_DOUBLE_EQ(r.AvgPricePerGram, 7.77);   // 163.258 / 21 = 7.774…
  EXPECT_DOUBLE_EQ(r.AvgOrderValue, 40.81);    // 163.258 / 4 = 40.8145

  ASSERT_EQ(r.Products.size(), 4u);
  const ProductLine& alpha = r.Products[0];
  EXPECT_EQ(alpha.Name, "Alpha");
  EXPECT_EQ(alpha.Slug, "alpha-slug");
  EXPECT_EQ(alpha.Orders, 2);  // #0 and #1 are two orders
  EXPECT_EQ(alpha.Items, 2);
  EXPECT_DOUBLE_EQ(alpha.Grams, 15);
  EXPECT_DOUBLE_EQ(alpha.Revenue, 149.93);       // 149.925 as a double rounds up
  EXPECT_DOUBLE_EQ(alpha.AvgOrderValue, 74.96);  // 74.9625
  EXPECT_DOUBLE_EQ(alpha.AvgOrderGrams, 7.5);
  // Equal grams: byte order puts the capital first.
  EXPECT_EQ(r.Products[1].Name, "Beta");
  EXPECT_EQ(r.Products[1].Slug, "beta");
  EXPECT_EQ(r.Products[1].ItemsWithoutFigures, 1);
  EXPECT_EQ(r.Products[1].Items, 0);
  EXPECT_DOUBLE_EQ(r.Products[1].Revenue, 0);
  EXPECT_EQ(r.Products[2].Name, "beta");
  EXPECT_EQ(r.Products[3].Name, kUnnamedProduct);
  EXPECT_EQ(kUnnamedProduct.size(), 17u);
  EXPECT_DOUBLE_EQ(r.Products[3].Revenue, 3.33);
}

TEST(DayRollup, EmptyDay) {
  const DayRollup r = AggregateDayRollup(DayKey(2024, 1, 1), {});
  EXPECT_EQ(r.Orders, 0);
  EXPECT_EQ(r.PickupOrders(), 0);
  EXPECT_TRUE(r.Products.empty());
  EXPECT_EQ(r.AvgPricePerGram, 0);
  EXPECT_EQ(r.AvgOrderValue, 0);
}

TEST(DayRollup, MergeSumsRoundedDaysAndSkipsZeroDays) {
  const DayRollup a = AggregateDayRollup(DayKey(2024, 3, 15), fixture());
  Order o{.Number = "B-1", .DeliveryType = "PICKUP", .ReservationStatus = "new"};
  o.Items = {item("beta", NewNum(20), NewNum(1.5)), item("Gamma", NewNum(1), NewNum(2))};
  const DayRollup b = AggregateDayRollup(DayKey(2024, 3, 16), {o});
  DayRollup zero = a;
  zero.Day = DayKey();

  const Totals t = MergeDayRollups({a, zero, b});
  EXPECT_EQ(MergeDayRollups({a, b}), t);
  EXPECT_EQ(t.Orders, 5);
  EXPECT_EQ(t.ShippingOrders, 2);
  EXPECT_EQ(t.PickupOrders(), 3);
  EXPECT_EQ(t.FulfilledOrders, 3);
  EXPECT_EQ(t.Items, 6);
  EXPECT_EQ(t.ItemsWithoutFigures, 1);
  EXPECT_DOUBLE_EQ(t.Grams, 42);
  EXPECT_DOUBLE_EQ(t.Revenue, 195.26);  // 163.26 + 32
  EXPECT_DOUBLE_EQ(t.AvgPricePerGram, 4.65);
  EXPECT_DOUBLE_EQ(t.AvgOrderValue, 39.05);  // 195.26 / 5 = 39.052
  ASSERT_EQ(t.Products.size(), 5u);
  EXPECT_EQ(t.Products[0].Name, "beta");  // 22.5 g now leads
  EXPECT_DOUBLE_EQ(t.Products[0].Grams, 22.5);
  EXPECT_EQ(t.Products[0].Orders, 2);
  EXPECT_DOUBLE_EQ(t.Products[0].AvgOrderValue, 20);
  EXPECT_EQ(t.Products[1].Name, "Alpha");

  // A merge works on the stored, rounded figures: one day's averages come from its rounded sums.
  const Totals single = MergeDayRollups({a});
  EXPECT_DOUBLE_EQ(single.Revenue, a.Revenue);
  EXPECT_DOUBLE_EQ(single.AvgOrderValue, 40.82);              // 163.26 / 4, where the day itself has 40.81
  EXPECT_DOUBLE_EQ(single.Products[0].AvgOrderValue, 74.97);  // 149.93 / 2
  EXPECT_EQ(MergeDayRollups({zero}), Totals());
}

TEST(DayRollup, PercentChange) {
  EXPECT_FALSE(PercentChange(5, 0).IsSet());
  EXPECT_EQ(PercentChange(0, 0), NewNum(0));
  EXPECT_EQ(PercentChange(3, 4), NewNum(-25));
  EXPECT_EQ(PercentChange(2, 3), NewNum(-33.33));
  EXPECT_EQ(PercentChange(0, 7), NewNum(-100));
}

}  // namespace
}  // namespace veltrano::analytics
