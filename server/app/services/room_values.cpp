/*
 * Fills the gaps in a room's order list from the stored office rows, and turns local product
 * prices into the analytics catalogue. RoomOrders asks the wrapped reader first, then the office
 * rows, and hands both lists to withOfficeValues, which joins them by order number. A reader
 * failure ends the call before the office is asked, while a cold snapshot merely leaves the list
 * unfilled.
 */
#include "server/app/services/room_values.h"

#include <cmath>
#include <map>
#include <string>

#include "server/app/orders/office_cache.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

class cachedOfficeRows final : public officeRowsReader {
 public:
  explicit cachedOfficeRows(std::shared_ptr<persistentOfficeCache> cache) : cache_(std::move(cache)) {}
  Result<std::vector<orders::OfficeRow>> RoomDisplayRows(const Context& ctx, const tenant::ID& pharmacy) override {
    return cache_->RoomDisplayRows(ctx, pharmacy);
  }

 private:
  std::shared_ptr<persistentOfficeCache> cache_;
};

}  // namespace

roomDisplayValues::roomDisplayValues(std::shared_ptr<httpapi::RoomOrderReader> source,
                                     std::shared_ptr<persistentOfficeCache> office)
    : source_(std::move(source)), office_(std::make_shared<cachedOfficeRows>(std::move(office))) {}

std::shared_ptr<httpapi::RoomOrderReader> withRoomDisplayValues(std::shared_ptr<httpapi::RoomOrderReader> rooms,
                                                                std::shared_ptr<persistentOfficeCache> cache) {
  // Without a cache the caller gets the same pointer back, and a null reader stays null, so a
  // wrapper made here holds neither as null.
  if (!rooms || !cache) return rooms;
  return std::make_shared<roomDisplayValues>(std::move(rooms), std::move(cache));
}

std::vector<stations::Order> withOfficeValues(const std::vector<stations::Order>& list,
                                              const std::vector<orders::OfficeRow>& rows) {
  std::map<std::string, const orders::OfficeRow*, std::less<>> byNumber;
  // A repeated number overwrites the earlier entry. The map points into rows, which must not
  // change while it is in use.
  for (const orders::OfficeRow& row : rows) byNumber[row.Number.String()] = &row;
  std::vector<stations::Order> out = list;
  for (stations::Order& order : out) {
    auto it = byNumber.find(order.Number);
    if (it == byNumber.end()) continue;
    const orders::OfficeRow& row = *it->second;
    // An order with an empty ID matches on the number alone; order 1003 of sh-3 takes nothing from
    // a row of sh-other.
    if (!order.ID.empty() && order.ID != row.ShopID) continue;
    // The flag decides, not the amount, so a known value of 0 is kept.
    if (!order.ValueKnown && row.ValueKnown) {
      order.Value = row.Value;
      order.ValueKnown = true;
    }
    if (order.PaymentAttribute.empty()) order.PaymentAttribute = row.PaymentAttribute;
    order.HasCustomerMessage = order.HasCustomerMessage || row.HasCustomerMessage;
    order.HasInternalNote = order.HasInternalNote || row.HasInternalNote;
  }
  return out;
}

Result<std::vector<stations::Order>> roomDisplayValues::RoomOrders(const Context& ctx, const tenant::ID& tenant,
                                                                   stations::Room room,
                                                                   const std::vector<orders::Status>& statuses) {
  auto listed = source_->RoomOrders(ctx, tenant, room, statuses);
  if (!listed) return Fail(listed.error());
  auto rows = office_->RoomDisplayRows(ctx, tenant);
  if (!rows) {
    // Other office errors fail the whole call, although the reader's list is at hand.
    if (apperr::HasCode(rows.error(), "data.snapshot_cold")) return listed;
    return Fail(rows.error());
  }
  return withOfficeValues(*listed, *rows);
}

analytics::Num purchasePriceOf(inventory::PricePerGram cents) {
  const double euros = static_cast<double>(cents.Int()) / 100.0;
  // The negated test also rejects NaN. 1234 cents give 12.34; 0 and -5 give an unset Num.
  if (!(euros > 0) || !std::isfinite(euros)) return analytics::Num();
  return analytics::NewNum(euros);
}

Result<analytics::Catalog> purchaseCatalogue::PurchaseCatalog(const Context& ctx, const tenant::ID& tenant) {
  auto products = catalogue_->All(ctx, tenant);
  if (!products) return Fail(products.error());
  std::vector<analytics::CatalogEntry> entries;
  entries.reserve(products->size());
  for (const inventory::Product& p : *products) {
    // A product without a usable price is still entered, with its price unset.
    entries.push_back({p.Key, p.PZN, p.Slug, purchasePriceOf(p.EKPricePerGram)});
  }
  return analytics::NewCatalog(entries);
}

}  // namespace veltrano::app
