/*
 * Pairs a workstation with a server through HTTP exchanges and ends by activating the network
 * profile on disk. Begin starts from new input, while Prepare, Poll, Redeem and Renew first run
 * recover, which completes the activation at once if the server already knows the bearer. An
 * attempt carries the candidate id, its poll secret and a time window. The server's answer is
 * recorded only if it matches that attempt, and Redeem needs such a record. Nothing is kept in the
 * controller between steps: each one reloads the sealed records through its scope and checks them
 * with readback after a write.
 */
#include "server/app/pairing/pairing_controller.h"

#include <utility>

#include "base/codec.h"
#include "base/log/log.h"
#include "server/app/pairing/pairing_exchange.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/discard.h"
#include "server/internal/bootstrap/progress.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

using bootstrap::PairingAttempt;
using bootstrap::PairingPending;
using networksetup::Candidate;
using networksetup::Identity;
using networksetup::UserCredentials;

constexpr std::string_view kPreparePath = "/api/v1/network-setup/prepare";
constexpr std::string_view kPollPath = "/api/v1/network-setup/poll";
constexpr std::string_view kRedeemPath = "/api/v1/network-setup/redeem";

Error Unavailable() { return apperr::New("internal.unavailable"); }
// Tells a record that was never written from one that failed to load. Callers carry on only in the
// first case and pass any other load error up.
bool Absent(const Error& err) { return errors::Is(err, keyvault::kErrKeyMissing); }

// A refusal the server answered itself, which records nothing; a lost or failed exchange may have
// reached the server, and an unavailable server may have recorded before it failed.
bool ServerRefused(const Error& err) {
  // An error that carries no code says nothing about the server's decision, so it counts as
  // unsettled and the pairing is kept.
  auto coded = apperr::From(err);
  if (!coded) return false;
  static constexpr std::string_view kUnsettled[] = {"internal.unavailable",       "internal.timeout",
                                                    "network.response_too_large", "network.server_blocked",
                                                    "network.server_refused",     "network.server_unreachable",
                                                    "network.server_foreign",     "network.server_certificate_expired"};
  for (std::string_view code : kUnsettled)
    if (coded->Code() == code) return false;
  // A code outside the list is a settled answer: "auth.invalid_credentials" gives true and lets
  // Begin discard, while "internal.unavailable" gives false and leaves the records for Prepare.
  return true;
}

// What the person pairing must still give for a server that is not a demonstration one, field by field.
Error instanceIdentityFault(const bootstrap::PairingInput& input) {
  // Both fields are checked before returning, so a blank form reports instanceId and
  // instanceSecret together.
  auto v = apperr::NewValidation();
  if (input.InstanceID.empty()) {
    v.Add(apperr::MustField("instanceId"), "validation.required");
  } else if (input.InstanceID.size() > networksetup::kMaxInstanceID ||
             !networksetup::ValidIdentifier(input.InstanceID)) {
    v.Add(apperr::MustField("instanceId"), "validation.malformed");
  }
  const std::string_view secretText = input.InstanceSecret.View();
  if (secretText.empty()) {
    v.Add(apperr::MustField("instanceSecret"), "validation.required");
  } else {
    auto raw = codec::Base64URLDecode(secretText);
    // The secret must decode to exactly 32 bytes and encode back to the same text. That is 43
    // characters without padding; 42 characters give 31 bytes and are malformed. The comparison
    // also turns down a second spelling of the same bytes.
    const bool whole = raw && raw->size() == 32 && codec::Base64URLEncode(*raw) == secretText;
    // The verdict is taken first because the comparison needs the decoded bytes; after that they
    // are wiped whether the secret was good or not.
    if (raw) secret::Wipe(*raw);
    if (!whole) v.Add(apperr::MustField("instanceSecret"), "validation.malformed");
  }
  return v.Err();
}

// Expiry is a normal result and not an error. Prepare compares this phase text to decide on a
// renewal, so the two spellings must stay equal.
nativePairingResult Expired() { return nativePairingResult{"renewal-required", "expired", std::nullopt}; }

// The secrets of an enrolment request, wiped once it has been sent.
struct WipedEnrollment {
  // The request owns copies of the secrets, and the destructor clears those copies on every way
  // out of the enclosing block. The caller's credentials stay usable, which Prepare needs when it
  // goes on to renew with them.
  networksetup::EnrollmentRequest request;
  ~WipedEnrollment() {
    secret::Wipe(request.PollSecret);
    secret::Wipe(request.Bearer);
    secret::Wipe(request.InstanceSecret);
    secret::Wipe(request.User.Password);
    secret::Wipe(request.User.Code);
  }
};

}  // namespace

