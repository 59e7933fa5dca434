/*
 * Reads a pharmacy's office orders window by window within a budget of requests and time, and
 * keeps an unfinished run in a stored checkpoint from which the next pass goes on. crawlOffice
 * loads the checkpoint, then refreshes a large recent base or lets advanceCrawl work through the
 * run's windows before finishCrawl completes it. advanceOfficeOutsideGate reads bounded windows
 * only and leaves its failure in the pass. Both rewrite the same checkpoint, so each holds the
 * office turn from load to save. Stops become pauses until the counters kept in the checkpoint
 * exceed their limit.
 */
#include "server/internal/integrations/shop/partnerofficecrawl.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// The most of the caller's remaining time a pass leaves unused.
constexpr time::Duration kMostKept = 120s;

// isCrawlStop recognizes this code through wrapping, so an error wrapped in it pauses the crawl
// instead of failing it.
apperr::Error runBudgetSpent() { return apperr::New("data.run_budget_spent"); }

// A listing of p pages: one request per page and one detail batch per page.
std::int64_t listingCost(std::int64_t pages) { return 2 * pages + 1; }

// The reserve is taken off the requests left and also added to what affords is asked for. With 240
// allowed, 200 made and 12 reserved, 28 are left: 10 pages cost 21 and fit, 20 cost 41 and do not.
bool fits(orderRefreshBudget& budget, std::int64_t pages, std::int64_t reserve) {
  const std::int64_t cost = listingCost(pages);
  return cost <= budget.maxRequests - budget.total - reserve && budget.affords(reserve + cost);
}

template <class... A>
void logWindow(const Context& ctx, log::Level level, std::string_view msg, const OfficeCrawlWindow& w, A&&... more) {
  log::Default().Log(ctx, level, msg, log::String("status", w.Status), log::Time("from", w.From), log::Time("to", w.To),
                     std::forward<A>(more)...);
}

// The windows start without bounds; a zero To marks a window as open throughout the crawl.
OfficeCrawlRun newRun(time::Time now) {
  OfficeCrawlRun run;
  run.StartedAt = now;
  for (std::string_view status : kOfficeStatuses) run.Windows.push_back({std::string(status), {}, {}});
  return run;
}

}  // namespace

std::int64_t affordablePages(orderRefreshBudget& budget, std::int64_t reserve) {
  // The steps run downwards, so the first that fits is the largest. With 90 requests left, 50
  // pages would cost 101, so 40 pages at 81 are taken.
  for (std::int64_t p : {60, 50, 40, 30, 20, 10, 5, 1}) {
    if (fits(budget, p, reserve)) return p;
  }
  return 0;
}

bool isCrawlStop(const Error& err) {
  return apperr::HasCode(err, "data.run_budget_spent") || apperr::HasCode(err, "partner.rate_limited") ||
         errors::Is(err, kDeadlineExceeded) || errors::Is(err, kCanceled);
}

Error windowStopped(const Context& ctx, OfficeCrawlRun& run, const Error& err, const OfficeCrawlWindow& window) {
  // Judged on err before driftStop wraps it, so a drift does not cut the window off. A cut-off
  // window is listed with at most kSplitWindowPages in the next pass.
  if (window.To.IsZero() && isCrawlStop(err) && !errors::Is(err, kCanceled)) run.CutOff = true;
  return driftStop(ctx, run.DriftStops, err, window);
}

// Needs a counter that outlives the pass. Counts 1 and 2 return the drift wrapped as a spent
// budget, which crawlOffice treats as a pause; from 3 on it comes back bare and fails the pass
// until a window read whole resets the count.
Error driftStop(const Context& ctx, std::int64_t& counter, const Error& err, const OfficeCrawlWindow& window) {
  if (!errors::Is(err, kErrListingChanged)) return err;
  ++counter;
  if (counter <= kStopsTolerated) {
    logWindow(ctx, log::Level::Info,
              "Zerediva office crawl: a listing changed while it was read; it is read again in the next pass", window);
    return runBudgetSpent().Wrap(err);
  }
  logWindow(ctx, log::Level::Warn, "Zerediva office crawl: a listing keeps changing while it is read", window,
            log::Int("attempts", counter));
  return err;
}

