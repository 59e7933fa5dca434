#include "server/app/areas/analytics.h"

#include <utility>

#include "server/app/cycles/analytics_history.h"
#include "server/app/cycles/freshness_cycle.h"
#include "server/app/orders/office_cache.h"
#include "server/app/orders/order_details.h"

namespace veltrano::app {
namespace {

// The analytics order ranges as the report routes read them.
class rangeOrders final : public httpapi::AnalyticsOrderRange {
 public:
  explicit rangeOrders(std::shared_ptr<analytics::OrderRangeSource> ranges) : ranges_(std::move(ranges)) {}
  Result<std::vector<analytics::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time start,
                                                      time::Time end) override {
    return ranges_->OrdersInRange(ctx, pharmacy, start, end);
  }

 private:
  std::shared_ptr<analytics::OrderRangeSource> ranges_;
};

// Without a history source nothing is being fetched.
class noHistory final : public httpapi::AnalyticsHistoryProgress {
 public:
  Result<analytics::HistoryProgress> HistoryProgress(const Context&, const tenant::ID&) override {
    return analytics::HistoryProgress{};
  }
};

class settingsStaffAdmin final : public httpapi::AnalyticsStaffAdmin {
 public:
  explicit settingsStaffAdmin(std::shared_ptr<repository::settings::Repository> settings)
      : settings_(std::move(settings)) {}
  Result<std::string> AnalyticsAdminHash(const Context& ctx, const tenant::ID& pharmacy) override {
    return settings_->AnalyticsAdminHash(ctx, pharmacy);
  }
  Error SetAnalyticsAdminHash(const Context& ctx, const tenant::ID& pharmacy, std::string_view hash) override {
    return settings_->SetAnalyticsAdminHash(ctx, pharmacy, hash);
  }
  // The expected hash is handed on and not compared here, so the condition is decided by the
  // repository in the same call as the write.
  Error SetAnalyticsAdminHashIf(const Context& ctx, const tenant::ID& pharmacy, std::string_view expected,
                                std::string_view hash) override {
    return settings_->SetAnalyticsAdminHashIf(ctx, pharmacy, expected, hash);
  }

 private:
  std::shared_ptr<repository::settings::Repository> settings_;
};

// The crawl under way of the pharmacy's bound shop; none when it cannot be read or none runs.
officeProgressFunc crawlProgressOf(std::shared_ptr<shopPool> pool) {
  if (!pool) return nullptr;
  return [pool = std::move(pool)](const Context& ctx,
                                  const tenant::ID& pharmacy) -> std::optional<shop::OfficeCrawlProgress> {
    // The adapters are fetched at each call and not kept, so the progress follows the shop bound
    // at that moment. A failed lookup and a null adapter both count as no crawl.
    auto adapters = pool->boundAdapters(ctx, pharmacy);
    if (!adapters || !*adapters) return std::nullopt;
    auto progress = (*adapters)->OfficeCrawlProgress(ctx, pharmacy);
    if (!progress || !progress->Running) return std::nullopt;
    return *progress;
  };
}

}  // namespace

// The pool is asked only in partner API mode: kSimulated gives kDemo at once, whatever testMode
// would say. A testMode failure is passed on and not taken for either mode.
Result<analytics::Mode> analyticsModeOf(const integrations& rec, const Context& ctx, const tenant::ID& pharmacy) {
  if (rec.shopMode != shop::Mode::kPartnerAPI || !rec.shopPool) return analytics::Mode::kDemo;
  auto demo = rec.shopPool->testMode(ctx, pharmacy);
  if (!demo) return Fail(demo.error());
  return *demo ? analytics::Mode::kDemo : analytics::Mode::kPartnerAPI;
}

httpapi::AnalyticsDeps analyticsDeps(const std::shared_ptr<const integrations>& rec, const analyticsInputs& in) {
  httpapi::AnalyticsDeps deps;
  deps.RefreshTimeout = kAnalyticsRefreshTimeout;
  deps.Catalogue = in.catalogue;
  deps.Rollups = in.rollups;
  deps.Staff = in.staff;
  if (in.settings) {
    deps.StaffAdmin = std::make_shared<settingsStaffAdmin>(in.settings);
    deps.StaffPrivacy = [settings = in.settings](const Context& ctx, const tenant::ID& pharmacy) -> Result<bool> {
      // The repository answers with a value and an error side by side; the error is checked first,
      // so a failed read never passes for a privacy setting.
      auto [on, err] = settings->StaffOperatorAnalytics(ctx, pharmacy);
      if (err) return Fail(err);
      return on;
    };
  }
  deps.Now = in.clock;
  deps.Location = in.zone;
  // The same object goes to the routes here and to manualRefresh below. With two separate ones the
  // routes would not see what a refresh records.
  auto health = std::make_shared<analytics::ConnectionHealth>();
  deps.Health = std::make_shared<connectionHealth>(health);
  // Without a record the parts below stay null, Mode, Freshness and Refresh among them; callers
  // have to test them before use.
  if (!rec) {
    deps.HistoryProgress = std::make_shared<noHistory>();
    return deps;
  }

  if (rec->ranges) deps.RangeOrders = std::make_shared<rangeOrders>(rec->ranges);
  if (auto history = std::static_pointer_cast<analyticsHistorySource>(rec->history)) {
    deps.HistoryProgress = std::move(history);
  } else {
    deps.HistoryProgress = std::make_shared<noHistory>();
  }
  deps.Freshness = newFreshnessParts(rec);
  deps.Refresh = manualRefresh(*rec, in.logger, health, in.clock);
  const std::shared_ptr<shopPool>& pool = rec->shopPool;
  if (pool) {
    deps.Reservations = in.reservations;
    deps.Coverage = std::make_shared<poolOrderCoverage>(pool);
    // A pool alone is not enough for the full refresh: with kOff and a pool, coverage is set and
    // FullRefresh stays null.
    if (rec->shopMode == shop::Mode::kPartnerAPI || rec->shopMode == shop::Mode::kSimulated) {
      deps.FullRefresh = std::make_shared<archiveFullRefresh>(pool);
    }
  }
  // Checked at run time, since the office reader may be of another type; the cast then gives null
  // and OrderSync stays unset.
  if (auto cache = std::dynamic_pointer_cast<persistentOfficeCache>(rec->office)) {
    deps.OrderSync =
        std::make_shared<officeSyncSource>(cache, crawlProgressOf(pool), in.logger ? *in.logger : log::Default());
  }
  // Holds the record itself and evaluates the mode at each call, so a later change of the shop
  // mode or of the pool's answer shows without building the dependencies again.
  deps.Mode = [rec](const Context& ctx, const tenant::ID& pharmacy) { return analyticsModeOf(*rec, ctx, pharmacy); };
  return deps;
}

}  // namespace veltrano::app
