// The raw inputs of the data-freshness view for the shop: the cache window and fetch times of the
// cached orders, and of the catalogue when the shop has one.
#pragma once

#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// Offered by sources that answer from caches: their window and the fetch times of the cached pieces.
class CachedReads {
 public:
  virtual ~CachedReads() = default;
  virtual time::Duration CacheWindow() const = 0;
  // No times (and no error) when some piece is cold.
  virtual Result<std::vector<time::Time>> FetchTimes(const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

// The orders input of a source: its window and fetch times, with the fetch error beside it; the
// all-zero input for a source without cached reads or none at all.
std::pair<analytics::FreshnessInput, Error> freshnessOf(const Context& ctx, const OrderSource* source,
                                                        const tenant::ID& pharmacy);

}  // namespace veltrano::shop