Error countStall(const Context& ctx, OfficeCrawlRun& run, const officePass& pass, const Error& err) {
  if (pass.advanced) {
    run.Stalls = 0;
    return Error();
  }
  // A cancellation says nothing about the crawl's progress, so it neither counts nor resets.
  if (errors::Is(err, kCanceled)) return Error();
  ++run.Stalls;
  if (run.Stalls <= kStopsTolerated) return Error();
  log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: passes keep stopping without progress",
                     log::Int("passes", run.Stalls), log::Int("read", run.Read), log::Int("expected", run.Expected),
                     log::Err(err));
  return err;
}

std::shared_ptr<officePass> Partner::officePassOf(const Context& ctx) const {
  // A pass carried in the context shares its budget and outsideErr with the read outside the gate;
  // without one, the pass stands alone.
  if (const auto* carried = ctx.Value(officePassKey); carried != nullptr && *carried != nullptr) return *carried;
  auto pass = std::make_shared<officePass>();
  pass->budget = newOfficeRunBudget(ctx);
  return pass;
}

std::unique_ptr<orderRefreshBudget> Partner::newOfficeRunBudget(const Context& ctx) const {
  auto budget = newOfficeRefreshBudget(pace, refreshClock, rate);
  if (auto deadline = ctx.Deadline()) {
    // The context's deadline is on the real clock and the budget's on its own, so only the time
    // left is carried over. With 300 s left, 100 s are kept and the budget ends after 200 s.
    const auto left = std::chrono::duration_cast<time::Duration>(*deadline - veltrano::Clock::now());
    const time::Duration keep = std::min<time::Duration>(left / 3, kMostKept);
    const time::Time candidate = budget->clock() + (left - keep);
    if (candidate.Before(budget->deadline)) budget->deadline = candidate;
  }
  return budget;
}

Result<heldLock> Partner::officeTurn(const Context& ctx) const { return lockWithin(ctx, *officeCrawlTurn); }

