// The partner's catalogue and inventory read with strict checks, and the inventory's quantities joined
// into the catalogue's products so that each product says whether its stock is known.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

struct PartnerInventoryQuery {
  std::int64_t PharmacyID = 0;
  std::string Category;  // empty for all; else "flower" or "extract"
};

struct PartnerInventoryItem {
  std::int64_t ProductID = 0;
  std::string Category;                // "flower" or "extract"
  std::string Slug;                    // as received
  std::int64_t AvailableQuantity = 0;  // whole grams for flower, whole millilitres for extract
  std::string Unit;                    // "g" or "ml"
};

struct PartnerInventory {
  std::int64_t PharmacyID = 0;
  bool StockTracked = false;
  time::Time GeneratedAt;
  std::vector<PartnerInventoryItem> Items;
};

// Reads the partner's stock; the Partner is one.
class StockReader {
 public:
  virtual ~StockReader() = default;
  virtual Result<PartnerInventory> Inventory(const Context& ctx, const tenant::ID& tenant,
                                             const PartnerInventoryQuery& query) const = 0;
};

// The largest quantity an item may carry and still be matched.
inline constexpr std::int64_t kMaxJoinedQuantity = 10'000'000;

// Copies of products with the partner stock joined in where it can be matched, and where it came
// from. Fails only when ctx ended; stock that cannot be read leaves the copies with unknown stock.
Result<std::pair<std::vector<inventory::CatalogProduct>, inventory::CatalogueStockSource>> withPartnerStock(
    const Context& ctx, const tenant::ID& tenant, const StockReader& reader,
    const std::vector<inventory::CatalogProduct>& products);

}  // namespace veltrano::shop
