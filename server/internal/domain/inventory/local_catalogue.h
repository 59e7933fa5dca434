// The pharmacy's own product catalogue: shop entries, order-line products, goods-management rows and
// products entered by hand under one key, with what only the pharmacy knows (PZN, purchase price,
// manufacturer, supplier, notes, in use). Listed in German alphabetical order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory {

// Where a product was first seen; never changes after creation.
enum class Source : std::int32_t { kUndeclared = 0, kShop = 1, kGoodsManagement = 2, kManual = 3 };
// "shop", "goods_management", "manual"; "undeclared" for 0 and every other value.
std::string String(Source s);

// The locally owned fields, each optional.
struct LocalEnrichment {
  std::optional<std::string> PZN;
  std::optional<PricePerGram> EKPricePerGram;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> Supplier;
  std::optional<std::string> Notes;
  std::optional<bool> Active;

  bool Stated() const { return PZN || EKPricePerGram || Manufacturer || Supplier || Notes || Active; }
};

// The product fields of an order line.
struct OrderItemFields {
  std::string Name;
  std::string Slug;
  std::string Type;  // the line's product type text
  std::string PZN;
  std::string THC;
  std::string CBD;
  PricePerGram VKPricePerGram;
};

// One row of the pharmacy's goods-management system.
struct GoodsManagementRow {
  std::string ID;
  std::string PZN;
  std::string Name;
  std::string Category;
};

struct SyncCounts {
  int Scanned = 0;
  int Created = 0;
  int Updated = 0;
  int Skipped = 0;

  friend bool operator==(const SyncCounts&, const SyncCounts&) = default;
};

// A synchronisation's counts, also those reached before the error that ended it.
struct SyncOutcome {
  SyncCounts Counts;
  veltrano::Error Err;
};

struct Product {
  std::string Key;  // unique within the pharmacy
  std::string Name;
  std::string Slug;
  inventory::Kind Kind = inventory::Kind::kUndeclared;
  std::string Genetics;
  std::string THC;
  std::string CBD;
  std::string Producer;
  std::string Strain;
  bool Irradiated = false;
  inventory::Availability Availability = inventory::Availability::kNone;
  PricePerGram VKPricePerGram;  // sale price; 0 unknown
  std::string PartnerID;
  std::string GoodsManagementID;
  std::string PZN;
  PricePerGram EKPricePerGram;  // purchase price; 0 unknown
  std::string Manufacturer;
  std::string Supplier;
  std::string Notes;
  bool Active = false;
  inventory::Source Source = inventory::Source::kUndeclared;
  time::Time FirstSeenAt;
  time::Time UpdatedAt;

  std::optional<inventory::Margin> Margin() const { return MarginOf(VKPricePerGram, EKPricePerGram); }
  // A copy with the locally owned fields that are stated; nothing stated gives the product unchanged.
  Result<Product> ApplyLocalEnrichment(const LocalEnrichment& e, time::Time now) const;
  // A copy with the fields that a shop catalogue entry owns, and those it fills while empty.
  Product ApplyCatalogEntry(time::Time now, const CatalogProduct& entry) const;
  // A copy with the fields that an order line owns, and those it fills while empty.
  Product ApplyOrderItem(time::Time now, const OrderItemFields& item) const;

  friend bool operator==(const Product&, const Product&) = default;
};

struct ManualProductInput {
  std::string Name;
  std::string PZN;
  std::string Slug;
  std::string Genetics;
  std::string Producer;
  std::string Strain;
  std::string THC;
  std::string CBD;
  std::string Manufacturer;
  std::string Supplier;
  std::string Notes;
  PricePerGram VKPricePerGram;
  PricePerGram EKPricePerGram;
  std::optional<bool> Active;  // true unless given
};

struct CatalogueSummary {
  int Products = 0;
  int Active = 0;
  int Priced = 0;  // both prices known, so a margin exists
  double AverageMarginPercent = 0;
  bool AverageMarginKnown = false;

  friend bool operator==(const CatalogueSummary&, const CatalogueSummary&) = default;
};

// The store of the local catalogue, one record per product key.
class ProductRepository {
 public:
  virtual ~ProductRepository() = default;
  // Every product of the pharmacy in SortProducts order.
  virtual Result<std::vector<Product>> All(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // An absent product is "resource.not_found".
  virtual Result<Product> Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) = 0;
  // Inserts or replaces whatever is stored under the key, without a version check.
  [[nodiscard]] virtual Error Save(const Context& ctx, const tenant::ID& pharmacy, const Product& product) = 0;
  [[nodiscard]] virtual Error Delete(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) = 0;
};

