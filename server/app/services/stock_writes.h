// The shop's stock writes released by the pharmacy's own switch, and whether the integrations can tell
// the expiry of stock at all.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Whether the pharmacy has switched stock writes on.
using stockWriteSwitch = std::function<Result<bool>(const Context& ctx, const tenant::ID& pharmacy)>;

// Passes each write on only while the switch is on; off answers "inventory.write_disabled" and the
// wrapped writer is not called.
class releasedStockWriter final : public inventory::StockWriter {
 public:
  releasedStockWriter(std::shared_ptr<inventory::StockWriter> writer, stockWriteSwitch enabled)
      : writer_(std::move(writer)), enabled_(std::move(enabled)) {}

  [[nodiscard]] Error SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                      const inventory::AvailabilityChange& change) override;
  [[nodiscard]] Error AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                  const inventory::StockAdjustment& adjustment) override;

 private:
  [[nodiscard]] Error released(const Context& ctx, const tenant::ID& pharmacy) const;

  std::shared_ptr<inventory::StockWriter> writer_;
  stockWriteSwitch enabled_;
};

// Whether the expiry and stock routes can serve: the batches and the reservations seams exist.
bool inventoryExpiryAvailable(const integrations* rec);

}  // namespace veltrano::app
