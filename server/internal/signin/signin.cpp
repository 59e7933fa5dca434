/*
 * Signs people in against the account service and turns its errors into the system's codes.
 * Service finds its client through the setup record and answers for the demonstration itself,
 * while Bound is tied to one client and one pharmacy and checks both against requests and answers.
 * Both share the same path: authenticate, admit, open the account session, then build a Result
 * from it. Helpers that return translated errors are passed through as they are; results straight
 * from the client are translated at the call.
 */
#include "server/internal/signin/signin.h"

#include <map>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::signin {

namespace {

// DemoResult and DemoIdentity hand out these values, and DemoReauthenticate and Result::Scope
// compare against them, so a change here reaches both sides.
constexpr std::string_view kDemoUser = "demo-user";
constexpr std::string_view kDemoPharmacy = "demo";
constexpr std::string_view kDemoDisplayName = "Demo-Benutzer";
constexpr std::string_view kDemoPharmacyName = "Demo-Apotheke";
constexpr std::string_view kDemoRole = "admin";

// The account service's refusal codes in the system's codes; any other code is "auth.refused".
const std::map<std::string, std::string, std::less<>>& AccountFaultTable() {
  // Works as an allow-list: a code must be listed to reach the caller. "validation.failed" is the
  // one that gets renamed, so input the service rejects as malformed reads like wrong credentials.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"auth.invalid_credentials", "auth.invalid_credentials"},
      {"auth.second_factor_required", "auth.second_factor_required"},
      {"auth.second_factor_invalid", "auth.second_factor_invalid"},
      {"auth.password_change_required", "auth.password_change_required"},
      {"auth.pin_sign_in_disabled", "auth.pin_sign_in_disabled"},
      {"auth.pin_locked", "auth.pin_locked"},
      {"auth.rate_limited", "auth.rate_limited"},
      {"auth.required", "auth.required"},
      {"account.suspended", "account.suspended"},
      {"pharmacy.suspended", "pharmacy.suspended"},
      {"authz.forbidden", "authz.forbidden"},
      {"validation.failed", "auth.invalid_credentials"},
  };
  return table;
}

// Carries no cause, so the answer does not tell which of the checks refused.
Error Forbidden() { return apperr::Forbidden("authz.forbidden"); }

// The person must not be staff and must not be due to change the password.
veltrano::Result<Account> Admit(Account acc) {
  // Staff are tested first: a staff account that is also due for a password change gets
  // "authz.forbidden", not the request to change it.
  if (acc.IsStaff()) return Fail(Forbidden());
  if (acc.MustChangePassword) return Fail(apperr::Forbidden("auth.password_change_required"));
  return acc;
}

// Common first step of the password sign-ins and of VerifyCandidate. Errors leave here already
// translated, so callers hand them on unchanged.
veltrano::Result<Account> AuthenticateAccount(const Context& ctx, AccountClient& client, const Credentials& c) {
  auto acc = client.Authenticate(ctx, c);
  if (!acc) return Fail(TranslateError(acc.error()));
  return Admit(std::move(*acc));
}

// Openers may return the service's raw errors, as RouteOpener does; they are translated here.
veltrano::Result<std::shared_ptr<AccountSession>> OpenSession(const Context& ctx, SessionOpener& opener,
                                                              const std::shared_ptr<AccountClient>& client,
                                                              const Account& acc) {
  auto session = opener.Open(ctx, client, acc.ToSubject());
  if (!session) return Fail(TranslateError(session.error()));
  return session;
}

// Password verification: authenticated, admitted, and the account's session opened.
veltrano::Result<Result> Verify(const Context& ctx, SessionOpener& opener, const std::shared_ptr<AccountClient>& client,
                                const Credentials& c) {
  auto acc = AuthenticateAccount(ctx, *client, c);
  if (!acc) return Fail(acc.error());
  auto session = OpenSession(ctx, opener, client, *acc);
  if (!session) return Fail(session.error());
  // Braced initializers are evaluated from left to right, so State() is read before the session
  // pointer is moved away. Swapping the two would dereference a null pointer.
  return Result{std::move(*acc), (*session)->State(), std::move(*session), false};
}

