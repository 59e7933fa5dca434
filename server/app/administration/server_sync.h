// The sync view of the server window: whether the server is bound, the freshness of the bound pharmacy's
// partner data (or of the partner staging scope before the binding) and the administrator's refresh.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/serversync.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The longest an administrator's refresh may run.
inline constexpr time::Duration kServerRefreshLimit = std::chrono::seconds(555);

class serverSync final : public httpapi::ServerSync, public httpapi::ServerDataRefresh {
 public:
  using snapshotFunc = std::function<Result<httpapi::analyticsFreshnessView>(const Context&, const tenant::ID&)>;
  using jobsFunc = std::function<Result<httpapi::analyticsJobsView>(const Context&, const tenant::ID&)>;
  using refreshFunc = std::function<Error(const Context&, const tenant::ID&)>;

  std::shared_ptr<httpapi::AnalyticsFreshness> additional;  // optional
  std::shared_ptr<time::Clock> now;                         // the system clock when null
  std::shared_ptr<servermanagement::ReadRepository> bound;
  snapshotFunc read;
  jobsFunc jobs;
  refreshFunc refresh;
  std::shared_ptr<servermanagement::DataGate> gate;  // without one the refresh runs unguarded

  Result<httpapi::ServerSyncStatus> Status(const Context& ctx) override;
  Result<httpapi::analyticsFreshnessView> Freshness(const Context& ctx) override;
  Result<httpapi::analyticsJobsView> Jobs(const Context& ctx) override;
  // Concurrent callers share one run and all receive its result.
  [[nodiscard]] Error Refresh(const Context& ctx) override;
  // The callers waiting for the running refresh.
  std::size_t joinedRefreshes() const { return flight_.Waiting(true); }

 private:
  bool refreshing() const { return flight_.InFlight(true); }
  Error runRefresh(const Context& ctx);

  singleflight::Group<bool, std::monostate> flight_;
};

// The sync view over the monitoring view, the jobs and the refresh of the analytics dependencies; the
// refresh in its scheduled form when it offers one, the further sources through the stale window of the
// scheduled freshness when the analytics freshness is one with a window.
std::shared_ptr<serverSync> newServerSync(std::shared_ptr<servermanagement::ReadRepository> bound,
                                          const httpapi::AnalyticsDeps& deps,
                                          std::shared_ptr<servermanagement::DataGate> gate,
                                          std::shared_ptr<httpapi::AnalyticsFreshness> additional);

}  // namespace veltrano::app
