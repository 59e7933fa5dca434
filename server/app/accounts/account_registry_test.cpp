/*
 * Checks how an approval travels: the approver takes a session and a password and asks the
 * registry, which asks the account re-authenticator. The re-authenticator is a fake whose answer a
 * test sets and whose questions it records, so both directions can be compared. A table pins the
 * translation of errors, and the last test opens the release integration with an accounts file and
 * shows that the file's accounts approve while the account service is left alone.
 */
#include "server/app/accounts/account_registry.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/integrations/integration_openers.h"
#include "server/app/workstations/device_accounts_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"

namespace veltrano::app {
namespace {

// The sessions, the requests and the JSON in accountsFile must all name this pharmacy, since an
// approval matches an account within its pharmacy.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Builds a signed-in session at the pharmacy. Its subject is the user id whose password the
// approver has confirmed, so sessionOf("u2") stands for Ben in the accounts file.
auth::Session sessionOf(std::string subject) {
  auth::Session s;
  s.Subject = std::move(subject);
  s.Scope = authz::Scope::Tenant;
  s.Tenant = kPharmacy;
  return s;
}

using reauthAccounts = devicefakes::deviceAccounts;

// What the device handler factory builds: the approver over the registry over the device's accounts.
TEST(AccountRegistry, TheApproverConfirmsThroughTheDevicesAccounts) {
  auto accounts = std::make_shared<reauthAccounts>();
  // The text values all differ, so a field copied to the wrong place shows up. That matters
  // because the registry fills release::Identity by position, with the pharmacy after the role and
  // not after the user id as here.
  accounts->answer = signin::Identity{"u-7", "apotheke-am-markt", "anna", "Dr. Anna Muster", "pharmacist", true};
  auto registry = std::make_shared<accountRegistry>(reauthenticatorOf(accounts));

  auto direct = registry->Reauthenticate(Context(), release::Request{kPharmacy, "u-7", "geheim"});
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->UserID, "u-7");
  EXPECT_EQ(direct->Username, "anna");
  EXPECT_EQ(direct->DisplayName, "Dr. Anna Muster");
  EXPECT_EQ(direct->Role, "pharmacist");
  EXPECT_EQ(direct->PharmacyID, "apotheke-am-markt");
  EXPECT_TRUE(direct->Active);
  ASSERT_EQ(accounts->asked.size(), 1u);
  EXPECT_EQ(accounts->asked[0].PharmacyID, "apotheke-am-markt");
  EXPECT_EQ(accounts->asked[0].UserID, "u-7");
  EXPECT_EQ(accounts->asked[0].Password, "geheim");

  // The same registry now sits under the approver, which turns the account's role text
  // "pharmacist" into the enum value.
  auto approver = release::NewAuthenticator(registry);
  ASSERT_TRUE(approver) << approver.error().Text();
  auto approved = (*approver)->Confirm(Context(), sessionOf("u-7"), "geheim");
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->Name, "Dr. Anna Muster");
  EXPECT_EQ(approved->Account.ID, "u-7");
  EXPECT_EQ(approved->Account.Username, "anna");
  EXPECT_EQ(approved->Account.Role, batchproduction::AccountRole::kPharmacist);
  EXPECT_EQ(approved->Account.Tenant, "apotheke-am-markt");

  // The registry shares ownership of the fake, so changing the answer here affects the approver
  // already built. The silent-registry error has to survive the approver as well.
  accounts->answer = Fail(apperr::New("internal.unavailable"));
  auto refused = (*approver)->Confirm(Context(), sessionOf("u-7"), "geheim");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), release::kErrRegistrySilent)) << refused.error().Text();
}

TEST(AccountRegistry, WithoutAccountsTheRegistryDidNotAnswer) {
  // An empty std::function throws when called, so the registry has to test for it and return an
  // error instead. reauthenticatorOf yields the same empty function for a null pointer.
  accountRegistry none(nullptr);
  auto got = none.Reauthenticate(Context(), release::Request{kPharmacy, "u-7", "pw"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), release::kErrRegistrySilent));
}

