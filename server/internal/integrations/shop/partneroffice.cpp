/*
 * Reads a pharmacy's office orders from the partner and turns them into office rows. Both
 * row-returning methods go through readPartnerOffice, which crawls the whole office or, for a
 * single status, lists the matching orders, fetches their details in batches and resolves their
 * methods. A read is all or nothing: a failed request, an order that changed since the listing or
 * a row that cannot be converted ends it with an error. OfficeSnapshotRows can also leave the full
 * orders in a reading carried by the context.
 */
#include <algorithm>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {
namespace {

// The office row of each order, in order; the first conversion error alone.
Result<std::vector<orders::OfficeRow>> officeRowsOf(const std::vector<Order>& list) {
  std::vector<orders::OfficeRow> rows;
  rows.reserve(list.size());
  for (const auto& o : list) {
    auto row = OfficeRowOf(o);
    if (!row) return Fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// This is a numeric range test, so it relies on kOnHoldOther staying the highest status that can
// be read alone; a value added after it would cause a full crawl.
bool readsEveryStatus(orders::Status status) {
  const auto n = static_cast<int>(status);
  return n <= 0 || n > static_cast<int>(orders::Status::kOnHoldOther);
}

}  // namespace

Result<std::vector<shop::Order>> Partner::readPartnerOffice(const Context& ctx, const tenant::ID& pharmacy,
                                                            orders::Status status) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  if (readsEveryStatus(status)) return crawlOffice(ctx, pharmacy);
  // Complete and canceled are answered without a request, so an empty list here does not mean that
  // the shop has no such orders.
  if (status == orders::Status::kComplete || status == orders::Status::kCanceled) return std::vector<shop::Order>();
  // Listing, details and methods draw on this one budget, so their requests are limited together
  // and not per step.
  auto budget = newOfficeRefreshBudget(pace, refreshClock, rate);
  PartnerOrderFilter filter;
  filter.ReservationStatus = orders::String(status);
  auto listed = filteredOrders(ctx, *budget, kFilteredOrdersPages, filter);
  if (!listed) return Fail(listed.error());
  progress::Expect(ctx, static_cast<std::int64_t>(listed->size()));
  auto details = detailsForListedOrders(ctx, pharmacy, *listed, *budget);
  if (!details) return Fail(details.error());
  if (Error err = resolveOfficeMethods(ctx, pharmacy, *details, *budget)) return Fail(err);
  return details;
}

Result<std::vector<orders::OfficeRow>> Partner::OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                             const orders::OfficeFilter& filter, time::Time now) {
  auto list = readPartnerOffice(ctx, pharmacy, filter.Status);
  if (!list) return Fail(list.error());
  auto rows = officeRowsOf(*list);
  if (!rows) return Fail(rows.error());
  return orders::FilterOfficeInbox(*rows, now, filter);
}

Result<std::vector<orders::OfficeRow>> Partner::OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                   time::Time) const {
  auto list = readPartnerOffice(ctx, pharmacy, orders::Status::kNone);
  if (!list) return Fail(list.error());
  auto rows = officeRowsOf(*list);
  if (!rows) return Fail(rows.error());
  // The reading is filled only if it was opened for this very client and pharmacy. The orders are
  // moved out, so this has to follow officeRowsOf, and a failed read returns earlier without
  // setting complete.
  if (const auto* carried = ctx.Value(completeOfficeReadKey); carried != nullptr && *carried != nullptr) {
    completeOfficeRead& reading = **carried;
    if (reading.partner == this && reading.tenant == pharmacy) {
      reading.details = std::move(*list);
      reading.complete = true;
    }
  }
  return rows;
}

// Nothing is dropped here; the call only confirms that the pharmacy is the owner.
Error Partner::InvalidateOffice(const Context&, const tenant::ID& pharmacy) const {
  return RequireTenant(owner, pharmacy);
}

Result<std::vector<shop::Order>> Partner::detailsForListedOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                                 const std::vector<shop::Order>& listed,
                                                                 orderRefreshBudget& budget) const {
  const auto mismatch = [] { return apperr::New(std::string(orders::kCodeSourceMismatch)); };
  std::vector<shop::Order> out;
  out.reserve(listed.size());
  // The last batch takes the remainder: with a limit of 20, 45 orders would go out as 20, 20 and
  // 5.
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
      // Answers are paired with the listing by position, so OrderBatch must return one slot per
      // number, in the order asked.
      auto& answered = (*batch)[i].Order;
      if (!answered) return Fail(mismatch().Wrap(kErrListingChanged));
      // A different pharmacy or creation time means the number now names another order, so this
      // mismatch lacks kErrListingChanged, the mark for an order that vanished or moved on.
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
