// The pairing state every pairing transaction starts from, the two transaction patterns, the candidate
// window, the preparation of a candidate and the administrator's view and reset of the clock mark.
#include <optional>
#include <string>

#include "base/log/log.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkenrollment/networkenrollment.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/servermanagement/pairingops.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::servermanagement {

namespace {

// Guards pairing against a clock that runs backwards by comparing each observed reading with the
// high-water mark kept in the pool. snapshot runs a check and saves an advanced mark even when the
// check refuses. Operations that write call readObserved in their own transaction and leave a
// failure to observedFailure, which stores the reading in a second one. Prepare uses both: a
// snapshot admits the request, the sign-in runs between transactions, and a writing transaction
// repeats the tests before it adds the candidate. The administrator's view and reset of the mark
// skip the observation, because they have to work while the clock is behind.
constexpr time::Duration kBehindWarningEvery = std::chrono::minutes(1);
// The latest clock year that a reset accepts; RFC 3339 text, in which the marks are logged, has
// four digits for the year.
constexpr int kLastPairingYear = 9999;

Error locked() { return apperr::New("resource.locked"); }
Error instanceClaimed() { return apperr::New("network.instance_claimed"); }

// Who signed in on the workstation.
struct candidateIdentity {
  tenant::ID scope;
  std::string pharmacyName;
  std::string userID;
};

// The admission of a candidate before anyone signs in.
Error admissible(const pairingPool& pool, const CandidateRequest& request, time::Time now) {
  if (!networksetup::CandidateLive(request.ID, now)) return pairingForbidden();
  // A known id is judged by its own record and not by the count below, so a workstation that
  // repeats its request is admitted even when the pool is full.
  if (const storedCandidate* stored = findCandidate(pool, request.ID)) {
    presentedCandidate presented = presentedOf(request);
    const bool ok = live(*stored, now) && matches(*stored, presented);
    secret::Wipe(presented.InstanceSecret);
    return ok ? Error() : pairingForbidden();
  }
  std::size_t waiting = 0;
  if (pool.Candidates) {
    for (const auto& c : *pool.Candidates) {
      // Expired candidates still in the pool take no place. The comparison is strict: one that
      // expires at 10:00:00 no longer counts at 10:00:00.
      if (c.ExpiresAt.After(now)) ++waiting;
    }
  }
  return waiting < kMaxCandidates ? Error() : locked();
}

}  // namespace

Error pairingForbidden() { return apperr::Forbidden("authz.forbidden"); }

// Leaves out the stored hashes and the challenge itself; Approved only tells that a challenge
// exists.
CandidateView viewOf(const storedCandidate& c) {
  CandidateView v;
  v.ID = c.ID;
  v.PharmacyID = c.Tenant;
  v.PharmacyName = c.PharmacyName;
  v.UserID = c.UserID;
  v.DeviceID = c.Device.ID;
  v.InstanceID = c.Device.InstanceID;
  v.Name = c.Device.Name;
  v.ExpiresAt = c.ExpiresAt;
  v.Approved = c.Challenge.has_value();
  v.Consumed = c.Consumed;
  return v;
}

// The result points into the pool's own list, so it must not be used after candidates are added or
// pruned.
storedCandidate* findCandidate(pairingPool& pool, std::string_view id) {
  if (!pool.Candidates) return nullptr;
  for (auto& c : *pool.Candidates) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

const storedCandidate* findCandidate(const pairingPool& pool, std::string_view id) {
  // The cast lets one search serve both forms; the search changes nothing and the result is const
  // again.
  return findCandidate(const_cast<pairingPool&>(pool), id);
}

// Callers wipe InstanceSecret in the result once they have compared it.
presentedCandidate presentedOf(const CandidateRequest& request) {
  return {request.ID, request.Device, request.PollSecret, request.Bearer, request.Secret};
}

std::shared_ptr<store::Store> borrowedStore(store::Store& tx) {
  // The aliasing constructor with an empty owner yields a pointer without a reference count.
  // Nothing is deleted when it goes, and it must not outlive the transaction.
  return std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &tx);
}

std::shared_ptr<signin::Service> demoSignIn(std::shared_ptr<store::Store> store, signin::ClientFactory factory) {
  return signin::New(signin::SetupRecordsOf(setup::NewRepository(std::move(store))), std::move(factory));
}

std::string Pairing::origin(bool demo) const {
  return demo ? std::string(setup::kDemoAccountServiceURL) : authority_.Origin;
}

