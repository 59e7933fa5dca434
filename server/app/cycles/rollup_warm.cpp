/*
 * Fills missing day rollups in the background, pharmacy by pharmacy. buildRollupWarmCycle gets the
 * filler back out of the API's rollups dependency, wraps its Warm in the pharmacy's lease and
 * hands the result to the repeating cycle as one whole pass. In each pass warmEveryPharmacy lists
 * the pharmacies and runs that leased work on each, logging failures as it goes.
 */
#include "server/app/cycles/rollup_warm.h"

#include <utility>

#include "base/panic.h"

namespace veltrano::app {

fillerRollups::fillerRollups(std::shared_ptr<analytics::Filler> filler) : filler_(std::move(filler)) {
  // Checks the member, because the parameter has been moved from and is empty by now.
  if (!filler_) throw Panic("app: the analytics rollups need a filler");
}

analytics::FillResult fillerRollups::Fill(const Context& ctx, const tenant::ID& tenant,
                                          const std::vector<analytics::DayKey>& days) {
  return filler_->Fill(ctx, tenant, days);
}

Result<analytics::RollupLookup> fillerRollups::Lookup(const Context& ctx, const tenant::ID& tenant,
                                                      analytics::DayKey day) {
  return filler_->Lookup(ctx, tenant, day);
}

std::shared_ptr<analytics::Filler> rangeFillerOf(const httpapi::AnalyticsRollups* rollups) {
  // A dynamic_cast of a null pointer gives null, so a missing dependency and a different
  // implementation both end in the nullptr below.
  const auto* adapter = dynamic_cast<const fillerRollups*>(rollups);
  if (adapter == nullptr || !adapter->Supports()) return nullptr;
  return adapter->filler();
}

bool namesPharmacy(const integrations* rec) {
  return rec != nullptr && rec->pharmacies &&
         (!rec->pharmacies->configured.String().empty() || rec->pharmacies->resolve);
}

pharmacyWork leasedWarm(std::shared_ptr<lease::Leases> leases, pharmacyWork warm) {
  if (!leases) return warm;
  return [leases = std::move(leases), warm = std::move(warm)](const Context& ctx, const tenant::ID& pharmacy) {
    // Not run with no error: someone else holds the lease, so the pharmacy waits for a later pass.
    return leases->RunExclusive(ctx, pharmacy, kRollupWarmLease, [&](const Context& c) { return warm(c, pharmacy); })
        .second;
  };
}

Error warmEveryPharmacy(const Context& ctx, const pharmacyList& pharmacies, const pharmacyWork& warm,
                        const log::Logger& logger) {
  // The callback returns nothing, so a warming failure ends in the log line, and an error returned
  // from here comes from forEveryPharmacy itself.
  return forEveryPharmacy(ctx, pharmacies, [&](const Context& c, const tenant::ID& pharmacy) {
    if (Error err = warm(c, pharmacy)) {
      logger.Warn("analytics: a pharmacy's day rollups could not be warmed", log::String("pharmacy", pharmacy.String()),
                  log::Err(err));
    }
  });
}

rollupWarmCycle::rollupWarmCycle(rollupWarmOptions options)
    : repeatingCycle({"rollup-warm", "analytics: the day rollups could not be warmed", kRollupWarmPause},
                     std::move(options.Warm), std::move(options.Timer), std::move(options.Log)) {}

std::unique_ptr<rollupWarmCycle> buildRollupWarmCycle(const std::shared_ptr<integrations>& rec,
                                                      std::optional<log::Logger> logger,
                                                      const httpapi::DomainDeps& deps, timerFactory timer) {
  std::shared_ptr<analytics::Filler> filler = rangeFillerOf(deps.Analytics.Rollups.get());
  if (!filler || !namesPharmacy(rec.get())) return nullptr;
  // Copied before logger is moved into the options further down; the pass keeps its own logger for
  // the per-pharmacy warnings.
  const log::Logger warnings = logger ? *logger : log::Default();
  pharmacyWork warm = leasedWarm(rec->leases, [filler](const Context& ctx, const tenant::ID& pharmacy) {
    return filler->Warm(ctx, pharmacy).Err;
  });
  rollupWarmOptions o;
  // Holds the pharmacies object, not a list, so each pass asks for the pharmacies anew. The shared
  // pointers captured here and in warm keep their objects alive after rec and deps are gone.
  o.Warm = [pharmacies = rec->pharmacies, warm = std::move(warm), warnings](const Context& ctx) {
    return warmEveryPharmacy(
        ctx, [&](const Context& c) { return pharmacies->Pharmacies(c); }, warm, warnings);
  };
  o.Timer = std::move(timer);
  o.Log = std::move(logger);
  return std::make_unique<rollupWarmCycle>(std::move(o));
}

}  // namespace veltrano::app
