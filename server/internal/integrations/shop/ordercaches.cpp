/*
 * Keeps a pharmacy's order lists and order details in step, in memory and in the snapshot store.
 * Dropping the caches raises a generation for both; storing new ones succeeds only if the
 * generations the caller passes are still current. Held methods outlive this cycle: they are
 * handed to keptMethods before a drop, put back into the orders before a store, and released once
 * the store has succeeded. MutateOrders drops the caches before it runs the work.
 */
#include "server/internal/integrations/shop/ordercaches.h"

#include <mutex>
#include <string>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/cachemap.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// The row's text wins unless it is blank, and either is trimmed: " " over " Berlin " gives
// "Berlin".
std::string trimmedOr(const std::string& row, const std::string& held) {
  std::string_view r = ::veltrano::text::TrimSpace(row);
  return std::string(r.empty() ? ::veltrano::text::TrimSpace(held) : r);
}

}  // namespace

// The generations rise before the store is touched, so a replace that began earlier is refused
// even if the delete fails.
Error orderCaches::invalidate(const Context& ctx, const tenant::ID& tenant) const {
  std::scoped_lock lock(lists.mu, details.mu);
  std::erase_if(lists.entries, [&](const auto& kv) { return kv.first.tenant == tenant; });
  details.entries.erase(tenant);
  ++lists.generation[tenant];
  ++details.generation[tenant];
  // Cleared only after the delete succeeds. If it fails, memory is empty but the store may still
  // hold old snapshots, so the tenant stays blocked until a later invalidate or replace succeeds.
  lists.blocked[tenant] = true;
  details.blocked[tenant] = true;
  // Under both locks, so no lookup loads the old snapshots in between.
  if (lists.store != nullptr) {
    if (Error err = lists.store->DeleteOrderSnapshots(ctx, tenant)) return err;
  }
  lists.blocked[tenant] = false;
  details.blocked[tenant] = false;
  return Error();
}

Error orderCaches::replace(const Context& ctx, const tenant::ID& tenant, std::uint64_t listGeneration,
                           std::uint64_t detailGeneration, const std::function<void()>& after,
                           const std::vector<OrderStatusSnapshot>& listings,
                           const OrderDetailSnapshot& snapshot) const {
  std::scoped_lock lock(lists.mu, details.mu);
  // A tenant without an entry counts as generation 0. A caller that started at 4 and finds 5 is
  // refused before anything is written.
  if (mapValueOr(lists.generation, tenant, 0) != listGeneration ||
      mapValueOr(details.generation, tenant, 0) != detailGeneration)
    return kErrRefreshInvalidated;
  // The store goes first, so its failure leaves the memory as it was.
  if (lists.store != nullptr) {
    if (Error err = lists.store->ReplaceOrderSnapshots(ctx, tenant, listings, snapshot)) return err;
  }
  // Only the statuses listed are replaced; the others keep their entries.
  for (const auto& l : listings) {
    auto entry = std::make_shared<listEntry>();
    if (l.Orders) entry->orders = *l.Orders;
    entry->fetchedAt = l.FetchedAt;
    lists.entries[listKey{tenant, l.Status}] = std::move(entry);
  }
  details.entries[tenant] = std::make_shared<const OrderDetailSnapshot>(cloneOrderDetailSnapshot(snapshot));
  lists.blocked[tenant] = false;
  details.blocked[tenant] = false;
  // Runs under both locks and only on success, so it must not call back into these caches.
  if (after) after();
  return Error();
}

// Lines, carrier and read times always come from the held order; the other fields are filled only
// where the row has a gap.
Order withHeldDetailFields(const Order& row, const Order& held) {
  Order out = row;
  out.Lines = held.Lines;
  out.Carrier = held.Carrier;
  out.MethodReadAt = held.MethodReadAt;
  out.LinesReadAt = held.LinesReadAt;
  out.LinesProvenAt = held.LinesProvenAt;
  for (auto field : {&Order::DocID, &Order::PrescriptionDocID, &Order::PaymentAttribute, &Order::CustomerMessage,
                     &Order::InternalNotes}) {
    if ((out.*field).empty()) out.*field = held.*field;
  }
  if (row.Billing.IsZero()) out.Billing = held.Billing;
  // A row known to have no shipments keeps its empty list.
  if (!row.ShipmentsKnown) {
    out.Shipments = held.Shipments;
    out.ShipmentsKnown = held.ShipmentsKnown;
  }
  if (row.Delivery.Source == shipping::AddressSource::kUnknown && !(held.Delivery == shipping::Address()))
    out.Delivery = held.Delivery;
  for (auto field : {&Customer::Email, &Customer::Phone, &Customer::Street, &Customer::StreetAdd, &Customer::PostalCode,
                     &Customer::City, &Customer::Country}) {
    out.Customer.*field = trimmedOr(row.Customer.*field, held.Customer.*field);
  }
  return out;
}

