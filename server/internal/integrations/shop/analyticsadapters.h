// Shop orders as the analytics domain's order records: the most recent orders from the source's order
// snapshots, and orders created in a range with their lines from the local order details.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// One order as the local order details know it; a range source that offers it lends its lines.
class RangeLocalDetails {
 public:
  virtual ~RangeLocalDetails() = default;
  virtual Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& tenant,
                                         std::string_view number) const = 0;
};

// Optional capabilities of a range source: the continuation of a range history and its acknowledgement.
class rangeContinuation {
 public:
  virtual ~rangeContinuation() = default;
  // Rows and error may both be present.
  virtual std::pair<std::vector<shop::Order>, Error> ContinueRange(const Context& ctx, const tenant::ID& tenant) = 0;
};
class rangeAcknowledgement {
 public:
  virtual ~rangeAcknowledgement() = default;
  [[nodiscard]] virtual Error AcknowledgeRange(const Context& ctx, const tenant::ID& tenant) = 0;
};

analytics::Order analyticsOrderOf(const shop::Order& o);

// The recent-orders port over the source's order snapshots; src may be absent.
class snapshotAdapter final : public httpapi::AnalyticsOrderSnapshot {
 public:
  explicit snapshotAdapter(std::shared_ptr<orderSnapshotSource> src) : src(std::move(src)) {}
  Result<std::vector<analytics::Order>> RecentOrders(const Context& ctx, const tenant::ID& tenant,
                                                     std::int64_t limit) override;
  // The first order of each number, dated ones newest first, then the undated, at most limit.
  Result<std::vector<shop::Order>> newest(const Context& ctx, const tenant::ID& tenant, std::int64_t limit) const;

  std::shared_ptr<orderSnapshotSource> src;
};

// The analytics range port over a range source, which must be present.
class RangeAdapter final : public analytics::OrderRangeSource,
                           public analytics::ContinuingOrderRange,
                           public analytics::AcknowledgingOrderRange {
 public:
  explicit RangeAdapter(std::shared_ptr<RangeSource> src) : src(std::move(src)) {}
  Result<std::vector<analytics::Order>> OrdersInRange(const Context& ctx, const tenant::ID& tenant, time::Time from,
                                                      time::Time to) override;
  // Converted without local lines; an empty list without a continuation.
  analytics::ContinuedOrders ContinueRange(const Context& ctx, const tenant::ID& tenant) override;
  Error AcknowledgeRange(const Context& ctx, const tenant::ID& tenant) override;

  std::shared_ptr<RangeSource> src;
};

// order with the lines of the same order in local; unchanged while local is cold or the number blank.
Result<shop::Order> RangeOrderWithLines(const Context& ctx, const tenant::ID& tenant, const RangeLocalDetails& local,
                                        shop::Order order);

}  // namespace veltrano::shop
