#include "server/internal/signin/signin.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::signin {
namespace {

// Drops the value and keeps the error, so that calls with different result types fit into one
// table. A success becomes the empty Error.
template <class T>
Error ErrOf(const veltrano::Result<T>& r) {
  return r ? Error() : r.error();
}

// An error that carries no application error yields a text that matches no real code, so the
// expectation fails with a readable message instead of dereferencing an empty pointer.
std::string CodeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "<no application error>";
}

// A refusal spoken by the account service itself, with its own code and HTTP status, as opposed to
// accountservice::NewFault, which the tables use for failures on the client side. The default of
// 401 suits the cases that look at the code alone.
Error AccountRefusal(std::string code, int status = 401) {
  return MakeError<accountservice::AccountFault>(std::move(code), status);
}

// Counts every call; answers what the test set.
class CountingClient final : public AccountClient {
 public:
  // auth_err serves both the password and the PIN route and wins over account when it is set.
  veltrano::Result<Account> Authenticate(const Context&, const Credentials&) override {
    ++calls;
    if (auth_err) return Fail(auth_err);
    return account;
  }
  // The credentials are recorded before auth_err is looked at, so last_pin shows what the caller
  // sent even when the call is refused.
  veltrano::Result<Account> AuthenticatePIN(const Context&, const accountservice::PINCredentials& c) override {
    ++calls;
    last_pin = c;
    if (auth_err) return Fail(auth_err);
    return account;
  }
  veltrano::Result<accountwire::PINAccountsResponse> PINAccounts(const Context&, std::string_view) override {
    ++calls;
    return accountwire::PINAccountsResponse{true, {}};
  }
  veltrano::Result<accountwire::DirectoryResponse> Directory(const Context&, const Subject&) override {
    ++calls;
    return accountwire::DirectoryResponse{{}, {}, {{"u-1", "anna", "Anna", "admin", true}}};
  }
  Error ChangePassword(const Context&, const PasswordChange&) override {
    ++calls;
    return Error();
  }
  // Echoes the requested display name, so a successful change can be told from a canned user.
  veltrano::Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&,
                                                    const accountwire::ProfileChangeRequest& change) override {
    ++calls;
    if (profile_err) return Fail(profile_err);
    return accountwire::User{change.displayName, "", "admin"};
  }
  veltrano::Result<Identity> Reauthenticate(const Context&, const Reauthentication&) override {
    ++calls;
    return identity;
  }
  veltrano::Result<std::int64_t> ShareLogs(const Context&, std::string_view,
                                           const std::vector<accountwire::LogLine>& lines) override {
    ++calls;
    return static_cast<std::int64_t>(lines.size());
  }
  veltrano::Result<accountwire::SignedServerReportResponse> ReportServer(const Context&,
                                                                         const accountservice::ServerReport&) override {
    ++calls;
    return accountwire::SignedServerReportResponse{};
  }
  // Counted apart from calls, so tests can assert requests and credential checks independently. By
  // default it confirms the pharmacy it was asked about and the user of account, which makes the
  // check agree with the sign-in; a non-empty scope_user makes the credential belong to someone
  // else.
  veltrano::Result<Subject> VerifyProfileCredentialScope(const profileauth::Credential&,
                                                         const tenant::ID& pharmacy) override {
    ++scope_checks;
    if (scope_err) return Fail(scope_err);
    return Subject{pharmacy.String(), scope_user.empty() ? account.UserID : scope_user};
  }
  // Fails on purpose: a test that forgets to pass FakeOpener and ends up on this route gets an
  // error instead of a made-up session.
  veltrano::Result<accountwire::AccountSessionResponse> OpenAccountSession(const Context&, const Subject&) override {
    ++calls;
    return Fail(errors::New("not used: the tests open sessions through their own opener"));
  }
  std::string Hostname() const override { return "apotheke-server"; }

  // The default account is one that every route admits. It names the same user and pharmacy as
  // identity below, so a test breaks one field to get exactly one mismatch.
  Account account{"pharmacyUser", "u-1", "apo-1", "anna", "admin"};
  Identity identity{"u-1", "apo-1", "anna", "Anna", "admin", true};
  Error auth_err;
  Error profile_err;
  Error scope_err;
  std::string scope_user;
  accountservice::PINCredentials last_pin;
  // Atomic because the build-once test signs in from two threads through this one client.
  std::atomic<int> calls{0};
  std::atomic<int> scope_checks{0};
};