// The admitted account must belong to the pharmacy, and so must its profile credential.
veltrano::Result<Result> VerifyAccountProfile(const Context& ctx, SessionOpener& opener,
                                              const std::shared_ptr<AccountClient>& client, const tenant::ID& pharmacy,
                                              const Account& acc) {
  // Runs before a session is opened, so an account of another pharmacy, or a demo or platform ID,
  // causes no further call to the service. Validate returns an error, which is true when the ID is
  // invalid.
  if (pharmacy.Validate() || pharmacy.IsDemo() || pharmacy.IsPlatform() || pharmacy.String() != acc.PharmacyID) {
    return Fail(Forbidden());
  }
  auto session = OpenSession(ctx, opener, client, acc);
  if (!session) return Fail(session.error());
  // Matching the account is not enough: the credential issued with the session is checked too,
  // since profile changes are later made with it.
  auto subject = client->VerifyProfileCredentialScope((*session)->ProfileCredential(), pharmacy);
  if (!subject) return Fail(TranslateError(subject.error()));
  // The scope check covers the pharmacy; this one refuses a credential that names a different
  // person there.
  if (subject->UserID != acc.UserID) return Fail(Forbidden());
  return Result{acc, (*session)->State(), std::move(*session), false};
}

// Both sides are lower-cased and the typed address is trimmed, so letter case and surrounding
// spaces do not matter.
bool IsDemoAddress(std::string_view email) {
  return text::ToLowerASCII(text::TrimSpace(email)) == text::ToLowerASCII(setup::kDemoEmail);
}

// The result has no account session behind it; code that receives a demo result must not expect
// one.
veltrano::Result<Result> DemoSignIn(const Credentials& c) {
  if (!IsDemoAddress(c.Email)) return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
  return DemoResult();
}

veltrano::Result<Identity> DemoReauthenticate(const Reauthentication& r) {
  // Both IDs must match the ones DemoResult gave out at sign-in.
  if (r.PharmacyID != kDemoPharmacy || r.UserID != kDemoUser) {
    return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
  }
  return DemoIdentity();
}

std::shared_ptr<SessionOpener> OrDefault(std::shared_ptr<SessionOpener> opener) {
  // Replaces a null opener with the default one, so code that uses the result dereferences it
  // without a check.
  return opener ? std::move(opener) : NewSessionOpener();
}

}  // namespace

// ---- Results and translation ------------------------------------------------------------------------

veltrano::Result<tenant::ID> Result::Scope() const {
  // The flag and the pharmacy must agree. A result without the flag goes through Parse, one with
  // the flag and "demo" gives the demo scope, and the flag together with, say, "apotheke-1" is an
  // error instead of a guess at either.
  if (!Demo) return tenant::Parse(Account.PharmacyID);
  if (Account.PharmacyID == kDemoPharmacy) return tenant::Demo();
  return Fail(
      errors::Errorf("signin: a demonstration result named %q instead of the demonstration scope", Account.PharmacyID));
}

Result DemoResult() {
  Result r;
  r.Account = Account{"pharmacyUser", std::string(kDemoUser), std::string(kDemoPharmacy),
                      std::string(setup::kDemoEmail), std::string(kDemoRole)};
  r.State.SessionVersion = 1;
  r.State.Profile.User = {std::string(kDemoDisplayName), "", std::string(kDemoRole)};
  r.State.Profile.Pharmacy.Name = std::string(kDemoPharmacyName);
  r.Demo = true;
  return r;
}

// Built from the same constants as DemoResult, so signing in and confirming again name the same
// person.
Identity DemoIdentity() {
  return Identity{std::string(kDemoUser),        std::string(kDemoPharmacy), std::string(setup::kDemoEmail),
                  std::string(kDemoDisplayName), std::string(kDemoRole),     true};
}

// Translates by the kind of error. A Fault keeps its own code, an AccountFault goes through the
// table, an error that already has a system code passes unchanged, and the rest becomes internal.
// The original stays wrapped, so errors::Is and errors::As still find it.
Error TranslateError(const Error& err) {
  // No error stays no error, which lets both ChangePassword methods pass the client's answer
  // straight in.
  if (!err) return Error();
  if (const auto* fault = errors::As<accountservice::Fault>(err)) return apperr::New(fault->Code).Wrap(err);
  if (const auto* refusal = errors::As<accountservice::AccountFault>(err)) {
    const auto& table = AccountFaultTable();
    auto it = table.find(refusal->Code);
    return apperr::New(it != table.end() ? it->second : "auth.refused").Wrap(err);
  }
  if (auto app = apperr::From(err)) return *app;
  return apperr::Internal(err);
}

// Translation for profile changes. Here "validation.failed" keeps its name, because the rejected
// input is a display name and not a password. A refusal outside the four listed codes, such as
// "auth.rate_limited", falls through to "internal.unavailable", as do errors of other kinds.
Error TranslateProfileError(const Error& err) {
  if (!err) return Error();
  if (const auto* fault = errors::As<accountservice::Fault>(err)) return apperr::New(fault->Code).Wrap(err);
  if (const auto* refusal = errors::As<accountservice::AccountFault>(err)) {
    const std::string& code = refusal->Code;
    if (code == "account.suspended" || code == "validation.failed" || code == "pharmacy.suspended" ||
        code == "authz.forbidden") {
      return apperr::New(code).Wrap(err);
    }
  }
  return apperr::New("internal.unavailable").Wrap(err);
}

