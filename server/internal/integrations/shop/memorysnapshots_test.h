// An in-memory order snapshot store for the cache tests, with a hook that runs inside every load.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/integrations/shop/snapshots.h"

namespace veltrano::shop {

// A fixed instant for fetch and read times, which keeps the tests independent of the clock.
inline const time::Time kCacheT0 = time::Date(2026, 3, 4, 10, 0, 0);

// An order as a detail read gives it: one line read at kCacheT0, one shipment.
inline Order cachedOrder(std::string number, std::string status = "new") {
  Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  o.CreatedAt = kCacheT0 - std::chrono::hours(24);
  Line l;
  l.Name = "Blüte A [TEST]";
  o.Lines = {l};
  o.LinesReadAt = kCacheT0;
  o.Shipments = {OrderShipment{"T-1", "dhl"}};
  return o;
}

// Keeps lists by tenant and status and details by tenant, and answers copies. The mutex covers the
// maps; the public switches are plain fields, so change them only while no other thread is using
// the store.
class memorySnapshots final : public OrderSnapshotStore {
 public:
  Result<std::optional<OrderStatusSnapshot>> LoadOrderStatusSnapshot(const Context&, const tenant::ID& tenant,
                                                                     orders::Status status) const override {
    // The atomic increment gives concurrent loads distinct call numbers. It comes first, so failed
    // loads count too.
    const int call = loads++;
    // Runs before the lock is taken: the hook may call putList or putDetails without a deadlock,
    // and this same load then sees what it stored.
    if (onLoad) onLoad(call);
    std::lock_guard lock(mu);
    if (failing.contains(status)) return Fail(loadErr);
    auto it = lists.find({tenant, status});
    // An absent list is a success without a value, not an error.
    if (it == lists.end()) return std::optional<OrderStatusSnapshot>();
    OrderStatusSnapshot out = it->second;
    // Shifts only the copy: call 3 answers the stored time plus three seconds.
    if (stampByCall) out.FetchedAt = out.FetchedAt + std::chrono::seconds(call);
    return std::optional<OrderStatusSnapshot>(std::move(out));
  }
  Result<std::optional<OrderDetailSnapshot>> LoadOrderDetailSnapshot(const Context&,
                                                                     const tenant::ID& tenant) const override {
    // Shares the counter with the list loads, so call numbers run across both kinds.
    const int call = loads++;
    if (onLoad) onLoad(call);
    std::lock_guard lock(mu);
    if (detailErr) return Fail(detailErr);
    auto it = details.find(tenant);
    if (it == details.end()) return std::optional<OrderDetailSnapshot>();
    OrderDetailSnapshot out = it->second;
    if (stampByCall) out.FetchedAt = out.FetchedAt + std::chrono::seconds(call);
    return std::optional<OrderDetailSnapshot>(std::move(out));
  }
  Error ReplaceOrderSnapshots(const Context&, const tenant::ID& tenant, const std::vector<OrderStatusSnapshot>& ls,
                              const OrderDetailSnapshot& d) const override {
    // Fails before anything is changed, so the old snapshots survive.
    if (replaceErr) return replaceErr;
    std::lock_guard lock(mu);
    // Lists of statuses not in ls stay as they were.
    for (const auto& l : ls) lists[{tenant, l.Status}] = l;
    details[tenant] = d;
    return Error();
  }
  Error DeleteOrderSnapshots(const Context&, const tenant::ID& tenant) const override {
    if (deleteErr) return deleteErr;
    std::lock_guard lock(mu);
    // The key is a pair of tenant and status, so this removes all lists of the tenant.
    std::erase_if(lists, [&](const auto& kv) { return kv.first.first == tenant; });
    details.erase(tenant);
    return Error();
  }

  void putList(const tenant::ID& tenant, OrderStatusSnapshot l) {
    std::lock_guard lock(mu);
    lists[{tenant, l.Status}] = std::move(l);
  }
  void putDetails(const tenant::ID& tenant, OrderDetailSnapshot d) {
    std::lock_guard lock(mu);
    details[tenant] = std::move(d);
  }

  std::function<void(int call)> onLoad;  // set before the first load; calls count from 0
  bool stampByCall = false;              // each load answers FetchedAt moved on by its call's seconds
  std::set<orders::Status> failing;
  // Takes effect only for a status in failing, unlike detailErr, which alone fails every detail
  // load.
  Error loadErr;
  Error detailErr;
  Error replaceErr;
  Error deleteErr;
  mutable std::atomic<int> loads{0};

 private:
  // Mutable, like the maps, because even replacing and deleting are const in this interface.
  mutable std::mutex mu;
  mutable std::map<std::pair<tenant::ID, orders::Status>, OrderStatusSnapshot> lists;
  mutable std::map<tenant::ID, OrderDetailSnapshot> details;
};

}  // namespace veltrano::shop
