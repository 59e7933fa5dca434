/*
 * Turns the orders of one day into rounded figures, per product and in total, and adds such days
 * up to a range. Both ways gather product lines by name in a LineIndex, keep running sums in local
 * doubles and hand them to finish, which rounds, averages and sorts. A day is rounded from its raw
 * sums, while a range starts from days already rounded. The order counts must be in the Totals
 * before finish runs, because the averages divide by them.
 */
#include "server/internal/domain/analytics/rollup.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::analytics {

namespace {

using detail::round2;

// Product lines in the order their names first appear, found by name.
class LineIndex {
 public:
  // The line of name and whether it is new.
  std::pair<ProductLine*, bool> Find(const std::string& name) {
    // The size before the insert is the position the new line will take; for a known name it is
    // ignored and the stored position stays.
    auto [it, inserted] = index_.try_emplace(name, lines_.size());
    if (inserted) {
      lines_.emplace_back();
      lines_.back().Name = name;
    }
    // The pointer reaches into the vector, so it holds only until a later Find adds a line and may
    // move the others.
    return {&lines_[it->second], inserted};
  }
  std::vector<ProductLine>& Lines() { return lines_; }

 private:
  std::vector<ProductLine> lines_;
  std::unordered_map<std::string, std::size_t> index_;
};

void withAverages(ProductLine& line) {
  // The raw sums are kept aside because the averages must not start from rounded ones: 149.925
  // over 2 orders gives 74.96, while 149.93 would give 74.97.
  const double revenue = line.Revenue;
  const double grams = line.Grams;
  line.Revenue = round2(revenue);
  line.Grams = round2(grams);
  if (line.Orders != 0) {
    line.AvgOrderValue = round2(revenue / static_cast<double>(line.Orders));
    line.AvgOrderGrams = round2(grams / static_cast<double>(line.Orders));
  }
}

void sortProducts(std::vector<ProductLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const ProductLine& a, const ProductLine& b) {
    if (a.Grams != b.Grams) return a.Grams > b.Grams;
    return a.Name < b.Name;
  });
}

// Rounds the sums, derives the averages from the unrounded ones and sorts the lines.
void finish(Totals& t, std::vector<ProductLine> lines, double revenue, double grams, double shippingRevenue,
            double shippingGrams) {
  t.Grams = round2(grams);
  t.Revenue = round2(revenue);
  t.ShippingRevenue = round2(shippingRevenue);
  t.ShippingGrams = round2(shippingGrams);
  // Grams of items without a price are in the divisor but bring no revenue, so they lower this
  // average.
  if (grams != 0) t.AvgPricePerGram = round2(revenue / grams);
  if (t.Orders != 0) t.AvgOrderValue = round2(revenue / static_cast<double>(t.Orders));
  for (ProductLine& line : lines) withAverages(line);
  sortProducts(lines);
  t.Products = std::move(lines);
}

std::string productName(std::string_view name) {
  std::string_view trimmed = text::TrimSpace(name);
  return trimmed.empty() ? std::string(kUnnamedProduct) : std::string(trimmed);
}

}  // namespace

DayRollup AggregateDayRollup(DayKey day, const std::vector<Order>& orders) {
  DayRollup r;
  r.Day = day;
  LineIndex products;
  std::vector<std::unordered_set<std::string>> seen;  // order identities per line, in line order
  double revenue = 0, grams = 0, shippingRevenue = 0, shippingGrams = 0;

  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Order& order = orders[i];
    ++r.Orders;
    const orders::Channel channel = ChannelOf(order).Channel;
    const bool shipped = channel == orders::Channel::kShipping;
    if (shipped) ++r.ShippingOrders;
    // A status that cannot be parsed leaves the order in Orders but out of the fulfilled counts.
    auto status = ParseReservationStatus(order.ReservationStatus);
    if (status && IsFulfilled(*status)) {
      ++r.FulfilledOrders;
      if (channel == orders::Channel::kPickup) ++r.FulfilledPickupOrders;
      if (shipped) ++r.FulfilledShippingOrders;
    }
    // Orders without a number stay distinct by their place in the list.
    const std::string identity = order.Number.empty() ? "#" + strconv::FormatUint(i) : order.Number;

    double orderRevenue = 0, orderGrams = 0;
    for (const Item& item : order.Items) {
      // Without an amount an item leaves no trace: no line and no count, not even among those
      // without figures.
      if (!item.Amount.IsSet()) continue;
      const double g = item.Amount.Value();
      double rev = 0;
      const bool priced = item.PricePerGram.IsSet();
      if (priced) {
        rev = g * item.PricePerGram.Value();
        ++r.Items;
      } else {
        ++r.ItemsWithoutFigures;
      }
      orderGrams += g;
      orderRevenue += rev;

      auto [line, created] = products.Find(productName(item.Name));
      if (created) {
        line->Slug = item.Slug;
        line->THC = item.THC;
        line->CBD = item.CBD;
        // One set per new line keeps seen at the same positions as the lines.
        seen.emplace_back();
      }
      line->Grams += g;
      line->Revenue += rev;
      if (priced) {
        ++line->Items;
      } else {
        ++line->ItemsWithoutFigures;
      }
      // The set counts an order once per line even when it lists the product twice. Entries
      // sharing a number also count once here, though each of them raised r.Orders.
      seen[static_cast<std::size_t>(line - products.Lines().data())].insert(identity);
    }
    grams += orderGrams;
    revenue += orderRevenue;
    if (shipped) {
      shippingGrams += orderGrams;
      shippingRevenue += orderRevenue;
    }
  }

  std::vector<ProductLine>& lines = products.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].Orders = static_cast<std::int64_t>(seen[i].size());
  finish(r, std::move(lines), revenue, grams, shippingRevenue, shippingGrams);
  return r;
}

Totals MergeDayRollups(const std::vector<DayRollup>& rollups) {
  Totals t;
  LineIndex products;
  double revenue = 0, grams = 0, shippingRevenue = 0, shippingGrams = 0;
  for (const DayRollup& r : rollups) {
    if (r.Day.IsZero()) continue;
    t.Orders += r.Orders;
    t.ShippingOrders += r.ShippingOrders;
    t.FulfilledOrders += r.FulfilledOrders;
    t.FulfilledShippingOrders += r.FulfilledShippingOrders;
    t.FulfilledPickupOrders += r.FulfilledPickupOrders;
    t.Items += r.Items;
    t.ItemsWithoutFigures += r.ItemsWithoutFigures;
    revenue += r.Revenue;
    grams += r.Grams;
    shippingRevenue += r.ShippingRevenue;
    shippingGrams += r.ShippingGrams;
    for (const ProductLine& p : r.Products) {
      auto [line, created] = products.Find(p.Name);
      // The first line of a name is copied whole; finish later replaces its averages with those of
      // the summed figures.
      if (created) {
        *line = p;
        continue;
      }
      line->Grams += p.Grams;
      line->Revenue += p.Revenue;
      // Day lines hold counts, not identities, so an order number found on two days counts twice.
      line->Orders += p.Orders;
      line->Items += p.Items;
      line->ItemsWithoutFigures += p.ItemsWithoutFigures;
    }
  }
  finish(t, std::move(products.Lines()), revenue, grams, shippingRevenue, shippingGrams);
  return t;
}

Num PercentChange(double current, double previous) {
  // From 3 to 2 the change is -1 / 3 * 100, rounded to -33.33.
  if (previous != 0) return NewNum(round2((current - previous) / previous * 100));
  if (current != 0) return Num();
  return NewNum(0);
}

}  // namespace veltrano::analytics
