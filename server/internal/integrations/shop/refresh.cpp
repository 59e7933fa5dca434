// The refresh of cached order reads: one run per pharmacy lists the twelve statuses within its
// budget, proves or reads the reservation details and replaces both caches, or salvages what it can
// for the reservations cycle; also the analytics view of the cached lists and the invalidation.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/listpage.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/reservationqueue.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Stored details younger than this are kept by a salvage.
constexpr auto kRecentDetails = 1h;

// These two are crawled within the run's history window; the other statuses get a window of 0
// days.
bool windowed(orders::Status s) { return s == orders::Status::kComplete || s == orders::Status::kCanceled; }

// next joined after the errors of first, kept flat so the run's error lists every cause once.
Error joinAfter(const Error& first, const Error& next) {
  if (!next) return first;
  // A joined error is unpacked first: adding c to a join of a and b gives three causes side by
  // side, not a join inside a join.
  std::vector<Error> all = errors::IsJoined(first) ? errors::Causes(first) : std::vector<Error>{first};
  all.push_back(next);
  return errors::Join(std::move(all));
}

}  // namespace

Error Partner::RefreshCachedReads(const Context& ctx, const tenant::ID& pharmacy) const {
  return refreshOrdersWithin(ctx, pharmacy, history.days).err;
}

refreshResult Partner::RefreshOrders(const Context& ctx, const tenant::ID& pharmacy) const {
  return refreshOrdersWithin(ctx, pharmacy, history.days);
}

// Any error drops the report here, even when the caches were replaced and a single list failed.
// RefreshOrders hands back both.
Result<OrderRefreshReport> Partner::RefreshOrdersWithin(const Context& ctx, const tenant::ID& pharmacy,
                                                        OrderHistoryWindow window) const {
  auto got = refreshOrdersWithin(ctx, pharmacy, window.days);
  if (got.err) return Fail(std::move(got.err));
  return std::move(got.report);
}

refreshResult Partner::refreshOrdersWithin(const Context& ctx, const tenant::ID& pharmacy, std::int64_t days) const {
  if (Error err = RequireTenant(owner, pharmacy)) return {OrderRefreshReport{}, err};
  // A failed run is returned as a value with its error inside, so its report survives. The failed
  // Result checked below is left for Do itself.
  auto joined = refresh->Do(ctx, pharmacy, [&](const Context& c) -> Result<refreshResult> {
    refreshResult run;
    // A refused pass leaves the report empty and the gate's error as the result.
    run.err = orderMutations->background(c, [&](const Context& pass) {
      run = refreshCachedReads(pass, pharmacy, days);
      return run.err;
    });
    // Remembered after failed runs too, with whatever coverage they reached.
    coverage->remember(run.report);
    return run;
  });
  if (!joined) return {OrderRefreshReport{}, joined.error()};
  return std::move(*joined);
}