// Reads that fail are skipped, so the result holds what could be found and no error is reported.
HeldMethods Partner::heldMethods(const Context& ctx, const tenant::ID& pharmacy) const {
  OrderDetailSnapshot snapshot;
  if (auto loaded = details->load(ctx, pharmacy); loaded && loaded->has_value()) snapshot = std::move(**loaded);
  StatusLists cached;
  for (orders::Status s : orders::AllStatuses()) {
    auto got = lists->read(ctx, pharmacy, s);
    if (got && got->present) cached[s] = std::move(got->orders);
  }
  HeldMethods held = heldMethodsOf(cached, snapshot);
  keptMethods->addTo(pharmacy, held);
  return held;
}

Error Partner::storeOrderCaches(const Context& ctx, const tenant::ID& pharmacy, std::uint64_t listGeneration,
                                std::uint64_t detailGeneration, const StatusLists& statusLists, const HeldMethods* held,
                                const OrderDetailSnapshot& snapshot) const {
  if (Error err = validateOrderDetailSnapshot(snapshot)) return err;
  // Points to the caller's snapshot, or to a copy once methods have to be put back, so the
  // caller's data is never changed.
  const OrderDetailSnapshot* stored = &snapshot;
  OrderDetailSnapshot restored;
  HeldMethods fetched;
  if (heldMethodsNeeded(statusLists, snapshot)) {
    if (held == nullptr) {
      fetched = heldMethods(ctx, pharmacy);
      held = &fetched;
    }
    restored = cloneOrderDetailSnapshot(snapshot);
    for (shop::Order& o : *restored.Orders) keepHeldMethod(o, *held);
    if (restored.Pending && restored.Pending->Orders)
      for (shop::Order& o : *restored.Pending->Orders) keepHeldMethod(o, *held);
    stored = &restored;
  }
  std::vector<OrderStatusSnapshot> listings;
  for (orders::Status s : orders::AllStatuses()) {
    auto it = statusLists.find(s);
    if (it == statusLists.end()) {
      // A snapshot cannot claim complete reservations while the list of a status that reserves
      // stock is missing. Other missing lists are skipped.
      if (orders::ReservesStock(s) && stored->ReservationsComplete) return kErrLocalSnapshotInvalid;
      continue;
    }
    std::vector<shop::Order> copied = it->second;
    if (held != nullptr)
      for (shop::Order& o : copied) keepHeldMethod(o, *held);
    listings.push_back(OrderStatusSnapshot{s, std::move(copied), stored->FetchedAt});
  }
  auto release = [&] { keptMethods->release(pharmacy, listings, *stored); };
  return orderCaches{*lists, *details}.replace(ctx, pharmacy, listGeneration, detailGeneration, release, listings,
                                               *stored);
}

Error Partner::invalidateOrderCaches(const Context& ctx, const tenant::ID& pharmacy) const {
  // Has to come first, since heldMethods reads the very caches that the next line empties.
  keptMethods->keep(pharmacy, heldMethods(ctx, pharmacy));
  return orderCaches{*lists, *details}.invalidate(ctx, pharmacy);
}

Error Partner::MutateOrders(const Context& ctx, const tenant::ID& pharmacy, const orders::MutationWork& work) {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  if (!work) return apperr::Internal(kErrMutationCallbackMissing);
  // If the caches cannot be dropped, the work does not run. Its own error is returned as it is,
  // without the internal wrapping.
  return orderMutations->do_(ctx, [&]() -> Error {
    if (Error err = invalidateOrderCaches(ctx, pharmacy)) return apperr::Internal(err);
    return work(ctx);
  });
}

}  // namespace veltrano::shop
