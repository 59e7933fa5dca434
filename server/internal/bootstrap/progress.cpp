/*
 * Takes a paired workstation from a recorded pairing candidate to an active network installation.
 * Preparing writes the progress record and then the runtime profile; committing adds the
 * activation record, so it has to come second. Both steps first rebuild the expected progress from
 * the pending record and the current attempt, and refuse an identity that does not fit. Files are
 * only created here and never replaced: a repeated call accepts what matches, fills in what is
 * absent and fails on what differs. The inspection derives the state from which files are present
 * and whether they agree with the pairing.
 */
#include "server/internal/bootstrap/progress.h"

#include <algorithm>

#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/attempt.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

// Accepts exactly 32 lower-case hex digits. Upper case is refused, so a generation has one
// spelling and can be compared as plain text.
bool Generation32(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The label contains the file name, so a record has to be opened under the same name it was sealed
// for.
std::string ProgressLabel(std::string_view name) {
  return std::string(label::kProgressFamilyPrefix) + std::string(name);
}

// The pending record travels along with the progress because the runtime profile is built from its
// connection and bearer token.
struct ProgressFor {
  PairingPending Pending;
  pairingProgress Progress;
};

// Builds the progress record that the given identity should have. The tenant must match the
// recorded candidate, and the device and instance IDs the pending record. The generation is
// checked for its form only, since neither of those records supplies one to compare with.
Result<ProgressFor> NetworkProgressFor(std::string_view dir, std::string_view masterKey, std::string_view tenant,
                                       std::string_view deviceID, std::string_view instanceID,
                                       std::string_view generation) {
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending) return Fail(pending.error());
  auto progress = pairingCandidateProgress(dir, masterKey);
  if (!progress) return Fail(progress.error());
  if (tenant != progress->Tenant || deviceID != pending->DeviceID() || instanceID != pending->InstanceID() ||
      !Generation32(generation))
    return Fail(kErrProfile);
  progress->Generation = std::string(generation);
  return ProgressFor{std::move(*pending), std::move(*progress)};
}

// Creates the progress file or accepts an equal one. A valid record with other contents, for
// example another generation, gives the key-exists error and stays untouched.
Error CreateProgress(std::string_view dir, std::string_view masterKey, const pairingProgress& progress) {
  auto existing = readPairingProgress(dir, masterKey, kNetworkActivationFileName);
  if (existing) return *existing == progress ? Error() : keyvault::kErrKeyExists;
  // Only a missing file may lead to a write. A record that exists but cannot be read or verified
  // ends the call here.
  if (!errors::Is(existing.error(), keyvault::kErrKeyMissing)) return existing.error();
  auto sealed = sealDocument(masterKey, ProgressLabel(kNetworkActivationFileName), kProgressFileCap, progress);
  if (!sealed) return kErrProfile;
  Error err = vaultWrites().Create(filePath(dir, kNetworkActivationFileName), sealed->View(), kProgressFileCap);
  // The file may have appeared since the first read. That is not yet a failure; the comparison
  // with the record read back decides.
  if (err && !errors::Is(err, keyvault::kErrKeyExists)) return err;
  auto back = readPairingProgress(dir, masterKey, kNetworkActivationFileName);
  if (!back) return back.error();
  return *back == progress ? Error() : keyvault::kErrKeyExists;
}

}  // namespace

Result<pairingProgress> pairingCandidateProgress(std::string_view dir, std::string_view masterKey) {
  auto attempt = LoadPairingAttempt(dir, masterKey);
  if (!attempt) return Fail(attempt.error());
  const auto& current = attempt->record().Current;
  // Without a current attempt or a candidate, the result is the same error as for a missing file.
  if (!current || !current->Candidate) return Fail(keyvault::kErrKeyMissing);
  // The empty string is the generation, which the attempt does not hold; NetworkProgressFor fills
  // it in later.
  return pairingProgress{2, attempt->record().PendingDigest, current->Candidate->PharmacyID, "", current->ID};
}

