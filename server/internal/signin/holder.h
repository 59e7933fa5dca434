// The account-service session of every signed-in session, kept in memory under the session's activity
// key (never under the token itself) until the token expires.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/signin/signin.h"

namespace veltrano::signin {

// Wrapped in the "auth.required" refusal of a key the holder does not (or no longer) keep.
inline const Error kErrSessionNotHeld = errors::New("signin: no account session is held for this session");

struct HeldAccount {
  signin::Account Account;
  std::string DisplayName;
};

// Safe to share between threads.
class Holder {
 public:
  // now: the clock that decides when a token has expired; the system clock when empty.
  explicit Holder(std::function<time::Time()> now = {});

  void Adopt(std::string_view key, const signin::Account& account, std::shared_ptr<AccountSession> session,
             time::Time expires);
  void End(std::string_view key);
  veltrano::Result<SessionState> Check(const Context& ctx, std::string_view key);
  std::optional<HeldAccount> Account(std::string_view key);
  bool ApplyDisplayName(std::string_view key, std::string_view name);
  veltrano::Result<std::pair<profileauth::Credential, SessionState>> ProfileCredential(const Context& ctx,
                                                                                       std::string_view key);
  veltrano::Result<std::pair<syncauth::Credential, SessionState>> SyncCredential(const Context& ctx,
                                                                                 std::string_view key);
  std::size_t Len() const;

 private:
  struct entry {
    signin::Account account;
    std::shared_ptr<AccountSession> session;
    time::Time expires;
    std::optional<std::string> displayName;
  };

  // The live entry of key; expired entries are dropped on the way.
  std::optional<entry> find(std::string_view key);
  SessionState stateOf(const entry& e) const;

  std::function<time::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
};

}  // namespace veltrano::signin
