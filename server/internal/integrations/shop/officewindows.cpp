/*
 * Lists the office crawl's windows, cuts those that are too long, and joins what was read into one
 * set holding each order number once. A listing over its page limit comes back as a report, which
 * gives splitOfficeWindow the page count it needs. Orders may move between windows during a crawl,
 * so changes are listed separately: explainsMoves and mergeOfficeParts use them to tell a move
 * from an unexplained duplicate, and applyOfficeChanges brings a set up to date. officeSet
 * underlies the merging and fixes the order of the results.
 */
#include "server/internal/integrations/shop/officewindows.h"

#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/census.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::shop {

Result<officeWindowListing> Partner::listOfficeWindow(const Context& ctx, orderRefreshBudget& budget,
                                                      std::int64_t pages, const OfficeCrawlWindow& window) const {
  PartnerOrderFilter filter;
  filter.CreatedFrom = window.From;
  filter.CreatedTo = window.To;
  filter.ReservationStatus = window.Status;
  filter.stableTotal = true;
  const bool bounded = !window.To.IsZero();
  // The slack and createdBefore below belong together: the listing is asked for with slack, and
  // the orders are then cut back to window.To. An open window needs neither.
  if (bounded) filter.createdToSlack = kCreatedToSlack;
  auto listed = filteredOrders(ctx, budget, pages, filter);
  if (!listed) {
    // Too long is an answer, not a failure, so the caller can split the window; other errors are
    // passed on.
    if (const auto* tooLong = errors::As<filterTooLong>(listed.error())) {
      return officeWindowListing{{}, windowTooLong{tooLong->pages, tooLong->total}};
    }
    return Fail(listed.error());
  }
  if (!bounded) return officeWindowListing{std::move(*listed), std::nullopt};
  return officeWindowListing{createdBefore(std::move(*listed), window.To), std::nullopt};
}

Result<std::vector<OfficeCrawlWindow>> splitOfficeWindow(const OfficeCrawlWindow& window, std::int64_t pages,
                                                         time::Time runStart) {
  const time::Time end = window.To.IsZero() ? runStart : window.To;
  const time::Time& floor = OfficeFloor();
  std::vector<OfficeCrawlWindow> out;
  time::Time start = window.From;
  if (window.From.IsZero()) {
    // A window that ends at or before the floor would not get smaller by being cut there.
    if (!end.After(floor)) {
      return Fail(errors::Errorf("%w (%d pages of %s before %s)", kErrOfficeWindowUnsplittable, pages, window.Status,
                                 floor.FormatRFC3339()));
    }
    out.push_back({window.Status, {}, floor});
    start = floor;
  }
  // Only a window with its own lower bound can get here with an empty span; it yields no windows
  // and no error.
  if (!start.Before(end)) return out;
  // The limit on windows covers this span alone; the one before the floor comes on top.
  auto spans = splitCreatedSpan(start, end, pages, kSplitWindowPages, kSplitMinWindow, kSplitMaxWindows);
  if (!spans) {
    return Fail(errors::Errorf("%w (%d pages of %s from %s to %s)", kErrOfficeWindowUnsplittable, pages, window.Status,
                               start.FormatRFC3339(), end.FormatRFC3339()));
  }
  for (const auto& s : *spans) out.push_back({window.Status, s.from, s.to});
  return out;
}

void officeSet::add(Order order) {
  if (seen_.insert(order.Number).second) numbers_.push_back(order.Number);
  // Copied first, because the order is moved into the map in the same call that needs the key.
  std::string number = order.Number;
  byNumber_.insert_or_assign(std::move(number), std::move(order));
}

std::vector<Order> officeSet::orders() const {
  std::vector<Order> out;
  out.reserve(byNumber_.size());
  // numbers_ still names removed orders, so those without a value are skipped. Adding A and B,
  // removing A and adding it again gives A, B.
  for (const auto& n : numbers_) {
    if (auto it = byNumber_.find(n); it != byNumber_.end()) out.push_back(it->second);
  }
  return out;
}

