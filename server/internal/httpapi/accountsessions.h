// What the sign-in service gives the HTTP layer: the result of a sign-in, the services that sign in,
// and the holder that keeps each signed-in session's account-service session.
#pragma once

#include <cstdint>
#include <functional>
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
#include "server/internal/domain/settings/service.h"
#include "server/internal/profileauth/profileauth.h"
#include "server/internal/signin/holder.h"
#include "server/internal/signin/signin.h"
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

class SignInService {
 public:
  virtual ~SignInService() = default;
  virtual Result<signin::Result> SignIn(const Context& ctx, const accountservice::Credentials& credentials) = 0;
  [[nodiscard]] virtual Error ChangePassword(const Context& ctx, const accountservice::PasswordChange& change) = 0;
};

class PINSignInService {
 public:
  virtual ~PINSignInService() = default;
  virtual Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx) = 0;
  virtual Result<signin::Result> SignInWithPIN(const Context& ctx, std::string_view user_id, std::string_view pin) = 0;
};

// Keeps, per session key, the account-service session of a sign-in, until the token expires.
class AccountSessionService {
 public:
  virtual ~AccountSessionService() = default;
  virtual void Adopt(std::string_view key, const signin::Account& account,
                     std::shared_ptr<signin::AccountSession> session, time::Time expires) = 0;
  virtual void End(std::string_view key) = 0;
  // The current state of a held session; refusals come from the account service.
  virtual Result<signin::SessionState> Check(const Context& ctx, std::string_view key) = 0;
  // The account held for key.
  virtual std::optional<HeldAccount> Account(std::string_view key) = 0;
  // Replaces the held display name; false when key is not held.
  virtual bool ApplyDisplayName(std::string_view key, std::string_view name) = 0;
  // A short-lived credential for a profile change at the account service.
  virtual Result<std::pair<profileauth::Credential, signin::SessionState>> ProfileCredential(const Context& ctx,
                                                                                             std::string_view key) = 0;
  // The credential of the sync service's avatar store.
  virtual Result<std::pair<syncauth::Credential, signin::SessionState>> SyncCredential(const Context& ctx,
                                                                                       std::string_view key) = 0;
};

// The sign-in package's in-memory holder as the routes' account session service.
std::shared_ptr<AccountSessionService> heldAccountSessions(std::shared_ptr<signin::Holder> holder);

// One account of the pharmacy's roster, as the settings document keeps it.
using RosterEntry = settings::RosterEntry;

// Notes a signed-in account on the pharmacy's accounts screen.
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
  // The entry of one account; "resource.not_found" when it has none. Records that only list answer
  // "internal.unavailable".
  virtual Result<StaffEntry> Entry(const Context& ctx, const tenant::ID& pharmacy, std::string_view account_id);
  // Applies change to the account's entry (empty when it has none) in one transaction and gives the
  // stored result; an entry left without PIN and positions is removed.
  virtual Result<StaffEntry> ChangeEntry(const Context& ctx, const tenant::ID& pharmacy, std::string_view account_id,
                                         const std::function<StaffEntry(const StaffEntry&)>& change);
};

struct AccountsDeps {
  std::shared_ptr<AccountDirectory> Directory;
  std::shared_ptr<AccountDirectoryCache> Cache;
  std::shared_ptr<StaffRecords> Staff;
};

}  // namespace veltrano::httpapi
