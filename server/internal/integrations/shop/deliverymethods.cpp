/*
 * Carries a concrete delivery method from one copy of an order to a later copy that names only the
 * generic delivery. Methods are collected from the cached lists and details into a map by order
 * number, and are adopted only when both copies are provably the same order. One memory keeps them
 * by pharmacy while the caches are empty, until release finds the numbers stored again. Another
 * ranks orders by their last attempt, so that single reads go round. Each memory guards its state
 * with its own mutex.
 */
#include "server/internal/integrations/shop/deliverymethods.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace veltrano::shop {
namespace {

std::string upperTrimmed(std::string_view s) {
  std::string out(::veltrano::text::TrimSpace(s));
  // The parameter is unsigned because toupper is undefined for negative char values, which UTF-8
  // bytes can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Details come first, then the pending queue, then the lists. On equal read times the first copy
// seen stays, so this order decides which one is held.
template <class F>
void eachOrder(const StatusLists& lists, const OrderDetailSnapshot& details, F&& f) {
  if (details.Orders)
    for (const Order& o : *details.Orders) f(o);
  if (details.Pending && details.Pending->Orders)
    for (const Order& o : *details.Pending->Orders) f(o);
  for (const auto& [status, list] : lists)
    for (const Order& o : list) f(o);
}

}  // namespace

bool namesShipping(const Order& o) {
  const std::string w = upperTrimmed(o.Carrier.ShippingMethod);
  return w == "EXPRESS" || w == "DELIVERY" || w == "STANDARD" || w == "EXPRESSPLUS";
}

bool holdsMethod(const Order& o) {
  return !o.MethodReadAt.IsZero() || orders::IsParcelService(o.Carrier.ShippingMethod);
}

bool needsHeldMethod(const Order& o) {
  return o.MethodReadAt.IsZero() && o.DeliveryType == "DELIVERY" && orders::IsGenericDelivery(o.Carrier.ShippingMethod);
}

bool sameMethodSubject(const Order& o, const Order& other) {
  return o.Number == other.Number &&
         o.CreatedAt.Truncate(std::chrono::seconds(1)) == other.CreatedAt.Truncate(std::chrono::seconds(1)) &&
         (o.ID == other.ID || o.ID.empty() || other.ID.empty()) &&
         (o.PharmacyID == other.PharmacyID || o.PharmacyID == 0 || other.PharmacyID == 0);
}

std::pair<bool, bool> adoptMethod(Order& o, const Order& held) {
  if (!holdsMethod(held) || !sameMethodSubject(o, held)) return {false, false};
  const bool shipping = namesShipping(held);
  // A held method that is no shipping word, such as PICKUP, counts only if the held order's type
  // is the generic delivery. Then just the read time is taken over, which is enough to stop
  // needsHeldMethod from asking again.
  if (!shipping && !orders::IsGenericDelivery(held.DeliveryType)) return {false, false};
  // A parcel service known from a listing has no read time, and its zero must not overwrite one
  // that o already has.
  if (!held.MethodReadAt.IsZero()) o.MethodReadAt = held.MethodReadAt;
  bool parcel = false;
  if (shipping) {
    o.Carrier.ShippingMethod = held.Carrier.ShippingMethod;
    parcel = orders::IsParcelService(o.Carrier.ShippingMethod);
  }
  return {true, parcel};
}

void keepHeldMethod(Order& o, const HeldMethods& held) {
  if (!needsHeldMethod(o)) return;
  if (auto it = held.find(o.Number); it != held.end()) (void)adoptMethod(o, it->second);
}

void addHeldMethod(HeldMethods& held, const Order& o) {
  if (!holdsMethod(o)) return;
  auto it = held.find(o.Number);
  if (it == held.end()) {
    held.emplace(o.Number, o);
  } else if (it->second.MethodReadAt < o.MethodReadAt) {
    it->second = o;
  }
}

HeldMethods heldMethodsOf(const StatusLists& lists, const OrderDetailSnapshot& details) {
  HeldMethods held;
  eachOrder(lists, details, [&](const Order& o) { addHeldMethod(held, o); });
  return held;
}

bool heldMethodsNeeded(const StatusLists& lists, const OrderDetailSnapshot& details) {
  bool needed = false;
  eachOrder(lists, details, [&](const Order& o) { needed = needed || needsHeldMethod(o); });
  return needed;
}

void keptMethods::keep(const tenant::ID& tenant, const HeldMethods& held) {
  std::lock_guard lock(mu);
  HeldMethods& kept = byTenant[tenant];
  // The size is checked before adding, so one call may pass the cap: 4,999 kept and 10 new make
  // 5,009, and the next call starts over.
  if (kept.size() >= kMethodMemoryCap) kept.clear();
  for (const auto& [number, o] : held) addHeldMethod(kept, o);
}

void keptMethods::addTo(const tenant::ID& tenant, HeldMethods& held) const {
  std::lock_guard lock(mu);
  auto it = byTenant.find(tenant);
  if (it == byTenant.end()) return;
  for (const auto& [number, o] : it->second) addHeldMethod(held, o);
}

void keptMethods::release(const tenant::ID& tenant, const std::vector<OrderStatusSnapshot>& lists,
                          const OrderDetailSnapshot& details) {
  std::lock_guard lock(mu);
  auto it = byTenant.find(tenant);
  if (it == byTenant.end()) return;
  HeldMethods& kept = it->second;
  StatusLists none;
  eachOrder(none, details, [&](const Order& o) { kept.erase(o.Number); });
  for (const auto& l : lists) {
    if (l.Orders)
      for (const Order& o : *l.Orders) kept.erase(o.Number);
  }
  // This erase has to come last, because it ends the life of the map that kept refers to.
  if (kept.empty()) byTenant.erase(it);
}

void methodAttempts::order(const std::vector<Order>& list, std::vector<std::size_t>& indexes) const {
  std::lock_guard lock(mu);
  auto lastOf = [&](std::size_t i) {
    auto it = last.find(list[i].Number);
    // Zero is free to mean never tried, since tried counts up before it stores and so begins at 1.
    return it == last.end() ? std::uint64_t{0} : it->second;
  };
  std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) { return lastOf(a) < lastOf(b); });
}

void methodAttempts::tried(const std::string& number) {
  std::lock_guard lock(mu);
  if (last.size() >= kMethodMemoryCap) last.clear();
  last[number] = ++seq;
}

}  // namespace veltrano::shop