Result<officeSet> mergeOfficeParts(const std::vector<std::vector<Order>>& parts, const std::vector<Order>& overlay,
                                   const std::vector<std::string>& removed, const std::vector<Order>& changes) {
  std::unordered_set<std::string> explained(removed.begin(), removed.end());
  for (const auto& o : overlay) explained.insert(o.Number);
  for (const auto& o : changes) explained.insert(o.Number);
  officeSet set;
  for (const auto& part : parts) {
    for (const auto& o : part) {
      if (!set.holds(o.Number)) {
        set.add(o);
        continue;
      }
      // The first copy stays, and a later one is dropped if its number is explained. Changes serve
      // only as an explanation here; their values are not laid on.
      if (explained.count(o.Number) == 0) return Fail(errors::Errorf("%w: %s", kErrOfficeOrderTwice, o.Number));
    }
  }
  // Removal goes first, so a number in both lists ends up held, with the overlay's value.
  for (const auto& n : removed) set.remove(n);
  for (const auto& o : overlay) set.add(o);
  return set;
}

std::pair<std::vector<Order>, std::vector<std::string>> mergeOverlay(const std::vector<Order>& overlay,
                                                                     const std::vector<std::string>& removed,
                                                                     const std::vector<Order>& changed,
                                                                     const std::vector<std::string>& removedNow) {
  officeSet local;
  for (const auto& o : overlay) local.add(o);
  // Removing before adding lets a changed order win over a removal of the same number.
  for (const auto& n : removedNow) local.remove(n);
  for (const auto& o : changed) local.add(o);
  std::vector<std::string> gone;
  std::unordered_set<std::string> listed;
  for (const auto* list : {&removed, &removedNow}) {
    for (const auto& n : *list) {
      // A number that is held again is no longer gone. Overlay A, removed B, changed B and removed
      // now A give overlay B and gone A.
      if (!local.holds(n) && listed.insert(n).second) gone.push_back(n);
    }
  }
  return {local.orders(), std::move(gone)};
}

bool explainsMoves(const std::vector<std::vector<Order>>& parts, const std::vector<Order>& changes) {
  std::unordered_map<std::string, std::string> current;
  for (const auto& o : changes) current[o.Number] = o.Status;
  std::unordered_map<std::string, std::string> last;
  std::vector<std::string> twice;
  for (const auto& part : parts) {
    for (const auto& o : part) {
      auto [it, first] = last.try_emplace(o.Number, o.Status);
      if (!first) {
        twice.push_back(o.Number);
        // Parts are walked in order, so last ends with the latest reading. For an order read as
        // "new" and then as "confirmed", the changes must say "confirmed".
        it->second = o.Status;
      }
    }
  }
  for (const auto& n : twice) {
    auto it = current.find(n);
    if (it == current.end() || it->second != last[n]) return false;
  }
  return true;
}

Result<std::vector<shop::Order>> Partner::officeChanges(const Context& ctx, time::Time since,
                                                        orderRefreshBudget& budget) const {
  PartnerOrderFilter updated;
  updated.UpdatedSince = since;
  PartnerOrderFilter created;
  created.CreatedFrom = since;
  officeSet merged;
  // An order in both listings keeps its place from the first and takes its value from the second.
  // If either is too long the whole call fails, so a partial list of changes is never returned.
  for (const PartnerOrderFilter* filter : {&updated, &created}) {
    auto listed = filteredOrders(ctx, budget, kChangeListingPages, *filter);
    if (!listed) {
      if (errors::As<filterTooLong>(listed.error()) != nullptr) return Fail(kErrTooManyOfficeChanges);
      return Fail(listed.error());
    }
    for (auto& o : *listed) merged.add(std::move(o));
  }
  return merged.orders();
}

Result<officeChangesApplied> Partner::applyOfficeChanges(const Context& ctx, const tenant::ID& pharmacy, officeSet& set,
                                                         const std::vector<shop::Order>& changes,
                                                         orderRefreshBudget& budget) const {
  officeChangesApplied out;
  std::vector<shop::Order> kept;
  for (const auto& o : changes) {
    auto status = orders::ParseStatus(o.Status);
    // A status that cannot be parsed counts as having left the office, like a closed one.
    if (!status || *status == orders::Status::kComplete || *status == orders::Status::kCanceled) {
      // Asked before the removal, so only orders the set really held are reported, each once.
      if (set.holds(o.Number)) out.removed.push_back(o.Number);
      set.remove(o.Number);
      continue;
    }
    kept.push_back(o);
  }
  progress::Expect(ctx, static_cast<std::int64_t>(kept.size()));
  // The closed orders have already left set at this point; a failure here does not put them back.
  auto details = detailsForListedOrders(ctx, pharmacy, kept, budget);
  if (!details) return Fail(details.error());
  // Copies, since the details themselves are moved into the result next.
  for (const auto& o : *details) set.add(o);
  out.changed = std::move(*details);
  return out;
}

}  // namespace veltrano::shop
