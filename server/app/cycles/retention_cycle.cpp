/*
 * Removes or compacts aged data of each pharmacy in a repeated pass. buildRetentionCycle lets
 * retentionSweepOf gather the parts from the store and makes sweepEveryPharmacy the pass, which
 * takes a pharmacy's periods, sweeps its carrier labels and then its collections and dropped data.
 * The sweep helpers log their failures and return nothing, so an error at one pharmacy does not
 * keep the next from its turn; the pass returns an error for the pharmacy list or an ended
 * context.
 */
#include "server/app/cycles/retention_cycle.h"

#include <utility>

#include "server/app/cycles/rollup_warm.h"
#include "server/internal/repository/shipping/shipping.h"
#include "server/internal/store/persistlatch/persistlatch.h"

namespace veltrano::app {
namespace {

log::Attr pharmacyAttr(const tenant::ID& pharmacy) { return log::String("pharmacy", pharmacy.String()); }

void sweepCarrierLabels(const Context& ctx, const retentionSweepParts& parts, const tenant::ID& pharmacy,
                        const shipping::RetentionPolicy& periods, time::Time now) {
  // Building the sweeper can fail too; that error is folded into the report, so both failures end
  // in the one warning below.
  auto sweeper = shipping::NewSweeper(parts.labels, parts.recovery, periods.Payload, periods.Marker);
  Result<shipping::SweepReport> report =
      sweeper ? sweeper->Sweep(ctx, pharmacy, now) : Result<shipping::SweepReport>(Fail(sweeper.error()));
  if (!report) {
    parts.log.Warn("retention: a pharmacy's carrier labels could not be compacted", pharmacyAttr(pharmacy),
                   log::Err(report.error()));
    return;
  }
  parts.log.Info("retention: carrier labels swept", pharmacyAttr(pharmacy), log::Int("kept", report->Kept),
                 log::Int("compacted", report->Compacted), log::Int("deleted", report->Deleted),
                 log::Int("failed", report->Failed), log::Int("recoveryKept", report->RecoveryKept),
                 log::Int("recoveryCompacted", report->RecoveryCompacted),
                 log::Int("recoveryDeleted", report->RecoveryDeleted),
                 log::Int("recoveryFailed", report->RecoveryFailed));
}

void sweepCollections(const Context& ctx, const retentionSweepParts& parts, const tenant::ID& pharmacy,
                      const shipping::RetentionPolicy& periods, time::Time now) {
  store::retention::Report report;
  std::vector<Error> errs;
  if (parts.collections) {
    auto [swept, err] = parts.collections->Sweep(ctx, pharmacy, now, {periods.Payload, periods.Marker});
    report = swept;
    // Pushed even when empty, so the success line below depends on Join giving an empty error for
    // empty entries.
    errs.push_back(std::move(err));
  }
  // Runs even when the sweep before it failed. Its count is added to the sweep's: 3 documents
  // swept and 2 purged are logged as 5 deleted.
  if (parts.purge) {
    auto purged = parts.purge(ctx, pharmacy);
    if (purged) {
      report.Deleted += *purged;
    } else {
      errs.push_back(purged.error());
    }
  }
  // After a failure in either part only the warning is logged, without the counts of the part that
  // worked.
  if (Error err = errors::Join(std::move(errs))) {
    parts.log.Warn("retention: a pharmacy could not be swept whole", pharmacyAttr(pharmacy), log::Err(err));
    return;
  }
  parts.log.Info("retention: swept", pharmacyAttr(pharmacy), log::Int("scanned", report.Scanned),
                 log::Int("deleted", report.Deleted));
}

}  // namespace

// repeatingCycle logs the failure text when the whole pass returns an error; trouble at a single
// pharmacy is logged by the sweep helpers instead.
retentionCycle::retentionCycle(retentionCycleOptions options)
    : repeatingCycle({"retention", "retention: the sweep did not finish", kRetentionPause}, std::move(options.Sweep),
                     std::move(options.Timer), std::move(options.Log)) {}

shipping::RetentionPolicy labelRetentionOf(const Context& ctx, const repository::settings::Repository* settings,
                                           const tenant::ID& pharmacy, const log::Logger& logger) {
  // Missing settings give the default policy silently, while a failed read gives it with a
  // warning; the caller gets usable periods in both cases.
  if (settings == nullptr) return shipping::DefaultRetention();
  auto policy = settings->LabelRetention(ctx, pharmacy);
  if (!policy) {
    logger.Warn("retention: the label periods could not be read; taking the shipped policy", pharmacyAttr(pharmacy),
                log::Err(policy.error()));
    return shipping::DefaultRetention();
  }
  return *policy;
}

Error sweepEveryPharmacy(const Context& ctx, const retentionSweepParts& parts) {
  const std::shared_ptr<time::Clock> clock = parts.clock ? parts.clock : time::SystemClock();
  return forEveryPharmacy(ctx, parts.pharmacies, [&](const Context& c, const tenant::ID& pharmacy) {
    const shipping::RetentionPolicy periods = parts.periods ? parts.periods(c, pharmacy) : shipping::DefaultRetention();
    // The clock is read again for each sweep, so the collections are not measured against the time
    // at which a long label sweep began.
    if (parts.labels) sweepCarrierLabels(c, parts, pharmacy, periods, clock->Now());
    sweepCollections(c, parts, pharmacy, periods, clock->Now());
  });
}

std::optional<retentionSweepParts> retentionSweepOf(std::shared_ptr<store::Store> store,
                                                    const std::shared_ptr<integrations>& rec,
                                                    const std::shared_ptr<repository::settings::Repository>& settings,
                                                    const log::Logger& logger, std::shared_ptr<time::Clock> clock) {
  if (!store || !namesPharmacy(rec.get())) {
    logger.Warn(kNoRetentionPharmacy);
    return std::nullopt;
  }
  retentionSweepParts parts;
  // Holds its own share of the pharmacy source, so the list keeps working after rec is gone.
  parts.pharmacies = [pharmacies = rec->pharmacies](const Context& ctx) { return pharmacies->Pharmacies(ctx); };
  parts.periods = [settings, logger](const Context& ctx, const tenant::ID& pharmacy) {
    return labelRetentionOf(ctx, settings.get(), pharmacy, logger);
  };
  std::shared_ptr<store::Documents> housekeeping = store::persistlatch::HousekeepingOf(store);
  // Without the housekeeping documents only the purge is left. With them, carrier labels still
  // need settings: when these are null, labels stays unset and sweepEveryPharmacy skips that
  // sweep.
  if (housekeeping) {
    parts.collections = std::make_shared<const store::retention::Sweeper>(store::retention::NewSweeper(housekeeping));
    if (settings) {
      std::shared_ptr<store::Store> maintenance = store::persistlatch::HousekeepingStoreOf(store);
      parts.labels = repository::shipping::NewLabels(maintenance);
      parts.recovery = std::make_shared<repository::shipping::Recovery>(maintenance);
    }
  }
  // store is moved into the callback, so this has to stay below its other uses. The callback then
  // keeps the store alive as long as the parts exist.
  parts.purge = [store = std::move(store)](const Context& ctx, const tenant::ID& pharmacy) {
    return store::PurgeDropped(ctx, store.get(), pharmacy);
  };
  parts.clock = std::move(clock);
  parts.log = logger;
  return parts;
}

std::unique_ptr<retentionCycle> buildRetentionCycle(std::shared_ptr<store::Store> store,
                                                    const std::shared_ptr<integrations>& rec,
                                                    const std::shared_ptr<repository::settings::Repository>& settings,
                                                    std::optional<log::Logger> logger, timerFactory timer) {
  const log::Logger target = logger ? *logger : log::Default();
  std::optional<retentionSweepParts> parts = retentionSweepOf(std::move(store), rec, settings, target);
  // retentionSweepOf has already logged the reason, so nothing more is logged here.
  if (!parts) return nullptr;
  retentionCycleOptions o;
  o.Sweep = [parts = std::move(*parts)](const Context& ctx) { return sweepEveryPharmacy(ctx, parts); };
  o.Timer = std::move(timer);
  o.Log = target;
  return std::make_unique<retentionCycle>(std::move(o));
}

}  // namespace veltrano::app
