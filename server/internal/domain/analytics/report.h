// The order report over the orders of a range, read directly from the order source, and the channel
// insights (pickup against shipping) over the stored day rollups of a range.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/time/time.h"
#include "server/internal/domain/analytics/rollup.h"
#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {

struct StatusCount {
  ReservationStatus Status = ReservationStatus::kNone;
  std::int64_t Orders = 0;

  friend bool operator==(const StatusCount&, const StatusCount&) = default;
};

// Per-order figures over the basis orders: those with at least one item with amount and price.
struct ReportAverages {
  std::int64_t Basis = 0;
  double CoveragePct = 0;  // basis orders in percent of all orders
  double RevenuePerOrder = 0;
  double GramsPerOrder = 0;
  double ItemsPerOrder = 0;

  friend bool operator==(const ReportAverages&, const ReportAverages&) = default;
};

// Euros and grams rounded to cents. Unlike the day rollups, grams and revenue count only items with
// both amount and price.
struct OrderFigures {
  std::int64_t Orders = 0;
  std::vector<StatusCount> ByStatus;  // by count, largest first, then by status word
  std::int64_t UnrecognisedStatusOrders = 0;
  std::int64_t OrdersWithoutItems = 0;
  std::int64_t ItemsWithoutFigures = 0;
  std::int64_t Items = 0;
  double Grams = 0;
  double Revenue = 0;
  bool RevenuePartial = false;  // some order has no items or some item lacks figures
  std::int64_t PaidOrders = 0;
  std::int64_t OpenOrders = 0;
  std::int64_t OtherOrders = 0;
  double PaidRevenue = 0;  // the three add up exactly to Revenue
  double OpenRevenue = 0;
  double OtherRevenue = 0;
  double MarginTotal = 0;  // over the items with a purchase price
  double MarginBasis = 0;  // revenue of those items
  Num MarginPct;           // unset when nothing is priced or the basis is 0
  std::int64_t Pickup = 0;
  std::int64_t Shipping = 0;
  std::int64_t UnknownChannel = 0;
  std::int64_t DHL = 0;
  std::int64_t DHLExpress = 0;
  std::int64_t OtherCarrier = 0;
  ReportAverages Averages;

  friend bool operator==(const OrderFigures&, const OrderFigures&) = default;
};

struct OrderReport : OrderFigures {
  analytics::Mode Mode = analytics::Mode::kDemo;
  time::Time GeneratedAt;
};

OrderFigures AggregateOrders(const std::vector<Order>& orders, const Catalog& catalog);
// The figures with the source mode (0, unset, becomes demo) and the moment of the report.
OrderReport BuildReport(const std::vector<Order>& orders, const Catalog& catalog, Mode mode, time::Time generatedAt);

struct WeekdayCount {
  int Weekday = 0;  // 0 Sunday to 6 Saturday
  std::int64_t Pickup = 0;
  std::int64_t Shipping = 0;

  friend bool operator==(const WeekdayCount&, const WeekdayCount&) = default;
};

struct ChannelInsights {
  std::int64_t Days = 0;
  std::int64_t Orders = 0;
  double Revenue = 0;
  double AvgBasket = 0;
  std::int64_t Items = 0;
  std::int64_t ItemsWithoutFigures = 0;
  std::int64_t Pickup = 0;  // every order that is not shipped
  std::int64_t Shipping = 0;
  std::int64_t PickupPct = 0;  // whole percents; the two need not add up to 100
  std::int64_t ShippingPct = 0;
  std::array<WeekdayCount, 7> Weekdays{};  // Monday first, Sunday last
  std::vector<ProductLine> TopProducts;    // at most 10, by grams
};

inline constexpr std::size_t kTopProducts = 10;

ChannelInsights BuildChannelInsights(const std::vector<DayRollup>& rollups);

}  // namespace veltrano::analytics
