// The administrator's list and approval of candidates, the workstation's poll, and the redemption that
// enrolls the workstation and, the first time, binds the server to its pharmacy.
#include <optional>
#include <string>

#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkenrollment/networkenrollment.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/pairingops.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

namespace {

// Serves two kinds of caller over one pool of stored candidates: an administrator with a session
// token and a workstation that presents its own secrets. Approval gives a candidate its challenge,
// a poll hands that challenge to the workstation, and a redemption spends it. Approve and Redeem
// test the candidate in a snapshot and again inside the transaction that writes, because the state
// can change in between. Redeem passes the enrollment service callbacks into one redemption
// object, which carries the binding seen by the checks and the last clock reading through to the
// commit.
bool ofBoundTenant(const boundState& state, const storedCandidate& c) {
  return !state.bound || state.bound->Tenant.String() == c.Tenant;
}

// One Redeem call: what its checks established and when the enrollment read the clock.
class redemption {
 public:
  redemption(const Pairing& p, const CandidateRequest& request) : p_(p), request_(request) {}

  // The snapshot check: the approved candidate matching the request, of the bound pharmacy, with a
  // binding unchanged since the previous check.
  Error check(const boundState& state, time::Time now) {
    // Cleared first, so a check that fails leaves no candidate from an earlier pass behind.
    candidate_.reset();
    const storedCandidate* c = findCandidate(state.pool, request_.ID);
    if (c == nullptr) return pairingForbidden();
    presentedCandidate presented = presentedOf(request_);
    // The tests are gathered into one value so that the presented secret is wiped before either
    // return. A candidate without a challenge has not been approved and gets the same refusal as
    // an unknown id.
    const bool ok = live(*c, now) && matches(*c, presented) && c->Challenge.has_value() && ofBoundTenant(state, *c);
    secret::Wipe(presented.InstanceSecret);
    if (!ok) return pairingForbidden();
    // If the first pass saw a bound server, the next must find the same binding. If it saw an
    // unbound one, established_ is empty and a binding made meanwhile is accepted, since
    // ofBoundTenant has already matched its tenant.
    if (established_ && (!state.bound || !(*state.bound == *established_))) return unavailable();
    established_ = state.bound;
    candidate_ = *c;
    return Error();
  }

  // The enrollment's clock. The reading is kept because commit judges the candidate by it and
  // Redeem gives it to observedFailure; a later call replaces it.
  time::Time clock() {
    attempt_ = p_.now().UTC();
    return attempt_;
  }

  Result<std::shared_ptr<networkenrollment::Accounts>> accounts(const tenant::ID& tenant,
                                                                const networkpairing::Device& device,
                                                                std::string secret) const {
    secret::WipeOnExit wipe(secret);
    if (tenant.IsDemo()) {
      auto service =
          demoSignIn(p_.store(), [](const setup::AccountInstance&) -> Result<std::shared_ptr<signin::AccountClient>> {
            return Fail(unavailable());
          });
      return std::shared_ptr<networkenrollment::Accounts>(
          std::make_shared<networkenrollment::AccountsOver<signin::Service>>(service));
    }
    CandidateRequest forDevice;
    forDevice.Device = device;
    forDevice.Secret = secret;
    auto client = p_.client(forDevice);
    // Wiped before the client's result is examined, so the error return below is covered too.
    secret::Wipe(forDevice.Secret);
    if (!client) return Fail(client.error());
    auto bound = signin::NewBound(signin::ClientOf(*client), tenant);
    if (!bound) return Fail(bound.error());
    return std::shared_ptr<networkenrollment::Accounts>(
        std::make_shared<networkenrollment::AccountsOver<signin::Bound>>(*bound));
  }

