// The background filling of the daily analytics' day rollups: the analytics history cycle, which every
// 120 s recomputes the 29 days before today and lets the range history read on, and the fill jobs that
// the analytics API starts for posted days. Both run one pharmacy's filling under its
// "day-rollup-warm" lease.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/analytics/days.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/lease/lease.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr time::Duration kAnalyticsHistoryInterval = std::chrono::seconds(120);
inline constexpr time::Duration kAnalyticsHistoryTimeout = std::chrono::seconds(180);
inline constexpr time::Duration kFillJobTimeout = std::chrono::seconds(360);
// How often a fill job asks again for a lease held elsewhere.
inline constexpr time::Duration kFillLeasePoll = std::chrono::seconds(1);

// The days of the range "monat" at now in location without today: the 29 days before today, oldest first.
std::vector<analytics::DayKey> historyPassDays(time::Time now, const std::optional<time::Zone>& location);

// One pharmacy's history pass: Fill of those days, then Continue of the range history.
Error historyPass(const Context& ctx, analytics::Filler& filler, const time::Clock& clock,
                  const std::optional<time::Zone>& location, const tenant::ID& pharmacy);

// The cycle "analytics history"; none, without a log line, without a filler with an order range source
// behind the rollups, without an analytics history source, without a named pharmacy or a location.
// clock is the system clock when absent; timer is for tests.
std::unique_ptr<periodicCycle> buildAnalyticsHistoryCycle(const std::shared_ptr<integrations>& rec,
                                                          std::shared_ptr<time::Clock> clock,
                                                          std::optional<time::Zone> location,
                                                          std::optional<log::Logger> logger,
                                                          const httpapi::DomainDeps& deps, timerFactory timer = {});

// The stored rollups of the days in request order, then the missing days filled at once; under the
// pharmacy's lease when there are leases, asking again every second while it is held elsewhere. A
// context that ends while waiting gives no rollups and the context's error. timer is for tests.
analytics::FillResult fillMissingWithLease(const Context& ctx, httpapi::AnalyticsRollups& rollups,
                                           const std::shared_ptr<lease::Leases>& leases, const tenant::ID& pharmacy,
                                           const std::vector<analytics::DayKey>& days, const timerFactory& timer = {});

// The fill jobs over rollups that can fill, on a background-work context of their own, 360 s per job;
// none when rollups is absent or cannot fill. leases may be absent.
std::shared_ptr<analytics::FillJobs> buildAnalyticsFillJobs(std::shared_ptr<httpapi::AnalyticsRollups> rollups,
                                                            std::shared_ptr<lease::Leases> leases);

}  // namespace veltrano::app
