/*
 * Patches a single order into a pharmacy's cached lists and detail snapshot without a full
 * refresh. prepareOrderObservation copies both caches with their generations into a patch, the
 * free functions change that copy, and saveOrderChange stores it under the same generations and
 * tells the observer. RefreshOrderFrom runs this whole sequence, including the caller's read,
 * inside orderMutations. If no snapshot is cached there is nothing to patch, and the order goes to
 * the observer alone.
 */
#include "server/internal/integrations/shop/orderobserve.h"

#include <algorithm>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

orders::Status statusOf(const Order& o) { return orders::ClassifyStatus(o.Status); }

// Removes at most one match, so callers rely on a number standing no more than once in a list.
template <class T, class Pred>
void eraseFirst(std::vector<T>& v, Pred&& pred) {
  auto it = std::find_if(v.begin(), v.end(), pred);
  if (it != v.end()) v.erase(it);
}

}  // namespace

bool isOpenStatus(orders::Status s) { return orders::ReservesStock(s) || s == orders::Status::kUnrecognized; }

// A filled field of read is kept even if the cached one differs, so RefreshOrderFrom rejects
// conflicting identities before it calls this.
void completeIdentity(Order& read, const Order& cached) {
  if (read.ID.empty()) read.ID = cached.ID;
  if (read.PharmacyID == 0) read.PharmacyID = cached.PharmacyID;
}

bool orderIdentityConflicts(const Order& a, const Order& b) {
  if (a.Number != b.Number) return true;
  // A missing identifier conflicts with nothing: "" against "id-1" passes, "id-2" against "id-1"
  // does not. The zero pharmacy below is treated the same way.
  if (!a.ID.empty() && !b.ID.empty() && a.ID != b.ID) return true;
  return a.PharmacyID != 0 && b.PharmacyID != 0 && a.PharmacyID != b.PharmacyID;
}

std::optional<std::size_t> indexOfOrder(const std::vector<Order>& list, const std::string& number) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].Number == number) return i;
  return std::nullopt;
}

void replaceOrAppendOrder(std::vector<Order>& list, const Order& order) {
  if (auto i = indexOfOrder(list, order.Number)) {
    list[*i] = order;
    return;
  }
  list.push_back(order);
}

void markOrderPending(orderStatusPatch& patch, const std::string& number, bool pending) {
  auto mark = [&](std::vector<Order>& list) {
    for (Order& o : list)
      if (o.Number == number) o.StatusPending = pending;
  };
  for (auto& [status, list] : patch.listings) mark(list);
  if (patch.details.Orders) mark(*patch.details.Orders);
  if (patch.details.Pending && patch.details.Pending->Orders) mark(*patch.details.Pending->Orders);
}

void replaceChangedOrder(orderStatusPatch& patch, const Order& order) {
  const orders::Status status = statusOf(order);
  // The old status is not known here, so the order is taken out of whichever list holds it before
  // it is appended. A move from confirmed to complete then leaves one copy.
  for (auto& [s, list] : patch.listings) eraseFirst(list, [&](const Order& o) { return o.Number == order.Number; });
  // The index operator would create a list for an uncached status, and that list would pass for
  // the full one. RefreshOrderFrom checks for the status beforehand.
  patch.listings[status].push_back(order);
  OrderDetailSnapshot& d = patch.details;
  if (d.ReservationsComplete) {
    if (!d.Orders) d.Orders.emplace();
    // The order itself stays in the snapshot whatever its status; closing it removes just its
    // number from the reservations below.
    replaceOrAppendOrder(*d.Orders, order);
    if (!d.ReservationNumbers) d.ReservationNumbers.emplace();
    auto& numbers = *d.ReservationNumbers;
    if (isOpenStatus(status)) {
      // The search keeps the numbers unique, as storing refuses a snapshot that names one twice.
      if (std::find(numbers.begin(), numbers.end(), order.Number) == numbers.end()) numbers.push_back(order.Number);
    } else {
      eraseFirst(numbers, [&](const std::string& n) { return n == order.Number; });
    }
  }
  if (d.Pending) {
    if (!d.Pending->Orders) d.Pending->Orders.emplace();
    auto& queued = *d.Pending->Orders;
    // The queue holds open orders, so a closed one leaves it altogether.
    if (isOpenStatus(status)) {
      replaceOrAppendOrder(queued, order);
    } else {
      eraseFirst(queued, [&](const Order& o) { return o.Number == order.Number; });
    }
  }
}

