/*
 * Derives how old cached inputs are and tracks whether each pharmacy's partner connection works.
 * The freshness functions keep no state and take now as an argument; DescribeFreshness decides the
 * state that BuildFreshnessPayload and NextFreshnessChange build on. ConnectionHealth keeps one
 * record per pharmacy under mu_: RecordSuccess replaces it, RecordFailure extends a streak, and
 * Snapshot gives the failure code and start only while the state is failing.
 */
#include "server/internal/domain/analytics/freshness.h"

#include <memory>

#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {

// ---- Freshness ----

std::string String(FreshnessState s) {
  // Without a default case, compilers can warn about a state left out here; the return after the
  // switch covers values outside the enum.
  switch (s) {
    case FreshnessState::kOff: return "off";
    case FreshnessState::kLive: return "live";
    case FreshnessState::kCold: return "cold";
    case FreshnessState::kFresh: return "fresh";
    case FreshnessState::kStale: return "stale";
  }
  return "";
}

namespace {

// An input is as old as its oldest part; unset and future fetch moments do not count.
time::Time oldestUsableFetch(const std::vector<time::Time>& fetches, time::Time now) {
  time::Time oldest;
  for (const time::Time& t : fetches) {
    if (t.IsZero() || t.After(now)) continue;
    if (oldest.IsZero() || t.Before(oldest)) oldest = t;
  }
  return oldest;
}

}  // namespace

std::pair<time::Duration, bool> Freshness::Age() const {
  // observedAt_ is set only together with a usable fetch, so an off or cold input, or a live one
  // without such a fetch, has no age.
  if (observedAt_.IsZero() || oldestFetchAt_.IsZero()) return {time::Duration::zero(), false};
  return {observedAt_ - oldestFetchAt_, true};
}

Freshness DescribeFreshness(const FreshnessInput& input, time::Time now) {
  Freshness f;
  if (input.SyncSwitchedOff) {
    f.state_ = FreshnessState::kOff;
    return f;
  }
  const time::Time oldest = oldestUsableFetch(input.FetchedAt, now);
  // Without a cache window nothing can go stale; the fetch time is kept for the age but does not
  // affect the state.
  if (input.CacheWindow <= time::Duration::zero()) {
    f.state_ = FreshnessState::kLive;
    f.oldestFetchAt_ = oldest;
    if (!oldest.IsZero()) f.observedAt_ = now;
    return f;
  }
  if (!oldest.IsZero()) {
    // The window's end is exclusive: with a 10 minute window, an age of 9 minutes is fresh and
    // exactly 10 is stale.
    f.state_ = now - oldest < input.CacheWindow ? FreshnessState::kFresh : FreshnessState::kStale;
    f.oldestFetchAt_ = oldest;
    f.observedAt_ = now;
    return f;
  }
  f.state_ = FreshnessState::kCold;
  return f;
}

std::vector<FreshnessPart> BuildFreshnessPayload(const std::vector<NamedFreshnessInput>& inputs, time::Time now) {
  std::vector<FreshnessPart> out;
  out.reserve(inputs.size());
  for (const NamedFreshnessInput& in : inputs) {
    FreshnessPart part;
    part.Name = in.Name;
    part.Freshness = DescribeFreshness(in.Input, now);
    if (in.Input.CacheWindow > time::Duration::zero() && !in.Input.NextFetchAt.IsZero()) {
      // An overdue fetch is shown as due now, never as a moment in the past.
      part.scheduledFetchAt_ = in.Input.NextFetchAt.Before(now) ? now : in.Input.NextFetchAt;
    }
    out.push_back(std::move(part));
  }
  return out;
}

