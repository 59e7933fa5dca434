// The order details answer: the shop's record of one order as the working interface shows it, read live
// through the bound shop adapters or from the stored detail snapshot.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations.h"
#include "server/internal/httpapi/orderdetails.h"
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

}  // namespace veltrano::app
