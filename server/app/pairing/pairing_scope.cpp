/*
 * Runs one step of a desktop pairing under the bootstrap lock: it loads the settings, takes the
 * lock, reads the OS key, finishes what an interrupted run left behind, and then hands the pending
 * record to the step's body. What lasts between steps lives in records in the bootstrap directory,
 * which are read again under each lock. The window and attempt methods work on the scope and
 * pending record, and judge expiry by the server's time. Revocations are recorded and resumed
 * under the same lock.
 */
#include "server/app/pairing/pairing_scope.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/secret.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_lock.h"
#include "server/app/pairing/pairing_controller.h"
#include "server/app/pairing/pairing_exchange.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/discard.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

Error Unavailable() { return apperr::New("internal.unavailable"); }

// The codes whose parameters safeNativePairingError lets through.
constexpr std::string_view kReachFaults[] = {"network.server_blocked", "network.server_refused",
                                             "network.server_unreachable", "network.server_foreign",
                                             "network.server_certificate_expired"};

// A signed value is passed on as it stands. An unsigned one counts only up to 86400, a day in
// seconds, which also keeps the cast within range: 90000 gives none.
std::optional<std::int64_t> RetryAfterOf(const apperr::Error& err) {
  const apperr::ParamValue* v = err.Params().Find("retryAfterSeconds");
  if (v == nullptr) return std::nullopt;
  if (v->kind() == apperr::ParamValue::Kind::Int) return v->AsInt();
  if (v->kind() == apperr::ParamValue::Kind::Uint && v->AsUint() <= 86400)
    return static_cast<std::int64_t>(v->AsUint());
  return std::nullopt;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell where two keys of equal length part.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The key, wiped when the step's scope ends and before its lock is released.
struct WipedScope {
  nativePairingScope scope;
  ~WipedScope() { secret::Wipe(scope.key); }
};

// Finishes an attempt initialisation that a stop interrupted: the owner record missing, or, since Begin
// seals the pending record before its attempt records, a pending record left alone. True when it wrote.
Result<bool> ResumeAttemptInitialisation(std::string_view dir, std::string_view key) {
  // Either a failure or a record just written ends the work here. Only when the owner record
  // needed nothing is the second case looked at.
  auto owned = bootstrap::ResumePairingAttemptOwner(dir, key);
  if (!owned || *owned) return owned;
  auto attempt = bootstrap::LoadPairingAttempt(dir, key);
  // Only a missing attempt record is this function's business. One that loads, or that fails in
  // another way, is left untouched.
  if (attempt || !errors::Is(attempt.error(), keyvault::kErrKeyMissing)) return false;
  auto pending = bootstrap::LoadPairingPending(dir, key);
  if (!pending) {
    // Neither record exists, so no pairing was begun and there is nothing to finish.
    if (errors::Is(pending.error(), keyvault::kErrKeyMissing)) return false;
    return Fail(pending.error());
  }
  if (Error err = bootstrap::InitializePairingAttempt(dir, key)) return Fail(err);
  return true;
}

// The bootstrap lock of a directory, as the installation's settings name it.
Result<std::unique_ptr<instanceLock>> LockDirectory(std::string_view dir) {
  // The lookup handed to the lock owns its copy of the path and answers for this one setting only.
  const std::string d(dir);
  return takeNativeBootstrapLock([d](const std::string& name) -> std::optional<std::string> {
    if (name == "VELTRANO_BOOTSTRAP_DIR") return d;
    return std::nullopt;
  });
}

}  // namespace

// The lock is held until the record is written, so no pairing step that takes the same lock can
// run in between.
Error discardRevokedPairing(std::string_view bootstrapDirectory, std::string_view key) {
  auto lock = LockDirectory(bootstrapDirectory);
  if (!lock) return lock.error();
  return bootstrap::RecordPairingRevocation(bootstrapDirectory, key);
}

Error resumeRevokedPairing(std::string_view bootstrapDirectory, std::string_view key) {
  std::error_code ec;
  // Without a revocation file there is nothing to resume, and the call returns without taking the
  // lock. The error_code form reports a file system fault through ec instead of throwing.
  if (!std::filesystem::exists(
          std::filesystem::path(std::string(bootstrapDirectory)) / std::string(bootstrap::kRevocationFileName), ec))
    return Error();
  auto lock = LockDirectory(bootstrapDirectory);
  if (!lock) return lock.error();
  auto resumed = bootstrap::ResumePairingRevocation(bootstrapDirectory, key);
  return resumed ? Error() : resumed.error();
}