// Compares the exact text as well as the kind of error. In the "internal.unavailable" row the
// wrapped "dial tcp: refused" must be absent from the result.
TEST(RegistryOutcome, SilentCodesAndTheRest) {
  struct Case {
    Error in;
    std::string text;
    bool silent;
  };
  const Error coded = apperr::New("auth.invalid_credentials");
  for (const Case& c : std::vector<Case>{
           {apperr::New("internal.error"), "release: the credential registry did not answer: internal.error", true},
           {apperr::New("setup.incomplete"), "release: the credential registry did not answer: setup.incomplete", true},
           {apperr::New("internal.unavailable").Wrap(errors::New("dial tcp: refused")),
            "release: the credential registry did not answer: internal.unavailable", true},
           {coded, coded.Text(), false},
           {errors::New("socket closed"), "release: the credential registry did not answer: socket closed", true},
       }) {
    SCOPED_TRACE(c.in.Text());
    Error out = registryOutcome(c.in);
    EXPECT_EQ(out.Text(), c.text);
    EXPECT_EQ(errors::Is(out, release::kErrRegistrySilent), c.silent);
    if (!c.silent) EXPECT_TRUE(apperr::HasCode(out, "auth.invalid_credentials"));
  }
  // No error must stay no error, or a success would be reported as a silent registry.
  EXPECT_FALSE(registryOutcome(Error()));
}

// Stands still, so the outcome does not depend on when the test runs.
class fixedClock final : public time::Clock {
 public:
  time::Time Now() const override { return time::Time::FromUnix(1767225600); }
};

// Owns a temporary directory of its own with two accounts in it. The directory goes away with the
// object, which therefore has to outlive the openRelease and Confirm calls that use the path.
class accountsFile {
 public:
  accountsFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-release-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs the string's writable
    // buffer.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "accounts.json").string();
    // The stream is a temporary that is destroyed at the end of this statement, so the JSON is
    // flushed and closed before the path is handed out.
    std::ofstream(path_) << R"([{"userId":"u1","username":"anna","displayName":"Anna","role":"pharmacist",)"
                            R"("pharmacyId":"apotheke-am-markt","password":"pw-1","active":true},)"
                            R"({"userId":"u2","username":"ben","displayName":"Ben","role":"pharmacist",)"
                            R"("pharmacyId":"apotheke-am-markt","password":"pw-2","active":true}])";
  }
  ~accountsFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// The accounts file gives the simulated registry in every release mode, beside an account service too.
TEST(OpenRelease, TheAccountsFileApprovesInEveryMode) {
  accountsFile file;
  auto key = std::make_shared<crypto::DerivedKey>();
  for (auto& b : key->MutableBytes()) b = 0x5a;
  auto service = std::make_shared<reauthAccounts>();
  // Consulting the service would make an approval fail, so a successful Confirm below already
  // points to the file.
  service->answer = Fail(apperr::New("internal.unavailable"));

  struct Case {
    std::string name;
    config::ReleaseConfig release;
    release::Mode mode;
  };
  config::ReleaseConfig off;
  off.QESDisabled = true;
  config::ReleaseConfig agent;
  agent.CardReaderVerified = true;
  agent.AgentURL = "https://agent.example/agent";
  const std::vector<Case> cases = {{"off", off, release::Mode::kOff},
                                   {"signature-agent", agent, release::Mode::kSignatureAgent},
                                   {"simulated", {}, release::Mode::kSimulated}};
  for (const Case& c : cases) {
    for (bool withService : {false, true}) {
      SCOPED_TRACE(c.name + (withService ? " beside the account service" : " alone"));
      integrationInputs in;
      in.clock = std::make_shared<fixedClock>();
      if (withService) in.reauth = std::make_shared<accountRegistry>(reauthenticatorOf(service));
      config::Integrations settings;
      settings.Release = c.release;
      // The file is added to a copy of the case's settings, and the expected mode stays that of
      // the case: naming an accounts file does not switch the release to simulated.
      settings.Release.AccountsFile = file.path();
      integrations rec;
      rec.stationKey = key;
      Error err = openRelease(Context(), rec, integrationOpening{settings, in, false, false, nullptr});
      ASSERT_FALSE(err) << err.Text();
      ASSERT_TRUE(rec.release);
      EXPECT_EQ(rec.release->Mode, c.mode);
      EXPECT_TRUE(rec.approves);
      // The second account is used, so taking the first entry of the file would be noticed.
      auto approved = rec.release->Approver->Confirm(Context(), sessionOf("u2"), "pw-2");
      ASSERT_TRUE(approved) << approved.error().Text();
      EXPECT_EQ(approved->Name, "Ben");
    }
  }
  EXPECT_TRUE(service->asked.empty()) << "the account service is never asked while the file names the approvers";

  // No file and no account service: nobody approves.
  integrationInputs in;
  in.clock = std::make_shared<fixedClock>();
  config::Integrations settings;
  integrations rec;
  rec.stationKey = key;
  // Opening still succeeds without approvers. Their absence shows in rec.approves, not as an
  // error.
  ASSERT_FALSE(openRelease(Context(), rec, integrationOpening{settings, in, false, false, nullptr}));
  EXPECT_FALSE(rec.approves);
}

}  // namespace
}  // namespace veltrano::app
