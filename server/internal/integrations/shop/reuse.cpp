// The reuse plan of a refresh: reservation details read within the last day are kept when one change
// listing proves that the partner has not changed their orders since.
#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "server/internal/integrations/shop/detailcache.h"
#include "server/internal/integrations/shop/listpage.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Counted from the real read, not from a later proof, so repeated proofs cannot keep a detail
// alive beyond a day.
constexpr auto kHeldFor = 24h;
// The listing starts this much before the oldest proof, so a change stamped shortly before that
// moment is still seen.
constexpr auto kProofSlack = 120s;
// A listing that does not end within these pages proves nothing, and the plan stays unusable.
constexpr std::int64_t kChangePages = 6;

}  // namespace

// Counts the rows that still need a detail read. For an unusable plan that is every row, as
// reusable then returns null.
std::int64_t detailReuse::freshRows(orders::Status status, const std::vector<Order>& rows) const {
  std::int64_t fresh = 0;
  for (const Order& o : rows) fresh += reusable(status, o.Number) == nullptr ? 1 : 0;
  return fresh;
}

std::pair<std::unordered_map<std::string, shop::Order>, std::int64_t> Partner::reusableReservationRows(
    const Context& ctx, const tenant::ID& pharmacy, time::Time at) const {
  std::unordered_map<std::string, shop::Order> candidates;
  for (orders::Status s : orders::AllStatuses()) {
    if (!orders::ReservesStock(s)) continue;
    auto got = lists->read(ctx, pharmacy, s);
    // A list that cannot be read only costs reuse; its orders are read anew instead of failing the
    // refresh.
    if (!got || !got->present) continue;
    for (auto& o : got->orders) candidates[o.Number] = std::move(o);
  }
  if (auto snap = details->load(ctx, pharmacy);
      snap && snap->has_value() && (*snap)->Pending && (*snap)->Pending->Orders) {
    // Runs after the lists, so a queue row replaces the list row of the same number.
    for (auto& o : *(*snap)->Pending->Orders) candidates[o.Number] = std::move(o);
  }
  std::unordered_map<std::string, shop::Order> held;
  std::int64_t future = 0;
  for (auto& [number, o] : candidates) {
    if (!cleanNumber(number) || o.LinesReadAt.IsZero()) continue;
    // A read time after "at" gives no usable age. Such rows are dropped but counted, which lets
    // the plan report them as unproven.
    if (o.LinesReadAt > at) {
      ++future;
      continue;
    }
    if (at - o.LinesReadAt <= kHeldFor) held.emplace(number, std::move(o));
  }
  return {std::move(held), future};
}

// The flag tells whether the listing was seen to its end. A cancelled context is an error, while a
// refused or failed request just yields false.
Result<std::pair<std::set<std::string>, bool>> Partner::crawlChanges(const Context& ctx, time::Time since,
                                                                     orderRefreshBudget& budget) const {
  std::set<std::string> changed;
  for (std::int64_t page = 1; page <= kChangePages; ++page) {
    if (Error refused = budget.beforeRequest(ctx)) {
      if (ctx.Done()) return Fail(ctx.Err());
      return std::make_pair(std::move(changed), false);
    }
    net::Values q;
    q.Set("page", std::to_string(page));
    q.Set("pageSize", std::to_string(kListingPageSize));
    // Cutting to whole seconds moves the start back, so the window can only grow.
    q.Set("updatedSince", since.UTC().Truncate(1s).FormatRFC3339());
    listAnswer answer;
    if (Error err = call(ctx, "GET", "/orders", q, static_cast<const NoJSON*>(nullptr), &answer)) {
      if (ctx.Done()) return Fail(ctx.Err());
      return std::make_pair(std::move(changed), false);
    }
    const std::size_t rows = answer.orders ? answer.orders->size() : 0;
    if (answer.orders) {
      for (const auto& w : *answer.orders) {
        const std::string number(::veltrano::text::TrimSpace(w.Order(time::Zone::UTC()).Number));
        // A changed order without a number could be any held one, so the proof is given up.
        if (number.empty()) return std::make_pair(std::move(changed), false);
        changed.insert(number);
      }
    }
    const std::int64_t pageCount = answer.meta.pagination_.pageCount;
    // A short page ends the listing. A full page ends it only if a page count of at least 1 has
    // been reached; a count of 0 is ignored.
    if (rows < static_cast<std::size_t>(kListingPageSize) || (pageCount >= 1 && page >= pageCount))
      return std::make_pair(std::move(changed), true);
  }
  return std::make_pair(std::move(changed), false);
}

Result<detailReuse> Partner::planDetailReuse(const Context& ctx, const tenant::ID& pharmacy, time::Time at,
                                             orderRefreshBudget& budget) const {
  auto [held, future] = reusableReservationRows(ctx, pharmacy, at);
  detailReuse plan;
  if (held.empty()) {
    plan.unproven = future > 0;
    return plan;
  }
  time::Time oldest;
  for (const auto& [number, o] : held) {
    time::Time proof = o.LinesReadAt;
    // A later proof stands in for the read unless it lies after "at". Read at 07:00 and proven at
    // 09:30, an order needs changes only from 09:30 on.
    if (o.LinesProvenAt > o.LinesReadAt && !(o.LinesProvenAt > at)) proof = o.LinesProvenAt;
    if (oldest.IsZero() || proof < oldest) oldest = proof;
  }
  auto changes = crawlChanges(ctx, oldest - kProofSlack, budget);
  if (!changes) return Fail(changes.error());
  if (!changes->second) {
    plan.unproven = true;
    return plan;
  }
  // The time given by the caller, not the end of the crawl: later changes fall into the window of
  // the next listing.
  plan.provenAt = at;
  plan.held = std::move(held);
  plan.changed = std::move(changes->first);
  plan.usable = true;
  return plan;
}

}  // namespace veltrano::shop