// A session whose state is set at construction. Nothing is renewed: the fresh credential is the
// same one ProfileCredential gives.
class FixedSession final : public AccountSession {
 public:
  explicit FixedSession(SessionState s) : state_(std::move(s)) {}
  SessionState State() const override { return state_; }
  profileauth::Credential ProfileCredential() const override { return profileauth::New("VTP1.test.token"); }
  veltrano::Result<profileauth::Credential> FreshProfileCredential(const Context&) override {
    return ProfileCredential();
  }
  syncauth::Credential SyncCredential() const override { return syncauth::Credential(); }

 private:
  SessionState state_;
};

// Stands in for the account-session route and never touches the client it is given. The subject is
// noted before err is checked, so opened and last also cover failed attempts.
class FakeOpener final : public SessionOpener {
 public:
  veltrano::Result<std::shared_ptr<AccountSession>> Open(const Context&, const std::shared_ptr<AccountClient>&,
                                                         const Subject& s) override {
    ++opened;
    last = s;
    if (err) return Fail(err);
    // Session version 3 differs from the 1 of the demonstration result, so a test can tell which
    // of the two paths filled the state.
    return std::shared_ptr<AccountSession>(
        std::make_shared<FixedSession>(SessionState{3, {{"Anna", "", "admin"}, {pharmacy_name}}, "apotheke-server"}));
  }
  std::atomic<int> opened{0};
  Subject last;
  Error err;
  std::string pharmacy_name = "Apotheke am Markt";
};

// The setup record as subsystem 36 answers it.
class FakeSetup final : public SetupRecords {
 public:
  // Every read is counted, including those made through Demo, and load_err takes precedence over
  // the record.
  veltrano::Result<setup::Config> Load(const Context&) override {
    ++loads;
    if (load_err) return Fail(load_err);
    return record;
  }
  // Goes through Load, so a single load_err governs both questions. Only setup.incomplete turns
  // into false; every other failure is handed on, because an unreadable record does not say
  // whether this is the demonstration installation.
  veltrano::Result<bool> Demo(const Context& ctx) override {
    auto r = Load(ctx);
    if (!r) {
      if (apperr::HasCode(r.error(), "setup.incomplete")) return false;
      return Fail(r.error());
    }
    return r->Demo;
  }
  setup::Config record = [] {
    setup::Config c;
    c.Language = "de";
    c.AccountInstance = {"https://accounts.example", "instance-1", "secret"};
    return c;
  }();
  Error load_err;
  std::atomic<int> loads{0};
};

struct Fixture {
  std::shared_ptr<FakeSetup> setup = std::make_shared<FakeSetup>();
  std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::atomic<int> builds{0};
  Error factory_err;
  std::shared_ptr<Service> service = New(
      setup,
      [this](const setup::AccountInstance&) -> veltrano::Result<std::shared_ptr<AccountClient>> {
        // Counted before the failure check, so a failed build counts too.
        ++builds;
        // Holds the build open long enough for two concurrent callers to overlap; without the
        // pause, a service that built twice could still pass by luck.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Read at each build rather than when the service is made, so a test can set the failure,
        // clear it and try again on the same service.
        if (factory_err) return Fail(factory_err);
        // Each build hands out the same client, so its counters add up across builds.
        return std::shared_ptr<AccountClient>(client);
      },
      opener);
};

