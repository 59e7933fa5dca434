// The joint change of a pharmacy's order list cache, detail snapshot cache and stored snapshots: the
// replacement under the generation check, the invalidation before a mutation, and the carrying of
// detail fields from a held order into a fresher list row.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/integrations/shop/detailcache.h"
#include "server/internal/integrations/shop/listcache.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrRefreshInvalidated = errors::New("shop: the order snapshot refresh was invalidated");

// A Partner's two caches taken together; both are locked list cache first.
struct orderCaches {
  listCache& lists;
  detailCache& details;

  // Empties both caches and deletes the stored snapshots; a failed deletion leaves both blocked.
  [[nodiscard]] Error invalidate(const Context& ctx, const tenant::ID& tenant) const;
  // Stores and caches the lists and the snapshot while both generations are current; after runs
  // under both locks and must not call back into either cache.
  [[nodiscard]] Error replace(const Context& ctx, const tenant::ID& tenant, std::uint64_t listGeneration,
                              std::uint64_t detailGeneration, const std::function<void()>& after,
                              const std::vector<OrderStatusSnapshot>& listings,
                              const OrderDetailSnapshot& details) const;
};

// The list row with the detail fields of the held, earlier-read order.
Order withHeldDetailFields(const Order& row, const Order& held);

}  // namespace veltrano::shop
