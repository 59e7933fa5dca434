/*
 * Forwards both kinds of write to next, wrapping only availability changes in the cache's Mutate.
 */
#include "server/internal/integrations/shop/cataloguewrites.h"

namespace veltrano::shop {

Error catalogueMutationWriter::SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                               const inventory::AvailabilityChange& change) {
  // The write runs under the context Mutate passes in, not the caller's ctx, and its error goes
  // back through Mutate.
  return cache->Mutate(ctx, pharmacy, [&](const Context& c) { return next->SetAvailability(c, pharmacy, change); });
}

Error catalogueMutationWriter::AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                           const inventory::StockAdjustment& adjustment) {
  return next->AdjustStock(ctx, pharmacy, adjustment);
}

}  // namespace veltrano::shop
