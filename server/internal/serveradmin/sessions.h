// The administrator's sessions in the server window: signed tokens under a key drawn when the surface is
// built, an idle window per token, sign-out and the end of every session after a password change. All of
// it lives in memory, so a restart signs the window out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/auth/activity.h"
#include "server/internal/auth/auth.h"

namespace veltrano::serveradmin {

inline constexpr std::string_view kSessionSubjectPrefix = "server-admin/";
inline constexpr time::Duration kSessionLifetime = std::chrono::hours(8);
inline constexpr time::Duration kSessionIdleWindow = std::chrono::minutes(15);
inline constexpr std::int64_t kSessionCapacity = 128;
inline constexpr std::size_t kMaxSessionTokenBytes = 1024;

class Sessions;

// Both arguments are required; "internal.unavailable" otherwise or when the key cannot be drawn.
Result<std::shared_ptr<Sessions>> NewSessions(auth::Clock now, std::shared_ptr<rand::Source> entropy);

// Safe to share between threads. Lock order: mu_ before activityMu_.
class Sessions {
 public:
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A new token, already counted as foreground activity. "internal.unavailable" when randomness or the
  // signer fails, or when 128 live tokens are tracked (then its cause matches auth::kErrActivity).
  Result<std::string> Issue();
  // RequireWithTimeout with the 15-minute window.
  [[nodiscard]] Error Require(std::string_view token, bool background);
  // The check of every administration request: "auth.required", "auth.session_expired" or
  // "auth.session_idle_timeout" for a token that is not live; a background check does not count as
  // activity.
  [[nodiscard]] Error RequireWithTimeout(std::string_view token, bool background, time::Duration idle);
  // Ends every session issued so far.
  void InvalidateAll();
  // Ends one session; tokens that do not verify are ignored.
  void End(std::string_view token);
  time::Duration Lifetime() const;

 private:
  Sessions() = default;
  friend Result<std::shared_ptr<Sessions>> NewSessions(auth::Clock, std::shared_ptr<rand::Source>);
  friend class SessionsTestPeer;

  // Under activityMu_ (shared at least).
  Result<auth::Session> verify(std::string_view token) const;

  std::shared_ptr<const auth::Signer> signer_;
  std::shared_ptr<auth::Activity> activity_;
  std::shared_ptr<rand::Source> entropy_;
  // Serialises Issue and InvalidateAll.
  std::mutex mu_;
  std::atomic<std::uint64_t> generation_{1};
  // Guards the exchange of activity_.
  mutable std::shared_mutex activityMu_;
  auth::Clock now_;
};

}  // namespace veltrano::serveradmin