// ---- Service ----------------------------------------------------------------------------------------

Service::Service(std::shared_ptr<SetupRecords> setup, ClientFactory factory, std::shared_ptr<SessionOpener> opener)
    : setup_(std::move(setup)), factory_(std::move(factory)), opener_(OrDefault(std::move(opener))) {}

std::shared_ptr<Service> New(std::shared_ptr<SetupRecords> setup, ClientFactory factory,
                             std::shared_ptr<SessionOpener> opener) {
  return std::make_shared<Service>(std::move(setup), std::move(factory), std::move(opener));
}

veltrano::Result<bool> Service::IsDemo(const Context& ctx) {
  if (!setup_) return false;
  auto demo = setup_->Demo(ctx);
  if (!demo) {
    // A setup that is not finished counts as not being a demo, so the caller goes on to Client,
    // where loading the record gives its own answer. Other errors stop here.
    if (apperr::HasCode(demo.error(), "setup.incomplete")) return false;
    return Fail(demo.error());
  }
  return *demo;
}

// Builds the client on first use from the stored setup record and keeps it for later calls. A
// failed attempt stores nothing, so the next call starts again from the record.
veltrano::Result<std::shared_ptr<AccountClient>> Service::Client(const Context& ctx) {
  // Held over the whole build, so that concurrent first callers share one client.
  if (Error err = mu_.LockContext(ctx)) return Fail(apperr::Internal(err));
  struct Unlock {
    contextlock::Mutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{mu_};
  // Must stay under the lock, as client_ is written below. Once it is set, the setup record is no
  // longer read here.
  if (client_) return client_;
  if (!setup_) return Fail(apperr::New("internal.unavailable"));
  auto record = setup_->Load(ctx);
  if (!record) return Fail(record.error());
  if (!factory_) return Fail(apperr::Internal(errors::New("signin: no account-service client factory")));
  auto built = factory_(record->AccountInstance);
  if (!built) return Fail(apperr::Internal(built.error()));
  // Refused before the assignment, so client_ never holds a null client from the factory.
  if (!*built) return Fail(apperr::Internal(errors::New("signin: the factory gave no client")));
  client_ = std::move(*built);
  return client_;
}

// Has three outcomes: an error, a null pointer as a successful answer meaning demo, or the real
// client. Callers must test the result first and the pointer second before they use it.
veltrano::Result<std::shared_ptr<AccountClient>> Service::ClientUnlessDemo(const Context& ctx) {
  auto demo = IsDemo(ctx);
  if (!demo) return Fail(demo.error());
  if (*demo) return std::shared_ptr<AccountClient>();
  return Client(ctx);
}

veltrano::Result<Result> Service::SignIn(const Context& ctx, const Credentials& c) {
  auto client = ClientUnlessDemo(ctx);
  if (!client) return Fail(client.error());
  if (!*client) return DemoSignIn(c);
  // opener_ is not null here, because the constructor ran it through OrDefault.
  return Verify(ctx, *opener_, *client, c);
}

veltrano::Result<Identity> Service::Reauthenticate(const Context& ctx, const Reauthentication& r) {
  auto client = ClientUnlessDemo(ctx);
  if (!client) return Fail(client.error());
  if (!*client) return DemoReauthenticate(r);
  auto id = (*client)->Reauthenticate(ctx, r);
  // Errors of ClientUnlessDemo are returned as they are, while this one comes straight from the
  // client and still needs its system code.
  if (!id) return Fail(TranslateError(id.error()));
  return id;
}

veltrano::Result<std::vector<accountwire::DirectoryAccount>> Service::Directory(const Context& ctx,
                                                                                const tenant::ID& pharmacy,
                                                                                std::string_view user_id) {
  auto client = ClientUnlessDemo(ctx);
  if (!client) return Fail(client.error());
  // The demo has no directory to ask, so it gets an empty list and not an error.
  if (!*client) return std::vector<accountwire::DirectoryAccount>{};
  auto d = (*client)->Directory(ctx, {pharmacy.String(), std::string(user_id)});
  if (!d) return Fail(TranslateError(d.error()));
  return std::move(d->accounts);
}

Error Service::ChangePassword(const Context& ctx, const PasswordChange& c) {
  auto client = ClientUnlessDemo(ctx);
  if (!client) return client.error();
  // There is no password to change in the demo, and reporting success would mislead the caller.
  if (!*client) return apperr::New("internal.not_implemented");
  return TranslateError((*client)->ChangePassword(ctx, c));
}

veltrano::Result<accountwire::User> Service::ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                           std::string_view display_name) {
  auto client = Client(ctx);
  if (!client) return Fail(client.error());
  auto user = (*client)->ChangeProfile(ctx, cred, {std::string(display_name)});
  // Uses the profile translation, so a rejected name is not reported as wrong credentials.
  if (!user) return Fail(TranslateProfileError(user.error()));
  return user;
}