  // The candidate side of the enrollment's transaction.
  Error commit(const Context& ctx, store::Store& tx, const tenant::ID& tenant, const std::string& userID,
               const networkpairing::Device& device) const {
    // Calls read rather than readObserved, which would wipe the partner's secrets before
    // firstBinding receives the configuration.
    auto state = p_.read(ctx, tx);
    if (!state) return state.error();
    // Declared after state and therefore destroyed before it, so the secrets are wiped on each
    // later return while the configuration still exists.
    struct wipeConfig {
      Configuration& c;
      ~wipeConfig() { setup::WipeSecrets(c.Partner); }
    } wipe{state->config};
    if (established_ && (!state->bound || !(*state->bound == *established_))) return unavailable();
    // Observes the reading that clock() stored, not a new one. The enrollment must have called
    // clock() by now, or attempt_ is still the zero time.
    auto advanced = p_.observeNow(state->pool, attempt_);
    if (!advanced) return advanced.error();
    storedCandidate* c = findCandidate(state->pool, request_.ID);
    if (c == nullptr) return pairingForbidden();
    presentedCandidate presented = presentedOf(request_);
    // What the enrollment reports must agree with what was stored at preparation, and the device's
    // generation must be the id of the challenge issued at approval. With challenge A stored, a
    // device enrolled under generation B is refused even if its secrets match.
    const bool ok = live(*c, attempt_) && matches(*c, presented) && c->Challenge &&
                    c->Challenge->ID == device.EnrollmentGeneration && tenant.String() == c->Tenant &&
                    userID == c->UserID && device.ID == c->Device.ID && device.InstanceID == c->Device.InstanceID &&
                    device.Name == c->Device.Name;
    secret::Wipe(presented.InstanceSecret);
    if (!ok) return pairingForbidden();
    if (state->bound) {
      if (!(state->bound->Tenant == tenant)) return pairingForbidden();
    } else {
      // Consumed is saved in the same transaction as the first binding, so a consumed candidate on
      // an unbound server is a contradiction and must not bind it again.
      if (c->Consumed) return unavailable();
      if (Error err = firstBinding(ctx, tx, p_.authority().Origin, state->config, *c)) return err;
    }
    // Once this is saved, read refuses the pool under another origin even when it holds no
    // candidates.
    state->pool.Bound = true;
    // Redeeming a consumed candidate again succeeds without changing it; the pool is saved only
    // when the clock's mark moved.
    if (c->Consumed) return *advanced ? savePairingPool(ctx, tx, state->pool) : Error();
    c->Consumed = true;
    return savePairingPool(ctx, tx, state->pool);
  }

  const std::optional<storedCandidate>& candidate() const { return candidate_; }
  bool bound() const { return established_.has_value(); }
  time::Time attempt() const { return attempt_; }

 private:
  // Both references must outlive this object, which Redeem keeps on its stack for one call.
  const Pairing& p_;
  const CandidateRequest& request_;
  std::optional<storedCandidate> candidate_;
  std::optional<BoundInstallation> established_;
  time::Time attempt_;
};

// Releases a gate hold on every path.
struct gateHold {
  // Empty while no gate is held, for instance when there is no data gate or entering it failed;
  // the destructor then does nothing.
  std::function<void()> release;
  ~gateHold() {
    if (release) release();
  }
};

}  // namespace

Result<std::vector<CandidateView>> Pairing::List(const Context& ctx, std::string_view token) const {
  // Without a session no transaction is opened. The session is required again inside it, since it
  // may have ended meanwhile.
  if (Error err = sessions_->RequireWithTimeout(token, false, kPairingSessionIdle)) return Fail(err);
  std::vector<CandidateView> views;
  Error err = snapshot(ctx, [&](const boundState& state, time::Time now) -> Error {
    views.clear();
    if (Error session = sessions_->RequireWithTimeout(token, true, kPairingSessionIdle)) return session;
    if (state.pool.Candidates) {
      for (const auto& c : *state.pool.Candidates) {
        if (live(c, now)) views.push_back(viewOf(c));
      }
    }
    return Error();
  });
  if (err) return Fail(safePairingError(err));
  return views;
}

Error Pairing::Approve(const Context& ctx, std::string_view token, std::string_view id) const {
  if (Error err = sessions_->RequireWithTimeout(token, false, kPairingSessionIdle)) return err;
  // An id that yields no expiry is refused before the store is touched.
  if (!networksetup::CandidateExpiry(id)) return pairingForbidden();
  const auto approvable = [&](const boundState& state, time::Time now) {
    const storedCandidate* c = findCandidate(state.pool, id);
    return c != nullptr && live(*c, now) && ofBoundTenant(state, *c);
  };
  Error checked = snapshot(ctx, [&](const boundState& state, time::Time now) -> Error {
    return approvable(state, now) ? Error() : pairingForbidden();
  });
  if (checked) return safePairingError(checked);

  time::Time observed;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // Back to zero, so a run that fails before reading the clock gives observedFailure no mark to
    // store.
    observed = time::Time();
    if (Error session = sessions_->RequireWithTimeout(token, true, kPairingSessionIdle)) return session;
    auto read = readObserved(*this, ctx, tx, &observed);
    if (!read) return read.error();
    const time::Time now = read->now;
    pairingPool& pool = read->state.pool;
    if (!approvable(read->state, now)) return pairingForbidden();
    storedCandidate* c = findCandidate(pool, id);
    // A second approval keeps the first challenge, so a workstation that has already polled it can
    // still redeem it.
    if (c->Challenge) return read->advanced ? savePairingPool(ctx, tx, pool) : Error();
    // The registry works inside this transaction and on a fixed clock, so the challenge is issued
    // at the instant at which the candidate was found live.
    auto registry = networkpairing::Registry::New(
        borrowedStore(tx), [now] { return now; }, entropy_);
    if (!registry) return unavailable(registry.error());
    auto tenant = storedPairingTenant(c->Tenant);
    if (!tenant) return unavailable();
    auto challenge = (*registry)->Issue(ctx, *tenant);
    if (!challenge) return challenge.error();
    c->Challenge = std::move(*challenge);
    return savePairingPool(ctx, tx, pool);
  });
  if (err) return observedFailure(ctx, observed, err);
  return Error();
}