// Settles old marks, crawls the lists, loads the reservation details and replaces both caches. A
// failed list of a status that reserves no stock is reported but does not stop the replacement;
// failed reservation lists, incomplete coverage or failed details lead to withoutItsClaim.
refreshResult Partner::refreshCachedReads(const Context& ctx, const tenant::ID& pharmacy, std::int64_t days) const {
  // Comes first because it writes to the same caches: the stored details and generations read
  // below then include its changes.
  if (Error err = reconcilePendingOrderChanges(ctx, pharmacy)) return {OrderRefreshReport{}, err};
  const time::Time at = now();
  auto stored = details->load(ctx, pharmacy);
  if (!stored) return {OrderRefreshReport{}, apperr::Internal(stored.error())};
  const bool storedDetails = stored->has_value();
  auto budget = newOrderRefreshBudget();
  budget->within(ctx);
  // Taken before the crawl, so they describe the caches the run started from, and handed on
  // unchanged to the final store.
  const std::uint64_t listGeneration = lists->generationOf(pharmacy);
  const std::uint64_t detailGeneration = details->generationOf(pharmacy);
  auto plan = planDetailReuse(ctx, pharmacy, at, *budget);
  if (!plan) return {OrderRefreshReport{}, plan.error()};

  OrderRefreshReport report;
  report.ReuseUnproven = plan->unproven;
  StatusLists fresh;
  std::vector<Error> errs;
  // Turns false once a list that reserves stock fails, since the reservations can then no longer
  // be called complete.
  bool claim = true;
  const auto statuses = orders::AllStatuses();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const orders::Status s = statuses[i];
    if (ctx.Done()) return {std::move(report), ctx.Err()};
    // The listings still to come after this one: with twelve statuses 11 at the first and 0 at the
    // last.
    budget->owed = static_cast<std::int64_t>(statuses.size() - i - 1);
    const std::int64_t window = windowed(s) ? days : 0;
    // A joined reload of the same list hands out rows only; the flag comes from this run's crawl.
    bool truncated = false;
    auto rows = lists->reload(ctx, pharmacy, s, [&](const Context& c) -> Result<std::vector<shop::Order>> {
      auto got = crawlStatus(c, s, window, *budget, storedDetails);
      if (!got) return Fail(got.error());
      truncated = got->truncated;
      return std::move(got->rows);
    });
    OrderCoverage entry;
    entry.Status = s;
    entry.WindowDays = window;
    const bool reservation = orders::ReservesStock(s);
    if (!rows) {
      // The status gets a coverage entry with Loaded unset and no list in fresh, which makes
      // replaceOrderCaches leave its cached list alone.
      errs.push_back(rows.error());
      report.Coverage.push_back(entry);
      if (reservation) claim = false;
      continue;
    }
    entry.Loaded = true;
    entry.Orders = static_cast<std::int64_t>(rows->size());
    entry.OldestCreatedAt = oldestCreatedAt(*rows);
    entry.Truncated = truncated;
    report.Coverage.push_back(entry);
    // Adds up over the lists that reserve stock, but stays at kReservationReads at most. It has to
    // run before the rows are moved away below.
    if (reservation) budget->owedDetails = std::min(budget->owedDetails + plan->freshRows(s, *rows), kReservationReads);
    fresh[s] = std::move(*rows);
  }
  if (ctx.Done()) return {std::move(report), ctx.Err()};
  Error listErrors = errors::Join(errs);
  if (!claim)
    return withoutItsClaim(ctx, pharmacy, listGeneration, detailGeneration, fresh, std::move(report), at, listErrors);

  const bool complete = reservationCoverageComplete(report.Coverage);
  auto snapshot = loadDetailSnapshot(ctx, pharmacy, fresh, at, detailLoad{*budget, *plan, complete});
  // The load's own error goes first, then incomplete coverage. Details that loaded well are still
  // not stored as a full snapshot when the coverage has gaps.
  Error loadErr = !snapshot ? snapshot.error() : complete ? Error() : apperr::New("data.reservations_incomplete");
  if (loadErr)
    return withoutItsClaim(ctx, pharmacy, listGeneration, detailGeneration, fresh, std::move(report), at,
                           joinAfter(listErrors, loadErr));
  if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, fresh, *snapshot))
    return {std::move(report), joinAfter(listErrors, apperr::Internal(err))};
  report.Replaced = true;
  // listErrors may be set although the caches were replaced, so callers have to look at both.
  return {std::move(report), listErrors};
}

// Ends a run that cannot replace the caches in full. A cancelled one returns the context's error
// without a salvage; otherwise a salvage error is joined after the error that led here.
refreshResult Partner::withoutItsClaim(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                       std::uint64_t detailGeneration, const StatusLists& fresh,
                                       OrderRefreshReport report, time::Time at, Error err) const {
  if (ctx.Done()) return {std::move(report), ctx.Err()};
  auto [salvaged, salvageErr] =
      salvageListings(ctx, pharmacy, listGeneration, detailGeneration, fresh, at, report.Coverage);
  report.Replaced = false;
  report.Salvaged = salvaged;
  return {std::move(report), joinAfter(err, salvageErr)};
}

// The bool is true when the fresh lists went into the cache. With recent details the cached lists
// stay and the fresh ones merely fill the reservation queue; otherwise the fresh lists are stored
// with empty details and that queue.
std::pair<bool, Error> Partner::salvageListings(const Context& ctx, const tenant::ID& pharmacy,
                                                std::uint64_t listGeneration, std::uint64_t detailGeneration,
                                                const StatusLists& fresh, time::Time at,
                                                const std::vector<OrderCoverage>& coverage) const {
  if (fresh.empty()) return {false, Error()};
  auto current = details->read(ctx, pharmacy);
  // Gives up without an error of its own: the caches stay untouched, and the run already reports
  // why it failed.
  if (!current) return {false, Error()};
  // A fetch time in the future counts as recent: the snapshot only keeps details already held.
  const bool recent =
      current->has_value() && ((*current)->FetchedAt.IsZero() || at - (*current)->FetchedAt < kRecentDetails);
  // The bound is strict: details fetched 59 minutes ago are kept, those of exactly an hour ago are
  // not. A zero fetch time counts as recent.
  if (recent) {
    OrderDetailSnapshot kept = std::move(**current);
    kept.Pending = reservationQueueOf(fresh, at, coverage);
    StatusLists cached;
    // The cached lists go back in as if they were the rebuild. A marked order then meets its own
    // row with the same status and keeps its mark.
    for (orders::Status s : orders::AllStatuses()) {
      auto got = lists->read(ctx, pharmacy, s);
      if (!got) return {false, apperr::Internal(got.error())};
      if (got->present) cached[s] = std::move(got->orders);
    }
    if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, cached, kept))
      return {false, apperr::Internal(err)};
    return {false, Error()};
  }
  OrderDetailSnapshot empty;
  // replaceOrderCaches dereferences both fields when it carries a mark over, so they must hold
  // empty lists rather than be unset.
  empty.Orders.emplace();
  empty.ReservationNumbers.emplace();
  empty.FetchedAt = at;
  empty.Pending = reservationQueueOf(fresh, at, coverage);
  if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, fresh, empty))
    return {false, apperr::Internal(err)};
  return {true, Error()};
}