// Covers failures of the client, refusals by the account service, application errors buried under
// wrapping, and plain errors. No failure in must give no failure out.
TEST(TranslateError, Table) {
  EXPECT_FALSE(TranslateError(Error()));
  struct Case {
    std::string name;
    Error in;
    std::string code;
    int status;
  };
  const Error plain = errors::New("socket went away");
  // Two refusals are rewritten: validation.failed with 422 becomes auth.invalid_credentials with
  // 401, and the unknown account.exploded becomes auth.refused. Refusals with a known code keep
  // it. The deep case sits under two layers of wrapping and must still be found with its own 403,
  // while an error without any code ends as internal.error with 500.
  const Case cases[] = {
      {"client fault", accountservice::NewFault("license.unreachable", plain), "license.unreachable", 503},
      {"clock skew", accountservice::NewFault("license.clock_skew"), "license.clock_skew", 502},
      {"instance rejected", accountservice::NewFault("license.instance_rejected"), "license.instance_rejected", 403},
      {"request incomplete", accountservice::NewFault("license.required"), "license.required", 500},
      {"validation becomes bad credentials", AccountRefusal("validation.failed", 422), "auth.invalid_credentials", 401},
      {"unknown refusal", AccountRefusal("account.exploded"), "auth.refused", 401},
      {"suspended", AccountRefusal("account.suspended", 403), "account.suspended", 403},
      {"second factor", AccountRefusal("auth.second_factor_required"), "auth.second_factor_required", 401},
      {"forbidden roster", AccountRefusal("authz.forbidden", 403), "authz.forbidden", 403},
      {"deep application error",
       errors::Errorf("outer: %w", errors::Errorf("inner: %w", apperr::Forbidden("auth.password_change_required"))),
       "auth.password_change_required", 403},
      {"plain", plain, "internal.error", 500},
  };
  for (const auto& tc : cases) {
    Error out = TranslateError(tc.in);
    EXPECT_EQ(CodeOf(out), tc.code) << tc.name;
    EXPECT_EQ(apperr::StatusOf(out), tc.status) << tc.name;
    EXPECT_TRUE(apperr::From(out)->Params().empty()) << tc.name;
    // The input that already holds an application error is exempt from the cause check; there only
    // code, status and empty parameters are asserted.
    if (tc.code != "auth.password_change_required") {
      EXPECT_TRUE(errors::Is(out, tc.in)) << tc.name << ": the cause is kept";
    }
  }
  // Refusal codes that must reach the caller unchanged. Dropping one from the translation would
  // turn it into auth.refused, as account.exploded shows above.
  for (const std::string code :
       {"auth.invalid_credentials", "auth.second_factor_invalid", "auth.password_change_required",
        "auth.pin_sign_in_disabled", "auth.pin_locked", "auth.rate_limited", "auth.required", "pharmacy.suspended"}) {
    EXPECT_EQ(CodeOf(TranslateError(AccountRefusal(code))), code);
  }
}

// Profile changes have their own rule: validation.failed survives here, although a sign-in turns
// it into auth.invalid_credentials.
TEST(TranslateError, ProfileChanges) {
  EXPECT_EQ(CodeOf(TranslateProfileError(accountservice::NewFault("license.unreachable"))), "license.unreachable");
  for (const std::string code : {"account.suspended", "validation.failed", "pharmacy.suspended", "authz.forbidden"}) {
    EXPECT_EQ(CodeOf(TranslateProfileError(AccountRefusal(code))), code);
  }
  // Three different kinds of error share one outcome: a refusal outside the list above, an
  // existing application error and a plain error all become internal.unavailable, with the
  // original kept as the cause.
  for (const Error& other :
       {AccountRefusal("auth.invalid_credentials"), Error(apperr::New("auth.required")), errors::New("plain")}) {
    Error out = TranslateProfileError(other);
    EXPECT_EQ(CodeOf(out), "internal.unavailable") << other.Text();
    EXPECT_TRUE(errors::Is(out, other));
  }
}

