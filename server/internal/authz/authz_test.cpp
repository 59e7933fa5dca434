/*
 * Checks the printed names, the validation of principals and the access rules with their refusal
 * codes. Two small builders make valid principals, and the tests break single fields of them to
 * aim at one rule at a time. The large table runs each row through both Allow and Require, so the
 * plain answer and the error are held to the same expectation.
 */
#include "server/internal/authz/authz.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::authz {
namespace {

// Two different pharmacies are needed to tell "a pharmacy" from "the caller's own pharmacy".
const tenant::ID kA = tenant::MustParse("apotheke-a");
const tenant::ID kB = tenant::MustParse("apotheke-b");
const tenant::ID kPlatform = tenant::PlatformScope;

// Sets IsAdmin from the role, so the two agree unless a test changes one of them afterwards.
Principal Member(Role role, const tenant::ID& t) {
  return {Source::Registry, role, role == Role::Admin, Scope::Tenant, t, true};
}
// The tenant stays empty because validation refuses a platform scope that carries one.
Principal PlatformAdmin() { return {Source::Registry, Role::Admin, true, Scope::Platform, {}, true}; }

TEST(AuthzTest, EnumerationTexts) {
  EXPECT_EQ(String(Scope::Platform), "platform");
  EXPECT_EQ(String(Scope::Tenant), "tenant");
  // Brace initialisation from a number gives enumeration values without an enumerator, as a bad
  // cast or an unset field would.
  EXPECT_EQ(String(Scope{0}), "scope(unset)");
  EXPECT_EQ(String(Role::Admin), "admin");
  EXPECT_EQ(String(Role::Pharmacist), "pharmacist");
  EXPECT_EQ(String(Role{7}), "role(invalid:7)");
  EXPECT_EQ(String(Source::Registry), "registry");
  EXPECT_EQ(String(Source{2}), "source(invalid:2)");
  // 11 is the first number past the declared range, and 10 below is the last inside it.
  EXPECT_EQ(Validate(Capability{11}).Text(), "authz: unusable principal: capability 11 is not declared");
  EXPECT_FALSE(Validate(Capability::AdministerPlatform));
}

TEST(AuthzTest, PrincipalValidation) {
  struct Case {
    const char* name;
    Principal p;
    std::string want;  // empty: valid
  };
  // Each broken principal is a valid one with a single field changed, so the expected message can
  // come from one check only.
  Principal bad_source = Member(Role::Pharmacist, kA);
  bad_source.Source = Source{2};
  Principal bad_role = Member(Role::Pharmacist, kA);
  bad_role.Role = Role{0};
  Principal platform_tenant = PlatformAdmin();
  platform_tenant.Tenant = kA;
  Principal no_scope = Member(Role::Admin, kA);
  no_scope.Scope = Scope{0};
  const std::vector<Case> cases = {
      {"member", Member(Role::Pharmacist, kA), ""},
      {"platform admin", PlatformAdmin(), ""},
      {"source 2", bad_source, "authz: unusable principal: source 2 is not declared"},
      {"role 0", bad_role, "authz: unusable principal: role 0 is not declared"},
      {"platform with tenant", platform_tenant,
       "authz: unusable principal: platform scope carries tenant \"apotheke-a\""},
      {"tenant empty", Member(Role::Admin, {}),
       "authz: unusable principal: tenant scope: tenant: invalid identifier: empty tenant scope"},
      {"tenant platform", Member(Role::Admin, kPlatform),
       "authz: unusable principal: tenant scope holds the platform identifier"},
      {"scope unset", no_scope, "authz: unusable principal: scope was never set"},
  };
  for (const auto& c : cases) {
    Error err = c.p.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      // Stops the test here if no error came back, before its text is compared.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text(), c.want) << c.name;
      // The text alone would also match an error that merely prints the same words; callers need
      // to find the sentinel by identity.
      EXPECT_TRUE(errors::Is(err, kErrUnusablePrincipal)) << c.name;
    }
  }
}

