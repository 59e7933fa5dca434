/*
 * Gathers cache windows and fetch times, for orders first and then for the catalogue if there is
 * one. An order source that offers CachedReads, as Partner does, is asked for both. Errors travel
 * beside the inputs instead of replacing them, so a failing store still leaves its entry in the
 * result.
 */
#include "server/internal/integrations/shop/freshness.h"

#include <string>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {

std::pair<analytics::FreshnessInput, Error> freshnessOf(const Context& ctx, const OrderSource* source,
                                                        const tenant::ID& pharmacy) {
  // The cast also gives null for a null source, so both cases leave through the next line.
  const auto* cached = dynamic_cast<const CachedReads*>(source);
  if (cached == nullptr) return {analytics::FreshnessInput{}, Error()};
  analytics::FreshnessInput in;
  auto times = cached->FetchTimes(ctx, pharmacy);
  // Set before the error check, so the window is reported even when the times could not be read.
  in.CacheWindow = cached->CacheWindow();
  if (!times) return {std::move(in), times.error()};
  in.FetchedAt = std::move(*times);
  return {std::move(in), Error()};
}

time::Duration Partner::CacheWindow() const { return lists->ttl; }

Result<std::vector<time::Time>> Partner::FetchTimes(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  auto times = lists->fetchTimes(ctx, pharmacy);
  if (!times) return Fail(times.error());
  auto detail = details->fetchTime(ctx, pharmacy);
  if (!detail) return Fail(detail.error());
  // A cold status list: the orders count as never fetched.
  if (times->size() != orders::AllStatuses().size()) return std::vector<time::Time>();
  // The detail time goes last and is optional: twelve lists give 13 times with it and 12 without.
  if (detail->has_value()) times->push_back(**detail);
  return times;
}

std::pair<std::vector<analytics::NamedFreshnessInput>, Error> Adapters::Freshness(const Context& ctx,
                                                                                  const tenant::ID& pharmacy) const {
  std::vector<analytics::NamedFreshnessInput> inputs;
  std::vector<Error> errs;
  auto [orderInput, orderErr] = freshnessOf(ctx, orders.get(), pharmacy);
  inputs.push_back({"orders", std::move(orderInput)});
  errs.push_back(std::move(orderErr));
  if (catalogue != nullptr) {
    analytics::NamedFreshnessInput inventory{"inventory", {}};
    inventory.Input.CacheWindow = catCache->Window();
    auto times = catCache->FetchTimes(ctx, pharmacy);
    if (times) {
      inventory.Input.FetchedAt = std::move(*times);
    } else {
      // The entry is still added below, with its window and no times.
      errs.push_back(times.error());
    }
    inputs.push_back(std::move(inventory));
  }
  return {std::move(inputs), errors::Join(std::move(errs))};
}

}  // namespace veltrano::shop