// Joins the two records: candidate id and poll secret belong to the attempt and change with a
// renewal, while bearer, instance secret and device come from the pending record and stay the
// same. recordCandidate later compares the answer with these same values.
networksetup::EnrollmentRequest nativePairingController::pairingEnrollment(const PairingPending& pending,
                                                                           const PairingAttempt& attempt,
                                                                           const UserCredentials& user) {
  networksetup::EnrollmentRequest r;
  r.CandidateID = attempt.CandidateID();
  r.PollSecret = attempt.PollSecret();
  r.Bearer = std::string(pending.BearerToken());
  // Decoding and encoding again sends the secret in one uniform spelling. Text that does not
  // decode is sent as it stands, which leaves the judgement to the server.
  if (auto raw = codec::Base64URLDecode(pending.InstanceSecret())) {
    r.InstanceSecret = codec::Base64URLEncode(*raw);
    secret::Wipe(*raw);
  } else {
    r.InstanceSecret = std::string(pending.InstanceSecret());
  }
  r.Device = networksetup::Device{pending.DeviceID(), pending.InstanceID(), pending.DeviceName()};
  r.User = user;
  return r;
}

// Asks the server which identity it holds for this pairing. recover, renew and discardClaimed read
// an "auth.required" failure as "not known to the server"; other failures leave the question open.
Result<Identity> nativePairingController::identity(const Context& ctx, const PairingPending& pending) const {
  Identity out;
  // The request type is spelled out because a null body gives the compiler nothing to deduce it
  // from.
  if (Error err =
          sendNativePairing<networksetup::PollRequest>(ctx, now, "GET", kPairingIdentityPath, nullptr, pending, out))
    return Fail(err);
  return out;
}

nativePairingController::StepBody nativePairingController::afterRecovery(const Context& ctx, StepBody rest) const {
  // The closure keeps this and a reference to ctx, so it must run before either goes away. The
  // steps here hand it straight to run within the same expression.
  return [this, &ctx, rest = std::move(rest)](const nativePairingScope& scope,
                                              const PairingPending& pending) -> Result<nativePairingResult> {
    auto recovered = recover(ctx, scope, pending);
    if (!recovered) return Fail(recovered.error());
    // The outer star opens the Result and the inner one the optional. A settled recovery ends the
    // step, and rest is never called.
    if (*recovered) return **recovered;
    return rest(scope, pending);
  };
}

Result<std::optional<nativePairingResult>> nativePairingController::liveAttempt(const Context& ctx,
                                                                                const PairingPending& pending,
                                                                                const PairingAttempt& attempt) const {
  // Three outcomes leave this method: a failure, a filled optional that the caller returns as its
  // result, or an empty optional that lets the step continue. Only the expired signal is turned
  // from an error into a result.
  if (Error err = attemptExpiry(ctx, pending, attempt)) {
    if (errors::Is(err, kErrNativePairingAttemptExpired)) return std::optional<nativePairingResult>(Expired());
    return Fail(err);
  }
  return std::optional<nativePairingResult>();
}

Result<nativePairingResult> nativePairingController::Begin(const Context& ctx, bootstrap::PairingInput input,
                                                           const UserCredentials& user) const {
  // A server other than a demonstration one needs the workstation's account-service identity: the
  // person pairing gives it, else the installation's authority.
  if (auto doc = bootstrap::decodeServerConnection(input.ServerConnection); doc && !doc->Demo) {
    // The authority is asked only when both fields are blank. A half-filled pair, such as an id
    // "inst-1" without a secret, goes to the check below and is reported, so a typed id is never
    // mixed with a secret from elsewhere.
    if (instanceAuthority && input.InstanceID.empty() && input.InstanceSecret.empty()) {
      if (auto given = instanceAuthority(ctx, input.ServerConnection)) {
        input.InstanceID = std::move(given->InstanceID);
        input.InstanceSecret = std::move(given->InstanceSecret);
      }
    }
    // This also checks what the authority gave, and it comes before run, so a bad identity leaves
    // no record and causes no request.
    if (Error err = instanceIdentityFault(input)) return Fail(err);
  }
  return run(ctx, &input,
             [&](const nativePairingScope& scope, const PairingPending& pending) -> Result<nativePairingResult> {
               return prepare(ctx, scope, pending, user, true);
             });
}

