/*
 * Works out from the files in a directory which activation state an installation is in, and moves
 * it on. PrepareActivation writes the sealed profile, and CommitActivation then writes a record
 * with the digest of those stored bytes. Both ask InspectActivation first, which judges pairing
 * files, profile and record and then lets a database restore or a server recovery overrule the
 * result. Each call reads the files again, and a combination that fits no state is answered with
 * an error.
 */
#include "server/internal/bootstrap/activation.h"

#include <algorithm>
#include <functional>

#include "server/internal/bootstrap/attempt.h"
#include "server/internal/bootstrap/discard.h"
#include "server/internal/bootstrap/pairing.h"
#include "server/internal/bootstrap/progress.h"
#include "server/internal/bootstrap/recovery.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

// Keeps the error beside the bytes instead of returning it, because a missing file is a normal
// state while other read errors are not.
FileRead ReadFile(const std::string& path, std::int64_t cap) {
  FileRead out;
  auto read = keyvault::ReadCiphertext(path, cap);
  if (read) {
    out.Bytes = SecretBytes(std::move(*read));
  } else {
    out.Err = read.error();
  }
  return out;
}

// True when a name in dir matches.
Result<bool> AnyName(std::string_view dir, const std::function<bool(std::string_view)>& match) {
  auto names = directoryNames(dir);
  if (!names) return Fail(names.error());
  return std::any_of(names->begin(), names->end(), [&](const std::string& n) { return match(n); });
}

}  // namespace

bool FileRead::Missing() const { return errors::Is(Err, keyvault::kErrKeyMissing); }

// An unknown role gives an empty label, which the callers take as a refusal.
std::string_view runtimeActivationLabel(std::string_view role) {
  if (role == kRoleServer) return label::kActivationServer;
  if (role == kRoleDesktop) return label::kActivationDesktop;
  return {};
}

std::string activationLocation(std::string_view dir) { return filePath(dir, kActivationFileName); }

bool activationPreconditions(std::string_view dir, std::string_view masterKey, std::string_view role) {
  return !runtimeActivationLabel(role).empty() && pairingPreconditions(dir, masterKey);
}

Result<SecretBytes> sealActivation(std::string_view masterKey, std::string_view role, std::string_view runtimeBytes) {
  // The keyring is built only to have an unusable key refused here; the result is not used
  // further.
  if (auto ring = profileKeyring(masterKey); !ring) return Fail(ring.error());
  const std::string_view label = runtimeActivationLabel(role);
  if (label.empty()) return Fail(kErrProfile);
  return sealDocument(masterKey, label, static_cast<std::size_t>(kActivationFileCap),
                      activationRecord{1, SHA256(runtimeBytes)});
}

Error verifyActivation(std::string_view masterKey, std::string_view role, std::string_view runtimeBytes,
                       std::string_view activationBytes) {
  const std::string_view label = runtimeActivationLabel(role);
  if (label.empty()) return kErrProfile;
  auto plain = openDocument(masterKey, label, activationBytes);
  if (!plain) return plain.error();
  activationRecord record;
  // The record is compared only after it decoded without error. The digest covers the stored file,
  // so a profile with equal contents but different sealed bytes does not match.
  if (decodeDocument(plain->View(), record) || record.Version != 1 || record.Digest != SHA256(runtimeBytes))
    return kErrProfile;
  return Error();
}

Result<Activation> inspectOriginalActivation(std::string_view dir, std::string_view masterKey, std::string_view role) {
  if (!activationPreconditions(dir, masterKey, role)) return Fail(kErrProfile);
  const FileRead runtime = ReadFile(profileLocation(dir), kProfileFileCap);
  const FileRead activation = ReadFile(activationLocation(dir), kActivationFileCap);

  // Comes before the plain rules: once a pairing file exists, its answer is final, whether a state
  // or an error.
  if (auto pairing = hooks::inspectPairing(dir, masterKey, role, runtime, activation)) return std::move(*pairing);
  if (runtime.Missing() && activation.Missing()) return Activation{std::string(kStateAwaitingChoice), std::nullopt};
  // If the profile is missing here, the activation file is not, and a record without its profile
  // is refused. Other read errors are passed on as they are.
  if (runtime.Err) return Fail(runtime.Missing() ? kErrProfile : runtime.Err);
  auto profile = Unseal(masterKey, role, runtime.Bytes.View());
  if (!profile) return Fail(profile.error());
  // The profile has already been opened at this point, so a damaged one is reported as an error
  // and never as waiting for activation.
  if (activation.Missing()) return Activation{std::string(kStateAwaitingActivation), std::move(*profile)};
  if (activation.Err) return Fail(activation.Err);
  if (Error err = verifyActivation(masterKey, role, runtime.Bytes.View(), activation.Bytes.View())) return Fail(err);
  return Activation{std::string(kStateActive), std::move(*profile)};
}

Result<Activation> InspectActivation(std::string_view dir, std::string_view masterKey, std::string_view role) {
  if (!activationPreconditions(dir, masterKey, role)) return Fail(kErrProfile);
  // An error is kept for now and not returned, since the recovery checks below may have a
  // different answer.
  auto base = inspectOriginalActivation(dir, masterKey, role);
  const bool active = base && base->State == kStateActive;

  auto restore = databaseRecoveryGeneration(dir);
  if (!restore) return Fail(restore.error());
  if (*restore != 0) {
    // Being active also means that base holds a value with a Profile, which the replacement of the
    // DSN below dereferences.
    if (!active) return Fail(kErrProfile);
    auto record = InspectDatabaseRecovery(dir, masterKey, role);
    if (!record) return Fail(record.error());
    if (record->Phase != kPhaseActivated) return Fail(kErrRecoveryMaintenance);
    // The server runs on the restored database; the profile file itself stays as it is.
    base->Profile->Postgres->DSN = SecretText(record->Target.DSN);
    return base;
  }

  auto footprint = recoveryFootprint(dir);
  if (!footprint) return Fail(footprint.error());
  // Without traces of a recovery the first result stands, its error included.
  if (!*footprint) return base;
  if (active && role == kRoleServer) {
    // A readable recovery still holds the server back with the maintenance error; an unreadable
    // one reports its own error.
    if (auto recovery = InspectServerRecovery(dir, masterKey); !recovery) return Fail(recovery.error());
    return Fail(kErrRecoveryMaintenance);
  }
  return Fail(kErrProfile);
}