Result<CandidateStatus> Pairing::Poll(const Context& ctx, std::string_view id, std::string_view pollSecret) const {
  if (!networksetup::CandidateExpiry(id) || !pairingSecret(pollSecret)) return Fail(pairingForbidden());
  CandidateStatus status;
  Error err = snapshot(ctx, [&](const boundState& state, time::Time now) -> Error {
    status = CandidateStatus{};
    const storedCandidate* c = findCandidate(state.pool, id);
    // The pool holds only a hash of the poll secret, so the presented one is hashed for the same
    // purpose and the digests are compared. An unknown id, an expired candidate and a wrong secret
    // give the same refusal.
    if (c == nullptr || !live(*c, now) || !equalDigest(pairingHash(kPurposePoll, pollSecret), c->PollHash))
      return pairingForbidden();
    status.Candidate = viewOf(*c);
    // Empty until the administrator approves, so a poll before that succeeds without a challenge.
    status.Challenge = c->Challenge;
    return Error();
  });
  if (err) return Fail(safePairingError(err));
  return status;
}

Result<networkpairing::Device> Pairing::Redeem(const Context& ctx, const CandidateRequest& request) const {
  if (ctx.Done() || !validCandidateRequest(request)) return Fail(pairingForbidden());
  redemption r(*this, request);
  const auto check = [&r](const boundState& state, time::Time now) { return r.check(state, now); };
  if (Error err = snapshot(ctx, check)) return Fail(safePairingError(err));

  gateHold hold;
  if (dataGate_) {
    // An unbound server takes the gate with Acquire, because this redemption may write the first
    // binding.
    auto entered = r.bound() ? dataGate_->Read(ctx) : dataGate_->Acquire(ctx);
    if (!entered) return Fail(entered.error());
    hold.release = std::move(*entered);
    // Entering the gate can take time, so the candidate and the binding are checked again under
    // the hold.
    if (Error err = snapshot(ctx, check)) return Fail(safePairingError(err));
  }

  auto enrollment = networkenrollment::Service::New(
      store_, [&r] { return r.clock(); }, entropy_,
      [&r](const tenant::ID& tenant, const networkpairing::Device& device, std::string secret) {
        return r.accounts(tenant, device, std::move(secret));
      },
      [&r](const Context& c, store::Store& tx, const tenant::ID& tenant, const std::string& userID,
           const networkpairing::Device& device) { return r.commit(c, tx, tenant, userID, device); });
  if (!enrollment) return Fail(unavailable(enrollment.error()));
  // Set, and with a challenge, because the last check succeeded.
  const storedCandidate& candidate = *r.candidate();
  auto tenant = storedPairingTenant(candidate.Tenant);
  if (!tenant) return Fail(unavailable());

  networkenrollment::Request enroll;
  enroll.ChallengeID = candidate.Challenge->ID;
  enroll.Code = candidate.Challenge->Code;
  enroll.Bearer = request.Bearer;
  enroll.Device = request.Device;
  enroll.Secret = request.Secret;
  enroll.User = request.User;
  auto device = (*enrollment)->Redeem(ctx, *tenant, enroll);
  // These copies are wiped whether the enrollment succeeded or not; the caller's request is const
  // and stays as it was.
  for (std::string* s : {&enroll.Code, &enroll.Bearer, &enroll.Secret, &enroll.User.Password, &enroll.User.Code})
    secret::Wipe(*s);
  // Released before observedFailure opens its transaction, then cleared so that the destructor
  // does not release it twice.
  if (hold.release) {
    hold.release();
    hold.release = nullptr;
  }
  if (!device) return Fail(observedFailure(ctx, r.attempt(), device.error()));
  return device;
}

}  // namespace veltrano::servermanagement
