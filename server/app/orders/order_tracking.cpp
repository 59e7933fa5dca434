/*
 * Completes the details of a wrapped reader in two steps. The first may read the order live for
 * shipments and prices; the second merges in what the shared memory holds and then a booked DHL
 * label. The flag returned by the first step tells the second that the shipments are fresh and may
 * replace the remembered ones, so the order of the steps matters. Memory access is locked per
 * call, not across a whole answer.
 */
#include "server/app/orders/order_tracking.h"

#include <algorithm>

#include "server/app/orders/order_prices.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::app {

using httpapi::OrderShipmentView;

namespace {

template <class V>
void boundedPut(std::map<std::pair<tenant::ID, std::string>, V>& m, std::pair<tenant::ID, std::string> k, V v) {
  // Testing for the key first lets a known order be updated in a full map without emptying it. At
  // 5000 entries a new order clears the map and leaves 1 entry, while an update keeps all 5000.
  // Shipments and methods are bounded separately.
  if (!m.contains(k) && m.size() >= liveDetailMemory::kLiveDetailBound) m.clear();
  m[std::move(k)] = std::move(v);
}

}  // namespace

void liveDetailMemory::remember(const tenant::ID& pharmacy, const std::string& number,
                                const std::vector<OrderShipmentView>& shipments) {
  std::lock_guard lock(mu_);
  boundedPut(shipments_, {pharmacy, number}, shipments);
}

