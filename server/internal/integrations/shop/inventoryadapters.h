// The stock ports of the inventory domain over one shop source: the stock lots of every catalogue
// product as batches, and the grams that open orders hold per product.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// The lots of every catalogue product, read product by product.
class batchAdapter final : public httpapi::BatchSource {
 public:
  batchAdapter(std::shared_ptr<httpapi::Catalogue> catalogue, std::shared_ptr<LotSource> lots)
      : catalogue(std::move(catalogue)), lots(std::move(lots)) {}

  // A named product's lot error comes back at once; over all products an error comes back only when
  // no product could be read.
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;

  std::shared_ptr<httpapi::Catalogue> catalogue;
  std::shared_ptr<LotSource> lots;
};

// What the orders that hold stock reserve, by reservation key.
class reservationAdapter final : public inventory::ReservationSource {
 public:
  explicit reservationAdapter(std::shared_ptr<LocalOrderDetails> src) : src(std::move(src)) {}

  // One line without a readable amount refuses the whole read: the stock view must not count it as 0.
  Result<inventory::Reservations> ReservedGrams(const Context& ctx, const tenant::ID& pharmacy) override;

  std::shared_ptr<LocalOrderDetails> src;  // absent: "data.snapshot_cold"
};

// The process-wide memo of the last unreadable reserved line per pharmacy: the warning is written once
// while the same line keeps being refused.
void reportUnreadableReservation(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                 std::string_view slug);
void forgetUnreadableReservation(const tenant::ID& pharmacy);

}  // namespace veltrano::shop
