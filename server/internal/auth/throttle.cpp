/*
 * Limits failed attempts per key by making callers reserve a slot before they try and settle it
 * afterwards. Reserve counts unsettled attempts as possible failures, and settle turns them into a
 * failure, a reset or nothing. Buckets live in one map under one mutex, and idle ones are removed
 * when they are next touched or when room is needed. A reservation does not settle itself when it
 * is dropped, so every caller has to settle on each path, or the slot stays taken.
 */
#include "server/internal/auth/throttle.h"

#include <chrono>

#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/envelope.h"

namespace veltrano::auth {

namespace {

// The hint used when no end time is known, because slots are held by running attempts or the table
// is full.
constexpr time::Duration kFullWait = std::chrono::seconds(1);

// Rounds up so that nobody is told to return too early: 1.2 s becomes 2, and zero or less becomes
// 1.
std::int64_t WholeSeconds(time::Duration wait) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return s < 1 ? 1 : s;
}

}  // namespace

// Zero limits must not get through: with MaxFailures 0, for example, Reserve would refuse the very
// first attempt, since 0 + 0 >= 0.
Error Limits::Validate() const {
  if (MaxFailures < 1) return errors::Errorf("%w: MaxFailures must be at least 1", kErrThrottle);
  if (Window <= time::Duration::zero()) return errors::Errorf("%w: Window must be positive", kErrThrottle);
  if (Block <= time::Duration::zero()) return errors::Errorf("%w: Block must be positive", kErrThrottle);
  if (MaxEntries < 1) return errors::Errorf("%w: MaxEntries must be at least 1", kErrThrottle);
  return {};
}

std::string String(Kind k) {
  switch (k) {
    case Kind::Login: return "login";
    case Kind::Invite: return "invite";
    case Kind::Password: return "password";
  }
  return "kind(invalid:" + std::to_string(static_cast<unsigned>(k)) + ")";
}

Error Validate(Kind k) {
  switch (k) {
    case Kind::Login:
    case Kind::Invite:
    case Kind::Password: return {};
  }
  return errors::Errorf("%w: kind %d is not declared", kErrThrottle, static_cast<unsigned>(k));
}

// An undeclared kind gets zero limits, which Limits::Validate rejects.
Limits LimitsOf(Kind k) {
  if (Validate(k)) return {};
  const time::Duration quarter = std::chrono::minutes(15);
  return Limits{k == Kind::Invite ? 10 : 5, quarter, quarter, 10000};
}

std::string BucketKey(Kind kind, std::string_view subject) {
  const std::string text = String(kind);
  // The zero byte needs its explicit length, as a view made from the plain literal would be empty.
  // It separates kind and subject, since no kind text contains one.
  return detail::SHA256Key({text, std::string_view("\0", 1), subject});
}

// Replaces all four limits at once, and checks them only when NewThrottle applies the option.
ThrottleOption WithLimits(Limits limits) {
  return [limits](Throttle& t) -> Error {
    if (Error err = limits.Validate()) return err;
    t.limits_ = limits;
    return {};
  };
}

ThrottleOption WithThrottleClock(Clock now) {
  return [now = std::move(now)](Throttle& t) -> Error {
    if (!now) return errors::Errorf("%w: nil clock", kErrThrottle);
    t.now_ = now;
    return {};
  };
}

Throttle::Throttle(auth::Kind kind, auth::Limits limits)
    : kind_(kind), limits_(limits), now_([] { return time::Now(); }) {}

// The kind is checked first so that LimitsOf returns real limits. Options run in order, so a later
// one overrides an earlier one, and the first error discards the throttle.
Result<std::shared_ptr<Throttle>> NewThrottle(Kind kind, const std::vector<ThrottleOption>& options) {
  if (Error err = Validate(kind)) return Fail(err);
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object
  // because Reserve calls shared_from_this.
  std::shared_ptr<Throttle> t(new Throttle(kind, LimitsOf(kind)));
  for (const auto& option : options) {
    if (Error err = option(*t)) return Fail(err);
  }
  return t;
}

std::size_t Throttle::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Both ends count as over at the exact instant: a window of 15 minutes begun at 12:00 is idle at
// 12:15:00. Running attempts keep a bucket alive however old it is.
bool Throttle::idle(const Entry& e, time::Time t) const {
  return e.inFlight == 0 && !e.blockedUntil.After(t) && !e.windowStarted.Add(limits_.Window).After(t);
}

// Needs the mutex held. Idle buckets go first, then those seen longest ago until one place is
// free. Buckets with running attempts are passed over, so the table may still be full on return
// and Reserve checks again.
void Throttle::makeRoom(time::Time now) {
  std::erase_if(entries_, [&](const auto& kv) { return idle(*kv.second, now); });
  while (static_cast<std::int64_t>(entries_.size()) >= limits_.MaxEntries) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second->inFlight > 0) continue;
      if (oldest == entries_.end() || it->second->lastSeen.Before(oldest->second->lastSeen)) oldest = it;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

