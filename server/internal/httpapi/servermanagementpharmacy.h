// The pharmacy routes of the administration surface: the master data, and the logo's upload, answer and
// removal.
#pragma once

#include <cstdint>
#include <memory>

#include "base/http/mux.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/pharmacy.h"

namespace veltrano::httpapi {

struct serverManagementHTTP;

inline constexpr std::int64_t kPharmacyLogoLimit = 2097152;

// The raw body rule of the logo upload.
body::RawPolicy pharmacyLogoPolicy();

// The pharmacy service of the routes over the server administration's pharmacy record.
std::shared_ptr<ServerPharmacy> serverPharmacyOf(std::shared_ptr<servermanagement::Pharmacy> pharmacy);

// Rows of the route table: the data route and the logo route.
void registerPharmacyRoutes(http::ServeMux& mux, std::shared_ptr<const serverManagementHTTP> surface);

}  // namespace veltrano::httpapi