// The demonstration installation answers from fixed data. The order matters: the zero counts can
// only be asserted before the profile change, which does build a client.
TEST(Service, DemonstrationInstallation) {
  Fixture f;
  f.setup->record.Demo = true;
  // The address is matched without regard to case or surrounding blanks, tab included, and the
  // other two credential fields do not affect the outcome.
  for (const std::string email : {"  DEMO@Veltrano.Example\t", "demo@veltrano.example"}) {
    auto r = f.service->SignIn(Context::Background(), {email, "", "anything"});
    ASSERT_TRUE(r) << email << ": " << r.error().Text();
    EXPECT_TRUE(r->Demo);
    EXPECT_EQ(r->Account.UserID, "demo-user");
    EXPECT_EQ(r->Account.PharmacyID, "demo");
    EXPECT_EQ(r->State.Profile.Pharmacy.Name, "Demo-Apotheke");
    EXPECT_EQ(r->State.Profile.User.displayName, "Demo-Benutzer");
    EXPECT_EQ(r->State.SessionVersion, 1u);
    // There is no account-service session behind a demonstration result, so callers must expect a
    // null Session.
    EXPECT_EQ(r->Session, nullptr);
  }
  // Any other address is turned down on the spot; the zero call count further down shows that it
  // is not passed to the account service.
  auto other = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(other);
  EXPECT_EQ(CodeOf(other.error()), "auth.invalid_credentials");
  EXPECT_EQ(apperr::StatusOf(other.error()), 401);

  // Both pharmacy and user must match. The last row shows that the pharmacy is compared exactly,
  // unlike the email address: "Demo" is refused where "demo" passes.
  const std::tuple<std::string, std::string, bool> reauth[] = {{"demo", "demo-user", true},
                                                               {"demo", "other", false},
                                                               {"apo-1", "demo-user", false},
                                                               {"Demo", "demo-user", false}};
  for (const auto& [pharmacy, user, ok] : reauth) {
    auto id = f.service->Reauthenticate(Context::Background(), {pharmacy, user, "x"});
    EXPECT_EQ(id.has_value(), ok) << pharmacy << "/" << user;
    if (id) {
      EXPECT_EQ(*id, DemoIdentity());
    } else {
      EXPECT_EQ(CodeOf(id.error()), "auth.invalid_credentials");
    }
  }
  auto dir = f.service->Directory(Context::Background(), tenant::Demo(), "demo-user");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->empty());
  // A password change is refused openly instead of reporting a success that changed nothing.
  EXPECT_EQ(CodeOf(f.service->ChangePassword(Context::Background(), {"demo", "demo-user", "a", "b"})),
            "internal.not_implemented");
  // Nothing up to here may have built a client or reached one, not even the refused attempts.
  EXPECT_EQ(f.builds, 0);
  EXPECT_EQ(f.client->calls, 0);

  // Profile changes never ask whether this is the demonstration installation.
  auto user = f.service->ChangeProfile(Context::Background(), profileauth::New("VTP1.x.y"), "Neu");
  ASSERT_TRUE(user);
  EXPECT_EQ(f.builds, 1);
}

TEST(Service, SetupRecordDecidesAndFailuresPassUnchanged) {
  Fixture f;
  // FakeSetup::Demo turns this code into false, so the sign-in goes on as a real one, and the code
  // the caller sees comes from Load when the client is needed. No build may have been started by
  // then.
  f.setup->load_err = apperr::New("setup.incomplete");
  auto r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "setup.incomplete");
  EXPECT_EQ(f.builds, 0);
  // The fake returns these codes from Demo as well as from Load, and neither may be rewritten on
  // the way out.
  for (const std::string code : {"internal.unavailable", "internal.error"}) {
    f.setup->load_err = apperr::New(code);
    r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), code);
  }
  // A failed read is not remembered: the same service works as soon as the record can be loaded.
  f.setup->load_err = Error();
  r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Demo);
  EXPECT_EQ(r->State.SessionVersion, 3u);
  EXPECT_EQ(f.opener->last, (Subject{"apo-1", "u-1"}));
  EXPECT_EQ(*r->Scope(), tenant::MustParse("apo-1"));

  f.client->auth_err = AccountRefusal("validation.failed", 422);
  r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "auth.invalid_credentials");
  // The same refusal as in the sign-in just above, on the other translation: there it ended as
  // auth.invalid_credentials, here it keeps its code.
  f.client->profile_err = AccountRefusal("validation.failed", 422);
  auto u = f.service->ChangeProfile(Context::Background(), profileauth::New("VTP1.x.y"), "Neu");
  ASSERT_FALSE(u);
  EXPECT_EQ(CodeOf(u.error()), "validation.failed");
}

