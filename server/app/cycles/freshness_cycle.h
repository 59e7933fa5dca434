// The data refresh cycle over the staged refresh, the refresh a user starts by hand (the office stage
// alone when an office cache exists), the full refresh of the shop order archive, and the freshness
// parts of every data source for the data-freshness view.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/freshness_refresh.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {
class Pharmacy;
}

namespace veltrano::app {

struct integrations;
class shopPool;

// The per-pharmacy limit of one cycle pass, and of the server window's refresh.
inline constexpr time::Duration kDataRefreshTimeout = std::chrono::seconds(555);
// The limit of the manual refresh route.
inline constexpr time::Duration kManualRefreshTimeout = std::chrono::seconds(360);

// A refresh that offers a scheduled form beside the one a user starts by hand.
class scheduledRefresher {
 public:
  virtual ~scheduledRefresher() = default;
  [[nodiscard]] virtual Error RefreshScheduled(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The refresh's scheduled form when it offers one, else the refresh itself; empty without a refresh.
std::function<Error(const Context&, const tenant::ID&)> scheduledRefreshOf(
    std::shared_ptr<httpapi::AnalyticsRefresh> refresh);

// The office stage alone for the manual refresh, the full pass for the cycle; each coalesces apart.
class manualOfficeRefresh final : public httpapi::AnalyticsRefresh,
                                  public httpapi::AnalyticsRefreshStatus,
                                  public scheduledRefresher {
 public:
  manualOfficeRefresh(std::shared_ptr<freshnessRefresh> office, std::shared_ptr<httpapi::AnalyticsRefresh> scheduled)
      : office_(std::move(office)), scheduled_(std::move(scheduled)) {}

  Error Refresh(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] Error RefreshScheduled(const Context& ctx, const tenant::ID& pharmacy) override;
  bool RefreshRunning(const tenant::ID& pharmacy) override;

  const std::shared_ptr<httpapi::AnalyticsRefresh>& scheduled() const { return scheduled_; }

 private:
  std::shared_ptr<freshnessRefresh> office_;
  std::shared_ptr<httpapi::AnalyticsRefresh> scheduled_;
  singleflight::Group<tenant::ID, std::monostate> flight_;
};

// The shop's full order refresh; "request.invalid_parameter" naming "window" where it has none.
class archiveFullRefresh final : public httpapi::AnalyticsFullRefresh {
 public:
  explicit archiveFullRefresh(std::shared_ptr<shopPool> pool) : pool_(std::move(pool)) {}
  Error RefreshFull(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<shopPool> pool_;
};

using officeFetchTimes = std::function<Result<std::vector<time::Time>>(const Context&, const tenant::ID&)>;
using uiPartsFunc =
    std::function<Result<std::vector<analytics::NamedFreshnessInput>>(const Context&, const tenant::ID&)>;

// What a telemedicine source tells of its held prescriptions and catalogue (the dashboard connector and
// the setup source, through their live connector, tell it without this interface).
class telemedicineFreshness {
 public:
  virtual ~telemedicineFreshness() = default;
  virtual Result<std::vector<time::Time>> PrescriptionFetchTimes(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<std::vector<time::Time>> CatalogueFetchTimes(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual time::Duration CacheWindow() const = 0;
  virtual time::Duration CatalogueCacheWindow() const = 0;
};

// The prescription and catalogue inputs of a telemedicine source; both empty without its fetch times,
// the two reads' errors joined.
struct telemedicineInputs {
  analytics::FreshnessInput prescriptions;
  analytics::FreshnessInput catalogue;
};
std::pair<telemedicineInputs, Error> telemedicineWindows(const Context& ctx, prescriptions::Source* rxSource,
                                                         const tenant::ID& pharmacy);

class freshnessParts final : public httpapi::AnalyticsFreshness {
 public:
  uiPartsFunc uiParts;                                   // may be empty
  std::shared_ptr<servermanagement::Pharmacy> pharmacy;  // may be absent
  officeFetchTimes office;                               // may be empty
  std::shared_ptr<shopPool> pool;
  shop::Mode mode = shop::Mode::kNone;
  std::shared_ptr<prescriptions::Source> rxSource;  // may be absent

  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context& ctx, const tenant::ID& pharmacy) override;
};

// Parts with a window and sync on get the cycle's next pass and stale window.
class scheduledFreshness final : public httpapi::AnalyticsFreshness {
 public:
  scheduledFreshness(std::shared_ptr<httpapi::AnalyticsFreshness> source,
                     std::function<std::optional<time::Time>(const tenant::ID&)> scheduled,
                     std::function<time::Duration()> window)
      : source_(std::move(source)), scheduled_(std::move(scheduled)), window_(std::move(window)) {}
  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context& ctx, const tenant::ID& pharmacy) override;
  const std::function<time::Duration()>& window() const { return window_; }

 private:
  std::shared_ptr<httpapi::AnalyticsFreshness> source_;
  std::function<std::optional<time::Time>(const tenant::ID&)> scheduled_;
  std::function<time::Duration()> window_;
};

// The same without the next pass.
class staleWindowed final : public httpapi::AnalyticsFreshness {
 public:
  staleWindowed(std::shared_ptr<httpapi::AnalyticsFreshness> source, std::function<time::Duration()> window)
      : source_(std::move(source)), window_(std::move(window)) {}
  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<httpapi::AnalyticsFreshness> source_;
  std::function<time::Duration()> window_;
};

// The staged refresh over the record; none without a shop mode.
std::shared_ptr<freshnessRefresh> newFreshnessRefresh(const integrations& rec, std::optional<log::Logger> logger,
                                                      std::shared_ptr<analytics::ConnectionHealth> health,
                                                      std::shared_ptr<time::Clock> clock);
// None without a shop mode; the staged refresh without an office cache; else the office-only variant.
std::shared_ptr<httpapi::AnalyticsRefresh> manualRefresh(const integrations& rec, std::optional<log::Logger> logger,
                                                         std::shared_ptr<analytics::ConnectionHealth> health,
                                                         std::shared_ptr<time::Clock> clock);
// The freshness parts over the record; none without a shop mode.
std::shared_ptr<freshnessParts> newFreshnessParts(std::shared_ptr<const integrations> rec);

// The shortest configured interval of the data pharmacies; 0 without pharmacies.
Result<time::Duration> configuredRefreshInterval(const Context& ctx, const integrations& rec);

// The data refresh cycle over analytics.Refresh; none without a refresh, a record or its pharmacies.
// Rewrites analytics' Progress and Freshness and hands the record the staff roster gate and the interval.
std::shared_ptr<periodicCycle> buildFreshnessCycle(httpapi::AnalyticsDeps* analytics, std::shared_ptr<integrations> rec,
                                                   std::optional<log::Logger> logger, timerFactory timer = {});

}  // namespace veltrano::app
