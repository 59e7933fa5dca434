/*
 * Collects one pharmacy's orders created in a time range from paged, filtered listings.
 * OrdersInRange clips the range, has settledCensus read it in one or two windows, and then checks
 * and filters the orders. censusWindow and splitCensus call each other: a listing that is too long
 * is cut into shorter windows, each read the same way, until they fit or can be cut no further.
 * The pharmacy's own ID is looked up once and kept under a lock.
 */
#include "server/internal/integrations/shop/census.h"

#include <unordered_set>
#include <utility>

#include "base/panic.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

Error dayFillFailed(Error cause) { return apperr::New("analytics.day_fill_failed").Wrap(std::move(cause)); }

}  // namespace

std::optional<std::vector<createdSpan>> splitCreatedSpan(time::Time from, time::Time to, std::int64_t pages,
                                                         std::int64_t pageBudget, time::Duration minWindow,
                                                         std::int64_t maxParts) {
  // A zero step would cut for ever.
  if (pageBudget < 2 || minWindow <= time::Duration::zero()) {
    throw Panic(Sprintf("shop: splitCreatedSpan with page budget %d and smallest window %v", pageBudget, minWindow));
  }
  const std::int64_t perPart = pageBudget / 2;
  // At least two parts, even when the page count is unknown, since one part would repeat the same
  // listing. With 95 pages and a budget of 30, perPart is 15 and parts is 7.
  std::int64_t parts = std::max<std::int64_t>(2, pages <= 0 ? 0 : (pages + perPart - 1) / perPart);
  if (maxParts > 0 && maxParts < parts) parts = maxParts;
  const time::Duration span = to.Sub(from);
  time::Duration step = std::chrono::duration_cast<std::chrono::seconds>(span / parts);
  // Too many parts for the span: use as many smallest windows as fit. Five hours in 7 parts would
  // give under 43 minutes each, so with a one-hour minimum it becomes 5 parts of an hour.
  if (step < minWindow) {
    const std::int64_t n = span / minWindow;
    if (n < 2) return std::nullopt;
    step = std::chrono::duration_cast<std::chrono::seconds>(span / n);
  }
  // Rounding down to whole seconds can leave a zero step, with which the loop would never advance.
  if (step <= time::Duration::zero()) return std::nullopt;
  std::vector<createdSpan> out;
  for (time::Time cur = from; cur < to; cur = cur + step) {
    const time::Time next = cur + step;
    // Stop at next only if a full step remains after it; otherwise this span runs to the end. Ten
    // seconds in steps of 3 gives 0-3, 3-6 and 6-10, with no short tail.
    const time::Time end = (!next.After(to) && to.Sub(next) >= step) ? next : to;
    out.push_back({cur, end});
    if (end == to) break;
  }
  return out;
}

// The listing filter reaches kCreatedToSlack past the window's end. Without this cut, an order on
// a boundary could turn up in two adjoining windows, and OrdersInRange would reject it as a
// duplicate.
std::vector<shop::Order> createdBefore(std::vector<shop::Order> orders, time::Time end) {
  std::erase_if(orders, [end](const shop::Order& o) { return !o.CreatedAt.Before(end); });
  return orders;
}

