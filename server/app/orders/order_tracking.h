// Order tracking: an order that is shipped without a shipment on record, or that has an item without a
// price, is read once more live over the dashboard; the shipments and parcel method seen are remembered
// per order so that answers from the cached records show them too; a carrier label the pharmacy booked
// itself adds its shipment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/orders/interim_session.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/shippinglabels/shippinglabels.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Observations of the live reads, as long as the process lives. Each map is emptied whole before a new
// key is added once it holds kLiveDetailBound entries: the live read restores what matters.
class liveDetailMemory {
 public:
  static constexpr std::size_t kLiveDetailBound = 5000;

  void remember(const tenant::ID& pharmacy, const std::string& number,
                const std::vector<httpapi::OrderShipmentView>& shipments);
  std::optional<std::vector<httpapi::OrderShipmentView>> recall(const tenant::ID& pharmacy,
                                                                const std::string& number) const;
  void rememberMethod(const tenant::ID& pharmacy, const std::string& number, const std::string& method);
  void forgetMethod(const tenant::ID& pharmacy, const std::string& number);
  std::optional<std::string> method(const tenant::ID& pharmacy, const std::string& number) const;

 private:
  using key = std::pair<tenant::ID, std::string>;
  mutable std::mutex mu_;
  std::map<key, std::vector<httpapi::OrderShipmentView>> shipments_;  // guarded by mu_
  std::map<key, std::string> methods_;                                // guarded by mu_
};

// The list with one more shipment, unless one with the same tracking number is in it already.
std::vector<httpapi::OrderShipmentView> withShipment(std::vector<httpapi::OrderShipmentView> shipments,
                                                     const std::string& tracking, const std::string& carrier);

// What the tracking takes of the integrations; each may be absent.
struct trackingIntegrations {
  std::shared_ptr<dashboardInterim> interim;  // the live dashboard order reader
  bool demo = false;
  shopConfigFunc config;  // the shop pool's configuration function
  std::shared_ptr<liveDetailMemory> liveDetails;
  std::shared_ptr<shippinglabels::ShippingLabelRecords> labelRecords;
};

class trackingOrderDetails final : public httpapi::OrderDetailsReader {
 public:
  // localOnly: never reads live (the cached chain); cacheSource: over cached data that must not
  // overwrite what was remembered. Either is cache mode.
  trackingOrderDetails(std::shared_ptr<httpapi::OrderDetailsReader> source, trackingIntegrations foreign,
                       bool localOnly, bool cacheSource)
      : source_(std::move(source)), foreign_(std::move(foreign)), localOnly_(localOnly), cacheSource_(cacheSource) {}

  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;

 private:
  bool enrichTracking(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& order,
                      httpapi::OrderDetailsView& view) const;
  void knownTracking(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& order, bool liveKnown,
                     httpapi::OrderDetailsView& view) const;
  bool cacheMode() const { return localOnly_ || cacheSource_; }

  std::shared_ptr<httpapi::OrderDetailsReader> source_;
  trackingIntegrations foreign_;
  bool localOnly_;
  bool cacheSource_;
};

// The tracking wrapper of the label composition: cache mode when cacheSource.
std::function<std::shared_ptr<httpapi::OrderDetailsReader>(std::shared_ptr<httpapi::OrderDetailsReader>, bool)>
trackingWrapper(trackingIntegrations foreign);

}  // namespace veltrano::app