// Confirms a write the way a later run would see it: the key is read from the OS store again, must
// equal the held one, and is then used to inspect the activation. Returns the state found; every
// failure becomes internal.unavailable.
Result<std::string> nativePairingScope::readback() const {
  auto fresh = readConfiguredOSKey(get, open);
  if (!fresh) return Fail(Unavailable());
  secret::WipeOnExit wipe(*fresh);
  if (!SameBytes(*fresh, key)) return Fail(Unavailable());
  auto state = bootstrap::InspectActivation(directory, *fresh, bootstrap::kRoleDesktop);
  if (!state) return Fail(Unavailable());
  return state->State;
}

// Builds a new error instead of passing the old one on, so only the code and chosen parameters
// leave. For example network.server_foreign keeps its parameters, resource.conflict keeps its code
// alone, and an error without a code becomes internal.unavailable.
Error safeNativePairingError(const Error& err) {
  auto app = apperr::From(err);
  if (!app) return Unavailable();
  const apperr::Error* coded = &*app;
  const std::string code = coded->Code();
  if (code == "auth.rate_limited") {
    auto params = nativePairingRetryParams(RetryAfterOf(*coded));
    if (!params) return apperr::New(code);
    return apperr::New(code).WithParams(std::move(*params));
  }
  for (std::string_view fault : kReachFaults) {
    if (code == fault) return apperr::New(code).WithParams(coded->Params());
  }
  return apperr::New(code);
}

// An initialised attempt has an empty candidate ID until firstAttempt creates the real one. Both
// that state and a missing record are a conflict here, since the caller needs an attempt under
// way.
Result<bootstrap::PairingAttempt> nativeCurrentAttempt(const nativePairingScope& scope) {
  auto attempt = bootstrap::LoadPairingAttempt(scope.directory, scope.key);
  if (!attempt) {
    if (errors::Is(attempt.error(), keyvault::kErrKeyMissing)) return Fail(apperr::New("resource.conflict"));
    return Fail(attempt.error());
  }
  if (attempt->CandidateID().empty()) return Fail(apperr::New("resource.conflict"));
  return attempt;
}

// A non-null begin starts a new pairing, a null one continues the present one. The lock and the
// key are held until the body has returned.
Result<nativePairingResult> nativePairingController::run(const Context& ctx, const bootstrap::PairingInput* begin,
                                                         const StepBody& body) const {
  if (ctx.Err() || !load || !open || !now || !entropy || !body) return Fail(Unavailable());
  auto settings = load("desktop");
  if (!settings || !settings->personal || !settings->lookup) return Fail(Unavailable());
  const config::Lookup& get = settings->lookup;
  if (get("VELTRANO_DEPLOYMENT").value_or("") != "desktop") return Fail(apperr::New("request.invalid_parameter"));

  auto lock = takeNativeBootstrapLock(get);
  if (!lock) return Fail(nativeBootstrapFault(lock.error()));
  auto key = readConfiguredOSKey(get, open);
  if (!key) return Fail(Unavailable());
  // Declared after the lock, so the key is wiped before the lock is released.
  WipedScope held{nativePairingScope{get, get("VELTRANO_BOOTSTRAP_DIR").value_or(""), std::move(*key), open}};
  // A moved-from string can still hold the bytes, as when a short string sits in its own buffer,
  // so the source is wiped too.
  secret::Wipe(*key);
  const nativePairingScope& scope = held.scope;

  // Unfinished revocations and discards come before the state is read, since the state decides
  // below whether the step is allowed.
  if (auto revoked = bootstrap::ResumePairingRevocation(scope.directory, scope.key); !revoked)
    return Fail(Unavailable());
  auto discarded = bootstrap::ResumePairingDiscard(scope.directory, scope.key);
  if (!discarded) return Fail(Unavailable());
  // The pairing this step wanted to continue has just been discarded. A new one may go on, subject
  // to the state check below.
  if (*discarded && begin == nullptr) return Fail(apperr::New("network.instance_claimed"));

  auto owned = ResumeAttemptInitialisation(scope.directory, scope.key);
  if (!owned) return Fail(Unavailable());
  std::string state;
  if (*owned) {
    // Records were just written, so the state is taken through a full readback. Otherwise a plain
    // inspection with the held key is enough.
    auto s = scope.readback();
    if (!s) return Fail(Unavailable());
    state = *s;
  } else {
    auto s = bootstrap::InspectActivation(scope.directory, scope.key, bootstrap::kRoleDesktop);
    if (!s) return Fail(Unavailable());
    state = s->State;
  }

  if (begin == nullptr) {
    if (state != "awaiting-pairing" && state != "active") return Fail(apperr::New("resource.conflict"));
  } else {
    if (state != "awaiting-choice") return Fail(apperr::New("resource.conflict"));
    // Built before anything is written, so refused input leaves the directory as it was. The
    // context check after it is the last chance to stop without a trace of the new pairing.
    auto created = bootstrap::NewPairingPending(*begin, now(), entropy.get());
    if (!created) return Fail(apperr::New("request.invalid_parameter"));
    if (ctx.Err()) return Fail(Unavailable());
    // A new pairing: the refusal of the last one is no longer the installation's reason.
    if (bootstrap::ClearPairingRevocation(scope.directory)) return Fail(Unavailable());
    // The pending record must come before the attempt records. A stop between the two leaves a
    // pending record alone, which ResumeAttemptInitialisation completes on the next run.
    if (bootstrap::CreatePairingPending(scope.directory, scope.key, *created)) return Fail(Unavailable());
    if (bootstrap::InitializePairingAttempt(scope.directory, scope.key)) return Fail(Unavailable());
    if (auto s = scope.readback(); !s) return Fail(s.error());
  }
  // Loaded from disk even right after it was created, so the body gets the stored record in both
  // cases.
  auto pending = bootstrap::LoadPairingPending(scope.directory, scope.key);
  if (!pending) return Fail(Unavailable());
  auto result = body(scope, *pending);
  if (!result) return Fail(safeNativePairingError(result.error()));
  return result;
}