// On success the configuration still contains the partner's secrets, and the caller has to wipe
// them.
Result<boundState> Pairing::read(const Context& ctx, store::Store& tx) const {
  auto state = readBoundState(ctx, tx);
  if (!state) return Fail(state.error());
  const std::string authority = origin(state->config.Demo);
  pairingPool& pool = state->pool;
  const bool holds = pool.Candidates && !pool.Candidates->empty();
  // Another origin matters only when the pool is bound or holds candidates. A pool saved under
  // origin A, unbound and empty, passes when the authority is now B and takes over B below; with
  // one candidate in it, it is refused.
  const bool moved = !pool.Origin.empty() && pool.Origin != authority && (pool.Bound || holds);
  if (moved || (state->bound && state->bound->AccountOrigin != authority)) {
    setup::WipeSecrets(state->config.Partner);
    return Fail(pairingForbidden());
  }
  // Changed in memory only; it reaches the store when a caller saves the pool.
  pool.Origin = authority;
  return state;
}

// Logging is the only addition to observe: its result is returned unchanged, so a clock behind the
// mark is still refused when no warning is due.
Result<bool> Pairing::observeNow(pairingPool& pool, time::Time now) const {
  auto advanced = observe(pool, now);
  if (!advanced && errors::Is(advanced.error(), errClockBehindMark)) {
    std::int64_t last = lastBehindWarning_.load();
    const std::int64_t reading = now.UnixNano();
    // The last case covers a clock set back since the previous warning, which would otherwise stay
    // silent until time caught up. After a warning at 10:00:00, a reading of 10:00:30 is silent,
    // while 10:01:00 and 09:58:00 both warn.
    const bool due = last == 0 || reading - last >= kBehindWarningEvery.count() || reading < last;
    // When several calls find the warning due at once, the exchange lets one of them log it.
    if (due && lastBehindWarning_.compare_exchange_strong(last, reading)) {
      log::Warn(
          "servermanagement: the clock reads before the pairing high-water mark; pairing is refused until "
          "the clock passes the mark or the administrator resets it",
          log::String("clock", now.UTC().FormatRFC3339Nano()),
          log::String("mark", pool.HighWater.UTC().FormatRFC3339Nano()));
    }
  }
  return advanced;
}

Result<observedState> readObserved(const Pairing& p, const Context& ctx, store::Store& tx, time::Time* observed) {
  auto state = p.read(ctx, tx);
  if (!state) return Fail(state.error());
  setup::WipeSecrets(state->config.Partner);
  const time::Time now = p.now().UTC();
  // Set before the observation, so the caller has the reading even when observeNow refuses it.
  if (observed != nullptr) *observed = now;
  auto advanced = p.observeNow(state->pool, now);
  if (!advanced) return Fail(advanced.error());
  return observedState{std::move(*state), now, *advanced};
}

// The verdict of check is kept apart from the transaction's own error. A refusal therefore does
// not undo the transaction: the advanced mark is saved first and the refusal is returned
// afterwards.
Error Pairing::snapshot(const Context& ctx,
                        const std::function<Error(const boundState& state, time::Time now)>& check) const {
  Error checked;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    checked = Error();
    auto observed = readObserved(*this, ctx, tx, nullptr);
    if (!observed) return observed.error();
    checked = check(observed->state, observed->now);
    return observed->advanced ? savePairingPool(ctx, tx, observed->state.pool) : Error();
  });
  if (err) return safePairingError(err);
  return checked;
}

// Makes a refused request still move the mark. A zero reading means the clock was never read, so
// nothing is stored. If storing the reading fails, that error is returned in place of the original
// failure.
Error Pairing::observedFailure(const Context& ctx, time::Time observed, const Error& failure) const {
  if (!observed.IsZero()) {
    Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
      auto state = read(ctx, tx);
      if (!state) return state.error();
      setup::WipeSecrets(state->config.Partner);
      // Another transaction may have moved the mark further by now. With the mark at 10:05 and a
      // reading of 10:03 there is nothing to store.
      if (!observed.After(state->pool.HighWater)) return Error();
      auto advanced = observe(state->pool, observed);
      if (!advanced) return advanced.error();
      return savePairingPool(ctx, tx, state->pool);
    });
    if (err) return safePairingError(err);
  }
  return safePairingError(failure);
}

Result<networksetup::CandidateWindow> Pairing::CandidateWindow(const Context& ctx) const {
  networksetup::CandidateWindow window;
  Error err = snapshot(ctx, [&](const boundState&, time::Time now) -> Error {
    window.ServerTime = now;
    // The fraction of a second is dropped before the lifetime is added: at 10:00:07.9 the window
    // counts from 10:00:07, while ServerTime keeps the full reading.
    window.ExpiresAt = now.Truncate(std::chrono::seconds(1)) + kCandidateLifetime;
    return Error();
  });
  if (err) return Fail(safePairingError(err));
  return window;
}

