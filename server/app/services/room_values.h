// Two read adapters that complete what the API shows: room order lists with the values the stored
// office list knows, and purchase prices from the local catalogue.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

class persistentOfficeCache;

// The office rows, with the display rows, of the stored office snapshot; "data.snapshot_cold" before
// the first one.
class officeRowsReader {
 public:
  virtual ~officeRowsReader() = default;
  virtual Result<std::vector<orders::OfficeRow>> RoomDisplayRows(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The room order reader with the gaps in value, payment attribute and message flags filled from the
// stored office list.
class roomDisplayValues final : public httpapi::RoomOrderReader {
 public:
  roomDisplayValues(std::shared_ptr<httpapi::RoomOrderReader> source, std::shared_ptr<officeRowsReader> office)
      : source_(std::move(source)), office_(std::move(office)) {}
  // Over the stored office cache of the partner dashboard.
  roomDisplayValues(std::shared_ptr<httpapi::RoomOrderReader> source, std::shared_ptr<persistentOfficeCache> office);

  Result<std::vector<stations::Order>> RoomOrders(const Context& ctx, const tenant::ID& tenant, stations::Room room,
                                                  const std::vector<orders::Status>& statuses) override;

 private:
  std::shared_ptr<httpapi::RoomOrderReader> source_;
  std::shared_ptr<officeRowsReader> office_;
};

// The room reader the office cache wiring leaves: rooms over the cache, or rooms unchanged without either.
std::shared_ptr<httpapi::RoomOrderReader> withRoomDisplayValues(std::shared_ptr<httpapi::RoomOrderReader> rooms,
                                                                std::shared_ptr<persistentOfficeCache> cache);

// The orders with what the applying office rows know; the list given is not changed.
std::vector<stations::Order> withOfficeValues(const std::vector<stations::Order>& orders,
                                              const std::vector<orders::OfficeRow>& rows);

// The analytics purchase prices from the local product catalogue, in euros per gram.
class purchaseCatalogue final : public httpapi::AnalyticsCatalogue {
 public:
  explicit purchaseCatalogue(std::shared_ptr<inventory::LocalCatalogue> catalogue) : catalogue_(std::move(catalogue)) {}
  Result<analytics::Catalog> PurchaseCatalog(const Context& ctx, const tenant::ID& tenant) override;

 private:
  std::shared_ptr<inventory::LocalCatalogue> catalogue_;
};

// Cents per gram as euros per gram; unset unless above 0 and finite.
analytics::Num purchasePriceOf(inventory::PricePerGram cents);

}  // namespace veltrano::app
