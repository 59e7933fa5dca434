/*
 * Builds the pairing service, checks the shape of incoming requests and maps errors before they
 * leave. NewPairing refuses incomplete parts up front, so the methods use them without checking
 * again. The random source is wrapped in a mutex there, because concurrent requests share it.
 * Failures in client already take the outward form, while safePairingError brings other errors
 * into it.
 */
#include "server/internal/servermanagement/pairing.h"

#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/servermanagement/pairingops.h"
#include "server/internal/servermanagement/pool.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

namespace {

constexpr int kMaxUnwrapSteps = 64;
constexpr std::string_view kRedactedJSON = "[redacted]";

// A cancellation or deadline among the first 64 single wrapped causes, err itself included.
bool endedContextInChain(Error err) {
  for (int step = 0; err && step < kMaxUnwrapSteps; ++step) {
    if (err == kCanceled || err == kDeadlineExceeded) return true;
    err = errors::Unwrap(err);
  }
  return false;
}

}  // namespace

void to_json(json::Writer& w, const CandidateRequest&) { w.String(kRedactedJSON); }
void to_json(json::Writer& w, const CandidateStatus&) { w.String(kRedactedJSON); }

Error pairingEntropy::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  return inner_->Read(buf);
}

Result<std::shared_ptr<Pairing>> NewPairing(std::shared_ptr<store::Store> store, PairingAuthority authority,
                                            std::shared_ptr<serveradmin::Sessions> sessions,
                                            std::function<time::Time()> clock, std::shared_ptr<rand::Source> random) {
  if (!store || !authority.BuildClient || !sessions || !clock || !random || !pairingOrigin(authority.Origin))
    return Fail(unavailable());
  // The constructor is private, open to this friend but not to std::make_shared.
  std::shared_ptr<Pairing> p(new Pairing());
  p->store_ = std::move(store);
  p->authority_ = std::move(authority);
  p->sessions_ = std::move(sessions);
  p->clock_ = std::move(clock);
  p->entropy_ = std::make_shared<pairingEntropy>(std::move(random));
  return p;
}

bool validCandidateRequest(const CandidateRequest& r) {
  return networksetup::CandidateExpiry(r.ID).has_value() && pairingSecret(r.PollSecret) && pairingSecret(r.Bearer) &&
         r.Secret.size() == kInstanceSecretBytes && candidateDevice(r.Device) &&
         r.User.Email.size() <= kMaxSignInEmail && r.User.Password.size() <= kMaxSignInPassword &&
         r.User.Code.size() <= kMaxSignInCode;
}

Result<std::shared_ptr<accountservice::Client>> Pairing::client(const CandidateRequest& request) const {
  accountservice::Config cfg;
  cfg.BaseURL = authority_.Origin;
  cfg.InstanceID = request.Device.InstanceID;
  cfg.Secret = accountservice::Secret(request.Secret);
  cfg.Hostname = request.Device.Name;
  auto built = authority_.BuildClient(cfg);
  if (!built) return Fail(unavailable(built.error()));
  // A builder may succeed and still return a null client; this case has no cause to attach.
  if (!*built) return Fail(unavailable());
  return built;
}

Error safePairingError(const Error& err) {
  if (!err) return err;
  // The order of the checks decides: an error that carries both this guard and a cancellation is
  // reported as the restart guard.
  if (errors::Is(err, store::kErrExclusiveRuntimeUnavailable))
    return apperr::New("database.restart_required").Wrap(store::kErrExclusiveRuntimeUnavailable);
  if (endedContextInChain(err)) return unavailable(err);
  // The registry's refusal (the replay of a revoked device, an instance already enrolled) is the
  // caller's, not the server's; one made as the request ended stays unavailable.
  if (errors::Is(err, networkpairing::kErrPairingDenied) && !errors::Is(err, kCanceled) &&
      !errors::Is(err, kDeadlineExceeded))
    return pairingForbidden();
  // The application error is rebuilt from its code and parameters, so its own text and other
  // causes do not go out with it.
  if (auto app = apperr::From(err)) return contextfault::Wrap(apperr::New(app->Code()).WithParams(app->Params()), err);
  return unavailable(err);
}

}  // namespace veltrano::servermanagement
