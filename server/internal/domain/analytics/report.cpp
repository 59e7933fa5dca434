/*
 * Turns orders into the figures of the order report, and stored day rollups into the pickup and
 * shipping comparison. AggregateOrders makes one pass over the orders, keeps its sums unrounded
 * and rounds only when it fills the result; BuildReport adds mode and moment to those figures.
 * BuildChannelInsights does not look at orders: it fills the weekday table itself and takes its
 * totals from MergeDayRollups over the same kept rollups.
 */
#include "server/internal/domain/analytics/report.h"

#include <algorithm>
#include <map>

namespace veltrano::analytics {

namespace {

using detail::round2;

// Equal counts are ordered by status word, so the result is the same on each run: three canceled
// and three new orders list canceled first.
std::vector<StatusCount> sortedStatusCounts(const std::map<ReservationStatus, std::int64_t>& counts) {
  std::vector<StatusCount> out;
  out.reserve(counts.size());
  for (const auto& [status, n] : counts) out.push_back(StatusCount{status, n});
  std::sort(out.begin(), out.end(), [](const StatusCount& a, const StatusCount& b) {
    if (a.Orders != b.Orders) return a.Orders > b.Orders;
    return String(a.Status) < String(b.Status);
  });
  return out;
}

// Coverage is measured against all orders, the averages only against the basis orders. With 5
// basis orders out of 8 and a revenue of 126, coverage is 62.5 and revenue per order 25.2. A zero
// divisor leaves its fields at 0.
ReportAverages averagesOf(std::int64_t orders, std::int64_t basis, double revenue, double grams, std::int64_t items) {
  ReportAverages a;
  a.Basis = basis;
  if (orders > 0) a.CoveragePct = round2(static_cast<double>(basis) / static_cast<double>(orders) * 100);
  if (basis > 0) {
    const double b = static_cast<double>(basis);
    a.RevenuePerOrder = round2(revenue / b);
    a.GramsPerOrder = round2(grams / b);
    a.ItemsPerOrder = round2(static_cast<double>(items) / b);
  }
  return a;
}

// Each share is rounded separately, so a pair can miss 100: 1 and 7 out of 8 are 12.5 and 87.5,
// which become 13 and 88.
std::int64_t wholePercent(std::int64_t part, std::int64_t orders) {
  if (orders <= 0) return 0;
  return static_cast<std::int64_t>(
      detail::roundHalfUp(0, static_cast<double>(part) / static_cast<double>(orders) * 100));
}

}  // namespace

OrderFigures AggregateOrders(const std::vector<Order>& orders, const Catalog& catalog) {
  OrderFigures f;
  std::map<ReservationStatus, std::int64_t> byStatus;
  // Kept unrounded until the end: three items of 0.005 sum to 0.015 and give 0.02, while rounding
  // each one first would give 0.03.
  double revenue = 0, grams = 0, margin = 0, marginBasis = 0;
  double bucketRevenue[3] = {0, 0, 0};
  bool anyPriced = false;
  std::int64_t basis = 0;

  for (const Order& order : orders) {
    ++f.Orders;
    auto parsed = ParseReservationStatus(order.ReservationStatus);
    const ReservationStatus status = parsed ? *parsed : ReservationStatus::kUnknown;
    ++byStatus[status];
    // The range check relies on the enum order, with the recognised statuses lying between kNew
    // and kOnHoldOther.
    const bool known = status >= ReservationStatus::kNew && status <= ReservationStatus::kOnHoldOther;
    // An empty status is counted under its parsed status but not as unrecognised; only a non-empty
    // word outside the known range is.
    if (!known && !order.ReservationStatus.empty()) ++f.UnrecognisedStatusOrders;

    const OrderChannel channel = ChannelOf(order);
    if (channel.Channel == orders::Channel::kPickup) {
      ++f.Pickup;
    } else if (channel.Channel == orders::Channel::kShipping) {
      ++f.Shipping;
      if (channel.Carrier == shipping::Carrier::kDHL) {
        ++f.DHL;
      } else if (channel.Carrier == shipping::Carrier::kDHLExpress) {
        ++f.DHLExpress;
      } else {
        ++f.OtherCarrier;
      }
    } else {
      ++f.UnknownChannel;
    }

    const PaymentBucket bucket = PaymentBucketOf(order.PaymentStatus);
    if (bucket == PaymentBucket::kPaid) {
      ++f.PaidOrders;
    } else if (bucket == PaymentBucket::kOpen) {
      ++f.OpenOrders;
    } else {
      ++f.OtherOrders;
    }

    // Status, channel and payment are already counted at this point, so an order without items
    // still shows up there and is left out only of the item figures and the basis.
    if (order.Items.empty()) {
      ++f.OrdersWithoutItems;
      continue;
    }
    double orderRevenue = 0;
    bool withFigures = false;
    for (const Item& item : order.Items) {
      if (!item.HasFigures()) {
        ++f.ItemsWithoutFigures;
        continue;
      }
      withFigures = true;
      const double amount = item.Amount.Value();
      const double price = item.PricePerGram.Value();
      ++f.Items;
      grams += amount;
      orderRevenue += amount * price;
      const Num purchase = catalog.PurchasePrice(item);
      // Items without a purchase price add to revenue but to neither margin sum, which keeps the
      // percentage relative to priced items only. The margin may be negative: 1 g sold at 0 and
      // bought at 6 gives -6.
      if (purchase.IsSet()) {
        anyPriced = true;
        marginBasis += amount * price;
        margin += (price - purchase.Value()) * amount;
      }
    }
    revenue += orderRevenue;
    // Needs the bucket values to run from 1 to 3 with paid first and open second, matching how the
    // array is read below.
    bucketRevenue[static_cast<int>(bucket) - 1] += orderRevenue;
    if (withFigures) ++basis;
  }

  f.Revenue = round2(revenue);
  f.Grams = round2(grams);
  f.MarginTotal = round2(margin);
  f.MarginBasis = round2(marginBasis);
  f.RevenuePartial = f.OrdersWithoutItems > 0 || f.ItemsWithoutFigures > 0;
  // The pots are split together instead of rounded one by one, so that they add up to Revenue:
  // three times 0.005 becomes 0, 0.01 and 0.01 for a total of 0.02.
  const detail::Pots pots = detail::splitPots(bucketRevenue[0], bucketRevenue[1], bucketRevenue[2]);
  f.PaidRevenue = pots.a;
  f.OpenRevenue = pots.b;
  f.OtherRevenue = pots.c;
  if (anyPriced && marginBasis != 0) f.MarginPct = NewNum(round2(margin / marginBasis * 100));
  f.ByStatus = sortedStatusCounts(byStatus);
  f.Averages = averagesOf(f.Orders, basis, revenue, grams, f.Items);
  return f;
}

OrderReport BuildReport(const std::vector<Order>& orders, const Catalog& catalog, Mode mode, time::Time generatedAt) {
  OrderReport r;
  // Assigns only the base part of the report; mode and moment are set afterwards.
  static_cast<OrderFigures&>(r) = AggregateOrders(orders, catalog);
  r.Mode = static_cast<int>(mode) == 0 ? Mode::kDemo : mode;
  r.GeneratedAt = generatedAt;
  return r;
}

ChannelInsights BuildChannelInsights(const std::vector<DayRollup>& rollups) {
  ChannelInsights in;
  // Entry 0 gets weekday 1 (Monday) and entry 6 wraps round to 0 (Sunday).
  for (std::size_t i = 0; i < in.Weekdays.size(); ++i) in.Weekdays[i].Weekday = static_cast<int>((i + 1) % 7);
  std::vector<DayRollup> kept;
  for (const DayRollup& r : rollups) {
    // A rollup without a day has no weekday, so it is dropped from the totals too; otherwise the
    // weekday table and the totals would disagree.
    if (r.Day.IsZero()) continue;
    kept.push_back(r);
    ++in.Days;
    // Monday is the first entry, Sunday (weekday 0) the last.
    WeekdayCount& w = in.Weekdays[static_cast<std::size_t>((r.Day.Weekday() + 6) % 7)];
    w.Shipping += r.ShippingOrders;
    w.Pickup += r.PickupOrders();
  }
  const Totals merged = MergeDayRollups(kept);
  in.Orders = merged.Orders;
  in.Revenue = merged.Revenue;
  in.Items = merged.Items;
  in.ItemsWithoutFigures = merged.ItemsWithoutFigures;
  in.AvgBasket = merged.AvgOrderValue;
  in.Shipping = merged.ShippingOrders;
  in.Pickup = merged.PickupOrders();
  in.PickupPct = wholePercent(in.Pickup, in.Orders);
  in.ShippingPct = wholePercent(in.Shipping, in.Orders);
  // The cut keeps the order of the merged products, and the minimum stops the range from running
  // past the end of a shorter list.
  const std::size_t top = std::min(kTopProducts, merged.Products.size());
  in.TopProducts.assign(merged.Products.begin(), merged.Products.begin() + static_cast<std::ptrdiff_t>(top));
  return in;
}

}  // namespace veltrano::analytics
