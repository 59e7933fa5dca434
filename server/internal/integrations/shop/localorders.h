// Orders answered from the two order caches alone: one order by number for the production side, and
// every order that holds reserved stock. When the caches cannot prove an answer the reads refuse.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// Offered besides LocalOrderDetails by sources that can also answer orders whose status write is still
// unsettled (the weighing flow must see them).
class PendingLocalOrderDetails {
 public:
  virtual ~PendingLocalOrderDetails() = default;
  virtual Result<shop::Order> LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                         std::string_view number) const = 0;
};

// Whether an order found must be refused with "resource.conflict".
using LocalRefusal = std::function<bool(const Order&)>;

// The first order of Orders with exactly that number, else one of the pending queue; nullopt when the
// snapshot does not hold it.
Result<std::optional<Order>> localOrderInDetails(std::string_view number, const LocalRefusal& refused,
                                                 const OrderDetailSnapshot& snapshot);
// The first row of that number whose lines were read; a refused row fails before its lines are looked
// at.
Result<std::optional<Order>> localOrderAmong(const std::vector<Order>& list, std::string_view number,
                                             const LocalRefusal& refused);

}  // namespace veltrano::shop
