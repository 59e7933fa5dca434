// Session activity: ends a session on sign-out and after its idle window. Records are keyed by the
// activity key of the token, so the tracker never holds a usable token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/auth/auth.h"

namespace veltrano::auth {

inline const Error kErrActivity = errors::New("auth: session activity");
inline const Error kErrSessionIdle = errors::New("auth: session idle for longer than the window");

inline constexpr time::Duration kDefaultIdleWindow = std::chrono::minutes(15);
inline constexpr std::int64_t kDefaultActivityCapacity = 100000;
// How long one write of an ended session to the store may take.
inline constexpr time::Duration kEndedSessionWriteTimeout = std::chrono::seconds(5);

enum class ActivityKind : std::uint8_t { Foreground = 0, Background = 1 };

// "background" for 1, "foreground" for every other value.
std::string String(ActivityKind k);
// Background when the header value is not blank.
ActivityKind ActivityKindOf(std::string_view header_value);
// Empty for an empty token.
std::string ActivityKey(std::string_view token);

struct EndedSession {
  std::string Key;
  time::Time TokenExpires;
};

// Where ended sessions outlive a restart, so a signed-out token is not accepted again.
class EndedSessions {
 public:
  virtual ~EndedSessions() = default;
  [[nodiscard]] virtual Error Record(const Context& ctx, std::string_view key, time::Time token_expires) = 0;
  // The ended keys whose tokens have not expired yet.
  virtual Result<std::vector<EndedSession>> Load(const Context& ctx) = 0;
};

class Activity;
using ActivityOption = std::function<Error(Activity&)>;

ActivityOption WithIdleTimeout(time::Duration d);
ActivityOption WithActivityCapacity(std::int64_t n);
ActivityOption WithActivityClock(Clock now);
ActivityOption WithEndedSessions(std::shared_ptr<EndedSessions> store);

Result<std::shared_ptr<Activity>> NewActivity(const std::vector<ActivityOption>& options = {});

// Safe to share between threads.
class Activity {
 public:
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  time::Duration Window() const { return window_; }
  std::size_t Len() const;

  // Sets this session's window; lastSeen and the ended mark stay.
  [[nodiscard]] Error Configure(std::string_view key, time::Time token_expires, time::Duration window);
  // Notes activity, or refuses with "auth.session_idle_timeout".
  [[nodiscard]] Error Seen(std::string_view key, time::Time token_expires, ActivityKind kind);
  // Marks the session ended; never fails.
  void End(std::string_view key, time::Time token_expires);
  // Adds the stored ended sessions; called once at start. Without a store it does nothing.
  [[nodiscard]] Error Restore(const Context& ctx);

 private:
  struct Record {
    time::Time lastSeen;
    time::Time tokenExpires;
    time::Duration window{};
    bool ended = false;
  };

  Activity();
  friend Result<std::shared_ptr<Activity>> NewActivity(const std::vector<ActivityOption>&);
  friend ActivityOption WithIdleTimeout(time::Duration);
  friend ActivityOption WithActivityCapacity(std::int64_t);
  friend ActivityOption WithActivityClock(Clock);
  friend ActivityOption WithEndedSessions(std::shared_ptr<EndedSessions>);

  [[nodiscard]] Error makeRoom(time::Time now);
  void deleteExpired(time::Time now);
  // Outside the mutex.
  void persistEnd(const std::string& key, time::Time token_expires);

  time::Duration window_ = kDefaultIdleWindow;
  std::int64_t capacity_ = kDefaultActivityCapacity;
  Clock now_;
  std::shared_ptr<EndedSessions> ended_store_;
  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace veltrano::auth
