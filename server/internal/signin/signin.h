// The sign-in service: checks a person at the account service and decides whether that person may act
// for a pharmacy. Service serves the server itself (its client built lazily from the setup record, and
// answered from fixed data on the demonstration installation); Bound serves one paired workstation and
// refuses every request that names another pharmacy before the account service is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/profileauth/profileauth.h"
#include "server/internal/setup/repository.h"
#include "server/internal/setup/setup.h"
#include "server/internal/syncauth/syncauth.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::signin {

inline const Error kErrBoundNeedsClient = errors::New("signin: a bound service requires a client and real pharmacy");

using accountservice::Account;
using accountservice::Credentials;
using accountservice::Identity;
using accountservice::PasswordChange;
using accountservice::Reauthentication;
using accountservice::Subject;

// The account-service operations the sign-in service calls.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual veltrano::Result<Account> Authenticate(const Context& ctx, const Credentials& c) = 0;
  virtual veltrano::Result<Account> AuthenticatePIN(const Context& ctx, const accountservice::PINCredentials& c) = 0;
  virtual veltrano::Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx,
                                                                         std::string_view pharmacy) = 0;
  virtual veltrano::Result<accountwire::DirectoryResponse> Directory(const Context& ctx, const Subject& s) = 0;
  [[nodiscard]] virtual Error ChangePassword(const Context& ctx, const PasswordChange& c) = 0;
  virtual veltrano::Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                            const accountwire::ProfileChangeRequest& change) = 0;
  virtual veltrano::Result<Identity> Reauthenticate(const Context& ctx, const Reauthentication& r) = 0;
  virtual veltrano::Result<std::int64_t> ShareLogs(const Context& ctx, std::string_view pharmacy,
                                                   const std::vector<accountwire::LogLine>& lines) = 0;
  virtual veltrano::Result<accountwire::SignedServerReportResponse> ReportServer(
      const Context& ctx, const accountservice::ServerReport& report) = 0;
  virtual veltrano::Result<Subject> VerifyProfileCredentialScope(const profileauth::Credential& cred,
                                                                 const tenant::ID& pharmacy) = 0;
  virtual veltrano::Result<accountwire::AccountSessionResponse> OpenAccountSession(const Context& ctx,
                                                                                   const Subject& s) = 0;
  // This machine's host name as the client sends it.
  virtual std::string Hostname() const = 0;
};

// The account-service client behind the interface.
std::shared_ptr<AccountClient> ClientOf(std::shared_ptr<const accountservice::Client> client);

struct PharmacyProfile {
  std::string Name;
};

struct Profile {
  accountwire::User User;
  PharmacyProfile Pharmacy;
};

// An account's session state at the account service.
struct SessionState {
  // Session tokens carry it as their revocation version.
  std::uint64_t SessionVersion = 0;
  signin::Profile Profile;
  // The host name under which this installation is known to the account service.
  std::string Hostname;
};

// The account-service session of one sign-in, with its credentials. Never printed.
class AccountSession {
 public:
  virtual ~AccountSession() = default;
  virtual SessionState State() const = 0;
  // The profile credential as it stands.
  virtual profileauth::Credential ProfileCredential() const = 0;
  // The profile credential, renewed at the service first when it no longer verifies.
  virtual veltrano::Result<profileauth::Credential> FreshProfileCredential(const Context& ctx) = 0;
  virtual syncauth::Credential SyncCredential() const = 0;
};

// Opens the account-service session of an admitted account.
class SessionOpener {
 public:
  virtual ~SessionOpener() = default;
  virtual veltrano::Result<std::shared_ptr<AccountSession>> Open(const Context& ctx,
                                                                 const std::shared_ptr<AccountClient>& client,
                                                                 const Subject& subject) = 0;
};

// Opens sessions over the account-session route of the account service.
std::shared_ptr<SessionOpener> NewSessionOpener();

// The setup record, as far as the sign-in service reads it.
class SetupRecords {
 public:
  virtual ~SetupRecords() = default;
  // "setup.incomplete" before setup completion.
  virtual veltrano::Result<setup::Config> Load(const Context& ctx) = 0;
  // Whether the completed record is the demonstration installation; false before completion.
  virtual veltrano::Result<bool> Demo(const Context& ctx) = 0;
};

// The setup repository as the sign-in service reads it.
std::shared_ptr<SetupRecords> SetupRecordsOf(std::shared_ptr<setup::Repository> repository);

// Builds the account-service client of an instance block.
using ClientFactory =
    std::function<veltrano::Result<std::shared_ptr<AccountClient>>(const setup::AccountInstance& instance)>;

