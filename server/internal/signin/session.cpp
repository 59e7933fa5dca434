// The account-service client behind the sign-in service's interface, and account sessions opened over
// the service's account-session route.
#include "server/internal/signin/signin.h"

namespace veltrano::signin {

namespace {

// Forwards each call unchanged to the shared client, errors included; turning those errors into
// the system's codes is left to the callers.
class ServiceClient final : public AccountClient {
 public:
  explicit ServiceClient(std::shared_ptr<const accountservice::Client> c) : c_(std::move(c)) {}

  veltrano::Result<Account> Authenticate(const Context& ctx, const Credentials& c) override {
    return c_->Authenticate(ctx, c);
  }
  veltrano::Result<Account> AuthenticatePIN(const Context& ctx, const accountservice::PINCredentials& c) override {
    return c_->AuthenticatePIN(ctx, c);
  }
  veltrano::Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx,
                                                                 std::string_view pharmacy) override {
    return c_->PINAccounts(ctx, pharmacy);
  }
  veltrano::Result<accountwire::DirectoryResponse> Directory(const Context& ctx, const Subject& s) override {
    return c_->Directory(ctx, s);
  }
  Error ChangePassword(const Context& ctx, const PasswordChange& c) override { return c_->ChangePassword(ctx, c); }
  veltrano::Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                    const accountwire::ProfileChangeRequest& change) override {
    return c_->ChangeProfile(ctx, cred, change);
  }
  veltrano::Result<Identity> Reauthenticate(const Context& ctx, const Reauthentication& r) override {
    return c_->Reauthenticate(ctx, r);
  }
  veltrano::Result<std::int64_t> ShareLogs(const Context& ctx, std::string_view pharmacy,
                                           const std::vector<accountwire::LogLine>& lines) override {
    return c_->ShareLogs(ctx, pharmacy, lines);
  }
  veltrano::Result<accountwire::SignedServerReportResponse> ReportServer(
      const Context& ctx, const accountservice::ServerReport& report) override {
    return c_->ReportServer(ctx, report);
  }
  veltrano::Result<Subject> VerifyProfileCredentialScope(const profileauth::Credential& cred,
                                                         const tenant::ID& pharmacy) override {
    return c_->VerifyProfileCredentialScope(cred, pharmacy);
  }
  veltrano::Result<accountwire::AccountSessionResponse> OpenAccountSession(const Context& ctx,
                                                                           const Subject& s) override {
    return c_->OpenAccountSession(ctx, s);
  }
  std::string Hostname() const override { return c_->Hostname(); }

 private:
  std::shared_ptr<const accountservice::Client> c_;
};

// Holds the latest answer of the account-session route. Two locks divide the work: mu_ guards the
// stored state and credentials for short reads and writes, while renew_mu_ lets one renewal run at
// a time. Where both are needed, renew_mu_ is taken first and mu_ inside it; keep that order.
class ServiceSession final : public AccountSession {
 public:
  ServiceSession(std::shared_ptr<AccountClient> client, Subject subject,
                 const accountwire::AccountSessionResponse& answer)
      : client_(std::move(client)), subject_(std::move(subject)) {
    // Apply reads client_, which the initializer list has already set by now.
    Apply(answer);
  }

  // Returns a copy made under the lock. State and credentials are read by separate calls, so a
  // renewal may fall between two of them.
  SessionState State() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  profileauth::Credential ProfileCredential() const override {
    std::lock_guard lock(mu_);
    return profile_;
  }
  syncauth::Credential SyncCredential() const override {
    std::lock_guard lock(mu_);
    return sync_;
  }

  veltrano::Result<profileauth::Credential> FreshProfileCredential(const Context& ctx) override {
    // One renewal at a time; a caller that waited finds the credential already renewed.
    if (Error err = renew_mu_.LockContext(ctx)) return Fail(TranslateError(err));
    // Releases renew_mu_ on each of the returns below.
    struct Unlock {
      contextlock::Mutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{renew_mu_};
    // Has to be read after renew_mu_ is taken; read earlier, a caller that waited would check the
    // credential from before the renewal and renew once more.
    const profileauth::Credential current = ProfileCredential();
    auto pharmacy = tenant::Parse(subject_.PharmacyID);
    if (!pharmacy) return current;
    // A credential that still verifies for the pharmacy is reused, so the service is asked for a
    // new session only when the check fails.
    if (client_->VerifyProfileCredentialScope(current, *pharmacy)) return current;
    // Only renew_mu_ is held during this call, so State and the plain credential getters need not
    // wait for the service.
    auto answer = client_->OpenAccountSession(ctx, subject_);
    // On failure nothing has been applied: the earlier state and credentials stay in place, and a
    // later call tries again.
    if (!answer) return Fail(TranslateError(answer.error()));
    Apply(*answer);
    return ProfileCredential();
  }

 private:
  // Replaces the state and both credentials under one lock, so no reader sees a half-written
  // value. A renewal for the profile credential therefore also brings a new sync credential and
  // session version.
  void Apply(const accountwire::AccountSessionResponse& answer) {
    std::lock_guard lock(mu_);
    // The values are matched by position: the version, the profile made of the user and the
    // pharmacy's name, then the host name.
    state_ =
        SessionState{answer.sessionVersion, {answer.profile.user, {answer.profile.pharmacy.name}}, client_->Hostname()};
    profile_ = profileauth::New(answer.profileCredential);
    sync_ = syncauth::New(answer.syncCredential);
  }

  std::shared_ptr<AccountClient> client_;
  const Subject subject_;
  contextlock::Mutex renew_mu_;
  mutable std::mutex mu_;
  SessionState state_;
  profileauth::Credential profile_;
  syncauth::Credential sync_;
};

class RouteOpener final : public SessionOpener {
 public:
  veltrano::Result<std::shared_ptr<AccountSession>> Open(const Context& ctx,
                                                         const std::shared_ptr<AccountClient>& client,
                                                         const Subject& subject) override {
    auto answer = client->OpenAccountSession(ctx, subject);
    // The error is passed on as it came; the caller translates it.
    if (!answer) return Fail(answer.error());
    // The session shares ownership of the client, because later renewals call it again.
    return std::shared_ptr<AccountSession>(std::make_shared<ServiceSession>(client, subject, *answer));
  }
};

}  // namespace

std::shared_ptr<AccountClient> ClientOf(std::shared_ptr<const accountservice::Client> client) {
  // Null stays null, so that the null checks of NewBound and VerifyCandidate take effect; a
  // wrapper around null would pass them.
  if (!client) return nullptr;
  return std::make_shared<ServiceClient>(std::move(client));
}

// The opener holds no state, so separate instances behave the same.
std::shared_ptr<SessionOpener> NewSessionOpener() { return std::make_shared<RouteOpener>(); }

}  // namespace veltrano::signin
