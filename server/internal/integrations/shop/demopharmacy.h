// The demonstration pharmacy the simulated shop is seeded with: orders in every status, the
// demonstration catalogue, lots and platform listings, all marked "[TEST]" and dated from one moment.
#pragma once

#include "base/time/time.h"
#include "server/internal/integrations/shop/simulator.h"

namespace veltrano::shop {

// Every time is placed relative to at, so that the demonstration always looks current.
DemoPharmacy DemoPharmacyAt(time::Time at);

}  // namespace veltrano::shop
