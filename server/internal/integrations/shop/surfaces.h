// The one real set of builders the shop opener uses: demonstration data, the simulator and the
// adapters over the partner client or the simulator.
#pragma once

#include <memory>

#include "server/internal/integrations/shop/mode.h"

namespace veltrano::shop {

// Stateless; one value serves every pharmacy.
class AdapterSurfaces final : public Surfaces {
 public:
  DemoPharmacy DemoPharmacyAt(time::Time at) const override;
  Result<std::shared_ptr<shop::Simulator>> NewSimulator(const tenant::ID& pharmacy, DemoPharmacy data,
                                                        Clock now) const override;
  // partner-api: the partner is the office reader, order, range and catalogue source and the postage
  // endpoint; simulated: the simulator is the order, range, catalogue and lot source and the stock
  // writer. The order source is wrapped for test mode when asked.
  Result<std::shared_ptr<Adapters>> NewAdapters(const AdapterParts& parts) const override;
};

}  // namespace veltrano::shop