namespace {

Result<candidateIdentity> identify(const Pairing& p, const Context& ctx, const CandidateRequest& request, bool demo) {
  if (demo) {
    auto result = demoSignIn(p.store(), nullptr)->SignIn(ctx, request.User);
    if (!result) return Fail(result.error());
    // The demo flag comes from an earlier snapshot, so a sign-in not marked as a demonstration
    // must not be filed under the demonstration tenant.
    if (!result->Demo) return Fail(unavailable());
    return candidateIdentity{tenant::Demo(), std::string(setup::kDemoPharmacyName), result->Account.UserID};
  }
  auto client = p.client(request);
  if (!client) return Fail(client.error());
  auto verified = signin::VerifyCandidate(ctx, signin::ClientOf(*client), request.User.Email, request.User.Password,
                                          request.User.Code);
  if (!verified) return Fail(verified.error());
  return candidateIdentity{verified->Pharmacy, verified->PharmacyName, verified->UserID};
}

// Neither the device id nor the instance id may already be paired in the pharmacy.
Error requireUnclaimed(const Pairing& p, const Context& ctx, store::Store& tx, const CandidateRequest& request,
                       const tenant::ID& scope, time::Time now) {
  auto registry = networkpairing::Registry::New(
      borrowedStore(tx), [now] { return now; }, p.entropy());
  if (!registry) return unavailable(registry.error());
  auto device = (*registry)->Lookup(ctx, scope, request.Device.ID);
  if (device) return instanceClaimed();
  // Only kErrPairingDenied means that the device id is free. Other errors become unavailable, so a
  // lookup that could not be carried out is not taken for a free id.
  if (!errors::Is(device.error(), networkpairing::kErrPairingDenied)) return unavailable(device.error());
  Error claim = networkenrollment::RequireUnclaimedInstance(ctx, &tx, scope, request.Device.InstanceID);
  // Here the answer is reversed: no error means the instance is free, and kErrPairingDenied means
  // it is claimed.
  if (!claim) return Error();
  if (errors::Is(claim, networkpairing::kErrPairingDenied)) return instanceClaimed();
  return unavailable(claim);
}

storedCandidate newCandidate(const CandidateRequest& request, const candidateIdentity& who, time::Time expires) {
  storedCandidate c;
  c.ID = request.ID;
  c.ExpiresAt = expires;
  // Worked back from the expiry rather than read from the clock: an expiry that CandidateWindow
  // counted from 10:00:07 gives 10:00:07 again.
  c.CreatedAt = expires - kCandidateLifetime;
  c.Device = request.Device;
  c.Tenant = who.scope.String();
  c.PharmacyName = who.pharmacyName;
  c.UserID = who.userID;
  // The secrets are stored only as hashes, each made for its own purpose, so that the digest of
  // one cannot stand in for another.
  c.PollHash = pairingHash(kPurposePoll, request.PollSecret);
  c.BearerHash = pairingHash(kPurposeBearer, request.Bearer);
  c.SecretHash = pairingHash(kPurposeInstance, request.Secret);
  return c;
}

}  // namespace

