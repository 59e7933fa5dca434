// The workstation's side of the pairing with a server: the steps begin, prepare, poll, redeem and
// renew, each one at a time on the machine under the bootstrap lock, resuming from the sealed pairing
// records whatever an earlier step left, so that a stop at any moment loses nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/rand.h"
#include "base/secret.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/pairing/pairing_reach.h"
#include "server/app/pairing/pairing_scope.h"
#include "server/internal/bootstrap/attempt.h"
#include "server/internal/bootstrap/pairing.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {

// The account-service identity of a workstation that pairs with a server other than a demonstration one.
struct nativeInstanceCredentials {
  std::string InstanceID;
  bootstrap::SecretText InstanceSecret;
};
// Gives the instance id and secret for a connection file, or none. The shipped workstation has none yet.
using nativeInstanceAuthority =
    std::function<std::optional<nativeInstanceCredentials>(const Context& ctx, std::string_view connectionFile)>;

// Immutable after construction; every step keeps its state in the sealed records only.
class nativePairingController {
 public:
  InstalledSettingsLoader load;
  OpenVault open;
  ClockFunc now;
  std::shared_ptr<rand::Source> entropy;
  nativeInstanceAuthority instanceAuthority;

  using StepBody =
      std::function<Result<nativePairingResult>(const nativePairingScope& scope, const bootstrap::PairingPending&)>;

  Result<nativePairingResult> Begin(const Context& ctx, bootstrap::PairingInput input,
                                    const networksetup::UserCredentials& user) const;
  Result<nativePairingResult> Prepare(const Context& ctx, const networksetup::UserCredentials& user) const;
  Result<nativePairingResult> Poll(const Context& ctx) const;
  Result<nativePairingResult> Redeem(const Context& ctx, const networksetup::UserCredentials& user) const;
  Result<nativePairingResult> Renew(const Context& ctx, const networksetup::UserCredentials& user) const;

  // The scope of one step; begin is given only for Begin.
  Result<nativePairingResult> run(const Context& ctx, const bootstrap::PairingInput* begin, const StepBody& body) const;
  // The current attempt, opened under a fresh window when there is none; the expired signal when its
  // window has passed.
  // exchangeFailed, when given, tells whether the failure was the server's time exchange.
  Result<bootstrap::PairingAttempt> firstAttempt(const Context& ctx, const nativePairingScope& scope,
                                                 const bootstrap::PairingPending& pending,
                                                 bool* exchangeFailed = nullptr) const;
  // The server's time and a new window, after the reach check.
  Result<networksetup::CandidateWindow> pairingWindow(const Context& ctx,
                                                      const bootstrap::PairingPending& pending) const;
  // None while the attempt's window lasts by the server's time; else the expired signal or the failure.
  [[nodiscard]] Error attemptExpiry(const Context& ctx, const bootstrap::PairingPending& pending,
                                    const bootstrap::PairingAttempt& attempt) const;

  // beginning: the first exchange of Begin, whose failure before the server recorded a candidate
  // discards the pending record, so that the next Begin runs.
  Result<nativePairingResult> prepare(const Context& ctx, const nativePairingScope& scope,
                                      const bootstrap::PairingPending& pending,
                                      const networksetup::UserCredentials& user, bool beginning = false) const;
  Result<nativePairingResult> recordCandidate(const Context& ctx, const nativePairingScope& scope,
                                              const bootstrap::PairingPending& pending,
                                              const networksetup::Candidate& candidate) const;
  // None when the server does not know the workstation yet and the step goes on.
  Result<std::optional<nativePairingResult>> recover(const Context& ctx, const nativePairingScope& scope,
                                                     const bootstrap::PairingPending& pending) const;
  Result<nativePairingResult> complete(const Context& ctx, const nativePairingScope& scope,
                                       const bootstrap::PairingPending& pending,
                                       const networksetup::Identity& identity) const;
  void discardClaimed(const Context& ctx, const nativePairingScope& scope,
                      const bootstrap::PairingPending& pending) const;
  // Discards the pairing in progress, which the server does not know.
  void discardPairing(const nativePairingScope& scope) const;
  Result<nativePairingResult> renew(const Context& ctx, const nativePairingScope& scope,
                                    const bootstrap::PairingPending& pending,
                                    const networksetup::UserCredentials& user) const;
  static networksetup::EnrollmentRequest pairingEnrollment(const bootstrap::PairingPending& pending,
                                                           const bootstrap::PairingAttempt& attempt,
                                                           const networksetup::UserCredentials& user);

 private:
  // The body after recover, which settles the step when the server already knows the workstation.
  StepBody afterRecovery(const Context& ctx, StepBody rest) const;
  // "renewal-required" when the attempt's window has passed by the server's time; none while it lasts.
  Result<std::optional<nativePairingResult>> liveAttempt(const Context& ctx, const bootstrap::PairingPending& pending,
                                                         const bootstrap::PairingAttempt& attempt) const;
  Result<networksetup::Identity> identity(const Context& ctx, const bootstrap::PairingPending& pending) const;
};

}  // namespace veltrano::app
