// Concrete delivery methods of orders the partner lists only as the generic delivery: learned once by
// a single-order read, held with the cached orders, kept across an invalidation of the caches, and put
// back onto later copies of the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// Order number to an order that holds a method; only its method fields and identity are used.
using HeldMethods = std::unordered_map<std::string, Order>;
// The status lists of one pharmacy as the caches hold them.
using StatusLists = std::map<orders::Status, std::vector<Order>>;

// Both memories start over at this size.
inline constexpr std::size_t kMethodMemoryCap = 5000;

// The shipping method, trimmed and upper-cased, is a shipping word.
bool namesShipping(const Order& o);
// The method was read on its own, or names a parcel service.
bool holdsMethod(const Order& o);
// Never read on its own, delivery type exactly "DELIVERY", shipping method the generic delivery.
bool needsHeldMethod(const Order& o);
// One order: the same number and creation second, the same identity where both carry one.
bool sameMethodSubject(const Order& o, const Order& other);
// Takes the held order's method onto o; (adopted, the new method is a parcel service).
std::pair<bool, bool> adoptMethod(Order& o, const Order& held);
void keepHeldMethod(Order& o, const HeldMethods& held);
// Keeps o when it holds a method; the later read wins, on equal times the first stays.
void addHeldMethod(HeldMethods& held, const Order& o);
HeldMethods heldMethodsOf(const StatusLists& lists, const OrderDetailSnapshot& details);
bool heldMethodsNeeded(const StatusLists& lists, const OrderDetailSnapshot& details);

// Methods carried across an invalidation of a pharmacy's caches until they are stored again.
class keptMethods {
 public:
  void keep(const tenant::ID& tenant, const HeldMethods& held);
  void addTo(const tenant::ID& tenant, HeldMethods& held) const;
  // Forgets the numbers now stored in the caches.
  void release(const tenant::ID& tenant, const std::vector<OrderStatusSnapshot>& lists,
               const OrderDetailSnapshot& details);

 private:
  mutable std::mutex mu;
  std::unordered_map<tenant::ID, HeldMethods> byTenant;
};

// When each order's method was last tried with a single-order read.
class methodAttempts {
 public:
  // Sorts indexes into list stably by the last attempt of each order, never tried first.
  void order(const std::vector<Order>& list, std::vector<std::size_t>& indexes) const;
  void tried(const std::string& number);

 private:
  mutable std::mutex mu;
  std::uint64_t seq = 0;
  std::unordered_map<std::string, std::uint64_t> last;
};

}  // namespace veltrano::shop
