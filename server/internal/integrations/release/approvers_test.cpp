/*
 * Checks who may approve a release, by password and by held sign-in, and how configured accounts
 * are loaded. The password rules run against a real SimulatedRegistry, so account, digest and
 * approval rules are tested together. A recording registry and a fake session holder stand in
 * where a test must see the request or force a certain answer. Results are mostly compared by
 * application code, since that is what a caller receives.
 */
#include "server/internal/integrations/release/approvers.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::release {
namespace {

// Has 32 characters, which is enough for a signer; the last test shows that 31 are refused.
const std::string kKey(32, 'k');

// Builds a session that passes the scope rules, so a test changes just the field it is about.
auth::Session session(std::string subject = "u-1", std::string_view pharmacy = "apotheke") {
  auth::Session s;
  s.Subject = std::move(subject);
  s.Scope = authz::Scope::Tenant;
  s.Tenant = tenant::MustParse(pharmacy);
  s.Role = authz::Role::Pharmacist;
  return s;
}

// The display name has blanks around it on purpose, to show that the approver is filed under the
// trimmed name. The username is derived from the id: "u-1" gives "u-1-name".
SimulatedAccount account(std::string id, std::string role = "pharmacist", std::string pharmacy = "apotheke",
                         bool active = true) {
  return SimulatedAccount{id,       id + "-name", " Dr. Anna Beispiel ", std::move(role), std::move(pharmacy),
                          "geheim", active};
}

// Gives "(none)" for an error without a code, so a failed comparison prints something readable
// instead of reading an empty result.
std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "(none)";
}

// Records every request; answers with the identity or the error.
class recordingRegistry final : public Registry {
 public:
  // The request is recorded before the outcome is chosen, so failing calls are kept too. A set
  // error wins over the identity.
  Result<Identity> Reauthenticate(const Context&, const Request& r) override {
    requests.push_back(r);
    if (err) return Fail(err);
    return identity;
  }
  std::vector<Request> requests;
  Identity identity{"u-1", "anna", "Anna", "pharmacist", "apotheke", true};
  Error err;
};

