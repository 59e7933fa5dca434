// The in-memory shop of one pharmacy, seeded with demonstration data: it answers the partner client's
// reads and writes with the same records and error codes, without a network.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/budget.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrSimulatorNeedsClock = errors::New("shop: the simulator needs a clock");
inline const Error kErrLotUnknown = errors::New("shop: the lot is not known for this product");

// How one sales platform offers a product.
struct PlatformListing {
  std::string Platform;
  bool Online = false;
  inventory::Grams Stock;
  bool StockKnown = false;
  inventory::PricePerGram Price;
  bool PriceKnown = false;

  friend bool operator==(const PlatformListing&, const PlatformListing&) = default;
};

// The simulated shop's data, also the form the seed is handed over in. Orders keep their list order,
// which is the order of every answer.
struct DemoPharmacy {
  std::vector<Order> Orders;
  std::vector<inventory::CatalogProduct> Products;
  std::unordered_map<std::string, std::vector<Lot>> Lots;                   // by product id
  std::unordered_map<std::string, std::vector<PlatformListing>> Platforms;  // by product id

  // Every order with its own lines, and copies of the product list and of every lot and listing list.
  DemoPharmacy Clone() const;
};

// One mutex guards the state; every answer is a copy the caller may keep and change.
class Simulator final : public OrderSource,
                        public LocalOrderDetails,
                        public orderSnapshotSource,
                        public TargetedSource,
                        public RangeSource,
                        public CatalogueSource,
                        public LotSource,
                        public StockWriter {
 public:
  Simulator(tenant::ID owner, DemoPharmacy state, Clock now)
      : owner(std::move(owner)), now(std::move(now)), state(std::move(state)) {}

  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const override;
  // Rows without lines, in list order; at most Limit when it is above 0.
  Result<std::vector<shop::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy, orders::Status status,
                                                  const ListQuery& query) const override;
  // Only the status text changes; no transition rule applies.
  Result<StatusOutcome> SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                  const StatusWrite& write) const override;

  Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view number) const override;
  // Every order that holds stock, in list order: the seed alone holds more than the partner's cap.
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context& ctx,
                                                          const tenant::ID& pharmacy) const override;
  Result<std::vector<shop::Order>> OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const override;
  // An unknown number is an empty page.
  Result<FilteredPage> OrderPage(const Context& ctx, const tenant::ID& pharmacy,
                                 const orders::OrderNumber& number) const override;
  // Created in [from, to); orders without a creation time never.
  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                 time::Time to) const override;
  Result<std::vector<inventory::CatalogProduct>> Products(const Context& ctx,
                                                          const tenant::ID& pharmacy) const override;
  // The kind is not used.
  Result<std::vector<Lot>> Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                inventory::Kind kind) const override;
  Result<std::vector<PlatformListing>> PlatformListings(const Context& ctx, const tenant::ID& pharmacy,
                                                        const std::string& productID) const;
  // Online and sale price of the product.
  [[nodiscard]] Error SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                      const inventory::AvailabilityChange& change) override;
  // Quantity is the lot's new remaining amount.
  [[nodiscard]] Error AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                  const inventory::StockAdjustment& adjustment) override;

 private:
  [[nodiscard]] Error enter(const Context& ctx, const tenant::ID& pharmacy) const;
  // The first order whose number equals the trimmed text; null for none or a blank text.
  shop::Order* find(std::string_view number) const;

  tenant::ID owner;
  Clock now;  // kept for the partner client's shape; no operation reads it
  mutable std::mutex mu;
  mutable DemoPharmacy state;  // guarded by mu
};

// A simulator of pharmacy over a deep copy of seed.
Result<std::shared_ptr<Simulator>> NewSimulator(const tenant::ID& pharmacy, const DemoPharmacy& seed, Clock now);

}  // namespace veltrano::shop