// Needs crawl.Next. Works from the front window on and returns no error once no window is left;
// what was read before a stop stays in crawl and pending for the caller to save.
Error Partner::advanceCrawl(const Context& ctx, const tenant::ID& pharmacy, OfficeCrawl& crawl, pendingParts& pending,
                            officePass& pass, std::int64_t reserve, crawlMode mode) const {
  OfficeCrawlRun& run = *crawl.Next;
  orderRefreshBudget& budget = *pass.budget;
  std::vector<shop::Order> read;
  const auto loop = [&]() -> Error {
    // False only for the first window of a pass that has made no request yet. Such a pass had its
    // full budget, so waiting would not let a too long window fit better.
    for (bool spent = budget.total > 0; !run.Windows.empty(); spent = true) {
      const OfficeCrawlWindow w = run.Windows.front();
      const bool bounded = !w.To.IsZero();
      if ((mode == crawlMode::leaveSplitWindows && bounded) || (mode == crawlMode::splitWindowsOnly && !bounded)) {
        return runBudgetSpent().Wrap(kErrSplitWindowWaits);
      }
      // A bounded window is asked for with its fixed page count or not at all; an open one takes
      // what the budget affords.
      std::int64_t pages = bounded ? kSplitWindowPages : affordablePages(budget, reserve);
      if (!bounded && run.CutOff) pages = std::min(pages, kSplitWindowPages);
      if (pages == 0 || !fits(budget, pages, reserve)) return runBudgetSpent();

      auto listed = listOfficeWindow(ctx, budget, pages, w);
      if (!listed) return windowStopped(ctx, run, listed.error(), w);
      if (listed->tooLong) {
        // affordablePages offers 60 pages at most, so a window of 61 would never fit and is split
        // at once, while one of 45 can wait.
        const windowTooLong tooLong = *listed->tooLong;
        // Left for the next pass, which may afford it whole.
        if (!bounded && tooLong.pages <= kMaxOpenPages && spent && !run.CutOff) return runBudgetSpent();
        auto windows = splitOfficeWindow(w, tooLong.pages, run.StartedAt);
        if (!windows) {
          logWindow(ctx, log::Level::Warn, "Zerediva office crawl: a window cannot be split further", w,
                    log::Int("pages", tooLong.pages), log::Int("total", tooLong.total));
          return apperr::New(std::string(orders::kCodeSourceMismatch)).Wrap(windows.error());
        }
        // The whole total is counted here, once; the bounded pieces add only to Read.
        if (!bounded) run.Expected += tooLong.total;
        run.NeedsCatchUp = true;
        run.Windows.erase(run.Windows.begin());
        run.Windows.insert(run.Windows.begin(), windows->begin(), windows->end());
      } else {
        progress::Expect(ctx, static_cast<std::int64_t>(listed->orders.size()));
        auto details = detailsForListedOrders(ctx, pharmacy, listed->orders, budget);
        if (!details) return windowStopped(ctx, run, details.error(), w);
        const auto n = static_cast<std::int64_t>(details->size());
        // Only a window read whole clears the drift count; a split does not.
        run.DriftStops = 0;
        if (!bounded) run.Expected += n;
        run.Read += n;
        read.insert(read.end(), std::make_move_iterator(details->begin()), std::make_move_iterator(details->end()));
        run.Windows.erase(run.Windows.begin());
      }
      pass.advanced = true;
      run.CutOff = false;
    }
    return Error();
  };
  Error err = loop();
  // Runs after a stop as well: the windows read are already erased from the run, so without this
  // part their orders would be lost.
  if (!read.empty()) {
    crawl.NextPart += 1;
    pending.written[crawl.NextPart] = std::move(read);
    run.Parts.push_back(crawl.NextPart);
  }
  return err;
}

