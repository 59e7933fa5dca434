// Pending order changes around a refresh: the settling of marks before a run reads, and the
// replacement of both caches at its end.
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {

Error Partner::reconcilePendingOrderChanges(const Context&, const tenant::ID&) const { return Error(); }

Error Partner::replaceOrderCaches(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                  std::uint64_t detailGeneration, const StatusLists& statusLists,
                                  const OrderDetailSnapshot& snapshot) const {
  return storeOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, statusLists, nullptr, snapshot);
}

}  // namespace veltrano::shop