// Tries the credentials against an instance supplied by the caller. The client is built for this
// call alone: neither the setup record nor the kept client is read or changed.
veltrano::Result<Result> Service::Probe(const Context& ctx, const setup::AccountInstance& instance,
                                        const Credentials& c) {
  if (!factory_) return Fail(apperr::Invalid("validation.failed").Wrap(errors::New("signin: no client factory")));
  auto client = factory_(instance);
  // Reported as invalid input because the instance came from the caller; in Client the same
  // failure is internal, since there the instance comes from the stored record.
  if (!client) return Fail(apperr::Invalid("validation.failed").Wrap(client.error()));
  if (!*client)
    return Fail(apperr::Invalid("validation.failed").Wrap(errors::New("signin: the factory gave no client")));
  return Verify(ctx, *opener_, *client, c);
}

// ---- Bound ------------------------------------------------------------------------------------------

veltrano::Result<std::shared_ptr<Bound>> NewBound(std::shared_ptr<AccountClient> client, tenant::ID pharmacy,
                                                  std::shared_ptr<SessionOpener> opener) {
  // Establishes what the Bound methods rely on: client_ is not null, and tenant_ is a valid ID
  // that is neither demo nor platform.
  if (!client || pharmacy.Validate() || pharmacy.IsDemo() || pharmacy.IsPlatform()) {
    return Fail(kErrBoundNeedsClient);
  }
  return std::shared_ptr<Bound>(new Bound(std::move(client), std::move(pharmacy), OrDefault(std::move(opener))));
}

veltrano::Result<Result> Bound::SignIn(const Context& ctx, const Credentials& c) const {
  // Admission comes before the pharmacy check, so a person of another pharmacy who is due for a
  // password change is told about the password first.
  auto acc = AuthenticateAccount(ctx, *client_, c);
  if (!acc) return Fail(acc.error());
  return VerifyAccountProfile(ctx, *opener_, client_, tenant_, *acc);
}

veltrano::Result<Result> Bound::SignInWithPIN(const Context& ctx, std::string_view user_id,
                                              std::string_view pin) const {
  auto acc = client_->AuthenticatePIN(ctx, {tenant_.String(), std::string(user_id), std::string(pin)});
  if (!acc) return Fail(TranslateError(acc.error()));
  // The service accepted the PIN; the answer must still name this person of this pharmacy.
  if (acc->IsStaff() || acc->UserID != user_id || acc->PharmacyID != tenant_.String()) return Fail(Forbidden());
  // Runs after the identity check, so the hint about a due password change goes only to the person
  // who was asked for.
  auto admitted = Admit(std::move(*acc));
  if (!admitted) return Fail(admitted.error());
  // Checks the pharmacy once more, and also the profile credential, which the PIN answer says
  // nothing about.
  return VerifyAccountProfile(ctx, *opener_, client_, tenant_, *admitted);
}

veltrano::Result<accountwire::PINAccountsResponse> Bound::PINAccounts(const Context& ctx) const {
  auto roster = client_->PINAccounts(ctx, tenant_.String());
  if (!roster) return Fail(TranslateError(roster.error()));
  return roster;
}

veltrano::Result<Identity> Bound::Reauthenticate(const Context& ctx, const Reauthentication& r) const {
  // Checked before the call, so a request for another pharmacy does not reach the service.
  if (r.PharmacyID != tenant_.String()) return Fail(Forbidden());
  auto id = client_->Reauthenticate(ctx, r);
  if (!id) return Fail(TranslateError(id.error()));
  // Checks the answer as well: success counts only if it names the pharmacy and the person of the
  // request.
  if (id->PharmacyID != tenant_.String() || id->UserID != r.UserID) return Fail(Forbidden());
  return id;
}

veltrano::Result<std::vector<accountwire::DirectoryAccount>> Bound::Directory(const Context& ctx,
                                                                              const tenant::ID& pharmacy,
                                                                              std::string_view user_id) const {
  // The pharmacy argument cannot widen the scope; it has to equal the one this object is bound to.
  if (pharmacy.String() != tenant_.String()) return Fail(Forbidden());
  auto d = client_->Directory(ctx, {pharmacy.String(), std::string(user_id)});
  if (!d) return Fail(TranslateError(d.error()));
  return std::move(d->accounts);
}

