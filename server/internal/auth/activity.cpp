/*
 * Tracks when each session was last used and decides whether its next use is still accepted.
 * NewActivity applies the options, and Restore can then bring back ended sessions from the store.
 * Seen creates or refreshes a record and ends it once the idle gap reaches the window; End does so
 * at sign-out. An ended mark is never cleared, it only goes when the record of an expired token is
 * dropped. The mutex guards the records; the settings change only during construction and are read
 * without it.
 */
#include "server/internal/auth/activity.h"

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/envelope.h"
#include "server/internal/auth/labels.h"

namespace veltrano::auth {

namespace {

// Carries both the application code and kErrSessionIdle, so callers can test for either; the
// reason only shows in the text.
Error IdleRefusal(std::string_view reason) {
  return apperr::Unauthenticated("auth.session_idle_timeout").Wrap(errors::Errorf("%w: %s", kErrSessionIdle, reason));
}

Error NonPositiveWindow(time::Duration d) {
  return errors::Errorf("%w: idle window %v is not positive", kErrActivity, d);
}

}  // namespace

std::string String(ActivityKind k) { return k == ActivityKind::Background ? "background" : "foreground"; }

ActivityKind ActivityKindOf(std::string_view header_value) {
  return text::TrimSpace(header_value).empty() ? ActivityKind::Foreground : ActivityKind::Background;
}

std::string ActivityKey(std::string_view token) {
  if (token.empty()) return {};
  // The zero byte separates label and token. Its length is given explicitly because a view made
  // from the bare literal would end before that byte.
  return detail::SHA256Key({detail::kActivityLabel, std::string_view("\0", 1), token});
}

ActivityOption WithIdleTimeout(time::Duration d) {
  return [d](Activity& a) -> Error {
    if (d <= time::Duration::zero()) return NonPositiveWindow(d);
    a.window_ = d;
    return {};
  };
}

ActivityOption WithActivityCapacity(std::int64_t n) {
  return [n](Activity& a) -> Error {
    if (n < 1) return errors::Errorf("%w: capacity %d must be at least 1", kErrActivity, n);
    a.capacity_ = n;
    return {};
  };
}

ActivityOption WithActivityClock(Clock now) {
  return [now = std::move(now)](Activity& a) -> Error {
    if (!now) return errors::Errorf("%w: nil clock", kErrActivity);
    a.now_ = now;
    return {};
  };
}

ActivityOption WithEndedSessions(std::shared_ptr<EndedSessions> store) {
  return [store = std::move(store)](Activity& a) -> Error {
    // Running without a store means leaving this option out; passing a null one is an error.
    if (!store) return errors::Errorf("%w: nil ended-session store", kErrActivity);
    a.ended_store_ = store;
    return {};
  };
}

Activity::Activity() : now_([] { return time::Now(); }) {}

Result<std::shared_ptr<Activity>> NewActivity(const std::vector<ActivityOption>& options) {
  // The constructor is private, so make_shared cannot reach it. Options run in order, the first
  // error discards the tracker, and a later option overrides an earlier one of the same kind.
  std::shared_ptr<Activity> a(new Activity());
  for (const auto& option : options) {
    if (Error err = option(*a)) return Fail(err);
  }
  return a;
}

std::size_t Activity::Len() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void Activity::deleteExpired(time::Time now) {
  // The caller holds the mutex. A token expiring exactly now counts as expired, and ended records
  // go by the same rule as live ones.
  std::erase_if(records_, [&](const auto& kv) { return !now.Before(kv.second.tokenExpires); });
}

// Sweeps only when the tracker is full, so expired records may linger until then. The caller holds
// the mutex and inserts at most one record afterwards.
Error Activity::makeRoom(time::Time now) {
  if (static_cast<std::int64_t>(records_.size()) < capacity_) return {};
  // Only records of expired tokens go: forgetting a live one would forget its sign-out.
  deleteExpired(now);
  if (static_cast<std::int64_t>(records_.size()) < capacity_) return {};
  return errors::Errorf("%w: tracking %d sessions, the configured maximum", kErrActivity, capacity_);
}

Error Activity::Configure(std::string_view key, time::Time token_expires, time::Duration window) {
  if (key.empty()) return errors::Errorf("%w: empty session key", kErrActivity);
  if (window <= time::Duration::zero()) return NonPositiveWindow(window);
  std::lock_guard lock(mu_);
  const time::Time now = now_();
  // A known session needs no room, so it can be reconfigured even when the tracker is full.
  if (const auto it = records_.find(key); it != records_.end()) {
    it->second.window = window;
    it->second.tokenExpires = token_expires;
    return {};
  }
  if (Error err = makeRoom(now)) return err;
  records_.emplace(std::string(key), Record{now, token_expires, window, false});
  return {};
}

Error Activity::Seen(std::string_view key, time::Time token_expires, ActivityKind kind) {
  if (key.empty()) return errors::Errorf("%w: empty session key", kErrActivity);
  time::Time ended_expiry;
  {
    std::lock_guard lock(mu_);
    const time::Time now = now_();
    const auto it = records_.find(key);
    if (it == records_.end()) {
      if (Error err = makeRoom(now)) return err;
      // The first use starts the idle clock whatever its kind. A window of zero stands for the
      // tracker's default.
      records_.emplace(std::string(key), Record{now, token_expires, time::Duration::zero(), false});
      return {};
    }
    Record& r = it->second;
    if (r.ended) return IdleRefusal("session was already invalidated");
    const time::Duration window = r.window > time::Duration::zero() ? r.window : window_;
    // The gap must stay below the window: with 15 minutes, 14:59 passes and 15:00 ends the
    // session. Background use is accepted but leaves lastSeen alone.
    if (now.Sub(r.lastSeen) < window) {
      if (kind == ActivityKind::Foreground) r.lastSeen = now;
      return {};
    }
    // Marked before the mutex is released, so a concurrent call sees the end and only one call
    // stores it. The expiry is copied because the record may be gone once the lock is.
    r.ended = true;
    ended_expiry = r.tokenExpires;
  }
  persistEnd(std::string(key), ended_expiry);
  return IdleRefusal("no activity for longer than the window");
}

void Activity::End(std::string_view key, time::Time token_expires) {
  if (key.empty()) return;
  time::Time expiry = token_expires;
  {
    std::lock_guard lock(mu_);
    const time::Time now = now_();
    if (const auto it = records_.find(key); it != records_.end()) {
      it->second.ended = true;
      // The expiry already on record wins over the argument, so memory and store agree.
      expiry = it->second.tokenExpires;
    } else {
      deleteExpired(now);
      // Inserted without a capacity check, so a sign-out is recorded even when the tracker is
      // full.
      records_.emplace(std::string(key), Record{now, token_expires, time::Duration::zero(), true});
    }
  }
  persistEnd(std::string(key), expiry);
}

void Activity::persistEnd(const std::string& key, time::Time token_expires) {
  if (!ended_store_) return;
  // The write has its own deadline, independent of any request, and callers wait for it without
  // blocking other sessions.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kEndedSessionWriteTimeout);
  const Error err = ended_store_->Record(ctx, key, token_expires);
  cancel();
  // The end still holds in memory until the next restart.
  if (err) log::Warn("auth: could not store an ended session", log::Err(err));
}

Error Activity::Restore(const Context& ctx) {
  if (!ended_store_) return {};
  auto loaded = ended_store_->Load(ctx);
  if (!loaded) return errors::Errorf("%w: restoring ended sessions: %w", kErrActivity, loaded.error());
  std::lock_guard lock(mu_);
  const time::Time now = now_();
  for (const EndedSession& s : *loaded) {
    if (s.Key.empty() || !now.Before(s.TokenExpires)) continue;
    Record& r = records_[s.Key];
    // Zero means the record was just created by the lookup above; a session already tracked keeps
    // its lastSeen.
    if (r.lastSeen.IsZero()) r.lastSeen = now;
    r.tokenExpires = s.TokenExpires;
    r.ended = true;
  }
  return {};
}

}  // namespace veltrano::auth
