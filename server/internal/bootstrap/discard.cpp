#include "server/internal/bootstrap/discard.h"

#include "server/internal/bootstrap/activation.h"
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
    Error err = vaultWrites().Remove(filePath(dir, name));
    if (err && !errors::Is(err, keyvault::kErrKeyMissing)) return err;
  }
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  return state->State == kStateAwaitingChoice ? Error() : kErrProfile;
}

}  // namespace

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

}  // namespace veltrano::bootstrap