// The outcome of a sign-in.
struct Result {
  accountservice::Account Account;
  SessionState State;
  std::shared_ptr<AccountSession> Session;
  bool Demo = false;

  // The tenant the result acts for.
  veltrano::Result<tenant::ID> Scope() const;
};

Result DemoResult();
Identity DemoIdentity();

// Account-service failures in the system's codes; no failure gives no failure.
Error TranslateError(const Error& err);
// The translation of the two profile changes.
Error TranslateProfileError(const Error& err);

class Service {
 public:
  Service(std::shared_ptr<SetupRecords> setup, ClientFactory factory, std::shared_ptr<SessionOpener> opener);

  veltrano::Result<Result> SignIn(const Context& ctx, const Credentials& c);
  veltrano::Result<Identity> Reauthenticate(const Context& ctx, const Reauthentication& r);
  veltrano::Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                                         std::string_view user_id);
  [[nodiscard]] Error ChangePassword(const Context& ctx, const PasswordChange& c);
  veltrano::Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                    std::string_view display_name);
  // Signs in against the given instance block with a client of its own, built for this call only.
  veltrano::Result<Result> Probe(const Context& ctx, const setup::AccountInstance& instance, const Credentials& c);

 private:
  veltrano::Result<bool> IsDemo(const Context& ctx);
  veltrano::Result<std::shared_ptr<AccountClient>> Client(const Context& ctx);
  // The client, or none in demonstration mode.
  veltrano::Result<std::shared_ptr<AccountClient>> ClientUnlessDemo(const Context& ctx);

  std::shared_ptr<SetupRecords> setup_;
  ClientFactory factory_;
  std::shared_ptr<SessionOpener> opener_;
  contextlock::Mutex mu_;
  std::shared_ptr<AccountClient> client_;
};

// setup may be null (never demonstration mode); factory may be empty on a demonstration-only
// installation; opener null takes NewSessionOpener().
std::shared_ptr<Service> New(std::shared_ptr<SetupRecords> setup, ClientFactory factory,
                             std::shared_ptr<SessionOpener> opener = nullptr);

class Bound {
 public:
  veltrano::Result<Result> SignIn(const Context& ctx, const Credentials& c) const;
  veltrano::Result<Result> SignInWithPIN(const Context& ctx, std::string_view user_id, std::string_view pin) const;
  veltrano::Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx) const;
  veltrano::Result<Identity> Reauthenticate(const Context& ctx, const Reauthentication& r) const;
  veltrano::Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                                         std::string_view user_id) const;
  veltrano::Result<accountwire::SignedServerReportResponse> ReportServer(
      const Context& ctx, const accountservice::ServerReport& report) const;
  veltrano::Result<std::int64_t> ShareLogs(const Context& ctx, const tenant::ID& pharmacy,
                                           const std::vector<accountwire::LogLine>& lines) const;
  [[nodiscard]] Error ChangePassword(const Context& ctx, const PasswordChange& c) const;
  veltrano::Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                    std::string_view display_name) const;
  veltrano::Result<Result> Probe(const Context& ctx, const setup::AccountInstance& instance,
                                 const Credentials& c) const;

  const tenant::ID& Tenant() const { return tenant_; }

 private:
  friend veltrano::Result<std::shared_ptr<Bound>> NewBound(std::shared_ptr<AccountClient>, tenant::ID,
                                                           std::shared_ptr<SessionOpener>);
  Bound(std::shared_ptr<AccountClient> client, tenant::ID t, std::shared_ptr<SessionOpener> opener)
      : client_(std::move(client)), tenant_(std::move(t)), opener_(std::move(opener)) {}

  std::shared_ptr<AccountClient> client_;
  tenant::ID tenant_;
  std::shared_ptr<SessionOpener> opener_;
};

veltrano::Result<std::shared_ptr<Bound>> NewBound(std::shared_ptr<AccountClient> client, tenant::ID pharmacy,
                                                  std::shared_ptr<SessionOpener> opener = nullptr);

// A person who wants to bind an installation to a pharmacy.
struct Candidate {
  tenant::ID Pharmacy;
  // As the account service gave it, untrimmed.
  std::string PharmacyName;
  std::string UserID;
};

veltrano::Result<Candidate> VerifyCandidate(const Context& ctx, const std::shared_ptr<AccountClient>& client,
                                            std::string_view email, std::string_view password, std::string_view code,
                                            std::shared_ptr<SessionOpener> opener = nullptr);

}  // namespace veltrano::signin
