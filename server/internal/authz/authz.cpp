/*
 * Decides whether a principal may use a capability on a pharmacy and picks the code for a refusal.
 * Allow turns away unusable input first, then applies one of three rules by capability class: own
 * scope, pharmacy membership or platform administration. Require calls Allow and asks DenialCode
 * only after a refusal, so the code has no influence on the decision. An Error tests true when it
 * holds a failure, so a bare p.Validate() in a condition means "invalid".
 */
#include "server/internal/authz/authz.h"

#include "base/format.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::authz {

namespace {

bool Declared(Source s) { return s == Source::Registry; }
bool Declared(Role r) { return r == Role::Admin || r == Role::Pharmacist; }
bool Declared(Capability c) {
  const auto v = static_cast<unsigned>(c);
  return v >= 1 && v <= 10;
}

bool AddressesOwnScope(Capability c) { return c == Capability::OwnAccount || c == Capability::OwnScope; }
bool IsPharmacyMember(Capability c) {
  // Relies on the numeric order of the enumeration: renumbering a capability moves it to another
  // rule.
  const auto v = static_cast<unsigned>(c);
  return v >= 3 && v <= 8;
}
bool IsPlatformAdminCapability(Capability c) {
  return c == Capability::ManagePlatform || c == Capability::AdministerPlatform;
}

std::string DenialCode(const Principal& p, Capability c) {
  // Validate is needed because IsPlatformAdministrator does not look at Tenant. A platform
  // administrator that carries a tenant is unusable and gets the general code instead.
  if (IsPharmacyMember(c) && !p.Validate() && IsPlatformAdministrator(p)) {
    return "authz.platform_admin_has_no_tenant_data";
  }
  if (IsPlatformAdminCapability(c) && !IsPlatformAdministrator(p)) return "authz.platform_admin_required";
  return "authz.forbidden";
}

}  // namespace

std::string String(Scope s) {
  switch (s) {
    case Scope::Platform: return "platform";
    case Scope::Tenant: return "tenant";
  }
  return "scope(unset)";
}

std::string String(Role r) {
  switch (r) {
    case Role::Admin: return "admin";
    case Role::Pharmacist: return "pharmacist";
  }
  return Sprintf("role(invalid:%d)", static_cast<unsigned>(r));
}

std::string String(Source s) {
  if (s == Source::Registry) return "registry";
  return Sprintf("source(invalid:%d)", static_cast<unsigned>(s));
}

Error Validate(Role r) {
  if (Declared(r)) return {};
  return errors::Errorf("%w: role %d is not declared", kErrUnusablePrincipal, static_cast<unsigned>(r));
}

Error Validate(Source s) {
  if (Declared(s)) return {};
  return errors::Errorf("%w: source %d is not declared", kErrUnusablePrincipal, static_cast<unsigned>(s));
}

Error Validate(Capability c) {
  if (Declared(c)) return {};
  return errors::Errorf("%w: capability %d is not declared", kErrUnusablePrincipal, static_cast<unsigned>(c));
}

Error Principal::Validate() const {
  if (Error err = authz::Validate(Source)) return err;
  if (Error err = authz::Validate(Role)) return err;
  switch (Scope) {
    case authz::Scope::Platform:
      if (!Tenant.IsZero()) {
        return errors::Errorf("%w: platform scope carries tenant %q", kErrUnusablePrincipal, Tenant.String());
      }
      return {};
    case authz::Scope::Tenant:
      // Runs before IsPlatform so that an empty tenant is reported with its own cause.
      if (Error err = Tenant.Validate()) return errors::Errorf("%w: tenant scope: %w", kErrUnusablePrincipal, err);
      if (Tenant.IsPlatform())
        return errors::Errorf("%w: tenant scope holds the platform identifier", kErrUnusablePrincipal);
      return {};
  }
  return errors::Errorf("%w: scope was never set", kErrUnusablePrincipal);
}

// All four fields must agree. A pharmacy's own admin has the role and the flag but fails on the
// scope.
bool IsPlatformAdministrator(const Principal& p) {
  return p.Source == Source::Registry && p.IsAdmin && p.Role == Role::Admin && p.Scope == Scope::Platform;
}

bool Allow(const Principal& p, Capability c, const tenant::ID& pharmacy) {
  if (p.Validate() || !Declared(c) || !p.Active || pharmacy.IsZero() || pharmacy.Validate()) return false;
  if (AddressesOwnScope(c)) {
    // A platform principal has an empty Tenant, so its own scope is recognised by the platform
    // identifier and not by comparing with p.Tenant.
    if (p.Scope == Scope::Platform) return pharmacy.IsPlatform();
    return !pharmacy.IsPlatform() && pharmacy == p.Tenant;
  }
  if (IsPharmacyMember(c)) {
    return p.Source == Source::Registry && p.Scope == Scope::Tenant && pharmacy == p.Tenant && !pharmacy.IsPlatform();
  }
  // Only 9 and 10 get here, as Declared has ruled out other numbers. A capability added to
  // Declared but to no class would also end up reserved for platform administrators.
  return pharmacy.IsPlatform() && IsPlatformAdministrator(p);
}

Error Require(const Principal& p, Capability c, const tenant::ID& pharmacy) {
  if (Allow(p, c, pharmacy)) return {};
  return apperr::Forbidden(DenialCode(p, c));
}

}  // namespace veltrano::authz
