/*
 * Reads a filtered order listing from the partner page by page and returns either the complete set
 * of rows or an error, with no partial result. A filter is validated while it is turned into query
 * parameters, and the same filter is then applied again to the rows that come back. FilteredOrders
 * checks the tenant and makes a budget, then hands over to filteredOrders, which runs the page
 * loop under the budget and ceiling it is given. The first page decides whether the listing is
 * short enough to read; later pages are checked against the rows already collected.
 */
#include "server/internal/integrations/shop/listing.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/integrations/shop/listpage.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/wire.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

bool oneOf(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Converts to UTC first, so 01:00:00.5 at offset +01:00 goes out as 00:00:00.5Z.
std::string wireTime(time::Time t) { return t.UTC().FormatRFC3339Nano(); }

apperr::Error malformed() { return apperr::New(std::string(orders::kCodeMalformed)); }
apperr::Error mismatch() { return apperr::New(std::string(orders::kCodeSourceMismatch)); }
apperr::Error unexpected() { return apperr::New("partner.unexpected_response"); }

}  // namespace

std::string filterTooLong::Message() const {
  return Sprintf("shop: the filtered listing has %d pages, more than one listing may read", pages);
}

Result<net::Values> PartnerOrderFilter::query() const {
  // Checked only when both bounds are set; equal bounds pass.
  if (!CreatedFrom.IsZero() && !CreatedTo.IsZero() && CreatedTo < CreatedFrom) return Fail(malformed());
  net::Values q;
  if (!ReservationStatus.empty()) {
    // Parsed only to validate it. The text itself is sent unchanged, and an unknown one such as
    // "NEW" is carried back in the error's Value.
    auto status = orders::ParseStatus(ReservationStatus);
    if (!status) {
      orders::OrderError e(orders::kCodeStatusUnknown);
      e.Value = ReservationStatus;
      return Fail(e.ToError());
    }
    q.Set("reservationStatus", ReservationStatus);
  }
  if (!PaymentStatus.empty()) {
    if (!oneOf(PaymentStatus, {"paid", "unpaid", "cancelled", "initiated"})) return Fail(malformed());
    q.Set("paymentStatus", PaymentStatus);
  }
  if (!PrescriptionStatus.empty()) {
    if (!oneOf(PrescriptionStatus, {"open", "received"})) return Fail(malformed());
    q.Set("prescriptionStatus", PrescriptionStatus);
  }
  if (!CreatedFrom.IsZero()) q.Set("createdFrom", wireTime(CreatedFrom));
  if (!CreatedTo.IsZero()) q.Set("createdTo", wireTime(CreatedTo));
  if (!UpdatedSince.IsZero()) q.Set("updatedSince", wireTime(UpdatedSince));
  q.Set("pageSize", std::to_string(kListingPageSize));
  return q;
}

// A valid filter that sets no parameter also gives an empty string once pageSize is removed, so an
// empty result does not prove the filter invalid.
std::string PartnerOrderFilter::describe() const {
  auto q = query();
  if (!q) return "";
  q->Del("pageSize");
  return q->Encode();
}

bool PartnerOrderFilter::matches(const Order& o) const {
  if (!ReservationStatus.empty() && o.Status != ReservationStatus) return false;
  if (!PaymentStatus.empty() && o.Payment != PaymentStatus) return false;
  if (!PrescriptionStatus.empty() && o.Prescription != PrescriptionStatus) return false;
  if (!CreatedFrom.IsZero() && (o.CreatedAt.IsZero() || o.CreatedAt < CreatedFrom)) return false;
  if (!CreatedTo.IsZero()) {
    if (o.CreatedAt.IsZero()) return false;
    // CreatedTo itself is inside, but the end of the slack is not. With CreatedTo 10:00:00 and a
    // slack of 1s, a row from 10:00:00.5 passes and one from 10:00:01 fails.
    if (o.CreatedAt > CreatedTo && !(o.CreatedAt < CreatedTo + createdToSlack)) return false;
  }
  return true;
}

std::unique_ptr<orderRefreshBudget> Partner::newOrderRefreshBudget() const {
  return std::make_unique<orderRefreshBudget>(pace, refreshClock, rate);
}

