// The office crawl's windows: one status and an optional creation-time span per listing, and the
// cutting of a window too long for the budget into smaller ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

inline const Error kErrOfficeWindowUnsplittable =
    errors::New("shop: an office window cannot be split into listings the budget allows");
inline const Error kErrTooManyOfficeChanges = errors::New("shop: more orders changed than one change listing may read");
inline const Error kErrOfficeOrderTwice =
    errors::New("shop: an order appears twice in the office crawl without a change explaining it");

// A split window is listed with this many pages; a split cuts no window below a minute and into no
// more than 16 windows at a time.
inline constexpr std::int64_t kSplitWindowPages = 10;
inline constexpr time::Duration kSplitMinWindow = std::chrono::seconds(60);
inline constexpr std::int64_t kSplitMaxWindows = 16;
// Each of the two change listings reads at most this many pages.
inline constexpr std::int64_t kChangeListingPages = 40;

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

// What applying changes to an office set did: the changed orders with full details, and the numbers
// the set lost.
struct officeChangesApplied {
  std::vector<Order> changed;
  std::vector<std::string> removed;
};

// An office set under construction: every order once, at the place its number was first added, with
// its latest value. Private to one pass.
class officeSet {
 public:
  void add(Order order);
  // Only the value goes: an order added again returns to its first place.
  void remove(const std::string& number) { byNumber_.erase(number); }
  bool holds(const std::string& number) const { return byNumber_.count(number) > 0; }
  std::vector<Order> orders() const;

 private:
  std::vector<std::string> numbers_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, Order> byNumber_;
};

// The office set of stored parts: an order read twice keeps its first copy when the overlay, the
// removed numbers or the changes explain it; then the removed orders go and the overlay is laid on.
Result<officeSet> mergeOfficeParts(const std::vector<std::vector<Order>>& parts, const std::vector<Order>& overlay,
                                   const std::vector<std::string>& removed, const std::vector<Order>& changes);

// New changes folded into a base's overlay and removed list.
std::pair<std::vector<Order>, std::vector<std::string>> mergeOverlay(const std::vector<Order>& overlay,
                                                                     const std::vector<std::string>& removed,
                                                                     const std::vector<Order>& changed,
                                                                     const std::vector<std::string>& removedNow);

// Whether the changes explain every order the parts hold twice: the change listing has it with the
// status of its last reading.
bool explainsMoves(const std::vector<std::vector<Order>>& parts, const std::vector<Order>& changes);

}  // namespace veltrano::shop
