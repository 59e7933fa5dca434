// What the sign-in service gives the HTTP layer: the result of a sign-in, the services that sign in,
// and the holder that keeps each signed-in session's account-service session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/profileauth/profileauth.h"
#include "server/internal/syncauth/syncauth.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The account a sign-in produced, as the account session holder keeps it for the session.
struct HeldAccount {
  std::string UserID;
  std::string PharmacyID;
  std::string Username;
  std::string Role;
  std::string DisplayName;
};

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

// Keeps, per session key, the account-service session of a sign-in, until the token expires.
class AccountSessionService {
 public:
  virtual ~AccountSessionService() = default;
  virtual void Adopt(std::string_view key, std::shared_ptr<AccountServiceSession> session, time::Time expires) = 0;
  virtual void End(std::string_view key) = 0;
  // The current state of a held session; refusals come in the system's own codes.
  virtual Result<AccountState> Check(const Context& ctx, std::string_view key) = 0;
  // The account held for key.
  virtual std::optional<HeldAccount> Account(std::string_view key) = 0;
  // Replaces the held display name; false when key is not held.
  virtual bool ApplyDisplayName(std::string_view key, std::string_view name) = 0;
  // A short-lived credential for a profile change at the account service.
  virtual Result<std::pair<profileauth::Credential, AccountState>> ProfileCredential(const Context& ctx,
                                                                                     std::string_view key) = 0;
  // The credential of the sync service's avatar store.
  virtual Result<std::pair<syncauth::Credential, AccountState>> SyncCredential(const Context& ctx,
                                                                               std::string_view key) = 0;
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

// The pharmacy's accounts at the account service.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  virtual Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                                       std::string_view subject) = 0;
};

// The accounts of the pharmacy as last seen here.
class AccountDirectoryCache : public AccountRoster {
 public:
  virtual Result<std::vector<RosterEntry>> Roster(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// Station positions of a staff entry: filling 1, shipping 2, pharmacist 4.
struct StaffEntry {
  std::string AccountID;
  std::string PINHash;
  std::vector<int> Positions;
};

class StaffRecords {
 public:
  virtual ~StaffRecords() = default;
  virtual Result<std::vector<StaffEntry>> Entries(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

struct AccountsDeps {
  std::shared_ptr<AccountDirectory> Directory;
  std::shared_ptr<AccountDirectoryCache> Cache;
  std::shared_ptr<StaffRecords> Staff;
};

}  // namespace veltrano::httpapi