TEST(Service, AdmissionAndSessionFailures) {
  Fixture f;
  // The credentials are accepted by the client; the kind of account alone leads to the refusal.
  f.client->account.Kind = "staff";
  auto r = f.service->SignIn(Context::Background(), {"m@maker.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "authz.forbidden");
  f.client->account.Kind = "pharmacyUser";
  f.client->account.MustChangePassword = true;
  r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "auth.password_change_required");
  EXPECT_EQ(apperr::StatusOf(r.error()), 403);
  // Cleared first, since a pending password change would refuse the sign-in before the opener's
  // failure could show.
  f.client->account.MustChangePassword = false;
  // This flag on an account does not block the sign-in: the code expected below can only come from
  // the opener, so admission must have let the account through.
  f.client->account.SecondFactorRequired = true;
  f.opener->err = accountservice::NewFault("license.unreachable");
  r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "license.unreachable");
}

// A failed build must leave nothing behind, and a successful one must be shared by callers that
// arrive together.
TEST(Service, ClientIsBuiltOnceAndAFailedBuildIsRetried) {
  Fixture f;
  f.factory_err = errors::New("licensing: unusable configuration: the base URL is missing");
  auto r = f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "internal.error");
  // The caller sees only internal.error, while the factory's own error stays reachable as the
  // cause.
  EXPECT_TRUE(errors::Is(r.error(), f.factory_err));
  f.factory_err = Error();

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""})) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(f.builds, 2) << "one failed build, then one build shared by both callers";
  // A later change of the record does not replace the client.
  f.setup->record.AccountInstance.BaseURL = "https://elsewhere.example";
  // The count stays at 2, so the stored client was used although the record now names another
  // address.
  ASSERT_TRUE(f.service->SignIn(Context::Background(), {"anna@apo.example", "pw", ""}));
  EXPECT_EQ(f.builds, 2);
}

