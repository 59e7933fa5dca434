/*
 * Turns a run whose windows are read into a complete base, and keeps a base current from change
 * listings. finishCrawl merges the run's parts, reads the changes where an order may have moved
 * between windows, and puts what differs into an overlay part; refreshBase later applies newer
 * changes to parts and overlay in the same way. Results stay in the caller's checkpoint and
 * pendingParts until both are saved together. Failures change them too, by dropping a run, marking
 * the base stale or raising a counter, so they need saving as well.
 */
#include <unordered_set>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Change listings start this long before the moment they continue from.
constexpr time::Duration kChangeOverlap = 2min;

apperr::Error mismatch() { return apperr::New(std::string(orders::kCodeSourceMismatch)); }

void warn(const Context& ctx, std::string_view msg, const Error& err) {
  log::Default().Log(ctx, log::Level::Warn, msg, log::Err(err));
}

// A new part holding orders; its number.
std::int64_t writePart(OfficeCrawl& crawl, pendingParts& pending, std::vector<shop::Order> orders) {
  // The counter only rises, so a new part never overwrites one that the stored checkpoint still
  // references. With NextPart at 2 the new part is 3.
  crawl.NextPart += 1;
  pending.written[crawl.NextPart] = std::move(orders);
  return crawl.NextPart;
}

}  // namespace

// Needs crawl.Next. Too many changes drop the run and reset crawl.Next, so a caller that still
// needs the run must hold a copy; other failures leave the run in place for another try.
Result<std::vector<shop::Order>> Partner::catchUpOffice(const Context& ctx, OfficeCrawl& crawl, pendingParts& pending,
                                                        orderRefreshBudget& budget) const {
  auto changes = officeChanges(ctx, crawl.Next->StartedAt - kChangeOverlap, budget);
  if (!changes && errors::Is(changes.error(), kErrTooManyOfficeChanges)) {
    log::Default().Log(ctx, log::Level::Warn,
                       "Zerediva office crawl: too many orders changed while the crawl ran; it starts over");
    pending.drop(crawl.Next->Parts);
    crawl.Next.reset();
    return Fail(mismatch().Wrap(changes.error()));
  }
  return changes;
}

// Tells whether the run may have missed an order that moved between windows while it was read. An
// order of the old base that is absent from the new set was either closed or missed, and the
// changes can tell which. Without an old base, or with one that cannot be loaded, the answer is
// true, which costs a listing but hides no gap.
bool Partner::mayMissMoves(const Context& ctx, const tenant::ID& pharmacy,
                           const std::optional<OfficeCrawlBase>& oldBase, const officeSet& set,
                           const pendingParts& pending) const {
  if (!oldBase) return true;
  auto old = [&]() -> Result<officeSet> {
    auto parts = loadParts(ctx, pharmacy, oldBase->Parts, pending);
    if (!parts) return Fail(parts.error());
    std::vector<shop::Order> overlay;
    if (oldBase->Overlay > 0) {
      auto loaded = loadPart(ctx, pharmacy, oldBase->Overlay, pending);
      if (!loaded) return Fail(loaded.error());
      overlay = std::move(*loaded);
    }
    return mergeOfficeParts(*parts, overlay, oldBase->Removed, {});
  }();
  if (!old) {
    log::Default().Log(ctx, log::Level::Info,
                       "Zerediva office crawl: the earlier complete set cannot be compared; the changes are read",
                       log::Err(old.error()));
    return true;
  }
  // Orders that are new to the set are no sign of a miss, so the comparison goes one way.
  for (const auto& o : old->orders()) {
    if (!set.holds(o.Number)) return true;
  }
  return false;
}

// Needs crawl.Next. Changes are listed at most once: up front when the run asks for it, after an
// order was read twice, or when an old order is absent. The old base is replaced only after
// everything has succeeded.
Result<std::vector<shop::Order>> Partner::finishCrawl(const Context& ctx, const tenant::ID& pharmacy,
                                                      OfficeCrawl& crawl, pendingParts& pending,
                                                      orderRefreshBudget& budget, time::Time now) const {
  // A copy, because catchUpOffice and startOver reset crawl.Next while the part numbers are still
  // needed.
  const OfficeCrawlRun run = *crawl.Next;
  const auto startOver = [&] {
    pending.drop(run.Parts);
    crawl.Next.reset();
  };
  // Without a change listing the set is vouched for only from the run's start, so the next refresh
  // has to list from there.
  time::Time checked = run.StartedAt;
  std::vector<shop::Order> changes;
  if (run.NeedsCatchUp) {
    auto caught = catchUpOffice(ctx, crawl, pending, budget);
    if (!caught) return Fail(caught.error());
    changes = std::move(*caught);
    checked = now;
  }
  auto lists = loadParts(ctx, pharmacy, run.Parts, pending);
  if (!lists) {
    // Only a damaged part ends the run. After a passing failure the run stays and can be finished
    // later.
    if (unusablePart(lists.error())) {
      warn(ctx, "Zerediva office crawl: a part of the crawl is unusable; it starts over", lists.error());
      startOver();
    }
    return Fail(apperr::Internal(lists.error()));
  }
  bool caughtUp = run.NeedsCatchUp;
  auto set = mergeOfficeParts(*lists, {}, {}, changes);
  if (!set && errors::Is(set.error(), kErrOfficeOrderTwice) && !caughtUp) {
    // Read twice without a catch-up: the changes may show the order moved between windows.
    auto again = catchUpOffice(ctx, crawl, pending, budget);
    if (!again) return Fail(again.error());
    // If the changes do not explain the double, set keeps its error and the check below starts the
    // run over.
    if (explainsMoves(*lists, *again)) {
      set = mergeOfficeParts(*lists, {}, {}, *again);
      changes = std::move(*again);
      checked = now;
    }
    // Keeps mayMissMoves from causing a second change listing.
    caughtUp = true;
  }
  if (!set) {
    warn(ctx, "Zerediva office crawl: the crawl's parts disagree; it starts over", set.error());
    startOver();
    return Fail(mismatch().Wrap(set.error()));
  }
  if (!caughtUp && mayMissMoves(ctx, pharmacy, crawl.Base, *set, pending)) {
    auto caught = catchUpOffice(ctx, crawl, pending, budget);
    if (!caught) return Fail(caught.error());
    changes = std::move(*caught);
    checked = now;
  }
  auto applied = applyOfficeChanges(ctx, pharmacy, *set, changes, budget);
  if (!applied) return Fail(applied.error());

  OfficeCrawlBase base;
  // The run's parts become the base's parts as they are, without being written again.
  base.Parts = run.Parts;
  base.CheckedAt = checked;
  base.CompletedAt = now;
  base.Removed = std::move(applied->removed);
  base.Large = run.NeedsCatchUp;
  // The parts may still hold an order twice, say B as new and as confirmed. The overlay's B
  // settles which one counts when the base is loaded again.
  if (!applied->changed.empty()) base.Overlay = writePart(crawl, pending, std::move(applied->changed));
  if (crawl.Base) {
    // The old parts are given up only here, so a failure further up leaves the old base usable.
    pending.drop(crawl.Base->Parts);
    pending.drop({crawl.Base->Overlay});
  }
  crawl.Base = std::move(base);
  crawl.Next.reset();
  return set->orders();
}

