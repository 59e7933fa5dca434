// Pending order changes: the oldest marks settled by reading the orders before a refresh reads, and
// the marks of the current caches carried over into every rebuild that does not prove them settled.
#include <algorithm>
#include <string>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/orderobserve.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// The most pending orders one refresh pass reads.
constexpr std::size_t kReconciledPerPass = 4;

// Returns the first match across the lists, or null. The pointer reaches into the list itself, so
// it lasts until that list grows or loses an entry; replaceOrderCaches changes the order through
// it before touching that list in another way.
shop::Order* findInLists(StatusLists& lists, const std::string& number) {
  for (auto& [status, list] : lists) {
    if (auto i = indexOfOrder(list, number)) return &list[*i];
  }
  return nullptr;
}

}  // namespace

void Partner::deferReconciliation(const std::string& number) const {
  std::lock_guard lock(*deferredMu);
  deferred->insert(number);
}

// Looks up and removes in one step under the lock, so of two callers asking for the same number
// just one gets true.
bool Partner::takeDeferred(const std::string& number) const {
  std::lock_guard lock(*deferredMu);
  return deferred->erase(number) > 0;
}

// With no writeLands check configured the answer is true, the same as for a failing check, so a
// mark is not dropped on a guess.
bool Partner::writeMayLand(const Context& ctx, const tenant::ID& pharmacy, const std::string& number) const {
  if (!writeLands) return true;
  auto lands = writeLands(ctx, pharmacy, number);
  // A question that cannot be answered keeps the mark.
  return !lands || *lands;
}

// Gathers the cached lists and details into one patch and picks out the marked orders. Without
// stored details the result has no patch, and reconcilePendingOrderChanges then ends without
// reading a single order. Statuses with no cached list stay absent from patch.listings.
Result<Partner::pendingChanges> Partner::pendingOrderChanges(const Context& ctx, const tenant::ID& pharmacy) const {
  orderStatusPatch patch;
  // Both generations are taken before the caches are read, so they cannot be newer than the data
  // they go with.
  patch.listGeneration = lists->generationOf(pharmacy);
  patch.detailGeneration = details->generationOf(pharmacy);
  auto loaded = details->load(ctx, pharmacy);
  if (!loaded) return Fail(apperr::Internal(loaded.error()));
  if (!loaded->has_value()) return pendingChanges{};
  patch.details = cloneOrderDetailSnapshot(**loaded);
  std::vector<shop::Order> pending;
  for (orders::Status s : orders::AllStatuses()) {
    auto got = lists->read(ctx, pharmacy, s);
    if (!got) return Fail(apperr::Internal(got.error()));
    if (!got->present) continue;
    // Copied out here because the list itself is moved into the patch below.
    for (const shop::Order& o : got->orders)
      if (o.StatusPending) pending.push_back(o);
    patch.listings[s] = std::move(got->orders);
  }
  // An order that was never read has a zero LinesReadAt and so comes first. Equal times keep the
  // order of the statuses and lists.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const shop::Order& a, const shop::Order& b) { return a.LinesReadAt < b.LinesReadAt; });
  patch.held = heldMethodsOf(patch.listings, patch.details);
  return pendingChanges{std::move(patch), std::move(pending)};
}

// The bool tells whether the mark remains. An order that cannot be read, turns out to be another
// order or has a status without a cached list keeps its mark and gives no error, so it does not
// stop the pass; a failed store does.
std::pair<bool, Error> Partner::reconcilePendingOrder(const Context& ctx, const tenant::ID& pharmacy,
                                                      orderStatusPatch& patch, const shop::Order& pending) const {
  auto read = Order(ctx, pharmacy, pending.Number);
  if (!read || orderIdentityConflicts(*read, pending)) return {true, Error()};
  auto status = orders::ParseStatus(read->Status);
  if (!status || !patch.listings.contains(*status)) return {true, Error()};
  completeIdentity(*read, pending);
  // Renewed even when the mark stays: the order then sorts behind the others, and the next pass
  // reaches those still waiting.
  read->LinesReadAt = now();
  // An unchanged status stays pending only while the write may still land.
  read->StatusPending = read->Status == pending.Status && writeMayLand(ctx, pharmacy, pending.Number);
  // The patch is shared by the whole pass, so the next order's store also carries this change.
  replaceChangedOrder(patch, *read);
  Error err =
      read->StatusPending ? storeOrderPatch(ctx, pharmacy, patch) : saveOrderChange(ctx, pharmacy, patch, *read);
  if (err) return {true, apperr::Internal(err)};
  // Reached after a successful save; a failed one returns above and leaves the number deferred.
  if (!read->StatusPending) (void)takeDeferred(pending.Number);
  return {read->StatusPending, Error()};
}