// The kind from the category texts and the name; a known kind stays when no category is given.
Kind classified(std::string_view first, std::string_view second, std::string_view third, std::string_view name,
                Kind current);

// A new product entered by hand; "validation.required" (field "name") when no key can be formed.
Result<Product> NewManualProduct(time::Time now, const ManualProductInput& in);

// A new shop product keyed by slug, else name (never by PZN); the unidentified-product error without them.
Result<Product> NewProductFromCatalogEntry(time::Time now, const CatalogProduct& entry);
// A new shop product keyed by PZN, else slug, else name; the unidentified-product error without them.
Result<Product> NewProductFromOrderItem(time::Time now, const OrderItemFields& item);

struct GoodsManagementChanges {
  std::vector<Product> Updated;  // once per matching row, in row order
  std::vector<Product> Created;
};
// Matches the rows to the products by PZN digits, else by normalised name, on a copy of the list; rows
// that match nothing become new products that later rows can match.
GoodsManagementChanges SyncFromGoodsManagement(const std::vector<Product>& products,
                                               const std::vector<GoodsManagementRow>& rows, time::Time now);
// Trimmed, one leading "-" dropped, then empty (clearing) or exactly 7 or 8 ASCII digits; nothing when
// the text is not valid. No check digit is computed.
std::optional<std::string> NormalizePZN(std::string_view text);

// Lower case, then ß as ss and ä, ö, ü without their dots; compared as bytes.
std::string germanSortKey(std::string_view text);
// Stable: by germanSortKey of Name, then byte-equal names by Key, other names by their bytes.
void SortProducts(std::vector<Product>& products);
// Producer, manufacturer and supplier texts, trimmed, each once, in German order (equal keys by bytes).
std::vector<std::string> ManufacturerOptions(const std::vector<Product>& products);
// The one product whose PZN digits equal the text's; "resource.not_found" for none or no digits,
// "inventory.product_ambiguous" for several.
Result<Product> FindByPZN(const std::vector<Product>& products, std::string_view pzn);
CatalogueSummary SummarizeProducts(const std::vector<Product>& products);

// The service over the repository. No state of its own: of two concurrent changes of one product the later
// save wins.
class LocalCatalogue {
 public:
  explicit LocalCatalogue(std::shared_ptr<ProductRepository> repo) : repo_(std::move(repo)) {}

  Result<std::vector<Product>> All(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<Product> Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) const;
  Result<Product> ByPZN(const Context& ctx, const tenant::ID& pharmacy, std::string_view pzn) const;
  Result<CatalogueSummary> Summary(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<std::vector<std::string>> ManufacturerOptions(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<Product> UpdateLocal(const Context& ctx, const tenant::ID& pharmacy, std::string_view key,
                              const LocalEnrichment& e, time::Time now) const;
  // The read and the save are two calls: two creations of one key at once can both succeed.
  Result<Product> CreateManual(const Context& ctx, const tenant::ID& pharmacy, time::Time now,
                               const ManualProductInput& in) const;
  [[nodiscard]] Error Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) const;

  // The syncs save without version checks: concurrent runs may overwrite each other, the later save
  // winning. Nothing is transactional; saves before an error stay.
  SyncOutcome SyncCatalog(const Context& ctx, const tenant::ID& pharmacy, const std::vector<CatalogProduct>& entries,
                          time::Time now) const;
  SyncOutcome SyncOrderItems(const Context& ctx, const tenant::ID& pharmacy, const std::vector<OrderItemFields>& items,
                             time::Time now) const;
  SyncOutcome SyncGoodsManagement(const Context& ctx, const tenant::ID& pharmacy,
                                  const std::vector<GoodsManagementRow>& rows, time::Time now) const;
  // Sets, or clears with an empty text, the locally kept PZN of one shop catalogue entry's product,
  // creating the product when the entry has none yet.
  Result<Product> SetCataloguePZN(const Context& ctx, const tenant::ID& pharmacy, std::string_view pzn,
                                  const CatalogProduct& entry, time::Time now) const;

 private:
  Result<Product> fetch(const Context& ctx, const tenant::ID& pharmacy, std::string_view key) const;

  std::shared_ptr<ProductRepository> repo_;
};

}  // namespace veltrano::inventory