Result<std::vector<shop::Order>> Partner::crawlOffice(const Context& ctx, const tenant::ID& pharmacy) const {
  // The budget's deadline is set before the wait for the turn, so waiting uses up part of the
  // pass.
  auto pass = officePassOf(ctx);
  orderRefreshBudget& budget = *pass->budget;
  auto turn = officeTurn(ctx);
  if (!turn) return Fail(turn.error());
  auto loaded = loadOfficeCrawl(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  OfficeCrawl crawl = std::move(*loaded);
  pendingParts pending;

  const auto resolved = [&](Result<std::vector<shop::Order>> set) -> Result<std::vector<shop::Order>> {
    if (!set) return set;
    if (Error err = resolveOfficeMethods(ctx, pharmacy, *set, budget)) return Fail(err);
    return set;
  };
  // Asked anew each time, because refreshBase can mark the base stale.
  const auto usableBase = [&] { return crawl.Base && !crawl.Base->Stale; };
  const auto pass_ = [&]() -> Result<std::vector<shop::Order>> {
    const time::Time at = now().Truncate(1s);
    if (crawl.Next && at.Sub(crawl.Next->StartedAt) > kRunLifetime) {
      log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: an unfinished crawl expired and starts over",
                         log::Time("startedAt", crawl.Next->StartedAt), log::Int("read", crawl.Next->Read),
                         log::Int("expected", crawl.Next->Expected));
      // The expired run's parts go with the save, and its failure outside the gate no longer
      // matters to a new run.
      pending.drop(crawl.Next->Parts);
      crawl.Next.reset();
      pass->outsideErr = Error();
    }
    // A resumed run read its earlier windows in another pass, and those orders may have changed
    // since.
    if (crawl.Next) crawl.Next->NeedsCatchUp = true;
    if (!crawl.Next) {
      if (usableBase() && crawl.Base->Large && at.Sub(crawl.Base->CompletedAt) < kLargeBaseLifetime) {
        auto set = refreshBase(ctx, pharmacy, crawl, pending, budget);
        if (set) return resolved(std::move(set));
        // If the refresh made the base stale, the same pass goes on with a new run instead of
        // failing.
        if (!crawl.Base->Stale) return Fail(baseStop(ctx, *crawl.Base, set.error()));
      }
      crawl.Next = newRun(at);
    }
    const std::int64_t reserve = usableBase() ? kBaseReserve : 0;
    const auto* reading = ctx.Value(completeOfficeReadKey);
    const crawlMode mode =
        reading != nullptr && *reading != nullptr ? crawlMode::leaveSplitWindows : crawlMode::allWindows;

    Error err = advanceCrawl(ctx, pharmacy, crawl, pending, *pass, reserve, mode);
    if (!err) {
      auto set = finishCrawl(ctx, pharmacy, crawl, pending, budget, at);
      if (set) return resolved(std::move(set));
      err = set.error();
      if (crawl.Next) err = driftStop(ctx, crawl.Next->DriftStops, err, OfficeCrawlWindow{"catch-up", {}, {}});
    }
    // The waiting window is only a symptom; the failure outside the gate is reported in its place,
    // and unless that is a stop, the pass fails instead of pausing.
    if (errors::Is(err, kErrSplitWindowWaits) && pass->outsideErr) err = pass->outsideErr;
    if (crawl.Next && isCrawlStop(err)) {
      if (Error stall = countStall(ctx, *crawl.Next, *pass, err)) return Fail(stall);
      err = errors::Errorf("%w: %w", kErrOfficeCrawlPaused, err);
      // A paused run can still answer from the base: its refresh uses the requests held back by
      // reserve.
      if (usableBase()) {
        auto set = refreshBase(ctx, pharmacy, crawl, pending, budget);
        if (set) return resolved(std::move(set));
        if (!crawl.Base->Stale && !isCrawlStop(set.error())) err = set.error();
      }
    }
    return Fail(err);
  };

  auto result = pass_();
  // Saved on failure too, so counters and parts survive. The turn is released only afterwards, or
  // another pass could load the older checkpoint.
  Error saved = saveOfficeCrawl(ctx, pharmacy, crawl, pending);
  turn->release();
  // Success and a pause both rely on the saved checkpoint, so a failed save replaces them; any
  // other error is kept.
  if (saved && (result || errors::Is(result.error(), kErrOfficeCrawlPaused))) return Fail(saved);
  return result;
}

void Partner::advanceOfficeOutsideGate(const Context& ctx, const tenant::ID& pharmacy, officePass& pass) const {
  auto turn = officeTurn(ctx);
  if (!turn) return;
  auto loaded = loadOfficeCrawl(ctx, pharmacy);
  if (!loaded) {
    pass.outsideErr = loaded.error();
    return;
  }
  OfficeCrawl crawl = std::move(*loaded);
  // Leaves without saving when there is no bounded window to read; an expired run is left for
  // crawlOffice to drop.
  if (!crawl.Next || crawl.Next->Windows.empty() || crawl.Next->Windows.front().To.IsZero() ||
      now().Sub(crawl.Next->StartedAt) > kRunLifetime) {
    return;
  }
  pendingParts pending;
  crawl.Next->NeedsCatchUp = true;
  Error err = advanceCrawl(ctx, pharmacy, crawl, pending, pass, kOutsideReserve, crawlMode::splitWindowsOnly);
  if (err && !isCrawlStop(err)) {
    log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: a window could not be read outside the gate",
                       log::Err(err));
    pass.outsideErr = err;
  }
  if (Error saved = saveOfficeCrawl(ctx, pharmacy, crawl, pending); saved && !pass.outsideErr) pass.outsideErr = saved;
}

}  // namespace veltrano::shop
