/*
 * Works out what to reorder from stock rows and sales, and which catalogue products can go into a
 * production. Stock, sales and names meet through the reservation key built from slug and name.
 * WithSoldOutProducts returns rows that ReorderSuggestions can take, so products that sold but
 * have no row left can still be suggested. Amounts stay in whole milligrams throughout.
 */
#include "server/internal/domain/inventory/reorder.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/panic.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/inventory/local_catalogue_internal.h"

namespace veltrano::inventory {

namespace {

// Rounds towards negative infinity; available stock can be negative, and `/` truncates towards zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Half up to whole 100 mg.
std::int64_t roundTo100(std::int64_t mg) { return floorDiv(2 * mg + 100, 200) * 100; }

// The first known figure decides, even at zero or below: a known free stock of 0 hides a positive
// on-hand figure. On-hand stock is the last resort and counts only when positive.
std::optional<Grams> freeStock(const CatalogProduct& p) {
  if (p.StockFreeKnown) return p.StockFree;
  if (p.StockKnown) return p.StockAvailable;
  if (p.StockOnHandKnown && p.StockOnHand.Int() > 0) return p.StockOnHand;
  return std::nullopt;
}

}  // namespace

std::unordered_map<std::string, Grams> Catalog::StockByKey() const {
  std::unordered_map<std::string, Grams> out;
  for (const CatalogProduct& p : products_) {
    // Products sharing a key overwrite each other, so the last one in catalogue order stays;
    // unknown stock leaves no entry instead of a zero.
    if (p.StockKnown) out[ReservationKey(p.Slug, p.Name)] = p.StockAvailable;
  }
  return out;
}

std::vector<ReorderSuggestion> ReorderSuggestions(const std::vector<StockRow>& rows, const GramsByKey& sold,
                                                  int windowDays, int targetDays) {
  if (windowDays < 1) {
    throw Panic(
        "inventory: ReorderSuggestions needs a positive WindowDays; a zero window is a division by zero, not a "
        "default");
  }
  struct Sum {
    std::string key;
    std::string name;
    std::int64_t available = 0;
  };
  std::vector<Sum> sums;
  std::unordered_map<std::string, std::size_t> at;
  for (const StockRow& r : rows) {
    std::string key = ReservationKey(r.Batch.Slug, r.Batch.Name);
    // The map holds positions in sums, which keeps the order of first appearance. The key is
    // copied here, so it can still be moved into sums below.
    auto [it, fresh] = at.try_emplace(key, sums.size());
    if (fresh) sums.push_back({std::move(key), r.Batch.Name, 0});
    sums[it->second].available += r.Available.Int();
  }

  const std::int64_t w = windowDays;
  const std::int64_t t = targetDays;
  std::vector<ReorderSuggestion> out;
  for (const Sum& sum : sums) {
    const auto found = sold.find(sum.key);
    const std::int64_t s = found == sold.end() ? 0 : found->second.Int();
    // Besides dropping unsold products, this keeps zero out of the divisor below.
    if (s <= 0) continue;
    const std::int64_t a = sum.available;
    // Days of stock at the window's rate: 20'951 mg with 30'000 mg sold in 30 days is 20.951,
    // floored to 20.
    const std::int64_t coverage = floorDiv(a * w, s);
    if (coverage >= t) continue;
    // This is t * s / w rounded half up: 1'000 mg sold in 30 days with a target of 21 gives 42'030
    // / 60, so 700.
    const std::int64_t need = floorDiv(w + 2 * t * s, 2 * w);
    // Rounding the need can push it below the stock, hence the floor at 0: a need of 42 mg rounds
    // to 0 while 41 mg are available.
    const std::int64_t shortfall = std::max<std::int64_t>(roundTo100(need) - a, 0);
    out.push_back({sum.key, sum.name, Grams(a), Grams(s), coverage, true, Grams(roundTo100(shortfall))});
  }
  std::stable_sort(out.begin(), out.end(), [](const ReorderSuggestion& x, const ReorderSuggestion& y) {
    return x.CoverageDays < y.CoverageDays;
  });
  return out;
}

std::vector<StockRow> WithSoldOutProducts(std::vector<StockRow> rows, const GramsByKey& sold,
                                          const std::unordered_map<std::string, std::string>& names,
                                          const GramsByKey& catalogueStock) {
  if (sold.empty()) return rows;
  std::set<std::string> carried;
  for (const StockRow& r : rows) carried.insert(ReservationKey(r.Batch.Slug, r.Batch.Name));
  // The sales map has no defined order; the sorted set makes the appended rows come out the same
  // each time.
  std::set<std::string> soldOut;  // ascending by bytes
  for (const auto& [key, grams] : sold) {
    if (grams.Int() > 0 && !carried.contains(key)) soldOut.insert(key);
  }
  for (const std::string& key : soldOut) {
    const auto stock = catalogueStock.find(key);
    if (stock == catalogueStock.end()) continue;
    StockRow row;
    row.Batch.Slug = key;
    const auto name = names.find(key);
    row.Batch.Name = name != names.end() && !name->second.empty() ? name->second : key;
    row.OnHand = stock->second;
    row.Available = stock->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

ProductionChoice PickProductionProducts(const std::vector<CatalogProduct>& products) {
  std::vector<CatalogProduct> kept;
  std::vector<std::string> keys;
  for (const CatalogProduct& p : products) {
    if (p.Kind != Kind::kFlower && p.Kind != Kind::kExtract) continue;
    const std::optional<Grams> free = freeStock(p);
    if (!free || free->Int() <= 0) continue;
    kept.push_back(p);
    // Pushed in step with kept, so that each key belongs to the product at the same index.
    keys.push_back(germanSortKey(p.Name));
  }
  detail::sortByGermanKey<CatalogProduct>(kept, keys, [](const CatalogProduct& a, const CatalogProduct& b) {
    if (a.Name == b.Name) return a.ID < b.ID;
    return a.Name < b.Name;
  });

  ProductionChoice out;
  out.Total = kept.size();
  out.Truncated = out.Total > kMaxProductionProducts;
  if (out.Truncated) kept.resize(kMaxProductionProducts);
  out.Products = std::move(kept);
  return out;
}

}  // namespace veltrano::inventory
