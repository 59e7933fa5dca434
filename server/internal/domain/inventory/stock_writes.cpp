/*
 * Checks a change to a product's availability or to a batch's stock and passes it to the writer.
 * Both writes take the same path: refusal when there is no writer, then the change's own
 * validation, then the writer, whose error is returned unchanged. Nothing is stored or retried
 * here.
 */
#include "server/internal/domain/inventory/stock_writes.h"

#include <set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::inventory {

namespace {

// Reason 0, which a default-constructed adjustment carries, is left out and so refused.
const std::set<AdjustmentReason> kValidReasons = {
    AdjustmentReason::kExpiry,
    AdjustmentReason::kDestruction,
    AdjustmentReason::kBatchRecall,
    AdjustmentReason::kReturn,
    AdjustmentReason::kOther,
    AdjustmentReason::kCrumbled,
    AdjustmentReason::kDefekturProduction,
    AdjustmentReason::kStocktaking,
    AdjustmentReason::kRetentionSample,
    AdjustmentReason::kFillingDifference,
};

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

Error required() { return apperr::New("validation.required"); }

}  // namespace

int WireValue(AdjustmentReason r) { return static_cast<int>(r); }

bool ValidReason(AdjustmentReason r) { return kValidReasons.contains(r); }

Error AvailabilityChange::Validate() const {
  // The price is needed even to take a product offline.
  if (blank(ProductID) || Availability == inventory::Availability::kNone || PricePerGram.Int() <= 0) return required();
  return {};
}

Error StockAdjustment::Validate() const {
  if (blank(ProductID) || blank(Charge)) return required();
  // Checked before the reason, so -1 with a bad reason gives out_of_range; 0 is a valid new stock.
  if (Quantity.Int() < 0) return apperr::New("validation.out_of_range");
  if (!ValidReason(Reason)) return required();
  if (Reason == AdjustmentReason::kOther && blank(Note)) return required();
  return {};
}

Error StockWriteService::Refusal() const {
  if (writer_) return {};
  return apperr::New(absence_.empty() ? "inventory.write_disabled" : absence_);
}

Error StockWriteService::SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                         const AvailabilityChange& change) const {
  // Must come first: it keeps a null writer_ from being dereferenced, and without a writer even an
  // invalid change gets the absence code.
  if (Error err = Refusal()) return err;
  if (Error err = change.Validate()) return err;
  return writer_->SetAvailability(ctx, pharmacy, change);
}

Error StockWriteService::AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                     const StockAdjustment& adjustment) const {
  if (Error err = Refusal()) return err;
  if (Error err = adjustment.Validate()) return err;
  return writer_->AdjustStock(ctx, pharmacy, adjustment);
}

}  // namespace veltrano::inventory