Result<networksetup::CandidateWindow> nativePairingController::pairingWindow(
    const Context& ctx, const bootstrap::PairingPending& pending) const {
  // When the pending record has a current server, its reach is checked first, so a connection
  // problem comes back as a reach fault that tells the user more than a failed request would.
  if (auto server = pending.CurrentServer(now()); server) {
    if (Error reach = checkServerReach(ctx, server->Origin(), server->CACertificatePEM(), now, dialTCP))
      return Fail(reach);
  }
  networksetup::CandidateWindow window;
  const json::Value empty = json::Value::Object();
  if (Error err = sendNativePairing(ctx, now, "POST", "/api/v1/network-setup/time", &empty, pending, window))
    return Fail(err);
  // The times come from the server, so they are checked before an expiry is judged by them or an
  // attempt is created from them.
  if (!bootstrap::validCandidateWindow(window.ServerTime, window.ExpiresAt)) return Fail(Unavailable());
  return window;
}

Error nativePairingController::attemptExpiry(const Context& ctx, const bootstrap::PairingPending& pending,
                                             const bootstrap::PairingAttempt& attempt) const {
  auto window = pairingWindow(ctx, pending);
  if (!window) return window.error();
  // An attempt is valid only strictly before its end: a server time equal to ExpiresAt is already
  // expired. An attempt without a candidate is treated the same way. A failed exchange is reported
  // before either.
  if (attempt.CandidateID().empty() || !window->ServerTime.Before(attempt.Window().ExpiresAt))
    return kErrNativePairingAttemptExpired;
  return {};
}

Result<bootstrap::PairingAttempt> nativePairingController::firstAttempt(const Context& ctx,
                                                                        const nativePairingScope& scope,
                                                                        const bootstrap::PairingPending& pending,
                                                                        bool* exchangeFailed) const {
  auto attempt = bootstrap::LoadPairingAttempt(scope.directory, scope.key);
  if (!attempt) {
    if (errors::Is(attempt.error(), keyvault::kErrKeyMissing)) return Fail(apperr::New("resource.conflict"));
    return Fail(attempt.error());
  }
  auto window = pairingWindow(ctx, pending);
  if (!window) {
    // Set only when the exchange with the server failed and never cleared, so the caller must
    // start it at false.
    if (exchangeFailed != nullptr) *exchangeFailed = true;
    return Fail(window.error());
  }
  if (!attempt->CandidateID().empty()) {
    // An attempt that is still valid is returned as it is, so repeating the step keeps the same
    // candidate and writes nothing.
    if (window->ServerTime.Before(attempt->Window().ExpiresAt)) return attempt;
    return Fail(kErrNativePairingAttemptExpired);
  }
  if (ctx.Err()) return Fail(Unavailable());
  auto created = bootstrap::CreatePairingAttempt(scope.directory, scope.key, entropy.get(), *window);
  if (!created) return Fail(created.error());
  // The new attempt is handed out only after the key and the activation have been read back.
  if (auto s = scope.readback(); !s) return Fail(s.error());
  return created;
}

}  // namespace veltrano::app
