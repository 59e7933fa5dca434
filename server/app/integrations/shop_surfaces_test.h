// The real shop builders for tests that change only how adapters are built.
#pragma once

#include <memory>

#include "server/internal/integrations/shop/surfaces.h"

namespace veltrano::app {

class forwardingSurfaces : public shop::Surfaces {
 public:
  shop::DemoPharmacy DemoPharmacyAt(time::Time at) const override { return real.DemoPharmacyAt(at); }
  Result<std::shared_ptr<shop::Simulator>> NewSimulator(const tenant::ID& pharmacy, shop::DemoPharmacy data,
                                                        shop::Clock now) const override {
    return real.NewSimulator(pharmacy, std::move(data), std::move(now));
  }
  Result<std::shared_ptr<shop::Adapters>> NewAdapters(const shop::AdapterParts& parts) const override {
    return real.NewAdapters(parts);
  }
  shop::AdapterSurfaces real;
};

}  // namespace veltrano::app
