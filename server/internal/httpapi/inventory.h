// The inventory area of the API: stock by stock batch, the product list, expiry control and the stock
// batch the weighing screens fill from. Masses are integer milligrams and money integer cents inside;
// answers show grams and euros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// The first value of name, trimmed: empty gives def, else a decimal integer within [min, max].
Result<std::int64_t> inventoryIntQuery(const net::Values& query, std::string_view name, std::int64_t def,
                                       std::int64_t min, std::int64_t max);
// The first value of name, trimmed: empty gives def; exactly "1", "true", "0" or "false".
Result<bool> inventoryBoolQuery(const net::Values& query, std::string_view name, bool def);
// Blank is flower; undeclared is never asked for.
Result<inventory::Kind> inventoryKindOf(std::string_view text);

// "YYYY-MM-DD" of t in zone.
std::string inventoryDay(time::Time t, const time::Zone& zone);

struct inventoryStockRowView {
  std::string charge;
  std::string name;
  std::string slug;
  std::string expiry;
  std::string expiresAt;
  std::string expiryState;
  std::optional<std::int64_t> daysLeft;
  double onHandGrams = 0;
  double reservedGrams = 0;
  double availableGrams = 0;
  std::optional<double> valueEk;

  static void JsonFields(json::Fields<inventoryStockRowView>& f);
};

inventoryStockRowView inventoryStockRowViewOf(const inventory::StockRow& row, const time::Zone& zone);

struct inventorySummaryView {
  double onHandGrams = 0;
  double reservedGrams = 0;
  double availableGrams = 0;
  double expiredGrams = 0;
  double expiringSoonGrams = 0;
  double stockValueEk = 0;

  static void JsonFields(json::Fields<inventorySummaryView>& f);
};

// Sums in milligrams and cents, converted once.
inventorySummaryView inventorySummaryOf(const std::vector<inventory::StockRow>& rows);

// The first catalogue product of the kind whose ID is the trimmed productId; never for a blank one.
std::optional<inventory::CatalogProduct> catalogueEntry(const std::vector<inventory::CatalogProduct>& products,
                                                        inventory::Kind kind, std::string_view product_id);

void handleProductPZN(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps);
void handleAvailability(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps);
void handleStockAdjustment(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps);
void handleReorder(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps);

}  // namespace veltrano::httpapi
