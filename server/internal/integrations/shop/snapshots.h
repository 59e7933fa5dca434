// The shop order read model's stored copies: the order list of each status and the detail snapshot,
// written together after each refresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// The orders of reservation statuses whose details are still to be read in batches. Orders absent
// differs from empty; TotalKnown is false when some reservation list was not loaded.
struct ReservationQueueSnapshot {
  std::optional<std::vector<Order>> Orders;
  time::Time FetchedAt;
  bool TotalKnown = false;

  static void JsonFields(json::Fields<ReservationQueueSnapshot>& f) {
    f.Field("Orders", &ReservationQueueSnapshot::Orders);
    f.Field("FetchedAt", &ReservationQueueSnapshot::FetchedAt);
    f.Field("TotalKnown", &ReservationQueueSnapshot::TotalKnown);
  }
  friend bool operator==(const ReservationQueueSnapshot&, const ReservationQueueSnapshot&) = default;
};

// The order list of one status; an absent list differs from an empty one.
struct OrderStatusSnapshot {
  orders::Status Status = orders::Status::kNone;
  std::optional<std::vector<Order>> Orders;
  time::Time FetchedAt;
};

// The read model's detail snapshot; absent lists differ from empty ones.
struct OrderDetailSnapshot {
  std::optional<std::vector<Order>> Orders;
  std::optional<std::vector<std::string>> ReservationNumbers;
  time::Time FetchedAt;
  bool ReservationsComplete = false;
  std::optional<ReservationQueueSnapshot> Pending;
};

class OrderSnapshotStore {
 public:
  virtual ~OrderSnapshotStore() = default;
  // nullopt when no listing of that status is stored.
  virtual Result<std::optional<OrderStatusSnapshot>> LoadOrderStatusSnapshot(const Context& ctx,
                                                                             const tenant::ID& tenant,
                                                                             orders::Status status) const = 0;
  virtual Result<std::optional<OrderDetailSnapshot>> LoadOrderDetailSnapshot(const Context& ctx,
                                                                             const tenant::ID& tenant) const = 0;
  // All listings and the details of one refresh, together.
  [[nodiscard]] virtual Error ReplaceOrderSnapshots(const Context& ctx, const tenant::ID& tenant,
                                                    const std::vector<OrderStatusSnapshot>& listings,
                                                    const OrderDetailSnapshot& details) const = 0;
  [[nodiscard]] virtual Error DeleteOrderSnapshots(const Context& ctx, const tenant::ID& tenant) const = 0;
};

// Told when the read model records a change of an order's status.
class OrderChangeObserver {
 public:
  virtual ~OrderChangeObserver() = default;
  [[nodiscard]] virtual Error ObserveOrderChange(const Context& ctx, const tenant::ID& tenant,
                                                 const Order& order) const = 0;
};

}  // namespace veltrano::shop
