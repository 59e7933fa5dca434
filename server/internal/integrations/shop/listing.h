// The filtered order listing: every page of one filtered GET /orders, each page's paging data and each
// row checked against the filter, refused as a whole when it changes between pages or is longer than
// the caller may read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/url.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/budget.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

inline const Error kErrListingChanged = errors::New("shop: the order listing changed while it was read");

// The rows per page the listing asks for, and the pages FilteredOrders reads at most.
inline constexpr std::int64_t kListingPageSize = 50;
inline constexpr std::int64_t kFilteredOrdersPages = 60;

// A filter of the partner listing; the zero value filters nothing.
struct PartnerOrderFilter {
  time::Time CreatedFrom;
  time::Time CreatedTo;
  time::Time UpdatedSince;  // sent only; not checked on the rows
  std::string ReservationStatus;
  std::string PaymentStatus;
  std::string PrescriptionStatus;
  time::Duration createdToSlack{0};  // how far after CreatedTo a row still counts as inside
  bool stableTotal = false;          // every page must report the first page's count and total

  // The query parameters, or why the filter is invalid.
  Result<net::Values> query() const;
  // The query without pageSize, for log lines; empty for an invalid filter.
  std::string describe() const;
  bool matches(const Order& o) const;
};

// A listing longer than one listing may read; the office crawl splits its window by pages.
class filterTooLong final : public ErrorNode {
 public:
  filterTooLong(std::int64_t pages, std::int64_t total) : pages(pages), total(total) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*shop.filterTooLong"; }

  std::int64_t pages = 0;
  std::int64_t total = 0;
};

}  // namespace veltrano::shop