TEST(AuthzTest, RequireTable) {
  Principal inactive = Member(Role::Admin, kA);
  inactive.Active = false;
  Principal bad_source = Member(Role::Admin, kA);
  bad_source.Source = Source{2};
  // A valid principal, but no platform administrator: it may use its own account on the platform,
  // yet gets neither pharmacy data nor capabilities 9 and 10.
  Principal platform_pharmacist = {Source::Registry, Role::Pharmacist, false, Scope::Platform, {}, true};
  // Passes validation, which does not compare the flag with the role, so the refusal has to come
  // from the administrator check.
  Principal flagless_admin = PlatformAdmin();
  flagless_admin.IsAdmin = false;
  const Principal pharmacist = Member(Role::Pharmacist, kA);
  const Principal admin = Member(Role::Admin, kA);

  struct Case {
    const char* name;
    Principal p;
    // A plain number lets the table hold 0 and 11, which have no enumerator.
    unsigned cap;
    tenant::ID pharmacy;
    std::string denial;  // empty: allowed
  };
  // The code depends on the principal and the capability, not on the pharmacy. Capability 9 on kA
  // fails for everyone, since kA is not the platform: the pharmacist gets
  // "authz.platform_admin_required", while the platform administrator already meets that demand
  // and gets "authz.forbidden". A platform administrator asking for 3 to 8 gets the tenant-data
  // code even on the platform identifier.
  const std::vector<Case> cases = {
      // Own scope.
      {"own account on own pharmacy", pharmacist, 1, kA, ""},
      {"own scope 2 on own pharmacy", pharmacist, 2, kA, ""},
      {"own account on other pharmacy", pharmacist, 1, kB, "authz.forbidden"},
      {"tenant own account on platform", pharmacist, 1, kPlatform, "authz.forbidden"},
      {"platform own account on platform", PlatformAdmin(), 1, kPlatform, ""},
      {"platform pharmacist own account on platform", platform_pharmacist, 1, kPlatform, ""},
      {"platform own account on pharmacy", PlatformAdmin(), 1, kA, "authz.forbidden"},
      // Pharmacy members: every member holds 3-8, whatever its role.
      {"pharmacist reads", pharmacist, 3, kA, ""},
      {"pharmacist operates", pharmacist, 4, kA, ""},
      {"pharmacist manages staff", pharmacist, 5, kA, ""},
      {"pharmacist manages stations", pharmacist, 6, kA, ""},
      {"pharmacist capability 7", pharmacist, 7, kA, ""},
      {"pharmacist manages pharmacy", pharmacist, 8, kA, ""},
      {"admin manages pharmacy", admin, 8, kA, ""},
      {"operate other pharmacy", pharmacist, 4, kB, "authz.forbidden"},
      {"operate platform", pharmacist, 4, kPlatform, "authz.forbidden"},
      {"platform admin on pharmacy data", PlatformAdmin(), 8, kA, "authz.platform_admin_has_no_tenant_data"},
      {"platform admin on platform data", PlatformAdmin(), 3, kPlatform, "authz.platform_admin_has_no_tenant_data"},
      {"platform pharmacist on pharmacy data", platform_pharmacist, 4, kA, "authz.forbidden"},
      // Platform administration.
      {"platform admin 9", PlatformAdmin(), 9, kPlatform, ""},
      {"platform admin 10", PlatformAdmin(), 10, kPlatform, ""},
      {"platform admin 9 on pharmacy", PlatformAdmin(), 9, kA, "authz.forbidden"},
      {"pharmacist 9", pharmacist, 9, kA, "authz.platform_admin_required"},
      {"tenant admin 10 on platform", admin, 10, kPlatform, "authz.platform_admin_required"},
      {"admin without flag 9", flagless_admin, 9, kPlatform, "authz.platform_admin_required"},
      // Refused whatever the class.
      {"capability 0", PlatformAdmin(), 0, kPlatform, "authz.forbidden"},
      {"capability 11", PlatformAdmin(), 11, kPlatform, "authz.forbidden"},
      {"capability 0 member", pharmacist, 0, kA, "authz.forbidden"},
      {"capability 11 member", pharmacist, 11, kA, "authz.forbidden"},
      {"inactive own account", inactive, 1, kA, "authz.forbidden"},
      {"inactive operate", inactive, 4, kA, "authz.forbidden"},
      {"empty pharmacy", pharmacist, 1, {}, "authz.forbidden"},
      {"source 2", bad_source, 4, kA, "authz.forbidden"},
      {"tenant principal holding platform", Member(Role::Admin, kPlatform), 1, kPlatform, "authz.forbidden"},
  };
  for (const auto& c : cases) {
    const auto cap = Capability{static_cast<std::uint8_t>(c.cap)};
    // An empty denial doubles as the expected answer of Allow, so a row cannot state the two
    // differently.
    EXPECT_EQ(Allow(c.p, cap, c.pharmacy), c.denial.empty()) << c.name;
    Error err = Require(c.p, cap, c.pharmacy);
    if (c.denial.empty()) {
      EXPECT_FALSE(err) << c.name;
      // An allowed row has no error to unpack below.
      continue;
    }
    auto ae = apperr::From(err);
    // Ends the test when the error is no application error, because the checks below dereference
    // ae.
    ASSERT_TRUE(ae.has_value()) << c.name;
    EXPECT_EQ(ae->Code(), c.denial) << c.name;
    EXPECT_EQ(ae->Status(), 403) << c.name;
    // The refusal carries its code and no details about the pharmacy or the principal.
    EXPECT_TRUE(ae->Params().empty()) << c.name;
  }
}

TEST(AuthzTest, PlatformAdministrator) {
  EXPECT_TRUE(IsPlatformAdministrator(PlatformAdmin()));
  EXPECT_FALSE(IsPlatformAdministrator(Member(Role::Admin, kA)));
  Principal p = PlatformAdmin();
  // Only the role changes while flag and scope stay, which shows that the flag alone is not
  // enough.
  p.Role = Role::Pharmacist;
  EXPECT_FALSE(IsPlatformAdministrator(p));
}

}  // namespace
}  // namespace veltrano::authz
