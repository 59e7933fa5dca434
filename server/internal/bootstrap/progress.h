// Network activation of a paired workstation: the progress record that links the pairing to the server's
// answer (the paired device's identity), the workstation's network runtime profile and its activation
// record. Every step can be repeated after a stop and completes what is missing.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/pairing.h"
#include "server/internal/bootstrap/profile.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::bootstrap {

inline constexpr std::int64_t kProgressFileCap = 4096;

struct pairingProgress {
  std::int64_t Version = 0;
  Digest PendingDigest;
  std::string Tenant;
  std::string Generation;  // left out when empty
  std::string AttemptID;   // left out when empty

  friend bool operator==(const pairingProgress&, const pairingProgress&) = default;
  static void JsonFields(json::Fields<pairingProgress>& f) {
    f.Field("version", &pairingProgress::Version);
    f.Field("pendingDigest", &pairingProgress::PendingDigest);
    f.Field("tenant", &pairingProgress::Tenant);
    f.Field("generation", &pairingProgress::Generation, json::kOmitEmpty);
    f.Field("attemptId", &pairingProgress::AttemptID, json::kOmitEmpty);
  }
};

// The tenant of the recorded candidate; the not-found error when none is recorded.
Result<std::string> LoadPairingCandidateTenant(std::string_view dir, std::string_view masterKey);
// Stores the network-activation progress and the workstation's runtime profile.
[[nodiscard]] Error PrepareNetworkActivation(std::string_view dir, std::string_view masterKey, std::string_view tenant,
                                             std::string_view deviceID, std::string_view instanceID,
                                             std::string_view generation);
// Stores the activation record over the exact runtime file.
[[nodiscard]] Error CommitNetworkActivation(std::string_view dir, std::string_view masterKey, std::string_view tenant,
                                            std::string_view deviceID, std::string_view instanceID,
                                            std::string_view generation);
// The identity the workstation was prepared for.
Result<networksetup::Identity> LoadNetworkActivationIdentity(std::string_view dir, std::string_view masterKey);

// Derived from the attempt with a recorded candidate; never stored.
Result<pairingProgress> pairingCandidateProgress(std::string_view dir, std::string_view masterKey);
// The stored progress, checked against the pending record and the current attempt.
Result<pairingProgress> readPairingProgress(std::string_view dir, std::string_view masterKey, std::string_view name);
// The runtime profile of a workstation paired by this pending record.
Result<Profile> networkProfile(const PairingPending& pending);
bool sameNetworkProfile(const Profile& stored, const Profile& network);
// The workstation's pairing inspection once the progress file exists, given the bytes of "runtime.sealed"
// and "activation.sealed" when present.
Result<Activation> inspectNetworkActivation(std::string_view dir, std::string_view masterKey,
                                            std::string_view runtimeBytes, bool runtimePresent,
                                            std::string_view activationBytes, bool activationPresent);

}  // namespace veltrano::bootstrap
