// The demonstration installation's product catalogue and the instant its sample data is dated from.
#pragma once

#include <vector>

#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog_product.h"

namespace veltrano::demodata {

// 15 August 2026, 09:00:00 UTC. Demonstration data is dated relative to it, not to the wall clock.
time::Time ReferenceTime();

// A fresh list of the 24 demonstration products on every call: three fixed ones, then 21 generated.
// Every name carries "[TEST]".
std::vector<inventory::CatalogProduct> Catalog();

}  // namespace veltrano::demodata
