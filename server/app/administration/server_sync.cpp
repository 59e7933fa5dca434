/*
 * Answers the server window's questions about partner data: status, freshness and jobs are read
 * for the pharmacy that loadPharmacy resolves, and a refresh is run for it. The pharmacy is not
 * kept between calls but read again from the bound repository, so a changed binding takes effect
 * without rebuilding the object. Reads and refresh meet in flight_: while a run is in flight,
 * Status and Jobs mark their answers as refreshing. newServerSync wires the functions these
 * methods call.
 */
#include "server/app/administration/server_sync.h"

#include <utility>

#include "server/app/administration/server_admin.h"
#include "server/app/cycles/freshness_cycle.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

Error unavailable() { return apperr::New("internal.unavailable"); }

struct loadedPharmacy {
  tenant::ID pharmacy;
  bool bound = false;
  // Neither bound nor the partner staging scope: there is nothing to show yet.
  bool none = false;
};

// The pharmacy the sync view acts for: the bound one, or the partner staging scope before the binding.
Result<loadedPharmacy> loadPharmacy(const Context& ctx, servermanagement::ReadRepository& bound) {
  auto loaded = bound.LoadBound(ctx);
  if (!loaded) return Fail(loaded.error());
  const auto& [binding, exists] = *loaded;
  // Must come before the usability check: an unbound tenant outside the staging scope is reported
  // with none set, not as a failure. Status then gives an empty answer, while usablePharmacy turns
  // the same case into internal.unavailable for Jobs and runRefresh.
  if (!exists && !binding.Tenant.IsZeredivaStaging()) return loadedPharmacy{binding.Tenant, false, true};
  if (!usableBoundPharmacy(binding)) return Fail(unavailable());
  return loadedPharmacy{binding.Tenant, exists, false};
}

Result<tenant::ID> usablePharmacy(const Context& ctx, servermanagement::ReadRepository& bound) {
  auto loaded = loadPharmacy(ctx, bound);
  if (!loaded) return Fail(loaded.error());
  if (loaded->none) return Fail(unavailable());
  return loaded->pharmacy;
}

}  // namespace

Result<httpapi::ServerSyncStatus> serverSync::Status(const Context& ctx) {
  if (!bound || !read) return Fail(unavailable());
  auto loaded = loadPharmacy(ctx, *bound);
  if (!loaded) return Fail(loaded.error());
  if (loaded->none) return httpapi::ServerSyncStatus{};
  auto snapshot = read(ctx, loaded->pharmacy);
  if (!snapshot) return Fail(snapshot.error());
  // The flag is only raised here, so a snapshot that already says refreshing keeps it when flight_
  // is idle.
  if (refreshing()) snapshot->refreshing = true;
  httpapi::ServerSyncStatus status;
  status.Bound = loaded->bound;
  status.Snapshot = std::move(*snapshot);
  if (!additional) return status;
  auto parts = additional->Parts(ctx, loaded->pharmacy);
  if (!parts) return Fail(parts.error());
  return status.WithAdditionalSources(*parts, now ? now->Now() : time::Now());
}

Result<httpapi::analyticsFreshnessView> serverSync::Freshness(const Context& ctx) {
  auto status = Status(ctx);
  if (!status) return Fail(status.error());
  // Status succeeds without a snapshot when there is nothing to show yet; Freshness has to return
  // a view, so that case gets its own error.
  if (!status->Snapshot) return Fail(apperr::New("setup.incomplete"));
  return std::move(*status->Snapshot);
}

Result<httpapi::analyticsJobsView> serverSync::Jobs(const Context& ctx) {
  if (!bound || !jobs) return Fail(unavailable());
  auto pharmacy = usablePharmacy(ctx, *bound);
  if (!pharmacy) return Fail(pharmacy.error());
  auto view = jobs(ctx, *pharmacy);
  if (!view) return Fail(view.error());
  if (refreshing()) view->refreshing = true;
  return view;
}

Error serverSync::Refresh(const Context& ctx) {
  if (!bound || !refresh) return unavailable();
  auto [limited, cancel] = WithTimeout(ctx, kServerRefreshLimit);
  // The constant key puts all refreshes into one flight, and refreshing() and joinedRefreshes()
  // look up the same key. The group carries a Result, so monostate stands for success without a
  // value.
  auto done = flight_.Do(limited, true, [this](const Context& c) -> Result<std::monostate> {
    if (Error err = runRefresh(c)) return Fail(std::move(err));
    return std::monostate{};
  });
  cancel();
  return done ? Error() : done.error();
}

Error serverSync::runRefresh(const Context& ctx) {
  auto pass = [this](const Context& c) -> Error {
    // Read again: a change of the partner connection may have rebound the server meanwhile.
    auto pharmacy = usablePharmacy(c, *bound);
    if (!pharmacy) return pharmacy.error();
    return refresh(c, *pharmacy);
  };
  // The pharmacy is resolved inside the pass, so with a gate the binding is read when the gate
  // runs it, not before.
  return gate ? gate->Retrieve(ctx, pass) : pass(ctx);
}

std::shared_ptr<serverSync> newServerSync(std::shared_ptr<servermanagement::ReadRepository> bound,
                                          const httpapi::AnalyticsDeps& deps,
                                          std::shared_ptr<servermanagement::DataGate> gate,
                                          std::shared_ptr<httpapi::AnalyticsFreshness> additional) {
  auto s = std::make_shared<serverSync>();
  // Once the refresh cycle runs, the further sources are judged by its stale window too.
  if (auto scheduled = std::dynamic_pointer_cast<scheduledFreshness>(deps.Freshness);
      additional && scheduled && scheduled->window()) {
    // Has to happen before the move into s below. A null Freshness or one of another type fails
    // the cast and leaves the sources unwrapped.
    additional = std::make_shared<staleWindowed>(std::move(additional), scheduled->window());
  }
  s->additional = std::move(additional);
  s->now = deps.Now;
  s->bound = std::move(bound);
  // Captures a copy of deps, which keeps the shared parts alive for as long as this object can
  // call them.
  s->read = [deps](const Context& ctx, const tenant::ID& p) { return httpapi::MonitoringSnapshot(deps, ctx, p); };
  s->jobs = [deps](const Context& ctx, const tenant::ID& p) { return httpapi::MonitoringJobs(deps, ctx, p); };
  s->refresh = scheduledRefreshOf(deps.Refresh);
  s->gate = std::move(gate);
  return s;
}

}  // namespace veltrano::app