// Needs crawl.Base. CheckedAt moves only on success, so after a failure the next pass lists from
// the same moment again and misses nothing.
Result<std::vector<shop::Order>> Partner::refreshBase(const Context& ctx, const tenant::ID& pharmacy,
                                                      OfficeCrawl& crawl, pendingParts& pending,
                                                      orderRefreshBudget& budget) const {
  OfficeCrawlBase& base = *crawl.Base;
  const OfficeCrawlWindow window{"changes", {}, {}};
  // Taken before the listing and rounded down, so a change made while it runs falls into the next
  // refresh.
  const time::Time at = now().Truncate(1s);
  auto changes = officeChanges(ctx, base.CheckedAt - kChangeOverlap, budget);
  if (!changes) {
    if (errors::Is(changes.error(), kErrTooManyOfficeChanges)) {
      log::Default().Log(
          ctx, log::Level::Warn,
          "Zerediva office crawl: too many orders changed since the complete set was checked; it is read again");
      base.Stale = true;
      return Fail(mismatch().Wrap(changes.error()));
    }
    return Fail(driftStop(ctx, base.DriftStops, changes.error(), window));
  }
  // Declared outside the lambda because the merge of the new changes needs the old overlay as
  // well.
  std::vector<shop::Order> overlay;
  auto set = [&]() -> Result<officeSet> {
    auto parts = loadParts(ctx, pharmacy, base.Parts, pending);
    if (!parts) return Fail(parts.error());
    if (base.Overlay > 0) {
      auto loaded = loadPart(ctx, pharmacy, base.Overlay, pending);
      if (!loaded) return Fail(loaded.error());
      overlay = std::move(*loaded);
    }
    return mergeOfficeParts(*parts, overlay, base.Removed, {});
  }();
  if (!set) {
    // Only a damaged part or an order held twice makes the base stale. A passing load failure
    // leaves it for the next pass.
    if (unusablePart(set.error()) || errors::Is(set.error(), kErrOfficeOrderTwice)) {
      warn(ctx, "Zerediva office crawl: the complete set's checkpoint is unusable; it is read again", set.error());
      base.Stale = true;
    }
    return Fail(apperr::Internal(set.error()));
  }
  auto applied = applyOfficeChanges(ctx, pharmacy, *set, *changes, budget);
  if (!applied) return Fail(driftStop(ctx, base.DriftStops, applied.error(), window));
  // Without changes the overlay keeps its part and number, so nothing is rewritten.
  if (!applied->changed.empty() || !applied->removed.empty()) {
    auto [merged, removed] = mergeOverlay(overlay, base.Removed, applied->changed, applied->removed);
    pending.drop({base.Overlay});
    // Stays 0 when the merge leaves no orders, as an empty overlay gets no part.
    base.Overlay = 0;
    if (!merged.empty()) base.Overlay = writePart(crawl, pending, std::move(merged));
    base.Removed = std::move(removed);
  }
  base.CheckedAt = at;
  base.Stalls = 0;
  base.DriftStops = 0;
  return set->orders();
}

// Decides whether a stopped refresh pauses the crawl or reaches the caller as it is. Errors that
// are no crawl stop pass through unchanged.
Error baseStop(const Context& ctx, OfficeCrawlBase& base, const Error& err) {
  if (!isCrawlStop(err)) return err;
  // A cancelled pass or a listing that changed while it was read says nothing about the size of
  // the change set, so neither counts as a stall.
  if (!errors::Is(err, kCanceled) && !errors::Is(err, kErrListingChanged)) ++base.Stalls;
  // Up to kStopsTolerated stalls in a row are reported as a pause; the next one returns the stop
  // itself. A successful refresh sets the count back to 0.
  if (base.Stalls <= kStopsTolerated) return errors::Errorf("%w: %w", kErrOfficeCrawlPaused, err);
  log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: the large set's changes keep stopping",
                     log::Int("passes", base.Stalls), log::Err(err));
  return err;
}

}  // namespace veltrano::shop
