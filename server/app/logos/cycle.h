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
#include "server/app/documents/sources.h"
#include "server/app/logos/logos.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {
class Pharmacy;
}  // namespace veltrano::servermanagement

namespace veltrano::app {

// The installation's pharmacies cannot name the one a background cycle runs for.
inline const Error kErrNoCyclePharmacy =
    errors::New("app: the background cycles need the pharmacy they run for (VELTRANO_PHARMACY)");

using pharmacyList = std::function<Result<std::vector<tenant::ID>>(const Context& ctx)>;

// What a periodic cycle runs: for each pharmacy of a pass, the pass under its own time limit.
struct periodicCycle {
  std::string Name;
  time::Duration Interval{};
  time::Duration PerPharmacy{};  // time limit of one pharmacy's pass
  bool FirstPassAtStart = false;
  bool AnchoredToStart = false;  // false: the next pass is due an interval after the previous one ended
  bool BackOff = false;
  pharmacyList Pharmacies;
  std::function<Error(const Context& ctx, const tenant::ID& pharmacy)> Pass;
};

// The server administration's pharmacy record, which keeps its logo itself.
class administeredPharmacy {
 public:
  virtual ~administeredPharmacy() = default;
  [[nodiscard]] virtual Error EnsureLogo(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The server administration's pharmacy record as the cycle sees it; none without a record.
std::shared_ptr<administeredPharmacy> administeredPharmacyOf(std::shared_ptr<servermanagement::Pharmacy> pharmacy);

// The installation's data gate, taken as a reader; the answer releases it.
class dataGate {
 public:
  virtual ~dataGate() = default;
  virtual Result<std::function<void()>> Read(const Context& ctx) = 0;
};

struct logoCycleIntegrations {
  std::shared_ptr<administeredPharmacy> adminPharmacy;  // present in an installed server
  pharmacyList dataPharmacies;
  installationKind demo;
  bool canResolve = false;  // a configured pharmacy or a resolver of the bound one
  pharmacyList currentPharmacies;
  std::shared_ptr<dataGate> gate;  // may be absent
};

inline constexpr std::string_view kLogoCycleName = "pharmacy logo";

// The cycle, or none: without integrations, in a demonstration installation, or when no pharmacy can be
// named.
std::optional<periodicCycle> buildPharmacyLogoCycle(const logoCycleIntegrations* integrations,
                                                    const log::Logger& logger,
                                                    std::shared_ptr<logoSurface> settingsLogos);

}  // namespace veltrano::app
