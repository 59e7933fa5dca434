/*
 * Merges rows observed by an office read into the cached order lists and the reservation queue,
 * and replaces both caches with the result. A publication loads the stored snapshot and the cached
 * lists into one officeMerge, which then runs in a fixed order: listings, held details, observed
 * rows, and finally the split into lists and queue. Later steps override earlier ones, so the
 * observed rows decide the list fields. A conflict in any step returns before the caches are
 * replaced, which leaves the stored state as it was.
 */
#include "server/internal/integrations/shop/officeobserve.h"

#include <unordered_set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/listcache.h"
#include "server/internal/integrations/shop/mutationgate.h"
#include "server/internal/integrations/shop/ordercaches.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// A range check that depends on the enum's order: a status added outside these two ends would be
// rejected as unknown.
bool knownStatus(orders::Status s) { return s >= orders::Status::kNew && s <= orders::Status::kOnHoldOther; }

}  // namespace

Error officeSnapshotInvalid() { return apperr::Internal(kErrLocalSnapshotInvalid); }

// An empty ID or a zero PharmacyID means not known and conflicts with nothing; two known values
// must agree. Copies with a pending status are refused outright, and without an observation of the
// number the answer is no.
bool canReconcileOfficeDuplicate(const std::vector<orders::OfficeRow>& observations, const Order& held,
                                 const Order& incoming) {
  if (held.StatusPending || incoming.StatusPending) return false;
  if (held.Number != incoming.Number) return false;
  if (!held.ID.empty() && !incoming.ID.empty() && held.ID != incoming.ID) return false;
  if (held.PharmacyID != 0 && incoming.PharmacyID != 0 && held.PharmacyID != incoming.PharmacyID) return false;
  for (const orders::OfficeRow& row : observations) {
    // The first row of this number with a known status decides alone; rows after it are not
    // consulted, even if they would agree.
    if (row.Number.String() != incoming.Number || !knownStatus(row.Status)) continue;
    if (row.ShopID.empty()) return true;
    const auto vouched = [&](const Order& o) { return o.ID.empty() || o.ID == row.ShopID; };
    return vouched(held) && vouched(incoming);
  }
  return false;
}

// Takes stored by value, so an empty Order can be passed for a number that is not cached yet.
// Fields not assigned here, such as order lines, stay as they were held.
Order mergeOfficeObservation(Order stored, const orders::OfficeRow& row) {
  stored.Number = row.Number.String();
  // A row without a shop id must not erase the id already held.
  if (!row.ShopID.empty()) stored.ID = row.ShopID;
  stored.Status = orders::String(row.Status);
  stored.Payment = orders::String(row.Payment);
  stored.Prescription = orders::String(row.Prescription);
  stored.CreatedAt = row.CreatedAt;
  // The method stays only if the row is generic and the stored order holds a method that names a
  // shipping one: held EXPRESS survives an observed DELIVERY, but an observed pickup replaces both
  // fields.
  if (!(orders::IsGenericDelivery(row.Delivery) && holdsMethod(stored) && namesShipping(stored))) {
    stored.DeliveryType = row.Delivery;
    stored.Carrier.ShippingMethod = row.Delivery;
  }
  stored.CustomerName = row.CustomerName();
  stored.Customer.FirstName = row.FirstName;
  stored.Customer.LastName = row.LastName;
  stored.Customer.City = row.City;
  stored.CustomerCity = row.City;
  stored.Value = row.ValueKnown ? analytics::NewNum(row.Value) : analytics::Num();
  stored.PaymentAttribute = row.PaymentAttribute;
  return stored;
}

// Each new number enters byNumber and numbers together; listingsAndQueue looks up every entry of
// numbers with at(), which throws if the two drift apart.
Error officeMerge::addListing(const std::vector<Order>& orders, const std::vector<orders::OfficeRow>& observations) {
  for (const Order& listed : orders) {
    auto it = byNumber.find(listed.Number);
    if (it == byNumber.end()) {
      byNumber.emplace(listed.Number, listed);
      numbers.push_back(listed.Number);
      continue;
    }
    const Order& held = it->second;
    if (!canReconcileOfficeDuplicate(observations, held, listed)) return officeSnapshotInvalid();
    // The later listing wins, but when the held copy's lines were read more recently, its detail
    // fields are carried over so that a newer detail read is not lost.
    Order merged = held.LinesReadAt.After(listed.LinesReadAt) ? withHeldDetailFields(listed, held) : listed;
    std::string id(text::TrimSpace(listed.ID));
    // The listing may lack an id the held copy knows. Blank counts as missing, since both are
    // trimmed.
    if (id.empty()) id = std::string(text::TrimSpace(held.ID));
    merged.ID = std::move(id);
    if (merged.PharmacyID == 0) merged.PharmacyID = held.PharmacyID;
    it->second = std::move(merged);
  }
  return Error();
}

Error officeMerge::overlayDetails(const OrderDetailSnapshot& snapshot) {
  const auto overlay = [&](const std::vector<Order>& detailed) -> Error {
    for (const Order& d : detailed) {
      auto it = byNumber.find(d.Number);
      if (it == byNumber.end()) {
        byNumber.emplace(d.Number, d);
        numbers.push_back(d.Number);
        continue;
      }
      Order& stored = it->second;
      if (!stored.ID.empty() && !d.ID.empty() && stored.ID != d.ID) return officeSnapshotInvalid();
      // Equal read times let the snapshot's details in; an order whose lines were read strictly
      // later keeps its own.
      if (!stored.LinesReadAt.After(d.LinesReadAt)) stored = withHeldDetailFields(stored, d);
    }
    return Error();
  };
  // The queue's copies come second, so they win over the snapshot's orders when both were read at
  // the same time.
  if (snapshot.Orders) {
    if (Error err = overlay(*snapshot.Orders)) return err;
  }
  if (snapshot.Pending && snapshot.Pending->Orders) return overlay(*snapshot.Pending->Orders);
  return Error();
}

