// The detail snapshot of a refresh: every reservation order read or proven within the run's budget,
// then optional reads of the newest further orders while time allows. Every detail is carried into
// its list row, so the stored lists hold lines too.
#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/reservationqueue.h"

namespace veltrano::shop {

Error Partner::askForDetail(const Context& ctx, orderRefreshBudget& budget, bool required) const {
  return required ? budget.beforeRequest(ctx) : budget.beforeOptionalDetail(ctx);
}

Result<OrderDetailSnapshot> Partner::loadDetailSnapshot(const Context& ctx, const tenant::ID& pharmacy,
                                                        StatusLists& lists, time::Time fetchedAt,
                                                        const detailLoad& load) const {
  auto reservations = reservationCandidates(lists);
  if (!reservations) return Fail(reservations.error());
  orderRefreshBudget& budget = load.budget;
  std::int64_t needed = 0;
  for (const auto& c : *reservations) needed += load.plan.reusable(c.status, c.order.Number) == nullptr ? 1 : 0;
  if (needed > kReservationReads || budget.maxRequests - budget.total < needed || !budget.affords(needed)) {
    auto [held, total] = advanceReservationReads(ctx, pharmacy, lists, *reservations, load.plan, budget);
    return Fail(errReservationSetNotProvable(held, total));
  }
  const std::int64_t allowance = load.optional ? budget.maxRequests - budget.total - needed : 0;
  const auto all = detailCandidates(lists, *reservations, allowance);

  OrderDetailSnapshot snapshot;
  snapshot.Orders.emplace();
  snapshot.ReservationNumbers.emplace();
  for (const auto& c : *reservations) snapshot.ReservationNumbers->push_back(c.order.Number);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const detailCandidate& c = all[i];
    const bool required = i < reservations->size();
    if (const shop::Order* held = required ? load.plan.reusable(c.status, c.order.Number) : nullptr) {
      shop::Order proven = *held;
      proven.LinesProvenAt = load.plan.provenAt;
      attachHeldLines(lists, c, proven);
      snapshot.Orders->push_back(lists[c.status][c.index]);
      continue;
    }
    if (Error refused = askForDetail(ctx, budget, required)) {
      if (errors::Is(refused, kErrNoTimeForOptionalDetail)) break;
      return Fail(refused);
    }
    auto detail = Order(ctx, pharmacy, c.order.Number);
    if (!detail) {
      if (errors::Is(detail.error(), kErrOrderNotKnown))
        return Fail(apperr::New("inventory.unavailable").Wrap(detail.error()));
      return Fail(detail.error());
    }
    // The order moved since the listing: this picture of the reservations no longer holds.
    if (detail->Status != orders::String(c.status)) return Fail(apperr::New("inventory.unavailable"));
    detail->LinesReadAt = now();
    snapshot.Orders->push_back(*detail);
    attachHeldLines(lists, c, *detail);
  }
  snapshot.FetchedAt = fetchedAt;
  snapshot.ReservationsComplete = true;
  return snapshot;
}

}  // namespace veltrano::shop
