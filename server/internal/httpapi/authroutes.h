// Signing in over the API: the sign-in and sign-out routes, the session view, the password change,
// and the throttle glue other areas reuse for their own password and PIN checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// What a sign-in gives the routes.
struct SignInAccount {
  std::string Kind;
  std::string UserID;
  std::string PharmacyID;
  std::string Username;
  std::string Role;
};

struct SignInProfileUser {
  std::string DisplayName;
  std::string AvatarURL;
  std::string Role;
};

struct SignInProfile {
  SignInProfileUser User;
  std::string PharmacyName;
};

// The account's session state at the account service.
struct AccountState {
  std::uint64_t SessionVersion = 0;
  SignInProfile Profile;
  std::string Hostname;
};

// The account-service session a sign-in opened; only the account session holder looks inside.
class AccountServiceSession {
 public:
  virtual ~AccountServiceSession() = default;
};

struct SignInResult {
  SignInAccount Account;
  AccountState State;
  std::shared_ptr<AccountServiceSession> Session;
  bool Demo = false;
};

// The demonstration pharmacy's fixed sign-in.
SignInResult DemoSignInResult();
// The pharmacy a result acts for; a reserved pharmacy id fails with tenant::kErrReserved.
Result<tenant::ID> ScopeOf(const SignInResult& result);

struct SignInCredentials {
  std::string Email;
  std::string Password;
  std::string Code;
};

struct PasswordChange {
  std::string PharmacyID;
  std::string UserID;
  std::string Password;
  std::string NewPassword;
};

class SignInService {
 public:
  virtual ~SignInService() = default;
  virtual Result<SignInResult> SignIn(const Context& ctx, const SignInCredentials& credentials) = 0;
  [[nodiscard]] virtual Error ChangePassword(const Context& ctx, const PasswordChange& change) = 0;
};

class PINSignInService {
 public:
  virtual ~PINSignInService() = default;
  virtual Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx) = 0;
  virtual Result<SignInResult> SignInWithPIN(const Context& ctx, std::string_view user_id, std::string_view pin) = 0;
};

// The holder's side of a signed-in session, beside what the write identity reads.
class AccountSessionHolder : public AccountSessionService {
 public:
  virtual void Adopt(std::string_view key, std::shared_ptr<AccountServiceSession> session, time::Time expires) = 0;
  virtual void End(std::string_view key) = 0;
  // The current state of a held session; refusals come in the system's own codes.
  virtual Result<AccountState> Check(const Context& ctx, std::string_view key) = 0;
};

// Notes a signed-in account on the pharmacy's accounts screen.
struct RosterEntry {
  std::string ID;
  std::string Name;
  std::string Username;
  std::string Role;
  bool Active = false;
};

class AccountRoster {
 public:
  virtual ~AccountRoster() = default;
  [[nodiscard]] virtual Error RecordAccount(const Context& ctx, const tenant::ID& pharmacy,
                                            const RosterEntry& entry) = 0;
};

struct authDeps {
  std::shared_ptr<SignInService> SignIn;
  std::shared_ptr<PINSignInService> PINSignIn;
  std::shared_ptr<const SessionOptions> Sessions;
  std::shared_ptr<AccountSessionHolder> AccountSessions;
  std::shared_ptr<auth::Throttle> LoginThrottle;
  std::shared_ptr<auth::Throttle> PasswordThrottle;
  std::shared_ptr<AccountRoster> Roster;
  std::optional<log::Logger> Logger;
  std::string activityDeviceID;
  // The id of the workstation this instance serves in a pharmacy; "" without one.
  std::function<Result<std::string>(const Context&, const tenant::ID&)> currentWorkstationID;
  std::function<std::string(const Context&)> pharmacyLanguage;
};

void registerAuthRoutes(http::ServeMux& mux, std::shared_ptr<const authDeps> deps);
http::HandlerFn handleSession(std::shared_ptr<const authDeps> deps);

Result<auth::Reservation> reserveLogin(auth::Throttle* throttle, const http::Request& r);
Result<auth::Reservation> reservePassword(auth::Throttle* throttle, const http::Request& r);
// Counts the failure against the bucket, or releases it for failures that say nothing about a guess.
void settleFailure(const auth::Reservation& reservation, const Error& err);
void writeRetryAfter(http::ResponseWriter& w, const Error& err);
authz::Role roleOf(std::string_view text);
Error validatePINLogin(std::string_view user_id, std::string_view pin);

// (user, role name, device, pharmacy) for the request log.
std::tuple<std::string, std::string, std::string, tenant::ID> activityOf(authz::Role role, std::string_view device,
                                                                         const auth::Session& session);
void noteRequestActivity(http::ResponseWriter& w, std::string_view user, std::string_view role, std::string_view device,
                         const tenant::ID& pharmacy);

}  // namespace veltrano::httpapi