Error Throttle::refuse(time::Duration wait) const {
  return apperr::New("auth.rate_limited")
      .WithParams(apperr::MustParams({{"retryAfterSeconds", WholeSeconds(wait)}}))
      .Wrap(errors::Errorf("%w: %s bucket is at its limit", kErrThrottle, String(kind_)));
}

Result<Reservation> Throttle::Reserve(std::string_view key) {
  if (key.empty()) return Fail(errors::Errorf("%w: empty bucket key", kErrThrottle));
  std::lock_guard lock(mu_);
  const time::Time now = now_();
  auto it = entries_.find(key);
  // Dropping the idle bucket makes the code below start a new window with no failures.
  if (it != entries_.end() && idle(*it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it != entries_.end() && it->second->blockedUntil.After(now)) {
    return Fail(refuse(it->second->blockedUntil.Sub(now)));
  }
  if (it == entries_.end()) {
    makeRoom(now);
    if (static_cast<std::int64_t>(entries_.size()) >= limits_.MaxEntries) return Fail(refuse(kFullWait));
    auto entry = std::make_shared<Entry>();
    entry->windowStarted = now;
    entry->lastSeen = now;
    it = entries_.emplace(std::string(key), std::move(entry)).first;
  }
  Entry& e = *it->second;
  // Running attempts count as if they will fail: with a limit of 5, four failures and one running
  // attempt leave no slot.
  if (e.failures + e.inFlight >= limits_.MaxFailures) return Fail(refuse(kFullWait));
  ++e.inFlight;
  e.lastSeen = now;
  auto state = std::make_shared<detail::ReservationState>();
  // Keeps the throttle alive until the last copy of the reservation is gone.
  state->throttle = shared_from_this();
  state->key = it->first;
  state->entry = it->second;
  return Reservation(std::move(state));
}

// Takes no slot, so a zero answer promises nothing about a later Reserve. It looks only at this
// key, not at whether the table is full.
time::Duration Throttle::RetryAfter(std::string_view key) {
  std::lock_guard lock(mu_);
  const time::Time now = now_();
  const auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  const Entry& e = *it->second;
  if (e.blockedUntil.After(now)) return std::chrono::seconds(WholeSeconds(e.blockedUntil.Sub(now)));
  if (idle(e, now)) {
    entries_.erase(it);
    return {};
  }
  if (e.failures + e.inFlight >= limits_.MaxFailures) return kFullWait;
  return {};
}

void Throttle::settle(const detail::ReservationState& r, Outcome outcome) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(r.key);
  // A bucket deleted and made anew under the same key belongs to other attempts.
  if (it == entries_.end() || it->second != r.entry) return;
  const time::Time now = now_();
  Entry& e = *it->second;
  e.inFlight = e.inFlight > 0 ? e.inFlight - 1 : 0;
  e.lastSeen = now;
  switch (outcome) {
    case Outcome::Fail:
      ++e.failures;
      // The window start stays put on a failure. With a limit of 5 and a 15-minute block, a fifth
      // failure at 12:05 blocks until 12:20.
      if (e.failures >= limits_.MaxFailures) e.blockedUntil = now.Add(limits_.Block);
      break;
    case Outcome::Succeed:
      // Clears the failures of the whole bucket, while other running attempts keep their slots.
      e.failures = 0;
      e.blockedUntil = time::Time{};
      e.windowStarted = now;
      break;
    case Outcome::Release: break;
  }
  // Nothing is left to remember, so the bucket need not wait for its window to end. This must come
  // last because it can destroy e.
  if (e.inFlight == 0 && e.failures == 0 && !e.blockedUntil.After(now)) entries_.erase(it);
}

// The atomic exchange lets exactly one caller through, even when copies are settled from several
// threads.
void Reservation::Fail() const {
  if (state_ && !state_->settled.exchange(true)) state_->throttle->settle(*state_, Throttle::Outcome::Fail);
}

void Reservation::Succeed() const {
  if (state_ && !state_->settled.exchange(true)) state_->throttle->settle(*state_, Throttle::Outcome::Succeed);
}

// Gives the slot back without counting the attempt as a failure or clearing earlier ones.
void Reservation::Release() const {
  if (state_ && !state_->settled.exchange(true)) state_->throttle->settle(*state_, Throttle::Outcome::Release);
}

std::optional<time::Duration> RetryAfterFromError(const Error& err) {
  const auto app = apperr::From(err);
  if (!app) return std::nullopt;
  const apperr::ParamValue* v = app->Params().Find("retryAfterSeconds");
  if (v == nullptr) return std::nullopt;
  using K = apperr::ParamValue::Kind;
  if (v->kind() == K::Int && v->AsInt() >= 0) return std::chrono::seconds(v->AsInt());
  // Larger unsigned values would not fit the signed count, so they are treated as no wait found.
  if (v->kind() == K::Uint && v->AsUint() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return std::chrono::seconds(static_cast<std::int64_t>(v->AsUint()));
  }
  return std::nullopt;
}

}  // namespace veltrano::auth