veltrano::Result<accountwire::SignedServerReportResponse> Bound::ReportServer(
    const Context& ctx, const accountservice::ServerReport& report) const {
  // The report names its own pharmacy, so that field is compared before the report is sent.
  if (report.PharmacyID != tenant_.String()) return Fail(Forbidden());
  auto answer = client_->ReportServer(ctx, report);
  if (!answer) return Fail(TranslateError(answer.error()));
  return answer;
}

veltrano::Result<std::int64_t> Bound::ShareLogs(const Context& ctx, const tenant::ID& pharmacy,
                                                const std::vector<accountwire::LogLine>& lines) const {
  // Log lines for another pharmacy are refused before they leave the server.
  if (pharmacy.String() != tenant_.String()) return Fail(Forbidden());
  auto n = client_->ShareLogs(ctx, pharmacy.String(), lines);
  if (!n) return Fail(TranslateError(n.error()));
  return n;
}

Error Bound::ChangePassword(const Context& ctx, const PasswordChange& c) const {
  // Returns the refusal directly, without Fail, because this method yields a plain Error.
  if (c.PharmacyID != tenant_.String()) return Forbidden();
  return TranslateError(client_->ChangePassword(ctx, c));
}

veltrano::Result<accountwire::User> Bound::ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                         std::string_view display_name) const {
  // The credential comes from the caller, so it must verify for this pharmacy before the change is
  // sent. The subject itself is not used further.
  auto subject = client_->VerifyProfileCredentialScope(cred, tenant_);
  if (!subject) return Fail(TranslateProfileError(subject.error()));
  auto user = client_->ChangeProfile(ctx, cred, {std::string(display_name)});
  if (!user) return Fail(TranslateProfileError(user.error()));
  return user;
}

// A Bound is tied to its client, so trying out another instance is refused whatever the arguments
// are.
veltrano::Result<Result> Bound::Probe(const Context&, const setup::AccountInstance&, const Credentials&) const {
  return Fail(Forbidden());
}

// ---- Candidates -------------------------------------------------------------------------------------

veltrano::Result<Candidate> VerifyCandidate(const Context& ctx, const std::shared_ptr<AccountClient>& client,
                                            std::string_view email, std::string_view password, std::string_view code,
                                            std::shared_ptr<SessionOpener> opener) {
  // The client comes from outside and may be null, for example when ClientOf was given nothing.
  if (!client) return Fail(apperr::New("internal.unavailable"));
  auto acc = AuthenticateAccount(ctx, *client, {std::string(email), std::string(password), std::string(code)});
  if (!acc) return Fail(acc.error());
  // No pharmacy is given beforehand; it is taken from the account that has just signed in.
  auto pharmacy = tenant::Parse(acc->PharmacyID);
  if (!pharmacy) return Fail(Forbidden());
  opener = OrDefault(std::move(opener));
  // As the pharmacy comes from the account itself, the gain here lies in refusing demo and
  // platform IDs and in checking the credential.
  auto verified = VerifyAccountProfile(ctx, *opener, client, *pharmacy, *acc);
  if (!verified) return Fail(verified.error());
  const std::string& name = verified->State.Profile.Pharmacy.Name;
  // A name of nothing but spaces makes the whole answer invalid, because the candidate is
  // identified to the caller by it.
  if (text::TrimSpace(name).empty()) return Fail(apperr::New(std::string(accountservice::kCodeResponseInvalid)));
  // Copies the name as the service sent it, untrimmed. The session opened for the check is not
  // passed on.
  return Candidate{*pharmacy, name, acc->UserID};
}

namespace {

// Adapts the setup repository to the two questions Service asks, so that Service can also run on
// another source of records.
class setupRecords final : public SetupRecords {
 public:
  explicit setupRecords(std::shared_ptr<setup::Repository> repository) : repository_(std::move(repository)) {}
  veltrano::Result<setup::Config> Load(const Context& ctx) override { return repository_->Load(ctx); }
  veltrano::Result<bool> Demo(const Context& ctx) override { return repository_->Demo(ctx); }

 private:
  std::shared_ptr<setup::Repository> repository_;
};

}  // namespace

std::shared_ptr<SetupRecords> SetupRecordsOf(std::shared_ptr<setup::Repository> repository) {
  return std::make_shared<setupRecords>(std::move(repository));
}

}  // namespace veltrano::signin
