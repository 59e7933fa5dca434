// The stored day rollups of the analytics reports: one document per pharmacy and finished day.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::analytics {

// Day rollups in the store's "day-rollups" collection. Safe for concurrent calls; writes replace
// without a version check, so of two fills of one day the later stays.
class Rollups final : public veltrano::analytics::DayRollupStore {
 public:
  // A missing store is a wiring fault and panics with "analytics: nil store".
  explicit Rollups(std::shared_ptr<store::Store> store);

  Result<veltrano::analytics::RollupLookup> DayRollup(const Context& ctx, const tenant::ID& pharmacy,
                                                      veltrano::analytics::DayKey day) override;
  veltrano::Error SaveDayRollup(const Context& ctx, const tenant::ID& pharmacy,
                                const veltrano::analytics::DayRollup& rollup) override;

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Rollups> NewRollups(std::shared_ptr<store::Store> store);

}  // namespace veltrano::repository::analytics
