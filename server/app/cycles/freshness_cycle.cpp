/*
 * Builds the periodic data refresh and the freshness figures reported alongside it. Refreshers are
 * assembled from the integrations record, with a manual refresh that may cover just the office
 * stage while the scheduled one runs the full set. Freshness parts are collected from the sources,
 * then wrapped so that their windows and next fetch times follow the cycle. Building the cycle
 * ties these together: it changes the analytics dependencies and the record in place, sharing one
 * monitor and one roster gate with the staged refresh.
 */
#include "server/app/cycles/freshness_cycle.h"

#include <string>

#include "server/app/accounts/account_roster.h"
#include "server/app/common/tables.h"
#include "server/app/cycles/cycle_pharmacies.h"
#include "server/app/cycles/refresh_monitor.h"
#include "server/app/integrations/integrations.h"
#include "server/app/integrations/mail_cache.h"
#include "server/app/integrations/setup_prescriptions.h"
#include "server/app/orders/office_cache.h"
#include "server/app/orders/order_details.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/servermanagement/pharmacy.h"

namespace veltrano::app {

namespace {

// Both fetch-time queries run even if the first fails, and their errors are joined. The cache
// windows are filled in regardless, so a caller must check the error before using the inputs.
template <class Source>
std::pair<telemedicineInputs, Error> windowsOf(const Context& ctx, Source& source, const tenant::ID& pharmacy) {
  telemedicineInputs out;
  auto rx = source.PrescriptionFetchTimes(ctx, pharmacy);
  auto catalogue = source.CatalogueFetchTimes(ctx, pharmacy);
  out.prescriptions.CacheWindow = source.CacheWindow();
  out.catalogue.CacheWindow = source.CatalogueCacheWindow();
  std::vector<Error> errs;
  if (rx) {
    out.prescriptions.FetchedAt = std::move(*rx);
  } else {
    errs.push_back(rx.error());
  }
  if (catalogue) {
    out.catalogue.FetchedAt = std::move(*catalogue);
  } else {
    errs.push_back(catalogue.error());
  }
  return {std::move(out), errors::Join(std::move(errs))};
}

// Tells which parts the wrappers below may rewrite: a part with no window or with its sync
// switched off keeps its own values.
bool windowed(const analytics::FreshnessInput& in) { return in.CacheWindow > time::Duration{0} && !in.SyncSwitchedOff; }

}  // namespace

// Prefers RefreshScheduled where the refresher offers it, because its plain Refresh may do less
// than the cycle needs. A null refresher gives an empty function, which callers must not invoke.
std::function<Error(const Context&, const tenant::ID&)> scheduledRefreshOf(
    std::shared_ptr<httpapi::AnalyticsRefresh> refresh) {
  if (!refresh) return {};
  if (auto scheduled = std::dynamic_pointer_cast<scheduledRefresher>(refresh)) {
    return [scheduled](const Context& ctx, const tenant::ID& pharmacy) {
      return scheduled->RefreshScheduled(ctx, pharmacy);
    };
  }
  return [refresh](const Context& ctx, const tenant::ID& pharmacy) { return refresh->Refresh(ctx, pharmacy); };
}

// Runs the office stage alone, through flight_ keyed by pharmacy, the same key RefreshRunning
// looks up.
Error manualOfficeRefresh::Refresh(const Context& ctx, const tenant::ID& pharmacy) {
  auto done = flight_.Do(ctx, pharmacy, [&](const Context& c) -> Result<std::monostate> {
    Error err = office_->runNamedStage(c, pharmacy, "office", time::Duration{0},
                                       [&](const Context& s) { return office_->office(s, pharmacy); });
    // Health is recorded before returning on both outcomes: a list with the one error on failure,
    // an empty list on success.
    office_->recordHealth(pharmacy, err ? std::vector<Error>{err} : std::vector<Error>{});
    if (err) return Fail(std::move(err));
    return std::monostate{};
  });
  return done ? Error() : done.error();
}

Error manualOfficeRefresh::RefreshScheduled(const Context& ctx, const tenant::ID& pharmacy) {
  return scheduled_->Refresh(ctx, pharmacy);
}

// True for a running office refresh or a running scheduled one. A scheduled refresher without the
// status interface counts as not running.
bool manualOfficeRefresh::RefreshRunning(const tenant::ID& pharmacy) {
  if (flight_.InFlight(pharmacy)) return true;
  auto* status = dynamic_cast<httpapi::AnalyticsRefreshStatus*>(scheduled_.get());
  return status != nullptr && status->RefreshRunning(pharmacy);
}

Error archiveFullRefresh::RefreshFull(const Context& ctx, const tenant::ID& pharmacy) {
  if (!pool_) return apperr::New("internal.unavailable");
  auto adapters = pool_->boundAdapters(ctx, pharmacy);
  if (!adapters) return adapters.error();
  // The adapters answer with two values: an error wins, and an unsupported full refresh without an
  // error becomes an invalid "window" parameter.
  auto [supported, err] = (*adapters)->RefreshFull(ctx, pharmacy);
  if (err) return err;
  if (supported) return {};
  return apperr::InvalidParameter("window");
}

std::pair<telemedicineInputs, Error> telemedicineWindows(const Context& ctx, prescriptions::Source* rxSource,
                                                         const tenant::ID& pharmacy) {
  // The source's own freshness interface is tried first, then a zerediva source behind it. A
  // source of neither kind yields empty inputs and no error.
  if (auto* own = dynamic_cast<telemedicineFreshness*>(rxSource)) return windowsOf(ctx, *own, pharmacy);
  if (auto* z = zeredivaBehind(rxSource)) return windowsOf(ctx, *z, pharmacy);
  return {telemedicineInputs{}, Error()};
}

// Gathers the parts in a fixed order, starting with the shop adapters' own. The first source that
// fails ends the call, so a caller gets either the full list or an error, with the unconfigured
// telemedicine case as the exception.
Result<std::vector<analytics::NamedFreshnessInput>> freshnessParts::Parts(const Context& ctx,
                                                                          const tenant::ID& tenant) {
  // With the shop off, a single switched-off "orders" part is the whole answer; the pool and the
  // other sources are not asked.
  if (mode == shop::Mode::kOff) {
    analytics::FreshnessInput off;
    off.SyncSwitchedOff = true;
    return std::vector<analytics::NamedFreshnessInput>{{"orders", off}};
  }
  if (!pool) return Fail(apperr::New("internal.unavailable"));
  auto adapters = pool->boundAdapters(ctx, tenant);
  if (!adapters) return Fail(adapters.error());
  auto [parts, err] = (*adapters)->Freshness(ctx, tenant);
  if (err) return Fail(std::move(err));

  if (office) {
    auto times = office(ctx, tenant);
    if (!times) return Fail(times.error());
    analytics::FreshnessInput inbox;
    // A positive window makes the part eligible for the wrappers, which replace this default with
    // their own window.
    inbox.CacheWindow = staleWarningDefault;
    inbox.FetchedAt = std::move(*times);
    parts.push_back({"order-inbox", std::move(inbox)});
  }
  if (rxSource) {
    auto [inputs, rxErr] = telemedicineWindows(ctx, rxSource.get(), tenant);
    // An unconfigured telemedicine source is not a failure: its two parts are left out and
    // collection goes on.
    if (rxErr && !telemedicine::Unconfigured(rxErr)) return Fail(std::move(rxErr));
    if (!rxErr) {
      parts.push_back({"prescriptions", std::move(inputs.prescriptions)});
      parts.push_back({"telemedicine-catalogue", std::move(inputs.catalogue)});
    }
  }
  if (pharmacy) {
    auto status = pharmacy->SourceStatus(ctx, tenant);
    if (!status) return Fail(status.error());
    analytics::FreshnessInput held;
    // Demo data counts as switched off, so the wrappers leave this part's window and next fetch
    // time alone.
    held.SyncSwitchedOff = status->Demo;
    held.CacheWindow = staleWarningDefault;
    held.FetchedAt = {status->FetchedAt};
    parts.push_back({"pharmacy", std::move(held)});
  }
  if (uiParts) {
    auto ui = uiParts(ctx, tenant);
    if (!ui) return Fail(ui.error());
    for (auto& part : *ui) parts.push_back(std::move(part));
  }
  return parts;
}

Result<std::vector<analytics::NamedFreshnessInput>> scheduledFreshness::Parts(const Context& ctx,
                                                                              const tenant::ID& pharmacy) {
  auto parts = source_->Parts(ctx, pharmacy);
  if (!parts) return Fail(parts.error());
  // The time is looked up once and shared by the pharmacy's windowed parts. If none is known, they
  // get the zero time, which overwrites whatever the source had set.
  const time::Time next = scheduled_ ? scheduled_(pharmacy).value_or(time::Time{}) : time::Time{};
  const time::Duration w = window_ ? window_() : staleWarningDefault;
  for (auto& part : *parts) {
    if (!windowed(part.Input)) continue;
    part.Input.NextFetchAt = next;
    part.Input.CacheWindow = w;
  }
  return parts;
}

// Replaces the window alone; unlike scheduledFreshness it leaves NextFetchAt as the source gave
// it.
Result<std::vector<analytics::NamedFreshnessInput>> staleWindowed::Parts(const Context& ctx,
                                                                         const tenant::ID& pharmacy) {
  auto parts = source_->Parts(ctx, pharmacy);
  if (!parts) return Fail(parts.error());
  const time::Duration w = window_ ? window_() : staleWarningDefault;
  for (auto& part : *parts) {
    if (windowed(part.Input)) part.Input.CacheWindow = w;
  }
  return parts;
}

// Fills in just the stages whose integration is present, so a missing one stays an empty member.
// The callbacks hold shared pointers and keep their caches alive.
std::shared_ptr<freshnessRefresh> newFreshnessRefresh(const integrations& rec, std::optional<log::Logger> logger,
                                                      std::shared_ptr<analytics::ConnectionHealth> health,
                                                      std::shared_ptr<time::Clock> clock) {
  if (rec.shopMode == shop::Mode::kNone) return nullptr;
  auto refresh = std::make_shared<freshnessRefresh>();
  refresh->rxSource = rec.rxSource;
  refresh->mailTemplates = rec.mailTemplatesRefresh;
  refresh->filling = rec.fillingRefresh;
  if (rec.pharmacyData) {
    refresh->pharmacy = [held = rec.pharmacyData](const Context& ctx, const tenant::ID& pharmacy) {
      return held->RefreshHeld(ctx, pharmacy);
    };
  }
  if (rec.officeCache) {
    refresh->office = [cache = rec.officeCache](const Context& ctx, const tenant::ID& pharmacy) {
      return cache->InvalidateOffice(ctx, pharmacy);
    };
  }
  if (rec.shopPool) {
    // Coverage is set whenever there is a pool, even with the shop off; the shop stage itself also
    // needs the mode to be other than off.
    refresh->coverage = [coverage = std::make_shared<poolOrderCoverage>(rec.shopPool)](const tenant::ID& pharmacy) {
      return coverage->shopFacts(pharmacy);
    };
    if (rec.shopMode != shop::Mode::kOff) refresh->shop = shopStage(rec.shopPool);
  }
  refresh->logger = std::move(logger);
  refresh->health = std::move(health);
  refresh->now = std::move(clock);
  return refresh;
}

std::shared_ptr<httpapi::AnalyticsRefresh> manualRefresh(const integrations& rec, std::optional<log::Logger> logger,
                                                         std::shared_ptr<analytics::ConnectionHealth> health,
                                                         std::shared_ptr<time::Clock> clock) {
  // These three are passed as copies because the office refresh below takes the originals by move.
  std::shared_ptr<freshnessRefresh> full = newFreshnessRefresh(rec, logger, health, clock);
  if (!full) return nullptr;
  // Without an office stage there is nothing to narrow, so the full refresh serves manual calls
  // too.
  if (!full->office) return full;
  auto office = std::make_shared<freshnessRefresh>();
  office->office = full->office;
  office->logger = std::move(logger);
  office->health = std::move(health);
  office->now = std::move(clock);
  return std::make_shared<manualOfficeRefresh>(std::move(office), std::move(full));
}

// The uiParts callback captures the record, so the returned parts keep it alive.
std::shared_ptr<freshnessParts> newFreshnessParts(std::shared_ptr<const integrations> rec) {
  if (!rec || rec->shopMode == shop::Mode::kNone) return nullptr;
  auto parts = std::make_shared<freshnessParts>();
  parts->uiParts = [rec](const Context& ctx, const tenant::ID& pharmacy) {
    return uiSnapshotParts(*rec, ctx, pharmacy);
  };
  parts->pharmacy = rec->pharmacyData;
  // Fetch times come from the persistent cache; with another kind of office source the callback
  // stays empty and Parts leaves out "order-inbox".
  if (auto cache = std::dynamic_pointer_cast<persistentOfficeCache>(rec->office)) {
    parts->office = [cache](const Context& ctx, const tenant::ID& pharmacy) {
      return cache->OfficeFetchTimes(ctx, pharmacy);
    };
  }
  parts->pool = rec->shopPool;
  parts->mode = rec->shopMode;
  parts->rxSource = rec->rxSource;
  return parts;
}

Result<time::Duration> configuredRefreshInterval(const Context& ctx, const integrations& rec) {
  if (!rec.settings) return time::Duration{0};
  auto pharmacies = dataPharmacies(ctx, rec.identity.get(), rec.pharmacies.get());
  if (!pharmacies) return Fail(pharmacies.error());
  time::Duration shortest{0};
  for (const tenant::ID& pharmacy : *pharmacies) {
    auto interval = rec.settings->DataRefreshInterval(ctx, pharmacy);
    if (!interval) return Fail(interval.error());
    // Keeps the smallest positive interval. Given 0, 30 and 10 minutes, shortest goes 0, 30, 10,
    // and a later 0 would not replace the 10. If none is positive, the result is not positive
    // either.
    if (shortest <= time::Duration{0} || (*interval > time::Duration{0} && *interval < shortest)) shortest = *interval;
  }
  return shortest;
}

// Checks its preconditions before changing anything, so a null result leaves analytics and the
// record untouched. After that the order matters: the cycle must exist before the weak references
// to it are made.
std::shared_ptr<periodicCycle> buildFreshnessCycle(httpapi::AnalyticsDeps* analytics, std::shared_ptr<integrations> rec,
                                                   std::optional<log::Logger> logger, timerFactory timer) {
  if (analytics == nullptr || !analytics->Refresh || !rec) return nullptr;
  // The cycle needs a way to name its pharmacy, either a configured one or a resolver.
  const bool canResolve =
      rec->pharmacies && (!rec->pharmacies->configured.String().empty() || rec->pharmacies->resolve);
  if (!canResolve) return nullptr;

  std::shared_ptr<httpapi::AnalyticsRefresh> refresh = analytics->Refresh;
  std::function<Error(const Context&, const tenant::ID&)> run = scheduledRefreshOf(refresh);

  std::shared_ptr<refreshMonitor> monitor = newRefreshMonitor();
  auto gate = std::make_shared<staffRosterGate>();
  // The same gate goes to the staged refresh further down, so the record and the refresh share its
  // state.
  rec->staffRoster = gate;

  periodicOptions o;
  if (rec->settings) {
    o.IntervalFor = [rec](const Context& ctx) { return configuredRefreshInterval(ctx, *rec); };
  }
  o.Timeout = kDataRefreshTimeout;
  o.StartImmediately = true;
  o.Pharmacies = [rec](const Context& ctx) { return dataPharmacies(ctx, rec->identity.get(), rec->pharmacies.get()); };
  o.Refresh = [r = rec, monitor, run](const Context& ctx, const tenant::ID& pharmacy) -> Error {
    // Read before the run to tell this run's pass from an earlier one. If the serial is 4 before
    // and still 4 after a failure, the progress belongs to an older pass and the error is returned
    // plain; if it moved on and the pass progressed, the error is marked as a progressed failure.
    const std::int64_t serial = monitor->passSerial(pharmacy);
    Error err = retrieveData(ctx, r->identity.get(), r->pharmacies.get(), pharmacy, run);
    if (err && monitor->passSerial(pharmacy) != serial && monitor->passProgressed(pharmacy)) {
      return progressedFailure(std::move(err));
    }
    return err;
  };
  o.RetryFailedSoon = true;
  o.Log = std::move(logger);
  // An empty timer leaves the default in the options rather than overwriting it.
  if (timer) o.Timer = std::move(timer);
  std::shared_ptr<periodicCycle> cycle = newPeriodicCycle(std::move(o));

  std::shared_ptr<freshnessRefresh> staged = std::dynamic_pointer_cast<freshnessRefresh>(refresh);
  // For a manual refresher the stages sit in the scheduled refresh behind it, so the monitor and
  // gate go there and not to the office-only one. If neither cast succeeds, they are not attached
  // to a refresh.
  if (auto manual = std::dynamic_pointer_cast<manualOfficeRefresh>(refresh)) {
    staged = std::dynamic_pointer_cast<freshnessRefresh>(manual->scheduled());
  }
  if (staged) {
    staged->monitor = monitor;
    staged->staffRoster = gate;
  }
  analytics->Progress = monitor;
  // Weak: the cycle's options hold the record.
  const std::weak_ptr<periodicCycle> weak = cycle;
  // Once the cycle is gone this reports zero instead of reaching into a destroyed object.
  rec->refreshInterval = [weak] {
    auto c = weak.lock();
    return c ? c->cadence() : time::Duration{0};
  };
  if (analytics->Freshness) {
    // Wraps the existing source in place, so building a second cycle on the same dependencies
    // would wrap it twice.
    analytics->Freshness = std::make_shared<scheduledFreshness>(
        analytics->Freshness,
        [weak](const tenant::ID& pharmacy) {
          auto c = weak.lock();
          // An expired cycle gives no time, which scheduledFreshness turns into the zero time.
          return c ? c->nextFetchAt(pharmacy) : std::nullopt;
        },
        [weak] {
          auto c = weak.lock();
          return c ? c->staleWarningWindow() : time::Duration(staleWarningDefault);
        });
  }
  return cycle;
}

}  // namespace veltrano::app
