// Failure throttles: per subject, failed attempts are counted in a fixed window and then the subject is
// blocked for a while. An attempt reserves a slot first and settles it once, so parallel guesses cannot
// slip past the limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/auth/auth.h"

namespace veltrano::auth {

inline const Error kErrThrottle = errors::New("auth: throttle");

enum class Kind : std::uint8_t { Login = 1, Invite = 2, Password = 3 };

struct Limits {
  std::int64_t MaxFailures = 0;
  time::Duration Window{};
  time::Duration Block{};
  std::int64_t MaxEntries = 0;

  // Every failure wraps kErrThrottle.
  [[nodiscard]] Error Validate() const;
};

// "login", "invite", "password"; "kind(invalid:N)" otherwise.
std::string String(Kind k);
[[nodiscard]] Error Validate(Kind k);
// The kind's default limits; zero limits for an undeclared kind.
Limits LimitsOf(Kind k);

// Base64url of SHA-256(kind text, 0x00, subject): kinds never collide and the subject is not kept.
std::string BucketKey(Kind kind, std::string_view subject);

class Throttle;
using ThrottleOption = std::function<Error(Throttle&)>;

ThrottleOption WithLimits(Limits limits);
ThrottleOption WithThrottleClock(Clock now);

Result<std::shared_ptr<Throttle>> NewThrottle(Kind kind, const std::vector<ThrottleOption>& options = {});

namespace detail {
struct ThrottleEntry {
  std::int64_t failures = 0;
  std::int64_t inFlight = 0;
  time::Time windowStarted;
  time::Time blockedUntil;
  time::Time lastSeen;
};
struct ReservationState;
}  // namespace detail

// One reserved attempt. Only its first settlement counts; settling a default-constructed (absent)
// reservation does nothing. Copies share the settlement.
class Reservation {
 public:
  Reservation() = default;

  void Fail() const;
  void Succeed() const;
  void Release() const;

 private:
  friend class Throttle;
  explicit Reservation(std::shared_ptr<detail::ReservationState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReservationState> state_;
};

// One table of buckets behind one mutex; safe to share between threads.
class Throttle : public std::enable_shared_from_this<Throttle> {
 public:
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  auth::Kind Kind() const { return kind_; }
  auth::Limits Limits() const { return limits_; }
  std::size_t Len() const;

  // A refusal is "auth.rate_limited" with "retryAfterSeconds"; an empty key is a plain error.
  Result<Reservation> Reserve(std::string_view key);
  // Zero when the key may try now.
  time::Duration RetryAfter(std::string_view key);

 private:
  enum class Outcome { Fail, Succeed, Release };
  using Entry = detail::ThrottleEntry;

  Throttle(auth::Kind kind, auth::Limits limits);
  friend Result<std::shared_ptr<Throttle>> NewThrottle(auth::Kind, const std::vector<ThrottleOption>&);
  friend ThrottleOption WithLimits(auth::Limits);
  friend ThrottleOption WithThrottleClock(Clock);
  friend class Reservation;
  friend class ThrottleTestPeer;

  bool idle(const Entry& e, time::Time t) const;
  void makeRoom(time::Time now);
  Error refuse(time::Duration wait) const;
  void settle(const detail::ReservationState& r, Outcome outcome);

  auth::Kind kind_;
  auth::Limits limits_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

namespace detail {
struct ReservationState {
  std::shared_ptr<Throttle> throttle;
  std::string key;
  std::shared_ptr<ThrottleEntry> entry;
  std::atomic<bool> settled{false};
};
}  // namespace detail

// The wait of a refusal: found for an application error whose "retryAfterSeconds" is an integer >= 0.
std::optional<time::Duration> RetryAfterFromError(const Error& err);

}  // namespace veltrano::auth