Result<nativePairingResult> nativePairingController::Prepare(const Context& ctx, const UserCredentials& user) const {
  return run(
      ctx, nullptr,
      afterRecovery(ctx,
                    [&](const nativePairingScope& scope, const PairingPending& pending) -> Result<nativePairingResult> {
                      auto prepared = prepare(ctx, scope, pending, user);
                      // The renewal happens under the scope already held and ends in the private
                      // prepare, not in Prepare, so it cannot loop. The caller sees the result of
                      // the new attempt.
                      if (prepared && prepared->Phase == "renewal-required") return renew(ctx, scope, pending, user);
                      return prepared;
                    }));
}

Result<nativePairingResult> nativePairingController::Poll(const Context& ctx) const {
  return run(
      ctx, nullptr,
      afterRecovery(ctx,
                    [&](const nativePairingScope& scope, const PairingPending& pending) -> Result<nativePairingResult> {
                      auto attempt = nativeCurrentAttempt(scope);
                      if (!attempt) return Fail(attempt.error());
                      // An expired attempt ends here with "renewal-required" before the poll
                      // secret is sent.
                      auto expired = liveAttempt(ctx, pending, *attempt);
                      if (!expired) return Fail(expired.error());
                      if (*expired) return **expired;
                      networksetup::PollRequest request;
                      request.CandidateID = attempt->CandidateID();
                      request.PollSecret = attempt->PollSecret();
                      secret::WipeOnExit wipe(request.PollSecret);
                      Candidate answered;
                      if (Error err = sendNativePairing(ctx, now, "POST", kPollPath, &request, pending, answered))
                        return Fail(err);
                      auto recorded = recordCandidate(ctx, scope, pending, answered);
                      // An unconsumed candidate is simply the pending answer. A consumed one means
                      // that an enrolment was finished on the server, so recover is run once more,
                      // now that the candidate is on record, to fetch the identity and activate.
                      if (!recorded || !answered.Consumed) return recorded;
                      auto again = recover(ctx, scope, pending);
                      if (!again) return Fail(again.error());
                      if (*again) return **again;
                      // The candidate is used up but the server does not accept this bearer, so
                      // further polling with it would lead nowhere.
                      return Fail(apperr::New("auth.required"));
                    }));
}

Result<nativePairingResult> nativePairingController::Redeem(const Context& ctx, const UserCredentials& user) const {
  return run(
      ctx, nullptr,
      afterRecovery(ctx,
                    [&](const nativePairingScope& scope, const PairingPending& pending) -> Result<nativePairingResult> {
                      // Without a recorded candidate there is nothing to redeem, and the load
                      // error ends the step before a password is sent.
                      if (auto tenant = bootstrap::LoadPairingCandidateTenant(scope.directory, scope.key); !tenant)
                        return Fail(tenant.error());
                      auto attempt = nativeCurrentAttempt(scope);
                      if (!attempt) return Fail(attempt.error());
                      auto expired = liveAttempt(ctx, pending, *attempt);
                      if (!expired) return Fail(expired.error());
                      if (*expired) return **expired;
                      Identity redeemed;
                      Error redeemErr;
                      {
                        // The inner block ends right after the exchange, so the request's secrets
                        // are wiped before the identity is asked for.
                        WipedEnrollment body{pairingEnrollment(pending, *attempt, user)};
                        redeemErr = sendNativePairing(ctx, now, "POST", kRedeemPath, &body.request, pending, redeemed);
                      }
                      // The redeem answer may have been lost on its way: the identity route tells.
                      auto known = identity(ctx, pending);
                      // If neither exchange gave an identity, the redeem error wins because it is
                      // the earlier cause. If only the redeem failed, the known identity is enough
                      // to go on.
                      if (!known) return Fail(redeemErr ? redeemErr : known.error());
                      // When both routes answered, they must agree in full; a different enrolment
                      // generation alone stops the activation before anything is written.
                      if (!redeemErr && redeemed != *known) return Fail(apperr::New("authz.forbidden"));
                      return complete(ctx, scope, pending, *known);
                    }));
}

