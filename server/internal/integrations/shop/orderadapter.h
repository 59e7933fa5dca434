// The conversions of shop orders into the domain's records (orders, office rows, room inbox rows) by the
// word tables, and the two adapters that expose a shop source to the domain: the order source and the
// room and office inboxes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// The domain's order source over a shop source.
class OrderAdapter final : public orders::Source {
 public:
  explicit OrderAdapter(std::shared_ptr<OrderSource> src) : src(std::move(src)) {}

  // A source error surfaces through NotFoundAsDomain; a number that does not parse fails.
  Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) override;
  // Source errors unchanged; orders that do not convert are left out.
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                                    const orders::Query& query) override;
  // Only the target, the status read, the shop identifier and the mail fields reach the source.
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;

  std::shared_ptr<OrderSource> src;  // absent: every call fails
};

// The room inboxes and the office inbox over a shop reader.
class roomAdapter final : public httpapi::RoomOrderReader, public httpapi::OfficeOrderReader {
 public:
  explicit roomAdapter(std::shared_ptr<OrderReader> src) : src(std::move(src)) {}

  // The orders of the statuses, once each; the room itself plays no part.
  Result<std::vector<stations::Order>> RoomOrders(const Context& ctx, const tenant::ID& tenant, stations::Room room,
                                                  const std::vector<orders::Status>& statuses) override;
  // The office room's inbox statuses, whatever the filter's status; complete, canceled and unknown
  // statuses are left out before the filter applies.
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& tenant,
                                                      const orders::OfficeFilter& filter, time::Time now) override;
  // The orders of the statuses in the given order, the first of each number; numberless ones dropped.
  Result<std::vector<shop::Order>> load(const Context& ctx, const tenant::ID& tenant,
                                        const std::vector<orders::Status>& statuses) const;

  std::shared_ptr<OrderReader> src;  // absent: every call fails
};

// Every unknown word becomes the unknown value of its vocabulary; only the number can fail.
Result<orders::Order> orderOf(const shop::Order& o);
Result<orders::OfficeRow> OfficeRowOf(const shop::Order& o);
// "pickup", "express", "machine", "delivery", "standard", "expressplus" or "unknown".
std::string officeDeliveryOf(const shop::Order& o);
stations::Order stationOrderOf(const shop::Order& o);

// The domain's not-found for the shop's not-known error, keeping a refused write recognisable; every
// other error unchanged.
Error NotFoundAsDomain(const Error& err);

}  // namespace veltrano::shop
