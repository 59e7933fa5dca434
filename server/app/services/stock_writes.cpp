#include "server/app/services/stock_writes.h"

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

Error releasedStockWriter::released(const Context& ctx, const tenant::ID& pharmacy) const {
  if (!enabled_ || !writer_) return apperr::New("inventory.write_disabled");
  auto on = enabled_(ctx, pharmacy);
  if (!on) return on.error();
  if (!*on) return apperr::New("inventory.write_disabled");
  return {};
}

Error releasedStockWriter::SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                           const inventory::AvailabilityChange& change) {
  if (Error err = released(ctx, pharmacy)) return err;
  return writer_->SetAvailability(ctx, pharmacy, change);
}

Error releasedStockWriter::AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                       const inventory::StockAdjustment& adjustment) {
  if (Error err = released(ctx, pharmacy)) return err;
  return writer_->AdjustStock(ctx, pharmacy, adjustment);
}

bool inventoryExpiryAvailable(const integrations* rec) {
  // Exactly what the expiry and stock routes need, so that a client never offers what answers 501;
  // the demonstration's shop has no batch seam either.
  if (rec == nullptr) return false;
  return rec->batches && rec->reservations;
}

}  // namespace veltrano::app
