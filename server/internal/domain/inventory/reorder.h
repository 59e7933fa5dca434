// Which products to reorder and how much, from stock and sales; and which shop products may be chosen
// for a batch production.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/inventory/stock.h"

namespace veltrano::inventory {

// Reservation key → grams.
using GramsByKey = std::unordered_map<std::string, Grams>;

struct ReorderSuggestion {
  std::string Key;  // reservation key
  std::string Name;
  Grams AvailableGrams;  // summed over the product's rows, expired batches included
  Grams SoldGrams;       // within the window
  std::int64_t CoverageDays = 0;
  bool CoverageBounded = false;  // true on every suggestion made here
  Grams SuggestedGrams;          // a multiple of 100 mg

  friend bool operator==(const ReorderSuggestion&, const ReorderSuggestion&) = default;
};

// One suggestion per sold key whose stock lasts less than targetDays at the window's rate of sale, the
// shortest coverage first (stable). A window below one day panics.
std::vector<ReorderSuggestion> ReorderSuggestions(const std::vector<StockRow>& rows, const GramsByKey& sold,
                                                  int windowDays, int targetDays);

// The rows with a row appended, in ascending key order, for every key that sold but has no row and that
// the catalogue stock holds.
std::vector<StockRow> WithSoldOutProducts(std::vector<StockRow> rows, const GramsByKey& sold,
                                          const std::unordered_map<std::string, std::string>& names,
                                          const GramsByKey& catalogueStock);

inline constexpr std::size_t kMaxProductionProducts = 1000;

struct ProductionChoice {
  std::vector<CatalogProduct> Products;  // at most kMaxProductionProducts
  std::size_t Total = 0;                 // before the cut
  bool Truncated = false;
};

// Flowers and extracts with free stock above 0, in German order of their names.
ProductionChoice PickProductionProducts(const std::vector<CatalogProduct>& products);

}  // namespace veltrano::inventory
