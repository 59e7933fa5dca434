/*
 * Connects the shop pool to a periodic cycle and to a progress reader. For each data pharmacy the
 * cycle calls continueReservations, which goes through retrieveData to the adapters bound to that
 * pharmacy; the progress reader asks the pool for adapters directly. The cycle's callbacks share
 * ownership of the integrations record, so it lives as long as they do.
 */
#include "server/app/cycles/reservations_cycle.h"

#include <utility>

#include "server/app/cycles/cycle_pharmacies.h"
#include "server/app/cycles/rollup_warm.h"

namespace veltrano::app {

Error continueReservations(const Context& ctx, integrations& rec, const tenant::ID& pharmacy) {
  return retrieveData(ctx, rec.identity.get(), rec.pharmacies.get(), pharmacy,
                      [&rec](const Context& c, const tenant::ID& p) -> Error {
                        auto adapters = rec.shopPool->boundAdapters(c, p);
                        if (!adapters) return adapters.error();
                        return (*adapters)->ContinueReservations(c, p);
                      });
}

std::unique_ptr<periodicCycle> buildReservationCycle(const std::shared_ptr<integrations>& rec,
                                                     std::optional<log::Logger> logger,
                                                     std::shared_ptr<time::Clock> clock, timerFactory timer) {
  if (!rec || rec->shopMode != shop::Mode::kPartnerAPI || !rec->shopPool || !namesPharmacy(rec.get())) {
    return nullptr;
  }
  periodicOptions o;
  o.Task = "reservations";
  o.Interval = kReservationsInterval;
  // The interval counts from start to start: a pass of 30 s is followed by a wait of 90 s, not 120
  // s.
  o.StartToStart = true;
  o.Pharmacies = [rec](const Context& ctx) { return dataPharmacies(ctx, rec->identity.get(), rec->pharmacies.get()); };
  o.Refresh = [rec](const Context& ctx, const tenant::ID& pharmacy) {
    return continueReservations(ctx, *rec, pharmacy);
  };
  o.Now = std::move(clock);
  o.Timer = std::move(timer);
  o.Log = std::move(logger);
  return newPeriodicCycle(std::move(o));
}

Result<std::optional<analytics::ReservationProgress>> poolReservationProgress::ReservationProgress(
    const Context& ctx, const tenant::ID& pharmacy) {
  auto adapters = pool_->boundAdapters(ctx, pharmacy);
  if (!adapters) return Fail(adapters.error());
  return (*adapters)->ReservationProgress(ctx, pharmacy);
}

std::shared_ptr<poolReservationProgress> newPoolReservationProgress(const integrations* rec) {
  // The shop mode is not checked here, unlike for the cycle, so a pool alone is enough for
  // progress to be read.
  if (rec == nullptr || !rec->shopPool) return nullptr;
  return std::make_shared<poolReservationProgress>(rec->shopPool);
}

}  // namespace veltrano::app
