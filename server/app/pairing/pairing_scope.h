// The scope of one workstation pairing step: the records' key read under the bootstrap lock, the
// readback after every write, the attempt that the step works on, and the errors a step may answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "server/app/installation/native_manifest.h"
#include "server/internal/bootstrap/attempt.h"
#include "server/internal/config/lookup.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {

// An attempt whose window has passed by the server's clock; the steps answer it as "renewal-required".
inline const Error kErrNativePairingAttemptExpired = errors::New("native pairing attempt expired");

// What a pairing step answers.
struct nativePairingResult {
  std::string Phase;
  std::string Reason;
  std::optional<networksetup::Candidate> Candidate;

  static void JsonFields(json::Fields<nativePairingResult>& f) {
    f.Field("phase", &nativePairingResult::Phase);
    f.Field("reason", &nativePairingResult::Reason, json::kOmitEmpty);
    f.Field("candidate", &nativePairingResult::Candidate, json::kOmitEmpty);
  }
};

// One step's view of the installation; the key is wiped by the step's scope.
struct nativePairingScope {
  config::Lookup get;
  std::string directory;
  std::string key;
  OpenVault open;

  // Reads the key again, which must still be the scope's, and answers the activation state.
  Result<std::string> readback() const;
};

// Once the server has refused the paired workstation ("network.device_unpaired"): records the refusal
// and discards the pairing under the bootstrap lock, so that the next start offers a fresh pairing.
[[nodiscard]] Error discardRevokedPairing(std::string_view bootstrapDirectory, std::string_view key);
// Finishes such a discard that a stop interrupted; nothing without one.
[[nodiscard]] Error resumeRevokedPairing(std::string_view bootstrapDirectory, std::string_view key);

// The error a step may answer to the installation pages.
Error safeNativePairingError(const Error& err);
// The attempt record with a current attempt, or "resource.conflict".
Result<bootstrap::PairingAttempt> nativeCurrentAttempt(const nativePairingScope& scope);

}  // namespace veltrano::app
