// The reservations cycle: every 120 s, start to start, the partner order source of the data pharmacy
// continues loading the reservation details of its orders; and the reservation progress the analytics
// pages show, read from the shop pool.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr time::Duration kReservationsInterval = std::chrono::seconds(120);

// One pharmacy's step, under the data gate: the bound adapters continue their reservations; an order
// source without reservations to continue succeeds at once.
Error continueReservations(const Context& ctx, integrations& rec, const tenant::ID& pharmacy);

// The cycle "reservations"; none unless the shop runs against the partner API with a pool and the
// installation names a pharmacy. clock and timer are for tests (the system clock and realTimer).
std::unique_ptr<periodicCycle> buildReservationCycle(const std::shared_ptr<integrations>& rec,
                                                     std::optional<log::Logger> logger,
                                                     std::shared_ptr<time::Clock> clock = {}, timerFactory timer = {});

// How far the pharmacy's reservation queue has been read, from its bound adapters.
class poolReservationProgress final : public httpapi::AnalyticsReservationProgress {
 public:
  explicit poolReservationProgress(std::shared_ptr<app::shopPool> pool) : pool_(std::move(pool)) {}

  // None when the order source keeps no reservation queue or has not loaded it yet.
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context& ctx,
                                                                            const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<app::shopPool> pool_;
};

// The progress over the record's shop pool; none without one.
std::shared_ptr<poolReservationProgress> newPoolReservationProgress(const integrations* rec);

}  // namespace veltrano::app
