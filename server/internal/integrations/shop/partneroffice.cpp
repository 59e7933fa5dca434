#include <algorithm>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {

Result<std::vector<shop::Order>> Partner::detailsForListedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                                 const std::vector<shop::Order>& listed,
                                                                 orderRefreshBudget& budget) const {
  const auto mismatch = [] { return apperr::New(std::string(orders::kCodeSourceMismatch)); };
  std::vector<shop::Order> out;
  out.reserve(listed.size());
  for (std::size_t at = 0; at < listed.size(); at += kMaxBatchNumbers) {
    const std::size_t n = std::min(kMaxBatchNumbers, listed.size() - at);
    if (Error err = budget.beforeRequest(ctx)) return Fail(err);
    std::vector<std::string> numbers;
    numbers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) numbers.push_back(listed[at + i].Number);
    auto batch = OrderBatch(ctx, pharmacy, numbers);
    if (!batch) return Fail(batch.error());
    for (std::size_t i = 0; i < n; ++i) {
      const shop::Order& was = listed[at + i];
      auto& answered = (*batch)[i].Order;
      if (!answered) return Fail(mismatch().Wrap(kErrListingChanged));
      if (answered->PharmacyID != was.PharmacyID || answered->CreatedAt != was.CreatedAt) return Fail(mismatch());
      if (answered->Status != was.Status || answered->Payment != was.Payment ||
          answered->Prescription != was.Prescription) {
        return Fail(mismatch().Wrap(kErrListingChanged));
      }
      answered->LinesReadAt = now();
      out.push_back(std::move(*answered));
    }
    progress::Advance(ctx, static_cast<std::int64_t>(n));
  }
  return out;
}

}  // namespace veltrano::shop
