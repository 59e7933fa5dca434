/*
 * Hands the shop's builder calls on to the free functions of this namespace, so that a caller can
 * work through the Surfaces interface. The adapters take a little more: their inputs are filled
 * from the partner or the simulator, the order source may be wrapped, and the finished set is
 * moved into shared ownership.
 */
#include "server/internal/integrations/shop/surfaces.h"

#include "server/internal/integrations/shop/demopharmacy.h"
#include "server/internal/integrations/shop/testmode.h"

namespace veltrano::shop {

// The shop:: prefix is needed: inside the class the plain name finds this method, which would then
// call itself.
DemoPharmacy AdapterSurfaces::DemoPharmacyAt(time::Time at) const { return shop::DemoPharmacyAt(at); }

Result<std::shared_ptr<shop::Simulator>> AdapterSurfaces::NewSimulator(const tenant::ID& pharmacy, DemoPharmacy data,
                                                                       Clock now) const {
  return shop::NewSimulator(pharmacy, data, std::move(now));
}

Result<std::shared_ptr<Adapters>> AdapterSurfaces::NewAdapters(const AdapterParts& parts) const {
  AdaptersInputs in;
  // A partner wins when both are given. With neither, the sources stay null and shop::NewAdapters
  // has to judge the empty inputs.
  if (parts.Partner != nullptr) {
    in.Office = parts.Partner;
    in.Orders = parts.Partner;
    in.Range = parts.Partner;
    in.Catalogue = parts.Partner;
    in.Postage = parts.Partner;
  } else if (parts.Simulator != nullptr) {
    in.Orders = parts.Simulator;
    in.Range = parts.Simulator;
    in.Catalogue = parts.Simulator;
    in.Lots = parts.Simulator;
    in.Writes = parts.Simulator;
  }
  // Must follow the choice above, since it wraps whatever was chosen. Without the null check, a
  // wrapper around nothing would hide the missing source.
  if (parts.TestMode && in.Orders != nullptr) in.Orders = std::make_shared<testModeSource>(parts.Pharmacy, in.Orders);
  in.Now = parts.Now;
  in.CatalogSnapshots = parts.CatalogSnapshots;
  auto adapters = shop::NewAdapters(std::move(in));
  if (!adapters) return Fail(adapters.error());
  return std::make_shared<Adapters>(std::move(*adapters));
}

}  // namespace veltrano::shop