TEST(Authenticator, ConfirmsOnlyInsideThePharmacy) {
  // Each account after the first departs from it in one respect: role, pharmacy or active flag. "
  // Pharmacist " and " apotheke " must still be accepted, "chemist" must not.
  auto registry = NewSimulatedRegistry(
                      kKey, {account("u-1"), account("u-2", " Pharmacist "), account("u-3", "assistant"),
                             account("u-4", "pharmacist", "andere"), account("u-5", "pharmacist", "apotheke", false),
                             account("u-6", "chemist"), account("u-7", "pharmacist", " apotheke ")})
                      .value();
  auto authenticator = NewAuthenticator(registry).value();
  // The two platform sessions differ: this one has the platform scope and no tenant, the next
  // keeps the pharmacy scope but names the platform tenant. Both must end in the same refusal.
  auto platform = session();
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  auto platform_tenant = session();
  platform_tenant.Tenant = tenant::PlatformScope;
  struct Case {
    std::string name;
    auth::Session session;
    std::string password;
    std::string code;  // empty: confirmed
  };
  // The inactive account appears twice to fix the order: with the wrong password the answer is
  // auth.invalid_credentials, and just the right one reveals account.suspended. "Three spaces"
  // never reaches the registry, while " geheim" does and fails there because the blank counts. For
  // u-1 in a session of andere the password is right, and the pharmacy comparison refuses.
  const std::vector<Case> cases = {
      {"pharmacist", session("u-1"), "geheim", ""},
      {"role with capital and blank", session("u-2"), "geheim", ""},
      {"assistant", session("u-3"), "geheim", ""},
      {"pharmacy with blanks", session("u-7"), "geheim", ""},
      {"platform session", platform, "geheim", "authz.platform_admin_has_no_tenant_data"},
      {"platform tenant", platform_tenant, "geheim", "authz.platform_admin_has_no_tenant_data"},
      {"three spaces", session("u-1"), "   ", "validation.failed"},
      {"leading space is part of the password", session("u-1"), " geheim", "auth.invalid_credentials"},
      {"wrong password", session("u-1"), "Geheim", "auth.invalid_credentials"},
      {"unknown user", session("u-9"), "geheim", "auth.invalid_credentials"},
      {"other pharmacy", session("u-4"), "geheim", "authz.forbidden"},
      {"session of another pharmacy", session("u-1", "andere"), "geheim", "authz.forbidden"},
      {"inactive, right password", session("u-5"), "geheim", "account.suspended"},
      {"inactive, wrong password", session("u-5"), "falsch", "auth.invalid_credentials"},
      {"unknown role", session("u-6"), "geheim", "authz.forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = authenticator->Confirm(Context::Background(), c.session, c.password);
    if (!c.code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(codeOf(got.error()), c.code);
      // An error text may end up in a log or an answer, so it must not repeat the password.
      EXPECT_EQ(got.error().Text().find("geheim"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Name, "Dr. Anna Beispiel");
    EXPECT_EQ(got->Account.ID, c.session.Subject);
    EXPECT_EQ(got->Account.Username, c.session.Subject + "-name");
    EXPECT_EQ(got->Account.Source, batchproduction::AccountSource::kPlatform);
    EXPECT_EQ(got->Account.Tenant, "apotheke");
    EXPECT_FALSE(got->Account.ValidFor(c.session.Tenant));
  }
  // The loop does not look at the role, so one that differs from pharmacist is checked here.
  EXPECT_EQ(authenticator->Confirm(Context::Background(), session("u-3"), "geheim")->Account.Role,
            batchproduction::AccountRole::kAssistant);
  EXPECT_EQ(authenticator->Reauthenticate(Context::Background(), session("u-2"), "geheim").value(),
            "Dr. Anna Beispiel");
}

TEST(Authenticator, RegistryRequestsAndFaults) {
  auto registry = std::make_shared<recordingRegistry>();
  auto authenticator = NewAuthenticator(registry).value();
  // The blanks around and inside the password must reach the registry unchanged.
  ASSERT_TRUE(authenticator->Confirm(Context::Background(), session(), " pass word ").has_value());
  // One confirmation asks the registry once.
  ASSERT_EQ(registry->requests.size(), 1u);
  EXPECT_EQ(registry->requests[0].Password, " pass word ");
  EXPECT_EQ(registry->requests[0].UserID, "u-1");
  EXPECT_EQ(registry->requests[0].Tenant, tenant::MustParse("apotheke"));

  struct Case {
    std::string name;
    Error err;
    Identity identity;
    std::string code;
  };
  // The variants below are copies of this good identity with one field spoiled, so each refusal
  // has one possible cause.
  const Identity ok = registry->identity;
  Identity other = ok;
  // The trailing blank is enough to make it another user, because the id is compared with the
  // session's subject exactly.
  other.UserID = "u-1 ";
  Identity nameless = ok;
  nameless.DisplayName = " ";
  Identity no_username = ok;
  no_username.Username = "";
  // The first three rows pair an error with a good identity, the last three no error with a
  // spoiled one. Failures without a code become internal.error, while the coded refusal keeps its
  // own.
  const std::vector<Case> cases = {
      {"silent registry", errors::Errorf("%w: timeout", kErrRegistrySilent), ok, "internal.error"},
      {"plain failure", errors::New("socket closed"), ok, "internal.error"},
      {"coded refusal", apperr::New("account.suspended"), ok, "account.suspended"},
      {"another user id", {}, other, "auth.reauthentication_required"},
      {"no name", {}, nameless, "auth.reauthentication_required"},
      {"no username", {}, no_username, "auth.reauthentication_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The authenticator shares this registry object, so the new fields take effect on the next
    // call.
    registry->err = c.err;
    registry->identity = c.identity;
    auto got = authenticator->Confirm(Context::Background(), session(), "pw");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code);
    if (c.err) {
      // The original cause must stay findable inside the internal error, or the reason for a
      // failure would be lost.
      EXPECT_TRUE(errors::Is(got.error(), c.err));
    }
  }
  EXPECT_TRUE(errors::Is(NewAuthenticator(nullptr).error(), kErrUnusableConfiguration));
}

// Holds one account under "key-1". Identify uses Account and Check; the other methods are there
// because the interface demands them, and they return fixed results.
class fakeHolder final : public httpapi::AccountSessionService {
 public:
  void Adopt(std::string_view, const signin::Account&, std::shared_ptr<signin::AccountSession>, time::Time) override {}
  void End(std::string_view) override {}
  // Ignores the key, so a test steers the outcome through err and state alone.
  Result<signin::SessionState> Check(const Context&, std::string_view) override {
    if (err) return Fail(err);
    return state;
  }
  std::optional<httpapi::HeldAccount> Account(std::string_view key) override {
    if (key != "key-1") return std::nullopt;
    return held;
  }
  bool ApplyDisplayName(std::string_view, std::string_view) override { return false; }
  Result<std::pair<profileauth::Credential, signin::SessionState>> ProfileCredential(const Context&,
                                                                                     std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<std::pair<syncauth::Credential, signin::SessionState>> SyncCredential(const Context&,
                                                                               std::string_view) override {
    return Fail(errors::New("unused"));
  }
  // The role and name differ on purpose from the state set in the test. An approver named "Old
  // Name" or given the admin role would show that the stale held values had been used.
  httpapi::HeldAccount held{"u-1", "apotheke", "anna", "admin", "Old Name"};
  signin::SessionState state;
  Error err;
};

// Starts from a sign-in that is accepted and then breaks one condition after another.
TEST(Identifier, NamesTheHeldAccountCheckedAfresh) {
  auto holder = std::make_shared<fakeHolder>();
  holder->state.Profile.User.displayName = "Dr. Anna Beispiel";
  // The capital letter shows that the profile's role word goes through the same reading as a
  // registry's.
  holder->state.Profile.User.role = "Pharmacist";
  auto identifier = NewIdentifier(holder).value();
  auto got = identifier->Identify(Context::Background(), session(), "key-1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Name, "Dr. Anna Beispiel");
  EXPECT_EQ(got->Account.Role, batchproduction::AccountRole::kPharmacist);
  EXPECT_EQ(got->Account.Username, "anna");

  auto platform = session();
  // The tenant stays apotheke, so the scope alone causes the refusal.
  platform.Scope = authz::Scope::Platform;
  EXPECT_EQ(codeOf(identifier->Identify(Context::Background(), platform, "key-1").error()),
            "authz.platform_admin_has_no_tenant_data");
  // Nothing is held under this key. The identity stays empty and is refused as not belonging to
  // the session, before its other empty fields are looked at.
  EXPECT_EQ(codeOf(identifier->Identify(Context::Background(), session(), "key-2").error()),
            "auth.reauthentication_required");
  // The held account is u-1, so a session of u-2 cannot borrow it through its key.
  EXPECT_EQ(codeOf(identifier->Identify(Context::Background(), session("u-2"), "key-1").error()),
            "auth.reauthentication_required");
  holder->held.PharmacyID = "andere";
  EXPECT_EQ(codeOf(identifier->Identify(Context::Background(), session(), "key-1").error()), "authz.forbidden");
  // The held pharmacy is still the foreign one from the step above. Getting account.suspended
  // instead of authz.forbidden shows that the check of the sign-in comes before the pharmacy
  // comparison.
  holder->err = apperr::Forbidden("account.suspended");
  EXPECT_EQ(codeOf(identifier->Identify(Context::Background(), session(), "key-1").error()), "account.suspended");
  EXPECT_TRUE(errors::Is(NewIdentifier(nullptr).error(), kErrUnusableConfiguration));
}

TEST(SimulatedRegistry, RefusesFaultyAccountsNamingTheIndex) {
  // Puts a good account first and the changed one second, so a message that names index 1 proves
  // that the index is counted and not fixed.
  auto with = [](std::function<void(SimulatedAccount&)> change) {
    SimulatedAccount a = account("u-2");
    change(a);
    return std::vector<SimulatedAccount>{account("u-1"), a};
  };
  struct Case {
    std::vector<SimulatedAccount> accounts;
    std::string message;
  };
  // The shared id is reported by its value and not by index, since two accounts are concerned.
  const std::vector<Case> cases = {
      {with([](SimulatedAccount& a) { a.UserID = " "; }), "simulated account 1 has no user id"},
      {with([](SimulatedAccount& a) { a.Username = ""; }), "simulated account 1 has no username"},
      {with([](SimulatedAccount& a) { a.DisplayName = "\t"; }),
       "simulated account 1 has no name to file an approval under"},
      {with([](SimulatedAccount& a) { a.PharmacyID = ""; }), "simulated account 1 belongs to no pharmacy"},
      {with([](SimulatedAccount& a) { a.Password = ""; }),
       "simulated account 1 has no password; there is no default one"},
      {with([](SimulatedAccount& a) { a.UserID = "u-1"; }), "two simulated accounts share the user id \"u-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = NewSimulatedRegistry(kKey, c.accounts);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "release: unusable configuration: " + c.message);
    EXPECT_TRUE(errors::Is(got.error(), kErrUnusableConfiguration));
  }
  // The account list is empty, so just the short key can be at fault, and it has its own kind of
  // error.
  EXPECT_TRUE(errors::Is(NewSimulatedRegistry(std::string(31, 'k'), {}).error(), kErrUnusableReleaseKey));

  // A password of blanks is a password; only the digest is kept, and the user id is looked up trimmed.
  SimulatedAccount blanks = account("u-1");
  blanks.Password = "  ";
  auto registry = NewSimulatedRegistry(kKey, {blanks}).value();
  EXPECT_EQ(registry->Len(), 1u);
  // The request names the pharmacy andere and still succeeds with the account's own pharmacy: the
  // registry proves the password and leaves that comparison to the authenticator.
  auto id = registry->Reauthenticate(Context::Background(), {tenant::MustParse("andere"), " u-1 ", "  "});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->UserID, "u-1");
  EXPECT_EQ(id->PharmacyID, "apotheke");
  // One blank against the stored two: the digest covers the password as typed, so the lengths must
  // agree.
  EXPECT_EQ(codeOf(registry->Reauthenticate(Context::Background(), {{}, "u-1", " "}).error()),
            "auth.invalid_credentials");
  // An empty list is a valid configuration; such a registry simply confirms nobody.
  EXPECT_TRUE(NewSimulatedRegistry(kKey, {}).value()->Len() == 0);
}

}  // namespace
}  // namespace veltrano::release