Result<CandidateView> Pairing::Prepare(const Context& ctx, const CandidateRequest& request) const {
  if (ctx.Done() || !validCandidateRequest(request)) return Fail(pairingForbidden());

  bool demo = false;
  Error admitted = snapshot(ctx, [&](const boundState& state, time::Time now) -> Error {
    demo = state.config.Demo;
    return admissible(state.pool, request, now);
  });
  if (admitted) return Fail(safePairingError(admitted));

  // Runs after admission, so a request the pool would refuse costs no sign-in, and no transaction
  // of Prepare is open meanwhile.
  auto who = identify(*this, ctx, request, demo);
  if (!who) return Fail(safePairingError(who.error()));
  // The name and user id come from the sign-in, so they are checked before they can enter the
  // pool.
  if (!pairingText(who->pharmacyName, kMaxPharmacyName) || !pairingIdentifier(who->userID))
    return Fail(pairingForbidden());

  std::optional<CandidateView> view;
  time::Time observed;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    view.reset();
    observed = time::Time();
    auto read = readObserved(*this, ctx, tx, &observed);
    if (!read) return read.error();
    const time::Time now = read->now;
    // The sign-in may have taken a while: the id can have expired, or the server can have been
    // bound to another pharmacy.
    if (!networksetup::CandidateLive(request.ID, now)) return pairingForbidden();
    if (read->state.bound && !(read->state.bound->Tenant == who->scope)) return pairingForbidden();
    pairingPool& pool = read->state.pool;
    // Repeating a completed preparation returns the stored candidate and adds nothing, provided
    // the secrets, pharmacy and user are the same.
    if (const storedCandidate* stored = findCandidate(pool, request.ID)) {
      presentedCandidate presented = presentedOf(request);
      const bool same = live(*stored, now) && matches(*stored, presented) && stored->Tenant == who->scope.String() &&
                        stored->UserID == who->userID && stored->PharmacyName == who->pharmacyName;
      secret::Wipe(presented.InstanceSecret);
      if (!same) return pairingForbidden();
      view = viewOf(*stored);
      return read->advanced ? savePairingPool(ctx, tx, pool) : Error();
    }
    if (Error claimed = requireUnclaimed(*this, ctx, tx, request, who->scope, now)) return claimed;
    // Pruning comes before the count so that removed candidates free their places, and it must
    // leave the list present, as the next line dereferences it. This count decides: with one place
    // left, two workstations can both pass the snapshot, but the second to get here is refused.
    prune(pool, now);
    if (pool.Candidates->size() >= kMaxCandidates) return locked();
    auto expires = networksetup::CandidateExpiry(request.ID);
    if (!expires) return pairingForbidden();
    pool.Candidates->push_back(newCandidate(request, *who, *expires));
    if (Error saved = savePairingPool(ctx, tx, pool)) return saved;
    view = viewOf(pool.Candidates->back());
    return Error();
  });
  if (err) return Fail(observedFailure(ctx, observed, err));
  // Both successful paths of the transaction have set the view.
  return std::move(*view);
}

Result<PairingClockState> Pairing::PairingClock(const Context& ctx, std::string_view token) const {
  if (Error err = sessions_->RequireWithTimeout(token, false, kPairingSessionIdle)) return Fail(err);
  PairingClockState out;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    out = PairingClockState{};
    auto state = read(ctx, tx);
    if (!state) return state.error();
    setup::WipeSecrets(state->config.Partner);
    out.ServerTime = clock_().UTC();
    // A pool at version 0 has no mark to report, and ResetPairingClock refuses it as well.
    if (state->pool.version != 0) {
      out.HighWater = state->pool.HighWater;
      out.Behind = out.ServerTime.Before(state->pool.HighWater);
    }
    return Error();
  });
  if (err) return Fail(safePairingError(err));
  return out;
}

Error Pairing::ResetPairingClock(const Context& ctx, std::string_view token, time::Time mark) const {
  if (Error err = sessions_->RequireWithTimeout(token, false, kPairingSessionIdle)) return err;
  time::Time oldMark, newMark;
  std::size_t dropped = 0;
  // Held separately so that a session error is returned as it is, without passing through
  // safePairingError.
  Error sessionRefusal;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    dropped = 0;
    sessionRefusal = sessions_->RequireWithTimeout(token, true, kPairingSessionIdle);
    if (sessionRefusal) return sessionRefusal;
    auto state = read(ctx, tx);
    if (!state) return state.error();
    setup::WipeSecrets(state->config.Partner);
    const time::Time now = clock_().UTC();
    if (now.IsZero() || time::Fields(now).year > kLastPairingYear) return unavailable();
    pairingPool& pool = state->pool;
    // The caller names the mark it saw, so a mark that has moved since gives a conflict, as does a
    // clock that is not behind. With the mark at 12:00, a clock at 11:00 may reset it, but a clock
    // at exactly 12:00 may not.
    if (pool.version == 0 || pool.HighWater != mark || !now.Before(pool.HighWater))
      return apperr::Conflict("resource.conflict");
    oldMark = pool.HighWater;
    // Counted before resetPool changes the pool, for the log line below.
    dropped = pool.Candidates ? pool.Candidates->size() : 0;
    if (Error refused = resetPool(pool, now)) return refused;
    newMark = pool.HighWater;
    return savePairingPool(ctx, tx, pool);
  });
  if (sessionRefusal) return sessionRefusal;
  if (err) return safePairingError(err);
  // Logged after the transaction has succeeded, so the log does not report a reset that was never
  // stored.
  log::Warn("servermanagement: the administrator reset the pairing high-water mark",
            log::String("old_mark", oldMark.FormatRFC3339Nano()), log::String("new_mark", newMark.FormatRFC3339Nano()),
            log::Int("candidates_dropped", static_cast<std::int64_t>(dropped)));
  return Error();
}

}  // namespace veltrano::servermanagement