std::optional<std::vector<OrderShipmentView>> liveDetailMemory::recall(const tenant::ID& pharmacy,
                                                                       const std::string& number) const {
  std::lock_guard lock(mu_);
  auto it = shipments_.find({pharmacy, number});
  if (it == shipments_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can go on using it while other threads
  // write.
  return it->second;
}

void liveDetailMemory::rememberMethod(const tenant::ID& pharmacy, const std::string& number,
                                      const std::string& method) {
  std::lock_guard lock(mu_);
  boundedPut(methods_, {pharmacy, number}, method);
}

void liveDetailMemory::forgetMethod(const tenant::ID& pharmacy, const std::string& number) {
  std::lock_guard lock(mu_);
  methods_.erase({pharmacy, number});
}

std::optional<std::string> liveDetailMemory::method(const tenant::ID& pharmacy, const std::string& number) const {
  std::lock_guard lock(mu_);
  auto it = methods_.find({pharmacy, number});
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

std::vector<OrderShipmentView> withShipment(std::vector<OrderShipmentView> shipments, const std::string& tracking,
                                            const std::string& carrier) {
  // Only the tracking number is compared; an entry already in the list keeps its own carrier.
  bool known = std::any_of(shipments.begin(), shipments.end(),
                           [&](const OrderShipmentView& s) { return s.tracking == tracking; });
  if (!known) shipments.push_back({tracking, carrier});
  return shipments;
}

Result<httpapi::OrderDetailsView> trackingOrderDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                     const orders::OrderNumber& order) {
  auto view = source_->OrderDetails(ctx, pharmacy, order);
  if (!view) return view;
  bool liveKnown = !localOnly_ && enrichTracking(ctx, pharmacy, order, *view);
  knownTracking(ctx, pharmacy, order, liveKnown, *view);
  return view;
}

// True only when the shipments came from the live order. A read that brought nothing but prices
// returns false, so it does not mark the view's shipments as fresh.
bool trackingOrderDetails::enrichTracking(const Context& ctx, const tenant::ID& pharmacy,
                                          const orders::OrderNumber& order, httpapi::OrderDetailsView& view) const {
  bool needsTracking = view.shipments.empty() && orders::ChannelOf(view.deliveryType) == orders::Channel::kShipping;
  // An order without items counts as priced and causes no live read on that account.
  bool priced = std::all_of(view.items.begin(), view.items.end(),
                            [](const httpapi::OrderItemView& i) { return i.pricePerGram.has_value(); });
  if (!needsTracking && priced) return false;
  if (foreign_.interim == nullptr || foreign_.demo) return false;
  if (foreign_.config) {
    auto cfg = foreign_.config(ctx, pharmacy);
    // With a configuration function set, a failed lookup stops the live read just as any mode
    // other than the partner API does. Without the function the mode is not checked.
    if (!cfg || cfg->Mode() != shop::Mode::kPartnerAPI) return false;
  }
  auto live = foreign_.interim->Order(ctx, pharmacy, order.String());
  // The answer must carry the very number asked for, or another order's shipments and prices would
  // end up in this view.
  if (!live || live->Number != order.String()) return false;
  bool known = false;
  // A known but empty list counts too: the view then states that there are no shipments, and that
  // answer is remembered.
  if (needsTracking && live->ShipmentsKnown) {
    view.shipments.clear();
    for (const shop::OrderShipment& s : live->Shipments) view.shipments.push_back({s.Tracking, s.Carrier});
    view.shipmentsKnown = true;
    known = true;
  }
  view = supplementOrderPrices(std::move(view), *live);
  return known;
}

void trackingOrderDetails::knownTracking(const Context& ctx, const tenant::ID& pharmacy,
                                         const orders::OrderNumber& order, bool liveKnown,
                                         httpapi::OrderDetailsView& view) const {
  const std::string& number = order.String();
  if (const auto& memory = foreign_.liveDetails) {
    auto remembered = memory->recall(pharmacy, number);
    // Live shipments are stored even over a cached source; the reader's own only outside cache
    // mode and when not empty. Otherwise remembered shipments replace those in the view, so in
    // cache mode they win over a cached list.
    if (liveKnown || (!cacheMode() && !view.shipments.empty())) {
      memory->remember(pharmacy, number, view.shipments);
    } else if (remembered) {
      view.shipments = std::move(*remembered);
      view.shipmentsKnown = true;
    }
    if (cacheMode()) {
      if (orders::IsGenericDelivery(view.deliveryValue)) {
        if (auto method = memory->method(pharmacy, number)) {
          // The carrier is tested on its own, so a specific one survives while the generic
          // delivery value is replaced.
          if (orders::IsGenericDelivery(view.carrier)) view.carrier = *method;
          view.deliveryValue = *method;
        }
      }
    } else if (orders::IsParcelService(view.deliveryValue)) {
      memory->rememberMethod(pharmacy, number, view.deliveryValue);
    } else {
      // A current value that names no parcel service erases the earlier method, which cached
      // answers would otherwise go on showing.
      memory->forgetMethod(pharmacy, number);
    }
  }
  if (foreign_.labelRecords == nullptr) return;
  auto label = foreign_.labelRecords->Label(ctx, pharmacy, number);
  // A failed lookup and an order without a label are treated alike: the view stays as it is.
  if (!label || !label->has_value()) return;
  const shipping::Label& l = **label;
  bool dhl = l.Carrier == shipping::Carrier::kDHL || l.Carrier == shipping::Carrier::kDHLExpress;
  if (l.Simulated || !dhl || l.Tracking.empty()) return;
  // Added after the memory was written, so the label's shipment is not remembered by this call but
  // looked up again for the next answer.
  view.shipments = withShipment(std::move(view.shipments), l.Tracking, shipping::String(l.Carrier));
  view.shipmentsKnown = true;
}

std::function<std::shared_ptr<httpapi::OrderDetailsReader>(std::shared_ptr<httpapi::OrderDetailsReader>, bool)>
trackingWrapper(trackingIntegrations foreign) {
  // Each reader gets a copy of the integrations, but the pointers in it are shared, so readers
  // made by one wrapper use the same memory. They are never local only; cacheSource alone decides
  // on cache mode.
  return [foreign = std::move(foreign)](std::shared_ptr<httpapi::OrderDetailsReader> inner, bool cacheSource) {
    return std::make_shared<trackingOrderDetails>(std::move(inner), foreign, false, cacheSource);
  };
}

}  // namespace veltrano::app
