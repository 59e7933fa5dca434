// The partner orders of a date range for the daily analytics: served from a stored range history that
// is bound to the identity of the partner source it was read from, with the line prices the order
// reads lack completed from the partner's dashboard copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/orders/interim_session.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/integrations/rangehistory/rangehistory.h"
#include "server/internal/integrations/shop/analyticsadapters.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The plain range source over the shop pool: the bound adapters' range source, or the shared "no
// requested seam" fault without one.
class poolRanges final : public shop::RangeSource {
 public:
  explicit poolRanges(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}
  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                 time::Time to) const override;

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
};

// The lines of the order with the prices of the dashboard copy joined in; the order unchanged when
// the numbers differ or the order has none.
shop::Order supplementAnalyticsOrderPrices(const shop::Order& order, const shop::Order& supplement);
// The historical price taken only for an unpriced line whose positive amount equals the historical one.
shop::Line withHistoricalLinePrice(const shop::Line& line, const shop::Line& historical);

struct analyticsHistoryInputs {
  std::shared_ptr<const shop::RangeSource> source;                    // required: the pool ranges
  std::shared_ptr<dashboardInterim> interim;                          // may be absent: then prices are not completed
  std::shared_ptr<pharmacyShopPool> pool;                             // required
  std::shared_ptr<const telemedicine::CredentialSource> credentials;  // required
  std::shared_ptr<foreignsnapshots::Store> snapshots;                 // required
  telemedicine::SourceKeyFunc sourceKey;                              // required: keys the identity
  std::function<time::Time()> now;                                    // the system clock when absent
  std::optional<time::Zone> location;                                 // UTC when absent
};

// One per server, held by a shared pointer (its histories reach back to it weakly). The range adapter
// of the shop over it is the analytics order range source.
class analyticsHistorySource final : public shop::RangeSource,
                                     public shop::rangeContinuation,
                                     public shop::rangeAcknowledgement,
                                     public httpapi::AnalyticsHistoryProgress,
                                     public std::enable_shared_from_this<analyticsHistorySource> {
 public:
  explicit analyticsHistorySource(analyticsHistoryInputs in);

  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                 time::Time to) const override;
  std::pair<std::vector<shop::Order>, Error> ContinueRange(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] Error AcknowledgeRange(const Context& ctx, const tenant::ID& pharmacy) override;
  // None while no history with rows exists, and for the demonstration pharmacy.
  Result<std::optional<analytics::HistoryProgress>> historyProgress(const Context& ctx,
                                                                    const tenant::ID& pharmacy) const;
  // The progress, zero where there is none.
  Result<analytics::HistoryProgress> HistoryProgress(const Context& ctx, const tenant::ID& pharmacy) override;

  // The binding and the keyed identity of the pharmacy's partner source and dashboard login.
  Result<std::pair<shopBinding, sourceid::Digest>> identity(const Context& ctx, const tenant::ID& pharmacy) const;
  // "order.source_mismatch" once the identity is no longer expected.
  [[nodiscard]] Error matches(const Context& ctx, const tenant::ID& pharmacy, const sourceid::Digest& expected) const;
  Result<std::shared_ptr<rangehistory::RangeHistory>> resolve(const Context& ctx, const tenant::ID& pharmacy) const;
  // The demonstration's simulated range source for "demo"; none for every other pharmacy.
  Result<std::shared_ptr<shop::RangeSource>> demoRange(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<shop::Order> supplementPrices(const Context& ctx, const tenant::ID& pharmacy, const sourceid::Digest& expected,
                                       const shop::Order& order) const;
  Result<shop::Order> priceSupplement(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const;
  Result<shop::Order> detail(const Context& ctx, const tenant::ID& pharmacy, const sourceid::Digest& expected,
                             const std::shared_ptr<shop::Adapters>& adapters, std::string_view number) const;

 private:
  struct binding {
    sourceid::Digest identity{};
    std::shared_ptr<rangehistory::RangeHistory> history;
  };

  analyticsHistoryInputs in_;
  mutable std::mutex mu_;
  mutable std::map<tenant::ID, binding> bound_;  // guarded by mu_
};

// Builds the history source over the record's pool ranges, keeps it as the record's history and makes
// the shop's range adapter over it the analytics order ranges. interim may be absent.
[[nodiscard]] Error openAnalyticsHistory(integrations& rec, const integrationOpening& in,
                                         std::shared_ptr<dashboardInterim> interim,
                                         std::shared_ptr<const telemedicine::CredentialSource> credentials);

// Of a source that may be absent: none and no error without one.
Result<std::optional<analytics::HistoryProgress>> historyProgressOf(const analyticsHistorySource* source,
                                                                    const Context& ctx, const tenant::ID& pharmacy);

}  // namespace veltrano::app