Result<Partner::observation> Partner::prepareOrderObservation(const Context& ctx, const tenant::ID& pharmacy,
                                                              const std::string& number, bool absentAllowed) const {
  observation out;
  out.cached.Number = number;
  orderStatusPatch patch;
  // The generations are taken before the copies. If a cache is invalidated while the copying goes
  // on, the later store fails; numbers taken afterwards would let an outdated copy through.
  patch.listGeneration = lists->generationOf(pharmacy);
  patch.detailGeneration = details->generationOf(pharmacy);
  auto loaded = details->load(ctx, pharmacy);
  if (!loaded) return Fail(apperr::Internal(loaded.error()));
  // Without a snapshot the result has no patch, and cached carries nothing but the number.
  if (!loaded->has_value()) return out;
  patch.details = cloneOrderDetailSnapshot(**loaded);
  int matches = 0;
  for (orders::Status s : orders::AllStatuses()) {
    auto got = lists->read(ctx, pharmacy, s);
    if (!got) return Fail(apperr::Internal(got.error()));
    if (!got->present) continue;
    // Lists of another refresh than the snapshot's would mix two pictures.
    const auto [fetched, known] = lists->fetchTimeOf(pharmacy, s);
    if (!known || fetched != patch.details.FetchedAt) return Fail(apperr::New("data.snapshot_cold"));
    for (shop::Order& o : got->orders) {
      if (o.Number != number) continue;
      if (o.StatusPending && !orders::IsLandingChecked(ctx)) return Fail(apperr::New("order.status_pending"));
      // The mark is set on the copied list through the reference, so out.cached is pending too.
      // markOrderPending later extends it to the snapshot and its queue.
      o.StatusPending = true;
      out.cached = o;
      ++matches;
    }
    patch.listings[s] = std::move(got->orders);
  }
  // A number in two lists leaves open which copy is right, so it is refused even where absence is
  // allowed.
  if (matches > 1 || (matches == 0 && !absentAllowed)) return Fail(apperr::New("order.source_mismatch"));
  markOrderPending(patch, number, true);
  patch.held = heldMethodsOf(patch.listings, patch.details);
  out.patch = std::move(patch);
  return out;
}

Error Partner::RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                const OrderReadFunc& read) const {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  if (!read) return apperr::Internal(kErrMutationCallbackMissing);
  return orderMutations->do_(ctx, [&]() -> Error {
    // Prepared before the read, so a cache change during the read makes the final store fail
    // instead of being overwritten.
    auto prepared = prepareOrderObservation(ctx, pharmacy, number, true);
    if (!prepared) return prepared.error();
    auto got = read(ctx);
    if (!got) return got.error();
    shop::Order order = std::move(*got);
    auto status = orders::ParseStatus(order.Status);
    const bool conflicts = prepared->patch && orderIdentityConflicts(order, prepared->cached);
    if (order.Number != number || !status || order.StatusPending || conflicts)
      return apperr::New("order.source_mismatch");
    completeIdentity(order, prepared->cached);
    order.LinesReadAt = now();
    if (needsHeldMethod(order))
      keepHeldMethod(order, prepared->patch ? *prepared->patch->held : heldMethods(ctx, pharmacy));
    if (!prepared->patch) {
      // The lack of an observer is no error here.
      const OrderChangeObserver* observer = orderObserver();
      return observer != nullptr ? observer->ObserveOrderChange(ctx, pharmacy, order) : Error();
    }
    orderStatusPatch& patch = *prepared->patch;
    if (!patch.listings.contains(*status)) return apperr::New("data.snapshot_cold");
    replaceChangedOrder(patch, order);
    return saveOrderChange(ctx, pharmacy, patch, order);
  });
}

const OrderChangeObserver* Partner::orderObserver() const {
  // The observer is the snapshot store itself, if it implements that interface. The cast gives
  // null otherwise, and the pointer is borrowed from the list cache.
  return dynamic_cast<const OrderChangeObserver*>(lists->store.get());
}

Error Partner::storeOrderPatch(const Context& ctx, const tenant::ID& pharmacy, const orderStatusPatch& patch) const {
  return storeOrderCaches(ctx, pharmacy, patch.listGeneration, patch.detailGeneration, patch.listings,
                          patch.held ? &*patch.held : nullptr, patch.details);
}

Error Partner::saveOrderChange(const Context& ctx, const tenant::ID& pharmacy, orderStatusPatch& patch,
                               const shop::Order& order) const {
  const OrderChangeObserver* observer = orderObserver();
  // A settled order goes to the observer first, so a refusal leaves the caches as they were. A
  // pending mark is stored first and told afterwards, which is why a refusal there has to be
  // undone.
  if (!order.StatusPending && observer != nullptr) {
    if (Error err = observer->ObserveOrderChange(ctx, pharmacy, order)) return err;
  }
  if (Error err = storeOrderPatch(ctx, pharmacy, patch)) return err;
  if (order.StatusPending && observer != nullptr) {
    if (Error err = observer->ObserveOrderChange(ctx, pharmacy, order)) {
      // A mark the observer refuses does not stay in the caches; the second store is best effort.
      markOrderPending(patch, order.Number, false);
      (void)storeOrderPatch(ctx, pharmacy, patch);
      return err;
    }
  }
  return Error();
}

}  // namespace veltrano::shop
