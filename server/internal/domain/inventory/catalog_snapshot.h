// The shop catalogue as the catalogue cache keeps it between restarts.
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory {

struct CatalogSnapshot {
  std::vector<CatalogProduct> Products;
  time::Time FetchedAt;
  std::optional<CatalogueStockSource> StockSource;
};

// Where the catalogue cache keeps its snapshot; implemented by the partner-data snapshot store.
class CatalogSnapshotStore {
 public:
  virtual ~CatalogSnapshotStore() = default;
  // nullopt when none is stored.
  virtual Result<std::optional<CatalogSnapshot>> LoadCatalogSnapshot(const Context& ctx,
                                                                     const tenant::ID& tenant) const = 0;
  [[nodiscard]] virtual Error ReplaceCatalogSnapshot(const Context& ctx, const tenant::ID& tenant,
                                                     const CatalogSnapshot& snapshot) const = 0;
  [[nodiscard]] virtual Error DeleteCatalogSnapshot(const Context& ctx, const tenant::ID& tenant) const = 0;
};

}  // namespace veltrano::inventory
