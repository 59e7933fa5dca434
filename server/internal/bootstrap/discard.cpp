/*
 * Drops a workstation's pairing in two separate flows, each driven by a sealed marker that is
 * written before the first file goes. DecidePairingDiscard records a discard and
 * ResumePairingDiscard carries it out; RecordPairingRevocation records and removes in one call,
 * and ResumePairingRevocation repeats an interrupted removal. The state between calls lives in the
 * files of dir: a marker carries the digest of the pending record it was made for, and a mismatch
 * keeps the removal away from another pairing.
 */
#include "server/internal/bootstrap/discard.h"

#include <optional>

#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/profile.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

template <class T>
Error ReadFamilyFile(std::string_view dir, std::string_view name, std::string_view masterKey, T& out) {
  return readSealedRecord(filePath(dir, name), kAttemptFileCap, attemptLabel(name), masterKey, kAttemptJSONLimit, true,
                          out);
}

Error FinishPairingDiscard(std::string_view dir, std::string_view masterKey) {
  // The marker goes last, so a stop between removals leaves a discard that the next resume completes.
  for (std::string_view name : {kAttemptOwnerFileName, kAttemptFileName, kPairingFileName, kDiscardFileName}) {
    // A file already gone counts as removed. If an earlier run stopped after the two attempt
    // files, this one passes over both and goes on with the pairing file and the marker.
    Error err = vaultWrites().Remove(filePath(dir, name));
    if (err && !errors::Is(err, keyvault::kErrKeyMissing)) return err;
  }
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  return state->State == kStateAwaitingChoice ? Error() : kErrProfile;
}

bool Missing(const Error& err) { return errors::Is(err, keyvault::kErrKeyMissing); }

// The revocation marker, none when absent; the profile error for one that does not open.
Result<std::optional<pairingRevocation>> RevocationMarker(std::string_view dir, std::string_view masterKey) {
  pairingRevocation marker;
  if (Error err = ReadFamilyFile(dir, kRevocationFileName, masterKey, marker)) {
    if (Missing(err)) return std::optional<pairingRevocation>();
    return Fail(kErrProfile);
  }
  if (marker.Version != 1) return Fail(kErrProfile);
  return std::optional<pairingRevocation>(marker);
}

// The activation files first and the pending record last: until the pending record goes, the marker
// names the files that are left, and a restart repeats the removal. True when a file was removed.
Result<bool> RemoveRevokedPairing(std::string_view dir, std::string_view masterKey) {
  bool removed = false;
  // Unlike in FinishPairingDiscard, the discard marker need not go last: a repeat is driven by the
  // revocation marker, which is not in this list.
  for (std::string_view name : {kActivationFileName, kProfileFileName, kNetworkActivationFileName, kDiscardFileName,
                                kAttemptOwnerFileName, kAttemptFileName, kPairingFileName}) {
    Error err = vaultWrites().Remove(filePath(dir, name));
    if (err && !Missing(err)) return Fail(err);
    removed = removed || !err;
  }
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return Fail(state.error());
  if (state->State != kStateAwaitingChoice) return Fail(kErrProfile);
  return removed;
}

}  // namespace

// Checks the marker against whatever is left of the pairing. Each record may be missing, because
// FinishPairingDiscard may have stopped between removals, but one that is present has to carry the
// marker's digest. A record that fails to open for another reason gives the profile error.
Result<bool> pairingDiscardInProgress(std::string_view dir, std::string_view masterKey) {
  pairingDiscard marker;
  if (Error err = ReadFamilyFile(dir, kDiscardFileName, masterKey, marker)) {
    if (errors::Is(err, keyvault::kErrKeyMissing)) return false;
    return Fail(kErrProfile);
  }
  if (marker.Version != 1) return Fail(kErrProfile);
  if (auto digest = pendingDigest(dir); digest) {
    if (*digest != marker.PendingDigest) return Fail(kErrProfile);
  } else if (!errors::Is(digest.error(), keyvault::kErrKeyMissing)) {
    return Fail(kErrProfile);
  }
  pairingAttemptRecord attempt;
  if (Error err = ReadFamilyFile(dir, kAttemptFileName, masterKey, attempt)) {
    if (!errors::Is(err, keyvault::kErrKeyMissing)) return Fail(kErrProfile);
  } else if (attempt.PendingDigest != marker.PendingDigest || (attempt.Current && attempt.Current->Candidate)) {
    // An attempt that already holds a candidate contradicts the marker, since DecidePairingDiscard
    // refuses to write one in that case.
    return Fail(kErrProfile);
  }
  pairingAttemptOwner owner;
  if (Error err = ReadFamilyFile(dir, kAttemptOwnerFileName, masterKey, owner)) {
    if (!errors::Is(err, keyvault::kErrKeyMissing)) return Fail(kErrProfile);
  } else if (owner.PendingDigest != marker.PendingDigest) {
    return Fail(kErrProfile);
  }
  if (requireNoPairingProgress(dir)) return Fail(kErrProfile);
  return true;
}

