// Availability and stock changes carried to the shop source; an availability change runs as a
// mutation of the catalogue cache, so no copy of the catalogue from before it is served after it.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/inventory/catalog_cache.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

class catalogueMutationWriter final : public inventory::StockWriter {
 public:
  // next and cache must be present.
  catalogueMutationWriter(std::shared_ptr<inventory::StockWriter> next, std::shared_ptr<inventory::CatalogCache> cache)
      : next(std::move(next)), cache(std::move(cache)) {}

  [[nodiscard]] Error SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                      const inventory::AvailabilityChange& change) override;
  // Not a catalogue mutation: the cached catalogue stays.
  [[nodiscard]] Error AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                  const inventory::StockAdjustment& adjustment) override;

  std::shared_ptr<inventory::StockWriter> next;
  std::shared_ptr<inventory::CatalogCache> cache;
};

}  // namespace veltrano::shop
