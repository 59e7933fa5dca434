// Catalogue enrichment: the pharmacy's catalogue from its primary source, with what the primary leaves
// open (order status, stock on hand, purchase price) filled in product by product from a supplement,
// and how well the two matched; and the catalogue that prefers the shop's products over the dashboard's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The key of a local product: its kind and trimmed ID; none unless flower or extract with an ID.
std::optional<std::string> catalogueKey(const inventory::CatalogProduct& product);
// The key of a supplement product: its kind and trimmed partner product ID, on the same rule.
std::optional<std::string> catalogueSupplementKey(const inventory::CatalogProduct& product);
// The local product with an empty order status, an unknown stock and a price below 1 cent taken from
// the supplement; nothing else changes.
inventory::CatalogProduct supplementProduct(const inventory::CatalogProduct& local,
                                            const inventory::CatalogProduct& supplement);

// The catalogue rebuilt with the supplement's data joined in and the match recorded. A failing
// supplement leaves the status "unavailable" and is not reported; supplement may be absent.
Result<std::shared_ptr<const inventory::Catalog>> enrichCatalogue(const Context& ctx, const tenant::ID& pharmacy,
                                                                  const inventory::Catalog& catalogue,
                                                                  httpapi::Catalogue* supplement);

// The primary catalogue enriched from the supplement.
class preferredCatalogue final : public httpapi::Catalogue {
 public:
  preferredCatalogue(std::shared_ptr<httpapi::Catalogue> primary, std::shared_ptr<httpapi::Catalogue> supplement)
      : primary_(std::move(primary)), supplement_(std::move(supplement)) {}
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<httpapi::Catalogue> primary_;
  std::shared_ptr<httpapi::Catalogue> supplement_;
};

}  // namespace veltrano::app