Result<nativePairingResult> nativePairingController::Renew(const Context& ctx, const UserCredentials& user) const {
  return run(
      ctx, nullptr,
      afterRecovery(ctx,
                    [&](const nativePairingScope& scope, const PairingPending& pending) -> Result<nativePairingResult> {
                      return renew(ctx, scope, pending, user);
                    }));
}

Result<nativePairingResult> nativePairingController::prepare(const Context& ctx, const nativePairingScope& scope,
                                                             const PairingPending& pending, const UserCredentials& user,
                                                             bool beginning) const {
  bool exchangeFailed = false;
  auto attempt = firstAttempt(ctx, scope, pending, &exchangeFailed);
  if (!attempt) {
    // Expiry is sorted out ahead of the discard below, so an attempt whose window has passed is
    // kept for renewal.
    if (errors::Is(attempt.error(), kErrNativePairingAttemptExpired)) return Expired();
    // Only a failed time exchange discards here, since no enrolment request has gone out yet. A
    // local failure, such as a record that cannot be written, leaves the pairing for a later step.
    if (beginning && exchangeFailed) discardPairing(scope);
    return Fail(attempt.error());
  }
  Candidate answered;
  Error refused;
  {
    WipedEnrollment body{pairingEnrollment(pending, *attempt, user)};
    refused = sendNativePairing(ctx, now, "POST", kPreparePath, &body.request, pending, answered);
  }
  if (refused) {
    // The claimed case must come first: its code would also pass ServerRefused, which would
    // discard without asking the identity route. It applies to later steps too, not only to Begin.
    if (apperr::HasCode(refused, "network.instance_claimed")) {
      discardClaimed(ctx, scope, pending);
    } else if (beginning && ServerRefused(refused)) {
      discardPairing(scope);
    }
    return Fail(refused);
  }
  return recordCandidate(ctx, scope, pending, answered);
}

Result<nativePairingResult> nativePairingController::recordCandidate(const Context& ctx,
                                                                     const nativePairingScope& scope,
                                                                     const PairingPending& pending,
                                                                     const Candidate& candidate) const {
  auto attempt = nativeCurrentAttempt(scope);
  if (!attempt) return Fail(attempt.error());
  // The answer has to repeat the attempt's id and expiry and the device, instance and name that
  // were sent. Equal compares instants, so another zone offset passes while one nanosecond of
  // difference fails. The tenant must parse as well: "apotheke-1" does, a display name with spaces
  // does not.
  const bool matches = !ctx.Err() && candidate.ExpiresAt.Equal(attempt->Window().ExpiresAt) &&
                       candidate.ID == attempt->CandidateID() && candidate.DeviceID == pending.DeviceID() &&
                       candidate.InstanceID == pending.InstanceID() && candidate.Name == pending.DeviceName() &&
                       networksetup::ValidIdentifier(candidate.UserID) &&
                       networksetup::ParseServerTenant(candidate.PharmacyID).has_value();
  if (!matches) return Fail(apperr::New("authz.forbidden"));
  if (Error err = bootstrap::RecordPairingCandidate(scope.directory, scope.key, candidate)) return Fail(err);
  // A readback after the write catches a vault key that changed in between, before the step
  // reports success.
  if (auto s = scope.readback(); !s) return Fail(s.error());
  return nativePairingResult{"pending", "", candidate};
}

Result<std::optional<nativePairingResult>> nativePairingController::recover(const Context& ctx,
                                                                            const nativePairingScope& scope,
                                                                            const PairingPending& pending) const {
  if (auto tenant = bootstrap::LoadPairingCandidateTenant(scope.directory, scope.key); !tenant) {
    // With no candidate recorded no redeem can have happened from here, so the step goes on
    // without a request to the server.
    if (Absent(tenant.error())) return std::optional<nativePairingResult>();
    return Fail(tenant.error());
  }
  auto known = identity(ctx, pending);
  if (!known) {
    if (!apperr::HasCode(known.error(), "auth.required")) return Fail(known.error());
    auto progress = bootstrap::LoadNetworkActivationIdentity(scope.directory, scope.key);
    if (!progress && !Absent(progress.error())) return Fail(progress.error());
    auto state = bootstrap::InspectActivation(scope.directory, scope.key, bootstrap::kRoleDesktop);
    if (!state) return Fail(state.error());
    // A server that does not know the bearer is normal before the redeem. Once an activation was
    // prepared or is active, the server must have known it earlier, so the step stops with
    // "auth.required" instead of pairing on top of it.
    if (!progress && state->State != "active") return std::optional<nativePairingResult>();
    return Fail(apperr::New("auth.required"));
  }
  auto done = complete(ctx, scope, pending, *known);
  if (!done) return Fail(done.error());
  return std::optional<nativePairingResult>(std::move(*done));
}

