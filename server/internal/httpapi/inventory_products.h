// The product list of the inventory area: the shop catalogue searched, filtered, summarised, sorted and
// paged, with the pharmacy's own PZNs in place of the shop's.
#pragma once

#include "base/http/http.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The opening steps, then serveProducts for the session's pharmacy.
void handleProducts(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps);

// The whole list for the given pharmacy; also the administration surface's way to it.
void serveProducts(http::ResponseWriter& w, const http::Request& r, const tenant::ID& pharmacy,
                   const InventoryDeps& deps);

}  // namespace veltrano::httpapi
