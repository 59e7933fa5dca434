// The office crawl's windows: one status and an optional creation-time span per listing, and the
// cutting of a window too long for the budget into smaller ones.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

inline const Error kErrOfficeWindowUnsplittable =
    errors::New("shop: an office window cannot be split into listings the budget allows");
inline const Error kErrOfficeOrderTwice =
    errors::New("shop: an order appears twice in the office crawl without a change explaining it");

// A split window is listed with this many pages; a split cuts no window below a minute and into no
// more than 16 windows at a time.
inline constexpr std::int64_t kSplitWindowPages = 10;
inline constexpr time::Duration kSplitMinWindow = std::chrono::seconds(60);
inline constexpr std::int64_t kSplitMaxWindows = 16;

// What a listing reported when it was longer than it was allowed to read.
struct windowTooLong {
  std::int64_t pages = 0;
  std::int64_t total = 0;
};

// One window's listing: its orders, or the too-long report instead.
struct officeWindowListing {
  std::vector<Order> orders;
  std::optional<windowTooLong> tooLong;
};

// Smaller windows covering window for a listing of pages pages; an open window ends at runStart, and
// one without a lower bound first yields everything created before the office floor.
Result<std::vector<OfficeCrawlWindow>> splitOfficeWindow(const OfficeCrawlWindow& window, std::int64_t pages,
                                                         time::Time runStart);

}  // namespace veltrano::shop
