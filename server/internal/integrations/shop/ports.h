// The small interfaces one shop source is bound through, and the records they carry. Optional
// capabilities are separate interfaces, asked of the source on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/coverage.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/readmodel.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// How many days of orders the read model keeps; 0 or less is the whole history.
struct OrderHistoryWindow {
  std::int64_t days = 0;

  std::int64_t Days() const { return days; }
  bool IsFull() const { return days <= 0; }
  // The window's lower bound at now; zero for the whole history or a zero now.
  time::Time since(time::Time now) const {
    if (IsFull() || now.IsZero()) return time::Time();
    return now - std::chrono::hours(24) * days;
  }
};

// A status listing: rows changed since UpdatedSince (zero for all), at most Limit (0 for all).
struct ListQuery {
  time::Time UpdatedSince;
  std::int64_t Limit = 0;
};

// The outcome of SetStatus; the partner client never sets ViaDashboard or Simulated.
struct StatusOutcome {
  bool CachePending = false;
  bool Updated = false;
  bool ViaDashboard = false;
  bool Simulated = false;
};

// One stock lot of a product as the shop reports it.
struct Lot {
  std::string Charge;
  std::string Expiry;  // passed on unparsed
  inventory::Grams Remaining;
  bool RemainingKnown = false;
  inventory::PricePerGram EKPricePerGram;

  friend bool operator==(const Lot&, const Lot&) = default;
};

class OrderReader {
 public:
  virtual ~OrderReader() = default;
  virtual Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const = 0;
  virtual Result<std::vector<shop::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                          orders::Status status, const ListQuery& query) const = 0;
};

// The one required source of a pharmacy's orders.
class OrderSource : public OrderReader {
 public:
  virtual Result<StatusOutcome> SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                          const StatusWrite& write) const = 0;
};

// Orders answered from what the source holds locally, never from the shop.
class LocalOrderDetails {
 public:
  virtual ~LocalOrderDetails() = default;
  virtual Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                         std::string_view number) const = 0;
  virtual Result<std::vector<shop::Order>> LocalReservationOrders(const Context& ctx,
                                                                  const tenant::ID& pharmacy) const = 0;
};

class cachedReadRefresher {
 public:
  virtual ~cachedReadRefresher() = default;
  [[nodiscard]] virtual Error RefreshCachedReads(const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

class fullArchiveRefresher {
 public:
  virtual ~fullArchiveRefresher() = default;
  virtual Result<OrderRefreshReport> RefreshOrdersWithin(const Context& ctx, const tenant::ID& pharmacy,
                                                         OrderHistoryWindow window) const = 0;
};

class OrderCoverageReader {
 public:
  virtual ~OrderCoverageReader() = default;
  // The last remembered report; found false before the first.
  virtual std::pair<OrderRefreshReport, bool> LastOrderCoverage(const tenant::ID& pharmacy) const = 0;
};

class reservationProgressReader {
 public:
  virtual ~reservationProgressReader() = default;
  // Absent when nothing is queued.
  virtual Result<std::optional<analytics::ReservationProgress>> ReservationProgress(
      const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

class reservationContinuation {
 public:
  virtual ~reservationContinuation() = default;
  [[nodiscard]] virtual Error ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

class orderSnapshotSource {
 public:
  virtual ~orderSnapshotSource() = default;
  virtual Result<std::vector<shop::Order>> OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

class CatalogueSource {
 public:
  virtual ~CatalogueSource() = default;
  virtual Result<std::vector<inventory::CatalogProduct>> Products(const Context& ctx,
                                                                  const tenant::ID& pharmacy) const = 0;
};

// Availability and stock changes carried to the shop: the inventory domain's writer port.
using StockWriter = inventory::StockWriter;

// The status code and body of a shipment answer.
struct ShipmentAnswer {
  int Status = 0;
  std::string Body;
};

class PostageEndpoint {
 public:
  virtual ~PostageEndpoint() = default;
  virtual Result<ShipmentAnswer> CreateShipment(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                                std::string body) const = 0;
};

class RangeSource {
 public:
  virtual ~RangeSource() = default;
  virtual Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy,
                                                         time::Time from, time::Time to) const = 0;
};

class LotSource {
 public:
  virtual ~LotSource() = default;
  virtual Result<std::vector<Lot>> Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                        inventory::Kind kind) const = 0;
};

// The lots of a variant product, which the shop keeps under the variant's own id.
class VariantLotSource {
 public:
  virtual ~VariantLotSource() = default;
  virtual Result<std::vector<Lot>> VariantLots(const Context& ctx, const tenant::ID& pharmacy,
                                               const std::string& variantID, inventory::Kind kind) const = 0;
};

}  // namespace veltrano::shop