// A probe neither uses nor stores the service's client: two probes make two builds. The setup
// record is not read at all, so the answer does not depend on whether setup is complete.
TEST(Service, ProbeBuildsItsOwnClient) {
  Fixture f;
  ASSERT_TRUE(f.service->Probe(Context::Background(), {"https://a.example", "i", "s"}, {"anna@apo.example", "pw", ""}));
  ASSERT_TRUE(f.service->Probe(Context::Background(), {"https://a.example", "i", "s"}, {"anna@apo.example", "pw", ""}));
  EXPECT_EQ(f.builds, 2);
  EXPECT_EQ(f.setup->loads, 0);
  f.factory_err = errors::New("licensing: unusable configuration");
  auto r = f.service->Probe(Context::Background(), {"", "", ""}, {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  // An unusable instance block is the caller's input here, hence validation.failed; the same
  // factory failure during an ordinary sign-in is internal.error.
  EXPECT_EQ(CodeOf(r.error()), "validation.failed");
  EXPECT_TRUE(errors::Is(r.error(), f.factory_err));
}

// Bound to apo-1, the pharmacy of the client's default account and identity, so an unmodified
// fixture signs in successfully.
struct BoundFixture {
  std::shared_ptr<CountingClient> client = std::make_shared<CountingClient>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<Bound> bound = NewBound(client, tenant::MustParse("apo-1"), opener).value();
};

// The list is evaluated in full before the counter is read, so one zero covers all the refusals.
// Pharmacy names are compared exactly, which is why APO-1 is foreign to a service bound to apo-1.
// Probe is refused for any input.
TEST(Bound, OtherPharmaciesAreRefusedBeforeAnyCall) {
  BoundFixture f;
  const tenant::ID other = tenant::MustParse("apo-2");
  const Context ctx = Context::Background();
  const std::vector<std::pair<std::string, Error>> refusals = {
      {"reauthenticate", ErrOf(f.bound->Reauthenticate(ctx, {"apo-2", "u-1", "pw"}))},
      {"directory", ErrOf(f.bound->Directory(ctx, other, "u-1"))},
      {"report", ErrOf(f.bound->ReportServer(ctx, {"apo-2", "1.4.0", {}, {}, {}}))},
      {"logs", ErrOf(f.bound->ShareLogs(ctx, other, {}))},
      {"password", f.bound->ChangePassword(ctx, {"apo-2", "u-1", "a", "b"})},
      {"password, other case", f.bound->ChangePassword(ctx, {"APO-1", "u-1", "a", "b"})},
      {"probe", ErrOf(f.bound->Probe(ctx, {}, {}))},
  };
  for (const auto& [name, err] : refusals) EXPECT_EQ(CodeOf(err), "authz.forbidden") << name;
  EXPECT_EQ(f.client->calls, 0);

  EXPECT_TRUE(f.bound->Directory(ctx, tenant::MustParse("apo-1"), "u-1"));
  EXPECT_TRUE(f.bound->ChangePassword(ctx, {"apo-1", "u-1", "a", "b"}).ok());
  // One directory request and one password change make 2, which also proves that the zero above
  // did not come from a dead counter.
  EXPECT_EQ(f.client->calls, 2);

  // The service answered for another person.
  f.client->identity.UserID = "u-9";
  // The request names the right pharmacy and user, so it is sent; the refusal comes from comparing
  // the answer, which names u-9, with the u-1 that was asked for.
  EXPECT_EQ(CodeOf(f.bound->Reauthenticate(ctx, {"apo-1", "u-1", "pw"}).error()), "authz.forbidden");
}

// A PIN sign-in is checked twice: the account in the answer must match the request, and the
// profile credential must belong to the same user and pharmacy.
TEST(Bound, PINAnswersMustNameThePersonOfThisPharmacy) {
  struct Case {
    std::string name;
    std::function<void(Account&)> answer;
  };
  const Case refused[] = {
      {"another user", [](Account& a) { a.UserID = "u-9"; }},
      {"another pharmacy", [](Account& a) { a.PharmacyID = "apo-2"; }},
      {"staff", [](Account& a) { a.Kind = "staff"; }},
  };
  // A new fixture for each case keeps one altered field from masking the next.
  for (const auto& tc : refused) {
    BoundFixture f;
    tc.answer(f.client->account);
    auto r = f.bound->SignInWithPIN(Context::Background(), "u-1", "1234");
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(CodeOf(r.error()), "authz.forbidden") << tc.name;
    // The mismatch has to be found before a session is opened for the wrong account.
    EXPECT_EQ(f.opener->opened, 0) << tc.name;
  }
  BoundFixture f;
  auto r = f.bound->SignInWithPIN(Context::Background(), "u-1", "1234");
  ASSERT_TRUE(r) << r.error().Text();
  // The caller passes only user and PIN; the pharmacy in the request is the one the service is
  // bound to.
  EXPECT_EQ(f.client->last_pin.PharmacyID, "apo-1");
  EXPECT_EQ(f.client->scope_checks, 1);

  // A profile credential of another user is not this person's.
  f.client->scope_user = "u-9";
  r = f.bound->SignInWithPIN(Context::Background(), "u-1", "1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "authz.forbidden");
  // Emptying scope_user restores the matching answer, so scope_err is the only reason left for a
  // refusal. The password route is used this time to show that it makes the same credential check.
  f.client->scope_user.clear();
  f.client->scope_err = AccountRefusal("authz.forbidden", 403);
  r = f.bound->SignIn(Context::Background(), {"anna@apo.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "authz.forbidden");
}

TEST(Bound, StaffIsRefusedEverywhere) {
  BoundFixture f;
  f.client->account.Kind = "staff";
  EXPECT_EQ(CodeOf(f.bound->SignIn(Context::Background(), {"m@maker.example", "pw", ""}).error()), "authz.forbidden");
  EXPECT_EQ(CodeOf(f.bound->SignInWithPIN(Context::Background(), "u-1", "1").error()), "authz.forbidden");
  auto c = VerifyCandidate(Context::Background(), f.client, "m@maker.example", "pw", "", f.opener);
  ASSERT_FALSE(c);
  EXPECT_EQ(CodeOf(c.error()), "authz.forbidden");
  // One count for all three routes: staff accounts are turned away before any session is opened.
  EXPECT_EQ(f.opener->opened, 0);
}

TEST(Bound, NewBoundRefusals) {
  auto client = std::make_shared<CountingClient>();
  // A missing client, and three tenants that are not real pharmacies: the demonstration scope, the
  // platform scope and the empty ID. All give the same error.
  const std::pair<std::shared_ptr<AccountClient>, tenant::ID> refused[] = {
      {nullptr, tenant::MustParse("apo-1")},
      {client, tenant::Demo()},
      {client, tenant::PlatformScope},
      {client, tenant::ID()},
  };
  for (const auto& [c, t] : refused) {
    auto b = NewBound(c, t);
    ASSERT_FALSE(b) << t.String();
    EXPECT_EQ(b.error(), kErrBoundNeedsClient);
    EXPECT_EQ(b.error().Text(), "signin: a bound service requires a client and real pharmacy");
  }
  EXPECT_TRUE(NewBound(client, tenant::MustParse("apo-1")));
}

// Scope reads the pharmacy according to the Demo flag. A real result may not name the reserved
// "demo", so an ordinary account cannot slip into the demonstration tenant, and a demonstration
// result may name nothing else.
TEST(Result, Scope) {
  Result real;
  real.Account.PharmacyID = "apo-1";
  EXPECT_EQ(*real.Scope(), tenant::MustParse("apo-1"));
  real.Account.PharmacyID = "demo";
  ASSERT_FALSE(real.Scope());
  EXPECT_TRUE(errors::Is(real.Scope().error(), tenant::kErrReserved));
  real.Account.PharmacyID = "Apo 1";
  EXPECT_TRUE(errors::Is(real.Scope().error(), tenant::kErrInvalid));

  Result demo = DemoResult();
  EXPECT_EQ(*demo.Scope(), tenant::Demo());
  // The quotation mark inside the name checks that the message escapes it, so the text shows
  // apo-\"1 between its quotes.
  demo.Account.PharmacyID = "apo-\"1";
  ASSERT_FALSE(demo.Scope());
  EXPECT_EQ(demo.Scope().error().Text(),
            "signin: a demonstration result named \"apo-\\\"1\" instead of the demonstration scope");
}

TEST(VerifyCandidate, Outcomes) {
  // A missing client is reported as an error rather than dereferenced.
  auto none = VerifyCandidate(Context::Background(), nullptr, "a", "b", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "internal.unavailable");

  BoundFixture f;
  // The blanks must come back untouched; the name is not trimmed for the candidate.
  f.opener->pharmacy_name = "  Apotheke am Markt ";
  auto c = VerifyCandidate(Context::Background(), f.client, "anna@apo.example", "pw", "", f.opener);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Pharmacy, tenant::MustParse("apo-1"));
  EXPECT_EQ(c->PharmacyName, "  Apotheke am Markt ");
  EXPECT_EQ(c->UserID, "u-1");

  // A name made of blanks alone counts as missing, which makes the service's response invalid. The
  // check creates this error itself, so it has no cause.
  f.opener->pharmacy_name = " \t";
  c = VerifyCandidate(Context::Background(), f.client, "anna@apo.example", "pw", "", f.opener);
  ASSERT_FALSE(c);
  EXPECT_EQ(CodeOf(c.error()), "license.response_invalid");
  EXPECT_FALSE(apperr::From(c.error())->Cause());

  // Pharmacy IDs that cannot stand for a real tenant end as authz.forbidden. The opener still
  // returns the blank name from the step above, so this also shows that the pharmacy is judged
  // before the name.
  for (const std::string pharmacy : {"demo", "Apo 1", "admin"}) {
    f.client->account.PharmacyID = pharmacy;
    c = VerifyCandidate(Context::Background(), f.client, "anna@apo.example", "pw", "", f.opener);
    ASSERT_FALSE(c) << pharmacy;
    EXPECT_EQ(CodeOf(c.error()), "authz.forbidden") << pharmacy;
  }
}

}  // namespace
}  // namespace veltrano::signin