Error officeMerge::applyObservations(const std::vector<orders::OfficeRow>& observations) {
  std::unordered_set<std::string> seen;
  for (const orders::OfficeRow& row : observations) {
    const std::string& number = row.Number.String();
    // A repeated number is an error even if both rows are identical. The seen set covers the
    // observed rows alone, so a number already cached is no duplicate.
    if (number.empty() || !knownStatus(row.Status) || !seen.insert(number).second) return officeSnapshotInvalid();
    auto it = byNumber.find(number);
    if (it != byNumber.end() && !it->second.ID.empty() && !row.ShopID.empty() && it->second.ID != row.ShopID)
      return officeSnapshotInvalid();
    if (it == byNumber.end()) {
      numbers.push_back(number);
      byNumber.emplace(number, mergeOfficeObservation(Order(), row));
    } else {
      it->second = mergeOfficeObservation(std::move(it->second), row);
    }
  }
  return Error();
}

Result<std::pair<StatusLists, ReservationQueueSnapshot>> officeMerge::listingsAndQueue(
    const std::optional<ReservationQueueSnapshot>& pending, time::Time fetchedAt) const {
  StatusLists lists;
  // Creates an entry for each status, so a status without orders is still present as an empty
  // list.
  for (orders::Status s : orders::AllStatuses()) lists[s];
  ReservationQueueSnapshot queue;
  queue.FetchedAt = fetchedAt;
  queue.Orders.emplace();
  std::unordered_set<std::string> queued;
  const auto open = [](const Order& o) {
    auto s = orders::ParseStatus(o.Status);
    return s && orders::ReservesStock(*s);
  };
  if (pending && pending->Orders) {
    for (const Order& member : *pending->Orders) {
      auto it = byNumber.find(member.Number);
      // The insert comes last, so closed or vanished members are not marked as queued. An old
      // queue of N1, C1 with C1 now canceled yields N1.
      if (it == byNumber.end() || !open(it->second) || !queued.insert(member.Number).second) continue;
      // Takes the merged order rather than the old queue's copy, which may lack the observed
      // fields.
      queue.Orders->push_back(it->second);
    }
  }
  for (const std::string& number : numbers) {
    const Order& merged = byNumber.at(number);
    auto status = orders::ParseStatus(merged.Status);
    // A cached order whose status text cannot be parsed fits no list, so the whole publication
    // fails rather than dropping it.
    if (!status) return Fail(officeSnapshotInvalid());
    lists[*status].push_back(merged);
    if (orders::ReservesStock(*status) && queued.insert(number).second) queue.Orders->push_back(merged);
  }
  return std::pair{std::move(lists), std::move(queue)};
}

// The tenant and the callback are checked before anything is read. Read and publication share one
// hold of the order mutation gate. A failed read publishes nothing, and its rows are still
// returned beside the error.
OfficeRowsRead Partner::RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                            const OfficeReadFunc& read) const {
  if (Error err = RequireTenant(owner, pharmacy)) return {{}, err};
  if (!read) return {{}, apperr::Internal(kErrMutationCallbackMissing)};
  OfficeRowsRead out;
  const Error err = orderMutations->hold(ctx, [&]() -> Error {
    out = read(ctx);
    if (out.Err) return out.Err;
    return publishOfficeObservations(ctx, pharmacy, out.Rows);
  });
  // Takes hold's result, which also covers a failed publication after a successful read.
  out.Err = err;
  return out;
}

Error Partner::publishOfficeObservations(const Context& ctx, const tenant::ID& pharmacy,
                                         const std::vector<orders::OfficeRow>& rows) const {
  auto loaded = details->load(ctx, pharmacy);
  if (!loaded) return apperr::Internal(loaded.error());
  const OrderDetailSnapshot snapshot = loaded->value_or(OrderDetailSnapshot{});
  // A stored snapshot keeps its date, because observing some rows does not make the rest of the
  // picture any newer. Without one the current time is used.
  const time::Time fetchedAt = loaded->has_value() ? snapshot.FetchedAt : now();
  officeMerge merge;
  // The order of the statuses here sets the first-seen order of numbers, and with it the order of
  // open orders that were not queued before.
  for (orders::Status s : orders::AllStatuses()) {
    auto cached = lists->read(ctx, pharmacy, s);
    if (!cached) return apperr::Internal(cached.error());
    if (Error err = merge.addListing(cached->orders, rows)) return err;
  }
  if (Error err = merge.overlayDetails(snapshot)) return err;
  if (Error err = merge.applyObservations(rows)) return err;
  auto merged = merge.listingsAndQueue(snapshot.Pending, fetchedAt);
  if (!merged) return merged.error();
  OrderDetailSnapshot next;
  // Present but empty: the merged orders live on in the lists and the queue, and the snapshot is
  // marked as not complete.
  next.Orders.emplace();
  next.ReservationNumbers.emplace();
  next.FetchedAt = fetchedAt;
  next.ReservationsComplete = false;
  next.Pending = std::move(merged->second);
  const std::uint64_t listGeneration = lists->generationOf(pharmacy);
  const std::uint64_t detailGeneration = details->generationOf(pharmacy);
  return replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, merged->first, next);
}

}  // namespace veltrano::shop
