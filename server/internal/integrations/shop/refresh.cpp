// The refresh of cached order reads: the budgeted crawl of one status list, the analytics view of
// the cached lists and the invalidation entry point.
#include <algorithm>
#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/listpage.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {

Result<Partner::statusPage> Partner::ordersPage(const Context& ctx, orders::Status status, std::int64_t page,
                                                time::Time since) const {
  net::Values q;
  q.Set("page", std::to_string(page));
  q.Set("pageSize", std::to_string(kListingPageSize));
  q.Set("reservationStatus", orders::String(status));
  if (!since.IsZero()) q.Set("updatedSince", since.UTC().Truncate(std::chrono::seconds(1)).FormatRFC3339());
  listAnswer answer;
  if (Error err = call(ctx, "GET", "/orders", q, static_cast<const NoJSON*>(nullptr), &answer)) return Fail(err);
  statusPage out;
  if (answer.orders) {
    for (const auto& w : *answer.orders) out.rows.push_back(w.Order(time::Zone::UTC()));
  }
  out.page = answer.meta.pagination_.page;
  out.pageSize = answer.meta.pagination_.pageSize;
  out.pageCount = answer.meta.pagination_.pageCount;
  out.total = answer.meta.pagination_.total;
  return out;
}

Result<Partner::crawledList> Partner::crawlStatus(const Context& ctx, orders::Status status, std::int64_t windowDays,
                                                  orderRefreshBudget& budget, bool storedDetails) const {
  const time::Time since = OrderHistoryWindow{windowDays}.since(now());
  const bool reservation = orders::ReservesStock(status) && status != orders::Status::kUnrecognized;
  crawledList out;
  for (std::int64_t page = 1;; ++page) {
    if (page > kRunListPages) {
      out.truncated = true;
      return out;
    }
    Error refused = page == 1                      ? budget.beforeListing(ctx)
                    : reservation && storedDetails ? budget.beforeReservationContinuation(ctx)
                                                   : budget.beforeContinuation(ctx);
    if (refused) {
      if (!errors::Is(refused, kErrListingReserved)) return Fail(refused);
      out.truncated = true;
      return out;
    }
    auto got = ordersPage(ctx, status, page, since);
    if (!got) return Fail(got.error());
    if (page == 1 || got->pageCount < 1)
      progress::Expect(ctx, got->pageCount > 0 ? std::min<std::int64_t>(got->pageCount, kRunListPages) : 1);
    progress::Advance(ctx, 1);
    const std::size_t rows = got->rows.size();
    for (auto& o : got->rows) out.rows.push_back(std::move(o));
    if (rows < static_cast<std::size_t>(kListingPageSize) || (got->pageCount >= 1 && page >= got->pageCount))
      return out;
  }
}

Result<std::vector<shop::Order>> Partner::OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  std::vector<Error> errs;
  bool cold = false;
  std::vector<shop::Order> all;
  for (orders::Status s : orders::AllStatuses()) {
    auto got = lists->read(ctx, pharmacy, s);
    if (!got) {
      errs.push_back(got.error());
      continue;
    }
    if (!got->present) {
      cold = true;
      continue;
    }
    for (auto& o : got->orders) all.push_back(std::move(o));
  }
  if (!errs.empty()) return Fail(apperr::Internal(errors::Join(std::move(errs))));
  if (cold) return Fail(apperr::New("data.snapshot_cold"));
  return all;
}

Error Partner::InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) {
  return MutateOrders(ctx, pharmacy, [](const Context&) { return Error(); });
}

}  // namespace veltrano::shop
