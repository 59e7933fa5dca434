// The office crawl's passes: one pass reads as many windows of the office as its budget allows, saves
// what it read as a checkpoint and continues in the next pass; the stops that pause or end a pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/budget.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

class Partner;

inline const Error kErrOfficeCrawlPaused = errors::New("shop: the office crawl paused and continues in the next pass");
inline const Error kErrSplitWindowWaits =
    errors::New("shop: a split window waits for the read outside the order-write gate");

// The ten office statuses, in the order a new run lists them.
inline constexpr std::array<std::string_view, 10> kOfficeStatuses = {
    "new",       "confirmed",       "inprocess",           "manufactured",         "pickupready",
    "delivered", "onhold_feedback", "onhold_doc_feedback", "onhold_missing_goods", "onhold_other"};

// Requests the window loop keeps back: with a usable base (for its refresh), and outside the gate.
inline constexpr std::int64_t kBaseReserve = 12;
inline constexpr std::int64_t kOutsideReserve = 24;
// A run expires this long after its start; a large base is refreshed instead of read again this long
// after its completion.
inline constexpr time::Duration kRunLifetime = std::chrono::hours(24);
inline constexpr time::Duration kLargeBaseLifetime = std::chrono::hours(6);
// Each counter acts when it exceeds this: on the third occurrence in a row.
inline constexpr std::int64_t kStopsTolerated = 2;
// An open window at most this long waits for the next pass instead of being split.
inline constexpr std::int64_t kMaxOpenPages = 60;

// One pass: the budget every request draws on, the failure of the read outside the gate, and whether
// any window was read or split.
struct officePass {
  std::shared_ptr<orderRefreshBudget> budget;
  Error outsideErr;
  bool advanced = false;
};

// Put into the context by the complete office refresh.
inline const ContextKey<std::shared_ptr<officePass>> officePassKey;

// One complete office read in progress, put into the context by the complete office refresh while
// the caller's read runs; the office row reader fills it.
struct completeOfficeRead {
  const Partner* partner = nullptr;
  tenant::ID tenant;
  time::Time at;
  std::vector<Order> details;
  bool complete = false;
};
inline const ContextKey<std::shared_ptr<completeOfficeRead>> completeOfficeReadKey;

// Which windows the loop reads: all, all up to the first bounded one, or all up to the first open one.
enum class crawlMode { allWindows, leaveSplitWindows, splitWindowsOnly };

// The largest page count of an open window that fits the budget beside reserve; 0 when none does.
std::int64_t affordablePages(orderRefreshBudget& budget, std::int64_t reserve);
// A window's failure: an open window stopped short (not by cancellation) is marked cut off.
Error windowStopped(const Context& ctx, OfficeCrawlRun& run, const Error& err, const OfficeCrawlWindow& window);
// A listing drift counted on counter: a pause the first two times, the drift itself after that.
Error driftStop(const Context& ctx, std::int64_t& counter, const Error& err, const OfficeCrawlWindow& window);
// The stop itself on the third pass in a row without progress; nothing otherwise.
Error countStall(const Context& ctx, OfficeCrawlRun& run, const officePass& pass, const Error& err);
// A stopped base refresh: a pause, or the stop itself on the third stop in a row.
Error baseStop(const Context& ctx, OfficeCrawlBase& base, const Error& err);
// Budget, rate limit, deadline or cancellation.
bool isCrawlStop(const Error& err);

}  // namespace veltrano::shop
