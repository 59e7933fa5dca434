/*
 * Resolves the one pharmacy a data cycle works for and runs a fetch for it. Without a native
 * identity, the pharmacy comes from the installation's current one and the fetch is called
 * directly. With a native identity, the bound repository decides, and the fetch runs inside the
 * data gate, which resolves the pharmacy again on every attempt.
 */
#include "server/app/cycles/cycle_pharmacies.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::app {

namespace {

Result<std::vector<tenant::ID>> currentOf(const Context& ctx, const installationPharmacies* pharmacies) {
  if (pharmacies == nullptr) return Fail(kErrNoCyclePharmacy);
  auto current = pharmacies->current(ctx);
  if (!current) return Fail(current.error());
  return std::vector<tenant::ID>{*current};
}

}  // namespace

Result<std::vector<tenant::ID>> dataPharmacies(const Context& ctx, installationIdentitySource* identity,
                                               const installationPharmacies* pharmacies) {
  if (identity == nullptr || !identity->native()) return currentOf(ctx, pharmacies);
  if (!identity->boundRepository()) return Fail(apperr::New("internal.unavailable"));
  auto data = identity->boundRepository()->LoadData(ctx);
  if (!data) return Fail(data.error());
  // A set flag means an installation is bound. When it is unset, staging is answered only if the
  // identity reports itself healthy; otherwise the caller gets an error, not an empty list.
  if (data->second) return currentOf(ctx, pharmacies);
  if (identity->healthyUnbound(ctx))
    return std::vector<tenant::ID>{*tenant::ParseStored(servermanagement::kStagingTenant)};
  return Fail(apperr::New("internal.unavailable"));
}

Error retrieveData(const Context& ctx, installationIdentitySource* identity, const installationPharmacies* pharmacies,
                   const tenant::ID& pharmacy, const pharmacyFetch& fetch) {
  if (identity == nullptr || !identity->native()) return fetch(ctx, pharmacy);
  const auto& gate = identity->dataGate();
  if (!gate) return apperr::New("internal.unavailable");
  const bool staging = pharmacy.String() == servermanagement::kStagingTenant;
  // Lives outside the callback so that the count survives when the gate calls it again.
  int attempts = 0;
  return gate->Retrieve(ctx, [&](const Context& attempt) -> Error {
    const bool retry = attempts++ > 0;
    auto listed = dataPharmacies(attempt, identity, pharmacies);
    if (!listed) return listed.error();
    // A request for Q while P is listed ends in a conflict before fetch is called. A staging
    // request retried after P was bound goes on with P, so fetch receives the listed pharmacy and
    // not the requested one.
    if (listed->size() == 1 && ((*listed)[0] == pharmacy || (retry && staging))) return fetch(attempt, (*listed)[0]);
    return apperr::New("resource.conflict");
  });
}

}  // namespace veltrano::app
