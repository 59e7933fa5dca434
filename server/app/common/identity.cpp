/*
 * Works out which pharmacy the installation serves. The identity source reads the server binding
 * or the setup record anew on each load, and Required and language are built on that load. On a
 * native server the first identity found is kept under the mutex and later reads are compared with
 * it. For the background cycles, installationPharmacies weighs the configured pharmacy against the
 * one that resolve finds.
 */
#include "server/app/common/identity.h"

#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

// Tells a setup that is not finished, which counts as no identity, from a real failure, which is
// passed on.
bool incomplete(const Error& err) { return apperr::HasCode(err, "setup.incomplete"); }

// The values are matched by position, so they must follow the order of the struct's fields; the
// empty one is ReservedInstanceID.
installationIdentity fromBinding(const servermanagement::BoundInstallation& b) {
  return installationIdentity{b.Tenant, b.Name, b.AccountOrigin, "", b.Language, b.Demo};
}

}  // namespace

Result<std::optional<installationIdentity>> installationIdentitySource::load(const Context& ctx) {
  if (native_) {
    // A missing repository is an error and not "none found", otherwise Required would ask for a
    // setup.
    if (!bound_) return Fail(apperr::New("internal.unavailable"));
    auto binding = bound_->LoadBound(ctx);
    if (!binding) {
      if (incomplete(binding.error())) return std::optional<installationIdentity>();
      return Fail(binding.error());
    }
    if (!binding->second) return std::optional<installationIdentity>();
    installationIdentity id = fromBinding(binding->first);
    // The comparison below covers all fields of the identity, so a changed name or language counts
    // as a change just as another tenant does.
    std::lock_guard lock(mu_);
    // A running server never switches pharmacy: a changed binding waits for the restart.
    if (accepted_ && !(*accepted_ == id)) return Fail(apperr::New("internal.unavailable"));
    if (!accepted_) accepted_ = id;
    return std::optional<installationIdentity>(id);
  }
  if (!legacy_) return std::optional<installationIdentity>();
  auto record = legacy_->Load(ctx);
  if (!record) {
    if (incomplete(record.error())) return std::optional<installationIdentity>();
    return Fail(record.error());
  }
  return std::optional<installationIdentity>(
      installationIdentity{record->Identity.Tenant, record->Identity.Name, record->AccountInstance.BaseURL,
                           record->AccountInstance.InstanceID, record->Language, record->Demo});
}

Result<std::optional<installationIdentity>> loadIdentity(installationIdentitySource* source, const Context& ctx) {
  if (!source) return Fail(apperr::New("internal.unavailable"));
  return source->load(ctx);
}

Result<bool> installationIdentitySource::Required(const Context& ctx) {
  auto found = load(ctx);
  if (!found) return Fail(found.error());
  // Reached only after a successful read, so a failure is never reported as a setup still to be
  // done.
  return !found->has_value();
}

std::string installationIdentitySource::language(const Context& ctx) {
  auto found = load(ctx);
  if (!found || !found->has_value()) return "";
  return (*found)->Language;
}

bool installationIdentitySource::healthyUnbound(const Context& ctx) {
  if (!native_ || !bound_) return false;
  // Held during the read as well, so no load can accept an identity between the check and the
  // answer.
  std::lock_guard lock(mu_);
  if (accepted_) return false;
  auto binding = bound_->LoadBound(ctx);
  return binding && !binding->second;
}

Result<tenant::ID> installationPharmacies::current(const Context& ctx) const {
  std::optional<tenant::ID> found;
  if (resolve) {
    auto r = resolve(ctx);
    if (!r) return Fail(r.error());
    found = *r;
  }
  // Nothing is bound. A native server fails here even when a pharmacy is configured; elsewhere the
  // configured one is used if there is one.
  if (!found) {
    if (authoritative) return Fail(kErrNoApprovedBinding);
    if (!configured.String().empty()) return configured;
    return Fail(kErrNoCyclePharmacy);
  }
  // A configured pharmacy does not override the bound one, it may only confirm it; an empty
  // setting agrees with any.
  if (!configured.String().empty() && !(configured == *found)) {
    return Fail(pharmacyMismatch(configured, *found));
  }
  return *found;
}

Error pharmacyMismatch(const tenant::ID& configured, const tenant::ID& bound) {
  return errors::Errorf("app: VELTRANO_PHARMACY names %q, but the setup binds the installation to %q",
                        configured.String(), bound.String());
}

Result<std::vector<tenant::ID>> installationPharmacies::Pharmacies(const Context& ctx) const {
  auto p = current(ctx);
  if (!p) return Fail(p.error());
  // On success the list always has exactly one entry; having no pharmacy is an error, not an empty
  // list.
  return std::vector<tenant::ID>{*p};
}

Result<tenant::ID> currentPharmacy(const installationPharmacies* pharmacies, const Context& ctx) {
  if (!pharmacies) return Fail(kErrNoCyclePharmacy);
  return pharmacies->current(ctx);
}

}  // namespace veltrano::app