Error Partner::reconcilePendingOrderChanges(const Context& ctx, const tenant::ID& pharmacy) const {
  auto changes = pendingOrderChanges(ctx, pharmacy);
  if (!changes) return changes.error();
  if (!changes->patch) return Error();
  const std::size_t n = std::min(changes->pending.size(), kReconciledPerPass);
  for (std::size_t i = 0; i < n; ++i) {
    if (Error err = reconcilePendingOrder(ctx, pharmacy, *changes->patch, changes->pending[i]).second) return err;
  }
  return Error();
}

// Works on copies of the caller's lists and details. An order still marked in the caches is
// settled, keeps its mark on the rebuild's row, or is put back from its cached copy. Nothing is
// stored until all marks are handled.
Error Partner::replaceOrderCaches(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                  std::uint64_t detailGeneration, const StatusLists& statusLists,
                                  const OrderDetailSnapshot& snapshot) const {
  orderStatusPatch work;
  work.listings = statusLists;
  work.details = cloneOrderDetailSnapshot(snapshot);
  std::vector<shop::Order> settled;
  for (orders::Status s : orders::AllStatuses()) {
    auto cached = lists->read(ctx, pharmacy, s);
    if (!cached) return cached.error();
    for (const shop::Order& o : cached->orders) {
      if (!o.StatusPending) continue;
      shop::Order* p = findInLists(work.listings, o.Number);
      if (p != nullptr) {
        // The detail copy must be the same order too; where the details lack the number, the list
        // row stands in for it.
        const shop::Order* d = p;
        if (auto i = indexOfOrder(*work.details.Orders, o.Number)) d = &(*work.details.Orders)[*i];
        if (orderIdentityConflicts(o, *p) || orderIdentityConflicts(o, *d)) {
          // Another order under the same number: the cached pending one stays, mark included.
          replaceChangedOrder(work, o);
          continue;
        }
        // The status moved and the order was read since: the write is settled.
        if (p->Status != o.Status && !p->LinesReadAt.IsZero()) {
          p->StatusPending = false;
          settled.push_back(*p);
          continue;
        }
        // Same status, or a new one seen in the list alone: an order cached as confirmed and now
        // listed as inprocess with a zero LinesReadAt stays marked under inprocess.
        p->StatusPending = true;
      } else if (auto it = work.listings.find(s); it != work.listings.end()) {
        // Only into a list the rebuild replaces; a status it failed to read keeps its cached list.
        it->second.push_back(o);
      }
      for (shop::Order& e : *work.details.Orders)
        if (e.Number == o.Number) e.StatusPending = true;
      auto& numbers = *work.details.ReservationNumbers;
      // Complete details that lack this number would deny the reservation of an order whose write
      // is still open. The test uses s, the status the order was cached under.
      if (work.details.ReservationsComplete && isOpenStatus(s) &&
          std::find(numbers.begin(), numbers.end(), o.Number) == numbers.end()) {
        replaceOrAppendOrder(*work.details.Orders, o);
        numbers.push_back(o.Number);
      }
      if (work.details.Pending) {
        if (!work.details.Pending->Orders) work.details.Pending->Orders.emplace();
        auto& queued = *work.details.Pending->Orders;
        for (shop::Order& e : queued)
          if (e.Number == o.Number) e.StatusPending = true;
        // The index check keeps an order already queued from being queued twice.
        if (isOpenStatus(s) && !indexOfOrder(queued, o.Number)) queued.push_back(o);
      }
    }
  }
  // Told before the store, so an observer's error leaves the caches as they were.
  if (const OrderChangeObserver* observer = orderObserver()) {
    for (const shop::Order& o : settled)
      if (Error err = observer->ObserveOrderChange(ctx, pharmacy, o)) return err;
  }
  return storeOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, work.listings, nullptr, work.details);
}

}  // namespace veltrano::shop
