// Writes from the pharmacy's stock screens to the partner shop: a product's availability with its sale
// price, and the new stock of one batch with the reason for the correction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory {

// Why a batch's stock is corrected; the number is sent as it is. There is no reason 5.
enum class AdjustmentReason : std::int32_t {
  kExpiry = 1,
  kDestruction = 2,
  kBatchRecall = 3,
  kReturn = 4,
  kOther = 6,  // needs a note
  kCrumbled = 7,
  kDefekturProduction = 8,
  kStocktaking = 9,
  kRetentionSample = 10,
  kFillingDifference = 11,
};
int WireValue(AdjustmentReason r);
bool ValidReason(AdjustmentReason r);

struct AvailabilityChange {
  std::string ProductID;  // the shop's product identifier
  inventory::Kind Kind = inventory::Kind::kUndeclared;
  inventory::Availability Availability = inventory::Availability::kNone;
  inventory::PricePerGram PricePerGram;  // the sale price the shop takes with the change

  // "validation.required" without product, availability or a price above 0.
  [[nodiscard]] Error Validate() const;
};

struct StockAdjustment {
  std::string ProductID;
  inventory::Kind Kind = inventory::Kind::kUndeclared;
  std::string Charge;  // batch number
  Grams Quantity;      // the batch's new stock, not a difference
  AdjustmentReason Reason{};
  std::string Note;

  // "validation.required" without product or charge, "validation.out_of_range" below 0,
  // "validation.required" for an unknown reason or reason 6 without a note.
  [[nodiscard]] Error Validate() const;
};

// Carries a change to the shop; implemented by the shop adapters and the application layer.
class StockWriter {
 public:
  virtual ~StockWriter() = default;
  [[nodiscard]] virtual Error SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                              const AvailabilityChange& change) = 0;
  [[nodiscard]] virtual Error AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                          const StockAdjustment& adjustment) = 0;
};

// Validates each change and hands it to the writer; without a writer every write is refused with the
// absence code. The pharmacy is the writer's to check.
class StockWriteService {
 public:
  StockWriteService(std::shared_ptr<StockWriter> writer, std::string absence)
      : writer_(std::move(writer)), absence_(std::move(absence)) {}

  bool Enabled() const { return writer_ != nullptr; }
  // None with a writer; else the absence code, "inventory.write_disabled" when that is empty.
  [[nodiscard]] Error Refusal() const;
  [[nodiscard]] Error SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                      const AvailabilityChange& change) const;
  [[nodiscard]] Error AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                  const StockAdjustment& adjustment) const;

 private:
  std::shared_ptr<StockWriter> writer_;
  std::string absence_;
};

}  // namespace veltrano::inventory