Result<Partner::statusPage> Partner::ordersPage(const Context& ctx, orders::Status status, std::int64_t page,
                                                time::Time since) const {
  net::Values q;
  q.Set("page", std::to_string(page));
  q.Set("pageSize", std::to_string(kListingPageSize));
  q.Set("reservationStatus", orders::String(status));
  // Cutting to whole seconds moves the start back, not forward: 10:00:05.7 becomes 10:00:05, so no
  // order inside the window is left out.
  if (!since.IsZero()) q.Set("updatedSince", since.UTC().Truncate(std::chrono::seconds(1)).FormatRFC3339());
  listAnswer answer;
  if (Error err = call(ctx, "GET", "/orders", q, static_cast<const NoJSON*>(nullptr), &answer)) return Fail(err);
  statusPage out;
  // An answer without orders gives an empty page, which crawlStatus takes as the last one.
  if (answer.orders) {
    for (const auto& w : *answer.orders) out.rows.push_back(w.Order(time::Zone::UTC()));
  }
  out.page = answer.meta.pagination_.page;
  out.pageSize = answer.meta.pagination_.pageSize;
  out.pageCount = answer.meta.pagination_.pageCount;
  out.total = answer.meta.pagination_.total;
  return out;
}

// Reads pages until one is short, the reported page count is reached, the page cap is hit or the
// budget refuses. The last two can return the rows so far marked as truncated; a failed page fails
// the whole list and drops its rows.
Result<Partner::crawledList> Partner::crawlStatus(const Context& ctx, orders::Status status, std::int64_t windowDays,
                                                  orderRefreshBudget& budget, bool storedDetails) const {
  // Fixed once, so all pages of the crawl use the same filter even if it runs for a while.
  const time::Time since = OrderHistoryWindow{windowDays}.since(now());
  const bool reservation = orders::ReservesStock(status) && status != orders::Status::kUnrecognized;
  crawledList out;
  for (std::int64_t page = 1;; ++page) {
    // Tested before the request: page kRunListPages is still read, and the one after it ends the
    // crawl as truncated.
    if (page > kRunListPages) {
      out.truncated = true;
      return out;
    }
    // The first page asks for a listing, later ones for a continuation. Lists that reserve stock
    // have their own question for those, but only when stored details exist.
    Error refused = page == 1                      ? budget.beforeListing(ctx)
                    : reservation && storedDetails ? budget.beforeReservationContinuation(ctx)
                                                   : budget.beforeContinuation(ctx);
    if (refused) {
      // A reserved budget keeps the rows read so far; any other refusal fails the list.
      if (!errors::Is(refused, kErrListingReserved)) return Fail(refused);
      out.truncated = true;
      return out;
    }
    auto got = ordersPage(ctx, status, page, since);
    if (!got) return Fail(got.error());
    // A known page count is announced once, capped at the pages the run may read. Without one,
    // each page announces itself just before it is counted as done.
    if (page == 1 || got->pageCount < 1)
      progress::Expect(ctx, got->pageCount > 0 ? std::min<std::int64_t>(got->pageCount, kRunListPages) : 1);
    progress::Advance(ctx, 1);
    const std::size_t rows = got->rows.size();
    for (auto& o : got->rows) out.rows.push_back(std::move(o));
    // Without a page count a short page is the one sign of the end, so a list that exactly fills
    // its last page costs one more, empty request.
    if (rows < static_cast<std::size_t>(kListingPageSize) || (got->pageCount >= 1 && page >= got->pageCount))
      return out;
  }
}

// All or nothing: the orders come back only when the lists of all statuses are cached. Reading
// goes on after a failure so the error names every cause, and read errors take precedence over a
// cold cache.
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
      // An absent list is cold; a cached empty list is a valid answer and adds no orders.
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
  // The change itself does nothing; the call is made for what MutateOrders does to the caches
  // around a change.
  return MutateOrders(ctx, pharmacy, [](const Context&) { return Error(); });
}

}  // namespace veltrano::shop
