// Pairing attempts: one server-granted window of 10 minutes at a time, with its candidate id, poll secret
// and the candidate the server answers. Kept in "pairing-attempt.sealed" beside an owner file that marks
// a finished initialisation; both are bound to the pending record's file digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/pairing.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::bootstrap {

inline constexpr std::string_view kAttemptFileName = "pairing-attempt.sealed";
inline constexpr std::string_view kAttemptOwnerFileName = "pairing-attempt-owner.sealed";
inline constexpr std::string_view kPairingCandidateFileName = "pairing-candidate.sealed";
inline constexpr std::string_view kNetworkActivationFileName = "network-activation.sealed";
inline constexpr std::size_t kAttemptJSONLimit = 4096;
inline constexpr std::int64_t kAttemptFileCap = 8192;
inline constexpr std::size_t kMaxPharmacyName = 512;

struct pairingAttemptCurrent {
  std::string ID;
  SecretText PollSecret;
  networksetup::CandidateWindow Window;
  std::optional<networksetup::Candidate> Candidate;

  static void JsonFields(json::Fields<pairingAttemptCurrent>& f) {
    f.Field("id", &pairingAttemptCurrent::ID);
    f.Field("pollSecret", &pairingAttemptCurrent::PollSecret);
    f.Field("window", &pairingAttemptCurrent::Window);
    f.Field("candidate", &pairingAttemptCurrent::Candidate, json::kOmitEmpty);
  }
};

struct pairingAttemptRecord {
  std::int64_t Version = 0;
  Digest PendingDigest;
  std::optional<pairingAttemptCurrent> Current;

  static void JsonFields(json::Fields<pairingAttemptRecord>& f) {
    f.Field("version", &pairingAttemptRecord::Version);
    f.Field("pendingDigest", &pairingAttemptRecord::PendingDigest);
    f.Field("current", &pairingAttemptRecord::Current, json::kOmitEmpty);
  }
};

struct pairingAttemptOwner {
  std::int64_t Version = 0;
  Digest PendingDigest;

  static void JsonFields(json::Fields<pairingAttemptOwner>& f) {
    f.Field("version", &pairingAttemptOwner::Version);
    f.Field("pendingDigest", &pairingAttemptOwner::PendingDigest);
  }
};

// One validated attempt record.
class PairingAttempt {
 public:
  std::string CandidateID() const { return r_.Current ? r_.Current->ID : ""; }
  std::string PollSecret() const { return r_.Current ? std::string(r_.Current->PollSecret.View()) : ""; }
  networksetup::CandidateWindow Window() const {
    return r_.Current ? r_.Current->Window : networksetup::CandidateWindow{};
  }
  std::optional<networksetup::Candidate> Candidate() const { return r_.Current ? r_.Current->Candidate : std::nullopt; }
  const pairingAttemptRecord& record() const { return r_; }
  std::string String() const { return "bootstrap.PairingAttempt(redacted)"; }

  explicit PairingAttempt(pairingAttemptRecord r) : r_(std::move(r)) {}

 private:
  pairingAttemptRecord r_;
};

[[nodiscard]] Error InitializePairingAttempt(std::string_view dir, std::string_view masterKey);
Result<PairingAttempt> LoadPairingAttempt(std::string_view dir, std::string_view masterKey);
// Gives an attempt without a current attempt its first one, for the window just obtained.
Result<PairingAttempt> CreatePairingAttempt(std::string_view dir, std::string_view masterKey, rand::Source* entropy,
                                            const networksetup::CandidateWindow& window);
// Replaces a passed current attempt; attempt is the attempt as the caller last read it.
Result<PairingAttempt> RenewPairingAttempt(std::string_view dir, std::string_view masterKey, rand::Source* entropy,
                                           const PairingAttempt& attempt, const networksetup::CandidateWindow& window);
[[nodiscard]] Error RecordPairingCandidate(std::string_view dir, std::string_view masterKey,
                                           const networksetup::Candidate& candidate);
// Completes an initialisation that stopped between its two files; true when it wrote the owner file.
Result<bool> ResumePairingAttemptOwner(std::string_view dir, std::string_view masterKey);

// An attempt file whose owner file was never written (a stop inside the initialisation); none when the
// owner exists or there is no attempt file.
Result<std::optional<pairingAttemptRecord>> incompletePairingAttempt(std::string_view dir, std::string_view masterKey);
bool validCandidateWindow(time::Time serverTime, time::Time expiresAt);
[[nodiscard]] Error validateAttempt(const pairingAttemptRecord& r, const PairingPending& pending, const Digest& digest);
bool validAttemptCandidate(const pairingAttemptCurrent& current, const PairingPending& pending,
                           const networksetup::Candidate& candidate);
// Byte-identical JSON forms.
bool equalAttempt(const pairingAttemptRecord& a, const pairingAttemptRecord& b);
std::string attemptLabel(std::string_view fileName);
// None of the later-stage files ("pairing-candidate.sealed", "network-activation.sealed", "runtime.sealed",
// "activation.sealed") exists; any probe that does not answer not-found is the profile error.
[[nodiscard]] Error requireNoPairingProgress(std::string_view dir);

}  // namespace veltrano::bootstrap
