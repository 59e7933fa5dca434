// The figures of one pharmacy day (day rollups) and their merge into the totals of a range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/internal/domain/analytics/days.h"
#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {

// The name of a product line whose items carry no name.
inline constexpr std::string_view kUnnamedProduct = "\u2013 unbenannt \u2013";

struct ProductLine {
  std::string Name;  // trimmed
  std::string Slug;  // Slug, THC and CBD of the first item seen under the name
  std::string THC;
  std::string CBD;
  double Grams = 0;
  double Revenue = 0;
  std::int64_t Items = 0;                // items with amount and price
  std::int64_t ItemsWithoutFigures = 0;  // items with an amount but no price
  std::int64_t Orders = 0;               // distinct orders containing the product
  double AvgOrderValue = 0;
  double AvgOrderGrams = 0;

  friend bool operator==(const ProductLine&, const ProductLine&) = default;
};

// Figures of a day or a range: euros and grams, each rounded to cents.
struct Totals {
  std::int64_t Orders = 0;
  double Grams = 0;
  double Revenue = 0;
  std::int64_t FulfilledOrders = 0;
  std::int64_t FulfilledShippingOrders = 0;
  std::int64_t FulfilledPickupOrders = 0;
  std::int64_t ShippingOrders = 0;
  double ShippingRevenue = 0;
  double ShippingGrams = 0;
  std::vector<ProductLine> Products;  // by grams, largest first, then by name
  double AvgPricePerGram = 0;
  double AvgOrderValue = 0;
  std::int64_t Items = 0;
  std::int64_t ItemsWithoutFigures = 0;

  // Orders not of the shipping channel, unknown channels included; never below 0.
  std::int64_t PickupOrders() const { return Orders > ShippingOrders ? Orders - ShippingOrders : 0; }

  friend bool operator==(const Totals&, const Totals&) = default;
};

// One day's totals; a rollup with the zero day is no rollup and every merge skips it.
struct DayRollup : Totals {
  DayKey Day;

  friend bool operator==(const DayRollup&, const DayRollup&) = default;
};

// The rollup of the given orders, which the caller has chosen as those of day.
DayRollup AggregateDayRollup(DayKey day, const std::vector<Order>& orders);

// The totals of a range from its day rollups.
Totals MergeDayRollups(const std::vector<DayRollup>& rollups);

// The change from previous to current in percent, rounded to cents; unset when only previous is 0.
Num PercentChange(double current, double previous);

}  // namespace veltrano::analytics
