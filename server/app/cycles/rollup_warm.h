// The day-rollup warm cycle: once an hour, for every pharmacy of the installation, the day rollups still
// missing for the last 30 days are filled ahead of the analytics reads, under the pharmacy's
// "day-rollup-warm" lease, which the analytics history cycle and the fill jobs take as well.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/cycles/repeating_cycle.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/lease/lease.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// One per pharmacy: warming, history filling and fill jobs of a pharmacy never overlap.
inline constexpr std::string_view kRollupWarmLease = "day-rollup-warm";
inline constexpr time::Duration kRollupWarmPause = std::chrono::hours(1);

// The day-rollup filler as the analytics API's rollups dependency; the background fillers find the
// filler behind it.
class fillerRollups final : public httpapi::AnalyticsRollups {
 public:
  // A missing filler is a wiring fault (panic).
  explicit fillerRollups(std::shared_ptr<analytics::Filler> filler);

  analytics::FillResult Fill(const Context& ctx, const tenant::ID& tenant,
                             const std::vector<analytics::DayKey>& days) override;
  Result<analytics::RollupLookup> Lookup(const Context& ctx, const tenant::ID& tenant, analytics::DayKey day) override;
  bool Supports() const override { return filler_->Supports(); }

  const std::shared_ptr<analytics::Filler>& filler() const { return filler_; }

 private:
  std::shared_ptr<analytics::Filler> filler_;
};

// The filler behind the rollups dependency when it has an order range source; none otherwise.
std::shared_ptr<analytics::Filler> rangeFillerOf(const httpapi::AnalyticsRollups* rollups);

// A configured pharmacy or a way to resolve the bound one.
bool namesPharmacy(const integrations* rec);

// Work for one pharmacy.
using pharmacyWork = std::function<Error(const Context& ctx, const tenant::ID& pharmacy)>;

// warm under the pharmacy's "day-rollup-warm" lease, or directly without leases. A lease held elsewhere
// or taken first by another writer skips the pharmacy without an error; the lease is given back after
// warm, even when ctx ended meanwhile.
pharmacyWork leasedWarm(std::shared_ptr<lease::Leases> leases, pharmacyWork warm);

// warm for each pharmacy in turn; a pharmacy's failure is logged and the next one still runs.
Error warmEveryPharmacy(const Context& ctx, const pharmacyList& pharmacies, const pharmacyWork& warm,
                        const log::Logger& logger);

struct rollupWarmOptions {
  wholePass Warm;                  // one whole pass
  timerFactory Timer;              // realTimer when empty
  std::optional<log::Logger> Log;  // the default logger when empty
};

class rollupWarmCycle final : public repeatingCycle {
 public:
  explicit rollupWarmCycle(rollupWarmOptions options);
};

// The cycle over the installation's pharmacies and the filler behind the analytics rollups; none,
// without a log line, when there is no filler with an order range source or no pharmacy is named.
std::unique_ptr<rollupWarmCycle> buildRollupWarmCycle(const std::shared_ptr<integrations>& rec,
                                                      std::optional<log::Logger> logger,
                                                      const httpapi::DomainDeps& deps, timerFactory timer = {});

}  // namespace veltrano::app
