// Who may use which capability on which pharmacy, and the small enumerations session tokens carry.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::authz {

// Wrapped by every refusal of Validate.
inline const Error kErrUnusablePrincipal = errors::New("authz: unusable principal");

// "platform", "tenant"; any other value prints "scope(unset)".
enum class Scope : std::uint8_t { Platform = 1, Tenant = 2 };
std::string String(Scope s);

// "admin", "pharmacist"; any other value prints "role(invalid:N)".
enum class Role : std::uint8_t { Admin = 1, Pharmacist = 2 };
std::string String(Role r);
[[nodiscard]] Error Validate(Role r);

// Where an account comes from: "registry"; any other value prints "source(invalid:N)".
enum class Source : std::uint8_t { Registry = 1 };
std::string String(Source s);
[[nodiscard]] Error Validate(Source s);

// What a handler asks for. 1-2 concern the caller's own scope, 3-8 a pharmacy it belongs to, 9-10 the
// platform administration.
enum class Capability : std::uint8_t {
  OwnAccount = 1,
  OwnScope = 2,
  ReadPharmacy = 3,
  OperatePharmacy = 4,
  ManageStaff = 5,
  ManageStations = 6,
  PharmacyMember = 7,
  ManagePharmacy = 8,
  ManagePlatform = 9,
  AdministerPlatform = 10,
};
[[nodiscard]] Error Validate(Capability c);

// The acting user as the HTTP layer derives it from a verified session.
struct Principal {
  authz::Source Source{};
  authz::Role Role{};
  bool IsAdmin = false;
  authz::Scope Scope{};
  tenant::ID Tenant;
  bool Active = false;

  [[nodiscard]] Error Validate() const;
};

bool IsPlatformAdministrator(const Principal& p);

// Never fails: anything doubtful answers false.
bool Allow(const Principal& p, Capability c, const tenant::ID& pharmacy);

// None when Allow holds, else a 403 application error: "authz.platform_admin_has_no_tenant_data",
// "authz.platform_admin_required" or "authz.forbidden".
[[nodiscard]] Error Require(const Principal& p, Capability c, const tenant::ID& pharmacy);

}  // namespace veltrano::authz
