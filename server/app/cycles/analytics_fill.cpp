/*
 * Fills the stored day rollups of the analytics in the background, in two ways. The periodic cycle
 * recomputes the past days of one pharmacy after another and then continues the range history. A
 * fill job looks up the requested days first and computes only the missing ones. Both work under
 * the same lease per pharmacy, but a job waits for a held lease by polling, while the cycle passes
 * over that pharmacy until a later turn.
 */
#include "server/app/cycles/analytics_fill.h"

#include <utility>

#include "server/app/cycles/rollup_warm.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// Resolves the month range that ends today and drops today, which is not over yet. At 00:10 on 1
// March 2026 in Berlin this leaves 31 January to 28 February, which is 29 days.
std::vector<analytics::DayKey> historyPassDays(time::Time now, const std::optional<time::Zone>& location) {
  const analytics::DayKey today = analytics::DayOf(now, location);
  std::vector<analytics::DayKey> days;
  for (const analytics::DayKey& day :
       analytics::ResolveDailyPerformanceRange(analytics::Range::kMonth, "", "", now, location).Days) {
    if (day != today) days.push_back(day);
  }
  return days;
}

Error historyPass(const Context& ctx, analytics::Filler& filler, const time::Clock& clock,
                  const std::optional<time::Zone>& location, const tenant::ID& pharmacy) {
  // A failed Fill ends the pass here, so the range history is not continued after it.
  if (Error err = filler.Fill(ctx, pharmacy, historyPassDays(clock.Now(), location)).Err) return err;
  return filler.Continue(ctx, pharmacy).Err;
}

std::unique_ptr<periodicCycle> buildAnalyticsHistoryCycle(const std::shared_ptr<integrations>& rec,
                                                          std::shared_ptr<time::Clock> clock,
                                                          std::optional<time::Zone> location,
                                                          std::optional<log::Logger> logger,
                                                          const httpapi::DomainDeps& deps, timerFactory timer) {
  std::shared_ptr<analytics::Filler> filler = rangeFillerOf(deps.Analytics.Rollups.get());
  if (!filler || !rec || !rec->history || !namesPharmacy(rec.get()) || !location) return nullptr;
  if (!clock) clock = time::SystemClock();

  periodicOptions o;
  o.Task = "analytics history";
  o.Interval = kAnalyticsHistoryInterval;
  // At 180 s the limit is longer than the 120 s interval, so a slow pass can outlast one period
  // before it is cut off.
  o.Timeout = kAnalyticsHistoryTimeout;
  o.StartToStart = true;
  // Captures only the pharmacies, not the whole record, and asks them anew at each call, so the
  // list is not frozen when the cycle is built.
  o.Pharmacies = [pharmacies = rec->pharmacies](const Context& ctx) { return pharmacies->Pharmacies(ctx); };
  o.Refresh = leasedWarm(rec->leases, [filler, clock, location](const Context& ctx, const tenant::ID& pharmacy) {
    return historyPass(ctx, *filler, *clock, location, pharmacy);
  });
  o.Now = clock;
  o.Timer = std::move(timer);
  o.Log = std::move(logger);
  return newPeriodicCycle(std::move(o));
}

namespace {

// Stored days come first in request order, then the filled ones. If the days 10, 2 and 9 back are
// asked for and only 2 is missing, the result is 10, 9, 2. A failed lookup returns at once with
// what was found so far and fills nothing.
analytics::FillResult collectAndFill(const Context& ctx, httpapi::AnalyticsRollups& rollups, const tenant::ID& pharmacy,
                                     const std::vector<analytics::DayKey>& days) {
  analytics::FillResult out;
  std::vector<analytics::DayKey> missing;
  for (const analytics::DayKey& day : days) {
    auto found = rollups.Lookup(ctx, pharmacy, day);
    if (!found) {
      out.Err = found.error();
      return out;
    }
    if (found->Found) {
      out.Rollups.push_back(found->Rollup);
    } else {
      missing.push_back(day);
    }
  }
  if (missing.empty()) return out;
  // All missing days go into one call. The rollups it delivers are kept even when it also returns
  // an error.
  analytics::FillResult filled = rollups.Fill(ctx, pharmacy, missing);
  out.Rollups.insert(out.Rollups.end(), filled.Rollups.begin(), filled.Rollups.end());
  out.Err = std::move(filled.Err);
  return out;
}

}  // namespace

analytics::FillResult fillMissingWithLease(const Context& ctx, httpapi::AnalyticsRollups& rollups,
                                           const std::shared_ptr<lease::Leases>& leases, const tenant::ID& pharmacy,
                                           const std::vector<analytics::DayKey>& days, const timerFactory& timer) {
  if (!leases) return collectAndFill(ctx, rollups, pharmacy, days);
  const timerFactory make = timer ? timer : timerFactory(&realTimer);
  while (true) {
    analytics::FillResult out;
    // Returning the fill's error from the body lets it come back through RunExclusive as err.
    auto [ran, err] = leases->RunExclusive(ctx, pharmacy, kRollupWarmLease, [&](const Context& c) {
      out = collectAndFill(c, rollups, pharmacy, days);
      return out.Err;
    });
    // Neither a run nor an error means that the lease is held elsewhere, and only then does the
    // loop go on. Otherwise err replaces out.Err, so a failure of the lease itself is reported
    // too.
    if (ran || err) {
      out.Err = err;
      return out;
    }
    auto poll = make(kFillLeasePoll);
    // A wait that ends without the timer firing means the context is over, so the job stops asking
    // and gives no rollups.
    if (!poll->Wait(ctx)) {
      poll->Stop();
      return {{}, ctx.Err()};
    }
  }
}

std::shared_ptr<analytics::FillJobs> buildAnalyticsFillJobs(std::shared_ptr<httpapi::AnalyticsRollups> rollups,
                                                            std::shared_ptr<lease::Leases> leases) {
  if (!rollups || !rollups->Supports()) return nullptr;
  // The function runs after this builder has returned, so it owns the rollups and the leases
  // itself.
  analytics::HistoryFill fill = [rollups = std::move(rollups), leases = std::move(leases)](
                                    const Context& ctx, const tenant::ID& pharmacy,
                                    const std::vector<analytics::DayKey>& days) {
    return fillMissingWithLease(ctx, *rollups, leases, pharmacy, days);
  };
  // The jobs get a fresh context instead of a caller's, so a request that ends does not cancel the
  // job it started.
  return analytics::NewFillJobs(store::WithBackgroundWork(Context()), kFillJobTimeout, std::move(fill));
}

}  // namespace veltrano::app
