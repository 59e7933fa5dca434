/*
 * Turns shop orders into analytics orders. Recent orders come from the source's snapshots and are
 * reduced to one per number, sorted and cut before conversion; orders of a range may first take
 * their lines from the local details. Each path ends in analyticsOrderOf. The range source's
 * optional capabilities are looked up by dynamic_cast on every call, and a missing one is not an
 * error.
 */
#include "server/internal/integrations/shop/analyticsadapters.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::shop {

// The order's own status becomes ReservationStatus.
analytics::Order analyticsOrderOf(const shop::Order& o) {
  analytics::Order out;
  out.Number = o.Number;
  out.CreatedAt = o.CreatedAt;
  out.DeliveryType = o.DeliveryType;
  out.CarrierFields = o.Carrier;
  out.ReservationStatus = o.Status;
  out.PaymentStatus = o.Payment;
  out.Items.reserve(o.Lines.size());
  for (const Line& l : o.Lines) {
    analytics::Item item;
    item.Name = l.Name;
    // A line for which no key can be formed stays in the order with an empty Key, so the item
    // count matches the line count.
    item.Key = inventory::ProductKey(l.PZN, "", l.Slug, l.Name).value_or("");
    item.PZN = l.PZN;
    item.Slug = l.Slug;
    item.Amount = l.Amount;
    item.PricePerGram = l.PricePerGram;
    out.Items.push_back(std::move(item));
  }
  return out;
}

// The limit is checked before the source, so a limit of 0 gives an empty list even without a
// source. It must be caught here, because newest treats 0 or less as no limit.
Result<std::vector<analytics::Order>> snapshotAdapter::RecentOrders(const Context& ctx, const tenant::ID& tenant,
                                                                    std::int64_t limit) {
  if (limit <= 0) return std::vector<analytics::Order>{};
  if (src == nullptr) return Fail(apperr::New("partner.unreachable"));
  auto orders = newest(ctx, tenant, limit);
  if (!orders) return Fail(orders.error());
  std::vector<analytics::Order> out;
  out.reserve(orders->size());
  for (const shop::Order& o : *orders) out.push_back(analyticsOrderOf(o));
  return out;
}

// Example with limit 2: A of 1 March, B undated, A of 5 March, C of 3 March. The second A is
// dropped although it is newer, sorting gives C, A, B, and the cut leaves C, A. Orders without a
// number are dropped.
Result<std::vector<shop::Order>> snapshotAdapter::newest(const Context& ctx, const tenant::ID& tenant,
                                                         std::int64_t limit) const {
  auto all = src->OrderSnapshots(ctx, tenant);
  if (!all) return Fail(all.error());
  std::vector<shop::Order> kept;
  std::unordered_set<std::string> seen;
  for (shop::Order& o : *all) {
    if (o.Number.empty() || !seen.insert(o.Number).second) continue;
    kept.push_back(std::move(o));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const shop::Order& a, const shop::Order& b) {
    // Two undated orders compare as equal, which keeps the ordering consistent for the sort; being
    // stable, it leaves them in source order.
    if (a.CreatedAt.IsZero() || b.CreatedAt.IsZero()) return !a.CreatedAt.IsZero() && b.CreatedAt.IsZero();
    return a.CreatedAt.After(b.CreatedAt);
  });
  // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
  // value.
  if (limit > 0 && static_cast<std::size_t>(limit) < kept.size()) kept.resize(static_cast<std::size_t>(limit));
  return kept;
}

// All or nothing: one order whose local lines cannot be joined fails the whole range.
Result<std::vector<analytics::Order>> RangeAdapter::OrdersInRange(const Context& ctx, const tenant::ID& tenant,
                                                                  time::Time from, time::Time to) {
  auto orders = src->OrdersInRange(ctx, tenant, from, to);
  if (!orders) return Fail(orders.error());
  // Null when the source offers no local details; the orders then keep the lines they came with.
  const auto* local = dynamic_cast<const RangeLocalDetails*>(src.get());
  std::vector<analytics::Order> out;
  out.reserve(orders->size());
  for (shop::Order& o : *orders) {
    if (local != nullptr) {
      auto lined = RangeOrderWithLines(ctx, tenant, *local, std::move(o));
      if (!lined) return Fail(lined.error());
      o = std::move(*lined);
    }
    out.push_back(analyticsOrderOf(o));
  }
  return out;
}

analytics::ContinuedOrders RangeAdapter::ContinueRange(const Context& ctx, const tenant::ID& tenant) {
  auto* continuation = dynamic_cast<rangeContinuation*>(src.get());
  if (continuation == nullptr) return analytics::ContinuedOrders{};
  auto [orders, err] = continuation->ContinueRange(ctx, tenant);
  analytics::ContinuedOrders out;
  out.Orders.reserve(orders.size());
  for (const shop::Order& o : orders) out.Orders.push_back(analyticsOrderOf(o));
  // Passed on beside the converted rows, so rows delivered before a failure are not lost.
  out.Err = std::move(err);
  return out;
}

Error RangeAdapter::AcknowledgeRange(const Context& ctx, const tenant::ID& tenant) {
  auto* acknowledgement = dynamic_cast<rangeAcknowledgement*>(src.get());
  // Without the capability there is nothing to acknowledge, which counts as success.
  if (acknowledgement == nullptr) return Error();
  return acknowledgement->AcknowledgeRange(ctx, tenant);
}

Result<shop::Order> RangeOrderWithLines(const Context& ctx, const tenant::ID& tenant, const RangeLocalDetails& local,
                                        shop::Order order) {
  const std::string number(text::TrimSpace(order.Number));
  if (number.empty()) return order;
  auto found = local.LocalOrder(ctx, tenant, number);
  if (!found) {
    // Only a cold snapshot is tolerated; every other error, not-found included, is handed to the
    // caller.
    if (apperr::HasCode(found.error(), "data.snapshot_cold")) return order;
    return Fail(found.error());
  }
  // ID and creation time are compared only when both sides have them, so a gap on one side is no
  // mismatch. A real difference means another order under the same number, whose lines must not be
  // lent.
  const bool otherID = !found->ID.empty() && !order.ID.empty() && found->ID != order.ID;
  const bool otherTime =
      !found->CreatedAt.IsZero() && !order.CreatedAt.IsZero() && !found->CreatedAt.Equal(order.CreatedAt);
  if (found->Number != order.Number || otherID || otherTime)
    return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)));
  // An empty local list does not erase lines the order already has.
  if (!found->Lines.empty()) order.Lines = found->Lines;
  return order;
}

}  // namespace veltrano::shop