Result<nativePairingResult> nativePairingController::complete(const Context& ctx, const nativePairingScope& scope,
                                                              const PairingPending& pending,
                                                              const Identity& identity) const {
  if (ctx.Err()) return Fail(Unavailable());
  if (auto server = pending.CurrentServer(now()); !server) return Fail(server.error());
  // Activation takes two writes. The first stores the identity as progress and the second makes it
  // active. A stop between them leaves the progress record, and the next recover asks the server
  // again and repeats both with its answer.
  if (Error err = bootstrap::PrepareNetworkActivation(scope.directory, scope.key, identity.Tenant, identity.DeviceID,
                                                      identity.InstanceID, identity.EnrollmentGeneration))
    return Fail(err);
  if (auto s = scope.readback(); !s) return Fail(s.error());
  if (ctx.Err()) return Fail(Unavailable());
  if (Error err = bootstrap::CommitNetworkActivation(scope.directory, scope.key, identity.Tenant, identity.DeviceID,
                                                     identity.InstanceID, identity.EnrollmentGeneration))
    return Fail(err);
  auto state = scope.readback();
  if (!state) return Fail(state.error());
  // Success is reported from what can be read back, not from the commit's return value alone.
  if (*state != "active") return Fail(Unavailable());
  return nativePairingResult{"restart-required", "", std::nullopt};
}

void nativePairingController::discardClaimed(const Context& ctx, const nativePairingScope& scope,
                                             const PairingPending& pending) const {
  auto known = identity(ctx, pending);
  // The pairing is kept if the server knows it or if the question could not be answered. Only a
  // definite "auth.required" shows that the claim belongs to someone else's pairing.
  if (known || !apperr::HasCode(known.error(), "auth.required")) return;
  discardPairing(scope);
}

void nativePairingController::discardPairing(const nativePairingScope& scope) const {
  if (auto s = scope.readback(); !s) return;
  // The decision is written before anything is removed, so a removal that stops halfway can be
  // resumed. A true value here is an error, and then nothing is removed.
  if (bootstrap::DecidePairingDiscard(scope.directory, scope.key)) {
    log::Default().Warn("pairing: the discard of the refused pairing could not be decided");
    return;
  }
  if (auto done = bootstrap::ResumePairingDiscard(scope.directory, scope.key); !done)
    log::Default().Warn(
        "pairing: the discard of the refused pairing did not finish, the next pairing action repeats it");
}

Result<nativePairingResult> nativePairingController::renew(const Context& ctx, const nativePairingScope& scope,
                                                           const PairingPending& pending,
                                                           const UserCredentials& user) const {
  if (auto tenant = bootstrap::LoadPairingCandidateTenant(scope.directory, scope.key); !tenant) {
    if (!Absent(tenant.error())) return Fail(tenant.error());
    // recover asks the server only when a candidate is on record, so the question is asked here
    // for the other case. A server that knows a workstation with no recorded candidate contradicts
    // the records, and the renewal is refused.
    auto known = identity(ctx, pending);
    if (known) return Fail(apperr::New("authz.forbidden"));
    if (!apperr::HasCode(known.error(), "auth.required")) return Fail(known.error());
  }
  auto attempt = nativeCurrentAttempt(scope);
  if (!attempt) return Fail(attempt.error());
  auto window = pairingWindow(ctx, pending);
  if (!window) return Fail(window.error());
  // The comparison is strict: at 12:09:59 a window ending at 12:10:00 still blocks the renewal,
  // and at 12:10:00 exactly it may be replaced.
  if (window->ServerTime.Before(attempt->Window().ExpiresAt)) return Fail(apperr::New("resource.conflict"));
  if (ctx.Err()) return Fail(Unavailable());
  auto renewed = bootstrap::RenewPairingAttempt(scope.directory, scope.key, entropy.get(), *attempt, *window);
  if (!renewed) return Fail(renewed.error());
  if (auto s = scope.readback(); !s) return Fail(s.error());
  // Here beginning stays false, so an ordinary refusal of the renewed attempt keeps the pairing
  // for another try.
  return prepare(ctx, scope, pending, user);
}

}  // namespace veltrano::app
