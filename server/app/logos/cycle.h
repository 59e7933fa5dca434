// The "pharmacy logo" background cycle: keeps each pharmacy's fetched logo current.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/documents/sources.h"
#include "server/app/logos/logos.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {
class Pharmacy;
}  // namespace veltrano::servermanagement

namespace veltrano::app {

// The server administration's pharmacy record, which keeps its logo itself.
class administeredPharmacy {
 public:
  virtual ~administeredPharmacy() = default;
  [[nodiscard]] virtual Error EnsureLogo(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The server administration's pharmacy record as the cycle sees it; none without a record.
std::shared_ptr<administeredPharmacy> administeredPharmacyOf(std::shared_ptr<servermanagement::Pharmacy> pharmacy);

struct logoCycleIntegrations {
  std::shared_ptr<administeredPharmacy> adminPharmacy;  // present in an installed server
  pharmacyList dataPharmacies;
  installationKind demo;
  bool canResolve = false;  // a configured pharmacy or a resolver of the bound one
  pharmacyList currentPharmacies;
  std::shared_ptr<servermanagement::DataGate> gate;  // may be absent
};

inline constexpr std::string_view kLogoCycleName = "pharmacy logo";

// The cycle's options, or none: without integrations, in a demonstration installation, or when no pharmacy can be
// named.
std::optional<periodicOptions> buildPharmacyLogoCycle(const logoCycleIntegrations* integrations,
                                                      const log::Logger& logger,
                                                      std::shared_ptr<logoSurface> settingsLogos);

}  // namespace veltrano::app
