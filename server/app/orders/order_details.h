// The order details answer: the shop's record of one order as the working interface shows it, read live
// through the bound shop adapters or from the stored detail snapshot.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/cycles/freshness_refresh.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/coverage.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

httpapi::OrderDetailsView orderDetailView(const shop::Order& o);

// The shop's answer as a details answer: "not known to the shop" becomes "orders: not found", any
// other error passes with an empty view.
Result<httpapi::OrderDetailsView> detailsAnswer(Result<shop::Order> read);

// The live reader: the pharmacy's bound adapters, then the authoritative read of their order source.
class shopOrderDetails final : public httpapi::OrderDetailsReader {
 public:
  explicit shopOrderDetails(std::shared_ptr<shopPool> pool) : pool_(std::move(pool)) {}
  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;

 private:
  std::shared_ptr<shopPool> pool_;
};

// The cached reader: the stored detail snapshot, never the partner; "data.snapshot_cold" without one.
class cachedOrderDetails final : public httpapi::OrderDetailsReader {
 public:
  explicit cachedOrderDetails(std::shared_ptr<shop::LocalOrderDetails> local) : local_(std::move(local)) {}
  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;

 private:
  std::shared_ptr<shop::LocalOrderDetails> local_;
};

// The order search box: the pharmacy's bound adapters, then the local lookup over their order source.
class shopOrderLookup final : public httpapi::OrderLookupReader {
 public:
  explicit shopOrderLookup(std::shared_ptr<shopPool> pool) : pool_(std::move(pool)) {}
  // At most 50 rows and whether more matched; bind and lookup errors pass through.
  Result<httpapi::OrderLookupResult> LookupOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                  std::string_view text) override;

 private:
  std::shared_ptr<shopPool> pool_;
};

// The shop's report of its last order refresh, statuses as their wire words (empty for unknown ones).
httpapi::OrderCoverageReport coverageReportOf(const shop::OrderRefreshReport& report);

// How far the pharmacy's cached order lists reached at their last refresh, as the bound order source
// remembers it.
class poolOrderCoverage final : public httpapi::OrderCoverageSource {
 public:
  explicit poolOrderCoverage(std::shared_ptr<shopPool> pool) : pool_(std::move(pool)) {}
  // None when the pharmacy cannot be bound, its source keeps no coverage or has not refreshed yet.
  std::optional<httpapi::OrderCoverageReport> LastOrderCoverage(const tenant::ID& pharmacy) override;
  // The flags of the same report, for the shop stage's line.
  std::optional<shopRefreshFacts> shopFacts(const tenant::ID& pharmacy) const;

 private:
  std::optional<shop::OrderRefreshReport> lastReport(const tenant::ID& pharmacy) const;

  std::shared_ptr<shopPool> pool_;
};

}  // namespace veltrano::app
