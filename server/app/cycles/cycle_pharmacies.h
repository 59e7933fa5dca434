// The one pharmacy the partner-data cycles run for, and their retrieval under the data gate.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/common/identity.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Exactly one pharmacy on success: the installation's current one; a native server unbound but
// healthy answers the staging scope.
Result<std::vector<tenant::ID>> dataPharmacies(const Context& ctx, installationIdentitySource* identity,
                                               const installationPharmacies* pharmacies);

using pharmacyFetch = std::function<Error(const Context& ctx, const tenant::ID& pharmacy)>;

// fetch for pharmacy under the native server's data gate; only a retry of a staging retrieval may go on
// for the pharmacy bound meanwhile, any other pharmacy than the served one is "resource.conflict".
Error retrieveData(const Context& ctx, installationIdentitySource* identity, const installationPharmacies* pharmacies,
                   const tenant::ID& pharmacy, const pharmacyFetch& fetch);

}  // namespace veltrano::app
