// The small interfaces through which the HTTP layer's order, room, stock and analytics handlers read
// the shop; the shop adapters implement them without linking the HTTP layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

class OfficeOrderReader {
 public:
  virtual ~OfficeOrderReader() = default;
  virtual Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& tenant,
                                                              const orders::OfficeFilter& filter, time::Time now) = 0;
};

class RoomOrderReader {
 public:
  virtual ~RoomOrderReader() = default;
  virtual Result<std::vector<stations::Order>> RoomOrders(const Context& ctx, const tenant::ID& tenant,
                                                          stations::Room room,
                                                          const std::vector<orders::Status>& statuses) = 0;
};

struct OrderLookupRow {
  std::string orderNumber, name, reservationStatus;
  // "pickup", "shipping" or "unknown".
  std::string channel;
  static void JsonFields(json::Fields<OrderLookupRow>& f) {
    f.Field("orderNumber", &OrderLookupRow::orderNumber);
    f.Field("name", &OrderLookupRow::name);
    f.Field("reservationStatus", &OrderLookupRow::reservationStatus);
    f.Field("channel", &OrderLookupRow::channel);
  }
};

struct OrderLookupResult {
  std::vector<OrderLookupRow> orders;
  bool truncated = false;
  static void JsonFields(json::Fields<OrderLookupResult>& f) {
    f.Field("orders", &OrderLookupResult::orders);
    f.Field("truncated", &OrderLookupResult::truncated);
  }
};

class OrderLookupReader {
 public:
  virtual ~OrderLookupReader() = default;
  virtual Result<OrderLookupResult> LookupOrders(const Context& ctx, const tenant::ID& tenant,
                                                 std::string_view query) = 0;
};

// The shop catalogue of a pharmacy as last fetched; returns a catalogue whenever it returns no error.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  virtual Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx,
                                                                     const tenant::ID& pharmacy) = 0;
};

// The stock batches asked for: one product (empty: every product) of the given kinds (empty: every kind).
struct BatchQuery {
  std::string ProductID;
  std::vector<inventory::Kind> Kinds;
};

// The shop's stock batches; "inventory.endpoint_missing" when the shop offers none.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                        const BatchQuery& query) = 0;
};

class AnalyticsOrderSnapshot {
 public:
  virtual ~AnalyticsOrderSnapshot() = default;
  virtual Result<std::vector<analytics::Order>> RecentOrders(const Context& ctx, const tenant::ID& tenant,
                                                             std::int64_t limit) = 0;
};

}  // namespace veltrano::httpapi