Error PrepareActivation(std::string_view dir, std::string_view masterKey, const Profile& profile) {
  if (Error err = profile.Validate()) return err;
  auto state = InspectActivation(dir, masterKey, profile.Role);
  if (!state) return state.error();
  // Any state past the choice counts as taken. After a successful first call the state is
  // "awaiting-activation", so a second call gets the exists error and does not replace the
  // profile.
  if (state->State != kStateAwaitingChoice) return keyvault::kErrKeyExists;
  return CreateFile(profileLocation(dir), masterKey, profile);
}

Error CommitActivation(std::string_view dir, std::string_view masterKey, std::string_view role) {
  auto state = InspectActivation(dir, masterKey, role);
  if (!state) return state.error();
  // Makes a repeated commit harmless: nothing is written again.
  if (state->State == kStateActive) return Error();
  if (state->State != kStateAwaitingActivation) return kErrProfile;

  // The inspection does not hand out the stored bytes, and the digest needs exactly those.
  const FileRead runtime = ReadFile(profileLocation(dir), kProfileFileCap);
  if (runtime.Err) return runtime.Err;
  // Opens the bytes just read, as the file may have changed since the inspection and the record
  // must not confirm a profile that cannot be opened.
  if (auto profile = Unseal(masterKey, role, runtime.Bytes.View()); !profile) return profile.error();
  auto sealed = sealActivation(masterKey, role, runtime.Bytes.View());
  if (!sealed) return sealed.error();
  // A record left by a commit that stopped before its end is checked by the inspection below.
  if (Error err = vaultWrites().Create(activationLocation(dir), sealed->View(), kActivationFileCap);
      err && !errors::Is(err, keyvault::kErrKeyExists))
    return err;

  // Success is reported only when the files on disk prove active. A leftover record with another
  // digest fails here, although the exists error was let through above.
  auto after = InspectActivation(dir, masterKey, role);
  if (!after) return after.error();
  return after->State == kStateActive ? Error() : kErrProfile;
}

namespace hooks {

// Answers nullopt when no pairing file exists. Otherwise the files are judged from the strongest
// sign down: reserved candidate, discard, pending record, network activation, then the attempt.
std::optional<Result<Activation>> inspectPairing(std::string_view dir, std::string_view masterKey,
                                                 std::string_view role, const FileRead& runtime,
                                                 const FileRead& activation) {
  bool pending = false, attempt = false, owner = false, progress = false, reserved = false, discard = false;
  // The callback returns false for each name so that the search does not stop early and all flags
  // are filled. Only an error in found matters, not its value.
  auto found = AnyName(dir, [&](std::string_view name) {
    pending = pending || name == kPairingFileName;
    attempt = attempt || name == kAttemptFileName;
    owner = owner || name == kAttemptOwnerFileName;
    progress = progress || name == kNetworkActivationFileName;
    reserved = reserved || name == kPairingCandidateFileName;
    discard = discard || name == kDiscardFileName;
    return false;
  });
  if (!found) return Result<Activation>(Fail(found.error()));
  if (!pending && !attempt && !owner && !progress && !reserved && !discard) return std::nullopt;
  const Result<Activation> refused = Fail(kErrProfile);
  const Result<Activation> awaiting = Activation{std::string(kStateAwaitingPairing), std::nullopt};
  if (reserved) return refused;
  if (discard) {
    auto inProgress = pairingDiscardInProgress(dir, masterKey);
    // Waiting is answered only for the desktop role with a discard confirmed as in progress; a
    // failed check counts as a refusal.
    return inProgress && *inProgress && role == kRoleDesktop ? awaiting : refused;
  }
  // The later cases need a pending record that loads, so an attempt or progress file without one
  // is refused.
  if (!pending || role != kRoleDesktop || !LoadPairingPending(dir, masterKey)) return refused;
  if (progress) {
    // A file that exists but cannot be read is refused here, because its empty bytes would
    // otherwise be passed on as its contents.
    if ((runtime.Err && !runtime.Missing()) || (activation.Err && !activation.Missing())) return refused;
    // Presence is passed separately, as an empty view alone does not tell a missing file from an
    // empty one.
    return inspectNetworkActivation(dir, masterKey, runtime.Bytes.View(), !runtime.Missing(), activation.Bytes.View(),
                                    !activation.Missing());
  }
  // Without network activation, a profile or record beside the pairing files contradicts a pairing
  // that is still open.
  if (!runtime.Missing() || !activation.Missing()) return refused;
  if (!attempt && !owner) return awaiting;
  // An attempt without its owner file is accepted only when it is confirmed as incomplete, such as
  // one that stopped partway.
  if (attempt && !owner) {
    auto incomplete = incompletePairingAttempt(dir, masterKey);
    return incomplete && *incomplete ? awaiting : refused;
  }
  // With an owner file present, the attempt must load in full; an owner file on its own takes this
  // path too.
  return LoadPairingAttempt(dir, masterKey) ? awaiting : refused;
}

}  // namespace hooks
}  // namespace veltrano::bootstrap