// Opens the record and then checks it against the state around it, so one that was valid earlier
// is refused once the pending record or the attempt has changed. A missing file keeps the key
// vault's error, while failed checks give kErrProfile.
Result<pairingProgress> readPairingProgress(std::string_view dir, std::string_view masterKey, std::string_view name) {
  if (!pairingPreconditions(dir, masterKey)) return Fail(kErrProfile);
  auto read = keyvault::ReadCiphertext(filePath(dir, name), kProgressFileCap);
  if (!read) return Fail(read.error());
  const SecretBytes sealed(std::move(*read));
  auto plain = openDocument(masterKey, ProgressLabel(name), sealed.View());
  pairingProgress p;
  if (!plain || decodeDocument(plain->View(), p)) return Fail(kErrProfile);
  auto digest = pendingDigest(dir);
  if (!digest || p.Version != 2 || p.PendingDigest != *digest) return Fail(kErrProfile);
  // The record is encoded again and must give the same bytes. This refuses spellings that decode
  // to the same values, such as extra spaces or another member order.
  auto again = documentJSON(p);
  if (!again || again->View() != plain->View() || !networksetup::ParseServerTenant(p.Tenant) ||
      name != kNetworkActivationFileName || !Generation32(p.Generation))
    return Fail(kErrProfile);
  // The attempt must still be the one the record names, with the same tenant in its candidate.
  // Once a new attempt begins, the old progress no longer counts.
  auto attempt = LoadPairingAttempt(dir, masterKey);
  if (!attempt || !attempt->record().Current || !attempt->record().Current->Candidate ||
      p.AttemptID != attempt->record().Current->ID || p.Tenant != attempt->record().Current->Candidate->PharmacyID)
    return Fail(kErrProfile);
  return p;
}

// Rebuilds the profile from the pending record alone, so the same record gives a profile that can
// be compared with the stored one at any time. The token is taken from the pending record, the
// rest from its server connection.
Result<Profile> networkProfile(const PairingPending& pending) {
  auto s = parseServerConnectionStructure(pending.record().ServerConnection);
  if (!s) return Fail(kErrProfile);
  Profile p;
  p.Version = 1;
  p.Role = std::string(kRoleDesktop);
  p.Mode = std::string(kModeNetwork);
  p.Connection = ServerConnection{s->Document.Demo, s->Document.Origin, SecretBytes(s->Document.CACertificatePEM),
                                  SecretText(pending.BearerToken())};
  if (p.Validate()) return Fail(kErrProfile);
  return p;
}

// Only the stored side is checked for a database or listener, because networkProfile sets neither.
// A missing connection on either side counts as different, which also keeps the dereferences below
// valid.
bool sameNetworkProfile(const Profile& stored, const Profile& network) {
  if (stored.Version != network.Version || stored.Role != network.Role || stored.Mode != network.Mode ||
      stored.Postgres || stored.Listener || !stored.Connection || !network.Connection)
    return false;
  const ServerConnection& a = *stored.Connection;
  const ServerConnection& b = *network.Connection;
  return a.Demo == b.Demo && a.Origin == b.Origin && a.DeviceToken == b.DeviceToken &&
         a.CACertificate == b.CACertificate;
}

Result<std::string> LoadPairingCandidateTenant(std::string_view dir, std::string_view masterKey) {
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending) return Fail(pending.error());
  auto progress = pairingCandidateProgress(dir, masterKey);
  if (!progress) return Fail(progress.error());
  return progress->Tenant;
}

// The identity is checked before the first write, so a refused one leaves no files behind.
Error PrepareNetworkActivation(std::string_view dir, std::string_view masterKey, std::string_view tenant,
                               std::string_view deviceID, std::string_view instanceID, std::string_view generation) {
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  // An active workstation is allowed too, so that a repeated call after the commit succeeds if
  // everything still matches.
  if (state->State != kStateAwaitingPairing && state->State != kStateActive) return kErrProfile;
  auto target = NetworkProgressFor(dir, masterKey, tenant, deviceID, instanceID, generation);
  if (!target) return target.error();
  // Progress goes first because inspectNetworkActivation accepts a runtime profile only beside
  // valid progress. A stop after this line leaves a state that still awaits pairing, with no
  // profile, and the next call continues from there.
  if (Error err = CreateProgress(dir, masterKey, target->Progress)) return err;
  auto profile = networkProfile(target->Pending);
  if (!profile) return profile.error();
  // Inspected again because the progress file now exists. A profile that is already present is
  // kept and only compared at the end.
  auto again = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!again) return again.error();
  if (!again->Profile) {
    if (Error err = CreateFile(profileLocation(dir), masterKey, *profile)) return err;
  }
  auto last = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!last) return last.error();
  return last->Profile && sameNetworkProfile(*last->Profile, *profile) ? Error() : kErrProfile;
}

