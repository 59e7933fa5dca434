// One order patched into a pharmacy's cached picture without a rebuild: a working copy of both
// caches, the marking or replacement of the order wherever it is held, and the reservation
// bookkeeping that follows its status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/deliverymethods.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// A working copy of one pharmacy's order caches; changing it never touches them.
struct orderStatusPatch {
  StatusLists listings;  // only the cached statuses
  OrderDetailSnapshot details;
  std::optional<HeldMethods> held;  // absent in the patches of a rebuild
  // The generations the copies were taken at; a store fails once either moved.
  std::uint64_t listGeneration = 0;
  std::uint64_t detailGeneration = 0;
};

// Statuses whose orders hold stock, the unknown one included.
bool isOpenStatus(orders::Status s);
// The empty shop identifier and the zero pharmacy of read taken from the cached order.
void completeIdentity(Order& read, const Order& cached);
// Two different orders: other numbers, or both carry a shop identifier or a pharmacy and they differ.
bool orderIdentityConflicts(const Order& a, const Order& b);
// The first position of number; absent when the list has none.
std::optional<std::size_t> indexOfOrder(const std::vector<Order>& list, const std::string& number);
void replaceOrAppendOrder(std::vector<Order>& list, const Order& order);
// Sets the mark on every copy of number in the lists, the snapshot and its queue; the reservation
// numbers stay as they are.
void markOrderPending(orderStatusPatch& patch, const std::string& number, bool pending);
// Moves order to the list of its status, and keeps the snapshot's reservations and queue in step.
void replaceChangedOrder(orderStatusPatch& patch, const Order& order);

using OrderReadFunc = std::function<Result<Order>(const Context&)>;

// A source that takes an order the caller read through its own channel into its cached picture.
class orderObservationRefresh {
 public:
  virtual ~orderObservationRefresh() = default;
  [[nodiscard]] virtual Error RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy,
                                               const std::string& number, const OrderReadFunc& read) const = 0;
};

}  // namespace veltrano::shop