Result<std::vector<shop::Order>> Partner::OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                        time::Time to) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const time::Time at = now().Truncate(1s);
  if (to.After(at)) to = at;
  // Also catches a range lying wholly in the future, once to has been clipped to now.
  if (!from.Before(to)) return std::vector<shop::Order>();
  auto own = ownPharmacyID(ctx, pharmacy);
  if (!own) return Fail(own.error());
  auto census = settledCensus(ctx, from, to, at - kCensusSettle);
  if (!census) {
    const Error& err = census.error();
    // Only an unsplittable window or a spent budget becomes a day-fill failure; other errors keep
    // their own code.
    if (errors::Is(err, kErrCensusUnsplittable) || apperr::HasCode(err, "data.run_budget_spent")) {
      return Fail(dayFillFailed(err));
    }
    return Fail(err);
  }
  std::vector<shop::Order> out;
  std::unordered_set<std::string> seen;
  for (auto& o : *census) {
    // Checked before the pharmacy filter, so a repeated number or missing pharmacy on any order
    // fails the whole range instead of returning doubtful totals.
    if (o.PharmacyID <= 0 || !seen.insert(o.Number).second) {
      return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)));
    }
    if (o.PharmacyID == *own) out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<shop::Order>> Partner::settledCensus(const Context& ctx, time::Time from, time::Time to,
                                                        time::Time settle) const {
  // Cuts only when the settling point lies strictly inside the range; otherwise one of the two
  // windows would be empty.
  if (!(settle.After(from) && settle.Before(to))) return censusWindow(ctx, from, to);
  auto settled = censusWindow(ctx, from, settle);
  if (!settled) return Fail(settled.error());
  auto recent = censusWindow(ctx, settle, to);
  if (!recent) return Fail(recent.error());
  settled->insert(settled->end(), std::make_move_iterator(recent->begin()), std::make_move_iterator(recent->end()));
  return settled;
}

Result<std::vector<shop::Order>> Partner::censusWindow(const Context& ctx, time::Time from, time::Time to) const {
  // Each window gets a fresh budget, so the pieces of a split do not share one.
  auto budget = newOrderRefreshBudget();
  PartnerOrderFilter filter;
  filter.CreatedFrom = from;
  filter.CreatedTo = to;
  filter.createdToSlack = kCreatedToSlack;
  auto listed = filteredOrders(ctx, *budget, kCensusPages, filter);
  if (!listed) {
    if (const auto* tooLong = errors::As<filterTooLong>(listed.error())) {
      return splitCensus(ctx, from, to, tooLong->pages);
    }
    return Fail(listed.error());
  }
  return createdBefore(std::move(*listed), to);
}

Result<std::vector<shop::Order>> Partner::splitCensus(const Context& ctx, time::Time from, time::Time to,
                                                      std::int64_t pages) const {
  // A split gives at least two windows, each shorter than the one before, so the recursion ends; a
  // window under two hours cannot be cut.
  auto windows = splitCreatedSpan(from, to, pages, kCensusPages, kCensusMinWindow, 0);
  if (!windows) return Fail(kErrCensusUnsplittable);
  std::vector<shop::Order> out;
  for (const auto& w : *windows) {
    auto part = censusWindow(ctx, w.from, w.to);
    if (!part) return Fail(part.error());
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  return out;
}

Result<std::int64_t> Partner::ownPharmacyID(const Context& ctx, const tenant::ID& pharmacy) const {
  // Held across the lookup: concurrent callers wait for one lookup and read its result.
  auto held = lockWithin(ctx, own->mu);
  if (!held) return Fail(held.error());
  // A failed lookup leaves the ID at 0, so the next caller tries again.
  if (own->id > 0) return own->id;
  if (Error err = newOrderRefreshBudget()->beforeRequest(ctx)) return Fail(err);
  auto pharmacies = Pharmacies(ctx, pharmacy);
  if (!pharmacies) return Fail(pharmacies.error());
  auto chosen = SelectPartnerPharmacy(*pharmacies, base.String());
  if (!chosen) return Fail(dayFillFailed(chosen.error()));
  own->id = chosen->ID;
  return own->id;
}

// Unlike ownPharmacyID, this asks afresh on each call and returns the whole record without storing
// it.
Result<PartnerPharmacy> Partner::selectOwnPharmacy(const Context& ctx, const tenant::ID& pharmacy) const {
  auto pharmacies = Pharmacies(ctx, pharmacy);
  if (!pharmacies) return Fail(pharmacies.error());
  return SelectPartnerPharmacy(*pharmacies, base.String());
}

}  // namespace veltrano::shop