// Requires the same identity that was prepared. Without a progress file the key vault's missing
// error comes back, which tells "not prepared" from "prepared for another identity".
Error CommitNetworkActivation(std::string_view dir, std::string_view masterKey, std::string_view tenant,
                              std::string_view deviceID, std::string_view instanceID, std::string_view generation) {
  auto expected = NetworkProgressFor(dir, masterKey, tenant, deviceID, instanceID, generation);
  if (!expected) return expected.error();
  auto stored = readPairingProgress(dir, masterKey, kNetworkActivationFileName);
  if (!stored) return stored.error();
  if (*stored != expected->Progress) return kErrProfile;
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  // The early success comes after the identity check, so repeating the commit with another
  // generation is still refused on an active workstation.
  if (state->State == kStateActive) return Error();
  if (state->State != kStateAwaitingPairing || !state->Profile || state->Profile->Mode != kModeNetwork)
    return kErrProfile;
  // The activation is sealed over the file's sealed bytes as they are on disk. Sealing the profile
  // afresh could give other bytes, which the record would then not match.
  auto runtime = keyvault::ReadCiphertext(profileLocation(dir), kProfileFileCap);
  if (!runtime) return runtime.error();
  const SecretBytes bytes(std::move(*runtime));
  auto sealed = sealActivation(masterKey, kRoleDesktop, bytes.View());
  if (!sealed) return sealed.error();
  Error err = vaultWrites().Create(activationLocation(dir), sealed->View(), kActivationFileCap);
  // An existing record is tolerated here because the inspection below decides whether it belongs
  // to this runtime file.
  if (err && !errors::Is(err, keyvault::kErrKeyExists)) return err;
  auto after = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!after) return after.error();
  return after->State == kStateActive ? Error() : kErrProfile;
}

Result<networksetup::Identity> LoadNetworkActivationIdentity(std::string_view dir, std::string_view masterKey) {
  // Only a failed inspection stops the call; the state itself is not examined. The identity is
  // therefore available before the commit as well as after it.
  if (auto state = InspectActivation(dir, masterKey, kRoleDesktop); !state) return Fail(state.error());
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending) return Fail(pending.error());
  auto progress = readPairingProgress(dir, masterKey, kNetworkActivationFileName);
  if (!progress) return Fail(progress.error());
  return networksetup::Identity{progress->Tenant, pending->DeviceID(), pending->InstanceID(), progress->Generation};
}

// Four combinations are possible. With neither file the workstation awaits pairing without a
// profile; with the runtime file alone it awaits pairing with one; with both it is active. An
// activation record without a runtime file is refused, as there is nothing it could cover.
Result<Activation> inspectNetworkActivation(std::string_view dir, std::string_view masterKey,
                                            std::string_view runtimeBytes, bool runtimePresent,
                                            std::string_view activationBytes, bool activationPresent) {
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending || !readPairingProgress(dir, masterKey, kNetworkActivationFileName)) return Fail(kErrProfile);
  if (!runtimePresent) {
    if (activationPresent) return Fail(kErrProfile);
    return Activation{std::string(kStateAwaitingPairing), std::nullopt};
  }
  auto profile = Unseal(masterKey, kRoleDesktop, runtimeBytes);
  auto network = networkProfile(*pending);
  // Opening correctly is not enough: the stored profile must equal the one the pending record
  // gives, including the device token.
  if (!profile || !network || !sameNetworkProfile(*profile, *network)) return Fail(kErrProfile);
  if (!activationPresent) return Activation{std::string(kStateAwaitingPairing), std::move(*profile)};
  // verifyActivation returns an error, so a true value here means the record does not fit the
  // runtime bytes.
  if (verifyActivation(masterKey, kRoleDesktop, runtimeBytes, activationBytes)) return Fail(kErrProfile);
  return Activation{std::string(kStateActive), std::move(*profile)};
}

}  // namespace veltrano::bootstrap