time::Time NextFreshnessChange(const std::vector<NamedFreshnessInput>& inputs, time::Time now) {
  time::Time next;
  for (const NamedFreshnessInput& in : inputs) {
    if (DescribeFreshness(in.Input, now).State() != FreshnessState::kFresh) continue;
    // The first moment at which DescribeFreshness turns to stale. With windows ending at 12:10 and
    // 12:08 the result is 12:08; with no fresh input it stays the zero time.
    const time::Time stale = oldestUsableFetch(in.Input.FetchedAt, now) + in.Input.CacheWindow;
    if (next.IsZero() || stale.Before(next)) next = stale;
  }
  return next;
}

// ---- Partner connection health ----

std::string String(FailureCode c) {
  switch (c) {
    case FailureCode::kBadCredentials: return "BAD_CREDENTIALS";
    case FailureCode::kLockedOut: return "LOCKED_OUT";
    case FailureCode::kMissingFields: return "MISSING_FIELDS";
    case FailureCode::kNoCSRF: return "NO_CSRF";
    case FailureCode::kNoPharmacyID: return "NO_PHARMACY_ID";
    case FailureCode::kBackgroundStoodDown: return "BACKGROUND_STOOD_DOWN";
    case FailureCode::kOther: return "OTHER";
  }
  return "";
}

std::string String(ConnectionState s) {
  switch (s) {
    case ConnectionState::kUnknown: return "unknown";
    case ConnectionState::kOK: return "ok";
    case ConnectionState::kFailing: return "failing";
  }
  return "";
}

namespace detail {

// Compares by enum order, so a code declared between these two bounds becomes decisive.
bool isDecisive(FailureCode c) { return c >= FailureCode::kBadCredentials && c <= FailureCode::kNoPharmacyID; }

std::string codeForFailure(FailureCode c) {
  switch (c) {
    case FailureCode::kBadCredentials: return "partner.key_rejected";
    case FailureCode::kLockedOut: return "partner.locked_out";
    case FailureCode::kMissingFields: return "partner.not_configured";
    case FailureCode::kNoCSRF:
    case FailureCode::kNoPharmacyID: return "partner.unexpected_response";
    case FailureCode::kOther: return "partner.unreachable";
    case FailureCode::kBackgroundStoodDown: break;
  }
  return "";
}

}  // namespace detail

std::shared_ptr<ConnectionHealth> NewConnectionHealth() { return std::make_shared<ConnectionHealth>(); }

veltrano::Error ConnectionHealth::RecordSuccess(const tenant::ID& pharmacy, time::Time at) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return err;
  std::lock_guard lock(mu_);
  // A new record clears the streak, its code and failingSince at once.
  healthState ok;
  ok.state = ConnectionState::kOK;
  ok.lastOKAt = at;
  byTenant_[pharmacy] = ok;
  return {};
}

veltrano::Error ConnectionHealth::RecordFailure(const tenant::ID& pharmacy, time::Time at, FailureCode code) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return err;
  // This code leaves the record untouched: it neither starts nor lengthens a streak.
  if (code == FailureCode::kBackgroundStoodDown) return {};
  std::lock_guard lock(mu_);
  healthState& h = byTenant_[pharmacy];
  ++h.consecutive;
  h.code = code;
  if (h.failingSince.IsZero()) h.failingSince = at;
  // A decisive code fails the connection at once; others need a second failure in a row, so a
  // single kOther after a success still reads as ok.
  if (detail::isDecisive(code) || h.consecutive > 1) h.state = ConnectionState::kFailing;
  return {};
}

Result<HealthSnapshot> ConnectionHealth::Snapshot(const tenant::ID& pharmacy) const {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return Fail(err);
  std::lock_guard lock(mu_);
  HealthSnapshot s;
  auto it = byTenant_.find(pharmacy);
  if (it == byTenant_.end()) return s;
  const healthState& h = it->second;
  s.State = h.state;
  s.lastOKAt_ = h.lastOKAt;
  if (h.state == ConnectionState::kFailing) {
    s.Code = detail::codeForFailure(h.code);
    s.failingSince_ = h.failingSince;
  }
  return s;
}

}  // namespace veltrano::analytics
