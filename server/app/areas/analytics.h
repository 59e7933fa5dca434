// The analytics area: the reports over the order ranges and the purchase prices, the stored rollups, the
// data freshness with the connection health and the refreshes, and the staff report.
#pragma once

#include <memory>
#include <optional>

#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::app {

// The limit of a refresh started from the analytics pages.
inline constexpr time::Duration kAnalyticsRefreshTimeout = std::chrono::seconds(360);

// The connection health of the refreshes as the analytics routes read it.
class connectionHealth final : public httpapi::AnalyticsHealth {
 public:
  explicit connectionHealth(std::shared_ptr<analytics::ConnectionHealth> health) : health_(std::move(health)) {}
  Result<analytics::HealthSnapshot> Snapshot(const tenant::ID& pharmacy) override {
    return health_->Snapshot(pharmacy);
  }
  const std::shared_ptr<analytics::ConnectionHealth>& health() const { return health_; }

 private:
  std::shared_ptr<analytics::ConnectionHealth> health_;
};

// What the analytics area takes beside the opened record; every member may be absent.
struct analyticsInputs {
  std::shared_ptr<httpapi::AnalyticsRollups> rollups;
  // The purchase prices over the local catalogue.
  std::shared_ptr<httpapi::AnalyticsCatalogue> catalogue;
  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<httpapi::AnalyticsStaffSource> staff;
  // The reservation progress over the record's shop pool; taken only when the record has a pool.
  std::shared_ptr<httpapi::AnalyticsReservationProgress> reservations;
  std::shared_ptr<time::Clock> clock;
  std::optional<time::Zone> zone;
  std::optional<log::Logger> logger;
};

// The analytics record over the opened integrations (the order sync state only when their office reader
// is the persistent office cache); FillJobs, Deadlines, Password and Progress stay for the composition.
httpapi::AnalyticsDeps analyticsDeps(const std::shared_ptr<const integrations>& rec, const analyticsInputs& in);

// Where the pharmacy's order data comes from: the partner API while the shop works against it and the
// pharmacy's orders are not the demonstration's, else the demonstration.
Result<analytics::Mode> analyticsModeOf(const integrations& rec, const Context& ctx, const tenant::ID& pharmacy);

}  // namespace veltrano::app