// Writes the marker and removes nothing; the files go in ResumePairingDiscard, which may run after
// a restart.
Error DecidePairingDiscard(std::string_view dir, std::string_view masterKey) {
  auto inProgress = pairingDiscardInProgress(dir, masterKey);
  if (!inProgress) return inProgress.error();
  if (*inProgress) return Error();
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  if (state->State != kStateAwaitingPairing || requireNoPairingProgress(dir)) return kErrProfile;
  auto attempt = LoadPairingAttempt(dir, masterKey);
  if (!attempt || (attempt->record().Current && attempt->record().Current->Candidate)) return kErrProfile;
  auto sealed = sealDocument(masterKey, attemptLabel(kDiscardFileName), kAttemptJSONLimit,
                             pairingDiscard{1, attempt->record().PendingDigest});
  if (!sealed) return sealed.error();
  if (Error err = vaultWrites().Create(filePath(dir, kDiscardFileName), sealed->View(), kAttemptFileCap)) return err;
  // Reads the marker back through the full check. Its digest was taken from the attempt record,
  // and here it is also compared with the digest of the pending record itself.
  auto recorded = pairingDiscardInProgress(dir, masterKey);
  return recorded && *recorded ? Error() : kErrProfile;
}

Result<bool> ResumePairingDiscard(std::string_view dir, std::string_view masterKey) {
  auto inProgress = pairingDiscardInProgress(dir, masterKey);
  if (!inProgress) return Fail(inProgress.error());
  if (!*inProgress) return false;
  if (Error err = FinishPairingDiscard(dir, masterKey)) return Fail(err);
  return true;
}

Error RecordPairingRevocation(std::string_view dir, std::string_view masterKey) {
  if (!pairingPreconditions(dir, masterKey)) return kErrProfile;
  auto marker = RevocationMarker(dir, masterKey);
  if (!marker) return marker.error();
  auto digest = pendingDigest(dir);
  if (!digest) {
    // Recorded and removed before: nothing of the pairing is left.
    if (Missing(digest.error()) && *marker) return Error();
    return kErrProfile;
  }
  if (!LoadPairingPending(dir, masterKey)) return kErrProfile;
  // A marker with the same digest is kept, so a repeated call goes straight to the removal.
  if (!*marker || (*marker)->PendingDigest != *digest) {
    // No marker, or one of an earlier pairing.
    if (Error err = ClearPairingRevocation(dir)) return err;
    auto sealed =
        sealDocument(masterKey, attemptLabel(kRevocationFileName), kAttemptJSONLimit, pairingRevocation{1, *digest});
    if (!sealed) return sealed.error();
    if (Error err = vaultWrites().Create(filePath(dir, kRevocationFileName), sealed->View(), kAttemptFileCap))
      return err;
    // No pairing file goes before the new marker has been read back with the right digest; without
    // it a half-finished removal could not be resumed.
    auto recorded = RevocationMarker(dir, masterKey);
    if (!recorded || !*recorded || (*recorded)->PendingDigest != *digest) return kErrProfile;
  }
  auto removed = RemoveRevokedPairing(dir, masterKey);
  return removed ? Error() : removed.error();
}

Result<bool> ResumePairingRevocation(std::string_view dir, std::string_view masterKey) {
  if (!pairingPreconditions(dir, masterKey)) return Fail(kErrProfile);
  auto marker = RevocationMarker(dir, masterKey);
  if (!marker || !*marker) return marker ? Result<bool>(false) : Fail(marker.error());
  if (auto digest = pendingDigest(dir); digest) {
    if (*digest != (*marker)->PendingDigest) return false;
  } else if (!Missing(digest.error())) {
    return Fail(kErrProfile);
  }
  // Also reached when the pending record is already gone. The removal then passes over missing
  // files, checks the final state and returns false if there was nothing to remove.
  return RemoveRevokedPairing(dir, masterKey);
}

// Reads only. The pending record is the last file RemoveRevokedPairing takes, so its absence
// beside a marker stands for a finished removal, while a pending record of the same or a newer
// pairing gives false.
Result<bool> PairingRevoked(std::string_view dir, std::string_view masterKey) {
  if (!pairingPreconditions(dir, masterKey)) return Fail(kErrProfile);
  auto marker = RevocationMarker(dir, masterKey);
  if (!marker || !*marker) return marker ? Result<bool>(false) : Fail(marker.error());
  auto digest = pendingDigest(dir);
  if (digest) return false;
  if (!Missing(digest.error())) return Fail(kErrProfile);
  return true;
}

Error ClearPairingRevocation(std::string_view dir) {
  const std::string path = filePath(dir, kRevocationFileName);
  // With no marker this returns without calling vaultWrites. A probe that fails for another reason
  // falls through to Remove, so an unreadable marker is not kept for that reason.
  if (auto probe = keyvault::ReadCiphertext(path, kAttemptFileCap); !probe && Missing(probe.error())) return Error();
  Error err = vaultWrites().Remove(path);
  return err && !Missing(err) ? err : Error();
}

}  // namespace veltrano::bootstrap
