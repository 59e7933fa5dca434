// The order list cache: per pharmacy and status the last complete list the partner gave, with its
// fetch time. Loaded lazily from the stored snapshots; replaced and invalidated only together with the
// detail snapshot cache. Entries never expire by age.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/readmodel.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrLocalSnapshotInvalid = errors::New("shop: the local order snapshot is invalid");

// The published window of the list cache when none is given.
inline constexpr time::Duration kDefaultListTTL = std::chrono::seconds(120);

struct listKey {
  tenant::ID tenant;
  orders::Status status = orders::Status::kNone;

  friend bool operator==(const listKey&, const listKey&) = default;
};
struct listKeyHash {
  std::size_t operator()(const listKey& k) const {
    return std::hash<tenant::ID>()(k.tenant) * 31 + static_cast<std::size_t>(k.status);
  }
};

// One cached list; never changed once cached, replaced whole.
struct listEntry {
  std::vector<Order> orders;
  time::Time fetchedAt;
};

using ListVisitor = std::function<void(const std::vector<Order>&)>;
using ListLoader = std::function<Result<std::vector<Order>>(const Context&)>;

class listCache {
 public:
  // A ttl of 0 or less is 120 s; store may be absent (memory only).
  listCache(time::Duration ttl, std::shared_ptr<OrderSnapshotStore> store);
  listCache(const listCache&) = delete;
  listCache& operator=(const listCache&) = delete;

  // A copy of the cached list; present false when the status is cold.
  Result<OrderReadModel::ListRead> read(const Context& ctx, const tenant::ID& tenant, orders::Status status) const;
  // Calls visit once with the cached list itself (empty when cold); visit must neither keep nor
  // change it.
  [[nodiscard]] Error view(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                           const ListVisitor& visit) const;
  // The cached entry, loading a stored one; null when cold.
  Result<std::shared_ptr<const listEntry>> shared(const Context& ctx, const tenant::ID& tenant,
                                                  orders::Status status) const;
  // Runs load once for concurrent callers of one key; does not write the cache.
  Result<std::vector<Order>> reload(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                    const ListLoader& load) const;
  // The fetch time of the entry in memory; never loads.
  std::pair<time::Time, bool> fetchTimeOf(const tenant::ID& tenant, orders::Status status) const;
  std::uint64_t generationOf(const tenant::ID& tenant) const;
  // The fetch times of the pharmacy's lists after loading every stored one; fewer than twelve when
  // some status is cold. No times when any read failed.
  Result<std::vector<time::Time>> fetchTimes(const Context& ctx, const tenant::ID& tenant) const;

  // Fields; mu guards entries, blocked and generation. The joint replacement and invalidation of
  // both caches take this mu before the detail cache's.
  time::Duration ttl;
  std::shared_ptr<OrderSnapshotStore> store;
  mutable singleflight::Group<listKey, std::vector<Order>, listKeyHash> flight;
  mutable std::mutex mu;
  mutable std::unordered_map<listKey, std::shared_ptr<const listEntry>, listKeyHash> entries;
  mutable std::unordered_map<tenant::ID, bool> blocked;
  mutable std::unordered_map<tenant::ID, std::uint64_t> generation;
};

}  // namespace veltrano::shop