Result<std::vector<shop::Order>> Partner::FilteredOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                         const PartnerOrderFilter& filter) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  auto budget = newOrderRefreshBudget();
  return filteredOrders(ctx, *budget, kFilteredOrdersPages, filter);
}

Result<std::vector<shop::Order>> Partner::filteredOrders(const Context& ctx, orderRefreshBudget& budget,
                                                         std::int64_t ceiling, const PartnerOrderFilter& filter) const {
  auto query = filter.query();
  if (!query) return Fail(query.error());
  std::vector<shop::Order> rows;
  std::set<std::string> seen;
  std::int64_t firstCount = 0, firstTotal = 0;
  for (std::int64_t i = 1;; ++i) {
    // Page 1 has already been held to the ceiling, so with a ceiling of at least 1 this is reached
    // only when a later page reports more pages. It stands before the budget and the request, so
    // neither is spent on a page that may not be read.
    if (i > ceiling) return Fail(mismatch());
    if (Error err = budget.beforeRequest(ctx)) return Fail(err);
    net::Values q = *query;
    q.Set("page", std::to_string(i));
    listAnswer page;
    if (Error err = call(ctx, "GET", "/orders", q, static_cast<const NoJSON*>(nullptr), &page)) return Fail(err);

    const pagination& p = page.meta.pagination_;
    // The answer must echo the page and size asked for. A missing orders list is refused, while an
    // empty one can be valid: an empty listing reports page 1 with a pageCount of 0, so the count
    // is held against i only when there are rows.
    if (!page.orders || static_cast<std::int64_t>(page.orders->size()) > kListingPageSize || p.page != i ||
        p.pageSize != kListingPageSize || p.pageCount < 0 || p.total < 0 || (!page.orders->empty() && p.pageCount < i))
      return Fail(unexpected());

    if (i == 1) {
      // Too long to read. The rows of this page show which error fits: a row outside the filter
      // means the partner did not apply it, and only otherwise is filterTooLong returned, which a
      // caller can act on by narrowing the filter.
      if (p.pageCount > ceiling) {
        for (const auto& w : *page.orders) {
          const shop::Order o = w.Order(time::Zone::UTC());
          if (filter.matches(o)) continue;
          log::Warn("Zerediva order listing ignored its filter", log::String("filter", filter.describe()),
                    log::String("returnedStatus", o.Status), log::Int("pageCount", p.pageCount),
                    log::Int("total", p.total));
          return Fail(mismatch().Wrap(kErrShopRefused));
        }
        log::Info("Zerediva order listing is longer than one listing may read",
                  log::String("filter", filter.describe()), log::Int("pageCount", p.pageCount),
                  log::Int("total", p.total), log::Int("maxPages", ceiling));
        return Fail(mismatch().Wrap(
            errors::Errorf("%w (%w)", kErrShopRefused, MakeError<filterTooLong>(p.pageCount, p.total))));
      }
      firstCount = p.pageCount;
      firstTotal = p.total;
    } else if (filter.stableTotal && (p.total != firstTotal || p.pageCount != firstCount)) {
      return Fail(mismatch().Wrap(kErrListingChanged));
    }

    for (const auto& w : *page.orders) {
      shop::Order o = w.Order(time::Zone::UTC());
      // Tested before the filter, so a row that moved to a later page during the read is reported
      // as a changed listing. Empty numbers never enter the set, as the next check refuses them.
      if (seen.count(o.Number) > 0) return Fail(mismatch().Wrap(kErrListingChanged));
      if (o.Number.empty() || !filter.matches(o)) return Fail(mismatch());
      seen.insert(o.Number);
      rows.push_back(std::move(o));
    }

    // Uses this page's own count, so a listing that grows during the read is followed further, up
    // to the ceiling.
    if (i < p.pageCount) {
      if (page.orders->empty()) return Fail(unexpected().Wrap(kErrShopRefused));
      continue;
    }
    // Compared with the last page's total. Without stableTotal, totals of 100 and then 2 are
    // accepted if two rows were read.
    if (static_cast<std::int64_t>(rows.size()) != p.total) return Fail(unexpected().Wrap(kErrShopRefused));
    return rows;
  }
}

}  // namespace veltrano::shop
