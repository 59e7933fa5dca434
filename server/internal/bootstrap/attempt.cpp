/*
 * Keeps a pairing attempt on disk as two sealed files and moves it through its stages.
 * Initialisation writes a record without a current attempt and then the owner file; creating or
 * renewing puts a fresh id, secret and window into the record, and the server's candidate is added
 * later. These later changes go through ReplaceAttempt, which swaps the file only while it still
 * holds the record the caller started from. No state is held in memory between calls, so the
 * functions reload the files and check them against the pending record, which must exist first.
 */
#include "server/internal/bootstrap/attempt.h"

#include <array>

#include "base/codec.h"
#include "base/text.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

constexpr time::Duration kWindowLength = std::chrono::seconds(600);

// Reads, opens and strictly decodes an attempt-family file in canonical form; kErrKeyMissing when it is
// absent, the profile error for anything else.
template <class T>
Error ReadAttemptFile(std::string_view dir, std::string_view name, std::string_view masterKey, T& out,
                      SecretBytes* bytes = nullptr) {
  // When bytes is given it receives the file content as read, which ReplaceAttempt needs as the
  // expected old content of its swap.
  return readSealedRecord(filePath(dir, name), kAttemptFileCap, attemptLabel(name), masterKey, kAttemptJSONLimit, true,
                          out, bytes);
}

template <class T>
Result<SecretBytes> SealAttemptFile(std::string_view masterKey, std::string_view name, const T& record) {
  return sealDocument(masterKey, attemptLabel(name), kAttemptJSONLimit, record);
}

// A probe that reads the file: true when present, false when absent, an error for anything else.
Result<bool> Present(std::string_view dir, std::string_view name) {
  // The callers decide what a failed probe means: InitializePairingAttempt passes the error on,
  // while others turn it into the profile error.
  auto read = keyvault::ReadCiphertext(filePath(dir, name), kPairingProbeCap);
  if (read) {
    secret::Wipe(*read);
    return true;
  }
  if (errors::Is(read.error(), keyvault::kErrKeyMissing)) return false;
  return Fail(read.error());
}

Result<pairingAttemptCurrent> NewCurrent(const networksetup::CandidateWindow& window, rand::Source* entropy) {
  // The window is checked before any entropy is drawn, so a refused window uses up none.
  if (entropy == nullptr || !validCandidateWindow(window.ServerTime, window.ExpiresAt)) return Fail(kErrProfile);
  // The id carries the expiry, which validateAttempt later reads back out of it and compares with
  // the window.
  auto id = networksetup::NewCandidateID(window.ExpiresAt, entropy);
  if (!id) return Fail(kErrProfile);
  std::array<std::uint8_t, 32> raw{};
  // The error is held until raw has been wiped, so the random bytes are cleared on the failure
  // path too.
  const Error err = entropy->Read(raw);
  pairingAttemptCurrent c;
  c.ID = std::move(*id);
  if (!err) c.PollSecret = SecretText(codec::Base64URLEncode({reinterpret_cast<const char*>(raw.data()), raw.size()}));
  secret::Wipe(raw.data(), raw.size());
  if (err) return Fail(kErrProfile);
  c.Window = window;
  return c;
}

// The only way the attempt file changes after its creation: a compare-and-swap on the exact bytes read.
Result<PairingAttempt> ReplaceAttempt(std::string_view dir, std::string_view masterKey, const pairingAttemptRecord& old,
                                      const pairingAttemptRecord& next) {
  auto loaded = LoadPairingAttempt(dir, masterKey);
  if (!loaded) return Fail(loaded.error());
  // The caller worked from old; if the file has moved on since, its change must not overwrite the
  // newer record.
  if (!equalAttempt(loaded->record(), old)) return Fail(keyvault::kErrReadbackFailed);
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending) return Fail(pending.error());
  // The new record is validated before it is sealed, so an invalid one never replaces a good file.
  if (validateAttempt(next, *pending, loaded->record().PendingDigest)) return Fail(kErrProfile);
  // An unchanged record is a success without a write, so recording the same candidate twice leaves
  // the file's bytes alone.
  if (equalAttempt(next, loaded->record())) return *loaded;

  pairingAttemptRecord stored;
  SecretBytes bytes;
  // A second read fetches the raw bytes. They are compared with old again because the file may
  // have changed since the load above, and the swap must expect exactly the bytes that decode to
  // old.
  if (Error err = ReadAttemptFile(dir, kAttemptFileName, masterKey, stored, &bytes))
    return Fail(errors::Is(err, keyvault::kErrKeyMissing) ? err : keyvault::kErrReadbackFailed);
  if (!equalAttempt(stored, old)) return Fail(keyvault::kErrReadbackFailed);
  auto sealed = SealAttemptFile(masterKey, kAttemptFileName, next);
  if (!sealed) return Fail(sealed.error());
  if (Error err = vaultWrites().Replace(filePath(dir, kAttemptFileName), bytes.View(), sealed->View(), kAttemptFileCap))
    return Fail(err);
  // Reads the result back from disk. A failure here comes after the swap, so on this error the
  // file may already hold next.
  auto after = LoadPairingAttempt(dir, masterKey);
  if (!after || !equalAttempt(after->record(), next)) return Fail(kErrProfile);
  return after;
}

}  // namespace

Error requireNoPairingProgress(std::string_view dir) {
  // The attempt file and its owner are not in this list, because renewal runs while both exist.
  for (std::string_view name :
       {kPairingCandidateFileName, kNetworkActivationFileName, kProfileFileName, kActivationFileName}) {
    auto present = Present(dir, name);
    if (!present || *present) return kErrProfile;
  }
  return Error();
}

std::string attemptLabel(std::string_view fileName) {
  // The label depends on the file name, so a sealed attempt put in the owner file's place is
  // opened under a different label from the one it was sealed with.
  return std::string(label::kAttemptFamilyPrefix) + std::string(fileName);
}

bool equalAttempt(const pairingAttemptRecord& a, const pairingAttemptRecord& b) {
  auto ja = documentJSON(a);
  auto jb = documentJSON(b);
  // A record that cannot be serialised equals nothing, not even itself, so a swap stops instead of
  // going through unchecked.
  return ja && jb && ja->View() == jb->View();
}

bool validCandidateWindow(time::Time serverTime, time::Time expiresAt) {
  if (serverTime.IsZero() || serverTime.Offset() != 0 || expiresAt.Offset() != 0) return false;
  // The server time loses its fraction first: 12:00:00.7 becomes 12:00:00, and adding 600 seconds
  // demands an expiry of exactly 12:10:00. An expiry of 12:10:00.7 or 12:10:01 is refused.
  return expiresAt == serverTime.Truncate(std::chrono::seconds(1)).Add(kWindowLength) && serverTime.Before(expiresAt);
}

bool validAttemptCandidate(const pairingAttemptCurrent& current, const PairingPending& pending,
                           const networksetup::Candidate& c) {
  // Id and expiry tie the candidate to this attempt; the device, instance and name below tie it to
  // the pending record.
  if (c.ID != current.ID || c.ExpiresAt != current.Window.ExpiresAt) return false;
  if (c.DeviceID != pending.DeviceID() || c.InstanceID != pending.InstanceID() || c.Name != pending.DeviceName())
    return false;
  if (!networksetup::ValidIdentifier(c.UserID)) return false;
  // The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts
  // twice. A name of spaces alone is treated as empty.
  if (c.PharmacyName.size() > kMaxPharmacyName || text::TrimSpace(c.PharmacyName).empty() ||
      !text::ValidUTF8(c.PharmacyName))
    return false;
  auto tenant = networksetup::ParseServerTenant(c.PharmacyID);
  // Demo must match in both directions: a demo tenant needs a demo pairing, and a demo pairing
  // accepts no other tenant.
  return tenant && tenant->IsDemo() == pending.Demo();
}

Error validateAttempt(const pairingAttemptRecord& r, const PairingPending& pending, const Digest& digest) {
  if (r.Version != 1 || r.PendingDigest != digest) return kErrProfile;
  // A record without a current attempt is complete as it stands; it is what initialisation writes.
  if (!r.Current) return Error();
  const pairingAttemptCurrent& c = *r.Current;
  // The expiry inside the id must equal the window's, so an id and a window from different
  // renewals do not pass together. Liveness is judged at the window's own server time, not the
  // present, so an attempt whose window has passed still loads and can be renewed.
  auto expiry = networksetup::CandidateExpiry(c.ID);
  if (!expiry || !pendingSecret(c.PollSecret.View()) ||
      !validCandidateWindow(c.Window.ServerTime, c.Window.ExpiresAt) || *expiry != c.Window.ExpiresAt ||
      !networksetup::CandidateLive(c.ID, c.Window.ServerTime))
    return kErrProfile;
  if (c.Candidate && !validAttemptCandidate(c, pending, *c.Candidate)) return kErrProfile;
  return Error();
}

Result<PairingAttempt> LoadPairingAttempt(std::string_view dir, std::string_view masterKey) {
  if (!pairingPreconditions(dir, masterKey)) return Fail(kErrProfile);
  pairingAttemptRecord r;
  pairingAttemptOwner owner;
  const Error attemptErr = ReadAttemptFile(dir, kAttemptFileName, masterKey, r);
  const Error ownerErr = ReadAttemptFile(dir, kAttemptOwnerFileName, masterKey, owner);
  // Only the absence of both files means that there is no attempt. One without the other is the
  // profile error, which is also what a stop between the two writes looks like until
  // ResumePairingAttemptOwner has run.
  if (errors::Is(attemptErr, keyvault::kErrKeyMissing) && errors::Is(ownerErr, keyvault::kErrKeyMissing))
    return Fail(keyvault::kErrKeyMissing);
  if (attemptErr || ownerErr) return Fail(kErrProfile);
  auto pending = LoadPairingPending(dir, masterKey);
  auto digest = pendingDigest(dir);
  if (!pending || !digest || owner.Version != 1 || owner.PendingDigest != *digest ||
      validateAttempt(r, *pending, *digest))
    return Fail(kErrProfile);
  return PairingAttempt(std::move(r));
}

Error InitializePairingAttempt(std::string_view dir, std::string_view masterKey) {
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending) return pending.error();
  // All six names are probed before the first write, so a refusal leaves the directory unchanged.
  for (std::string_view name : {kAttemptFileName, kAttemptOwnerFileName, kPairingCandidateFileName,
                                kNetworkActivationFileName, kProfileFileName, kActivationFileName}) {
    auto present = Present(dir, name);
    if (!present) return present.error();
    if (*present) return keyvault::kErrKeyExists;
  }
  auto digest = pendingDigest(dir);
  if (!digest) return digest.error();
  auto attempt = SealAttemptFile(masterKey, kAttemptFileName, pairingAttemptRecord{1, *digest, std::nullopt});
  if (!attempt) return attempt.error();
  // The attempt file must come before the owner file. A stop in between can then be resumed,
  // whereas an owner without its attempt is refused by loading and not repaired by resuming.
  if (Error err = vaultWrites().Create(filePath(dir, kAttemptFileName), attempt->View(), kAttemptFileCap)) return err;
  auto owner = SealAttemptFile(masterKey, kAttemptOwnerFileName, pairingAttemptOwner{1, *digest});
  if (!owner) return owner.error();
  if (Error err = vaultWrites().Create(filePath(dir, kAttemptOwnerFileName), owner->View(), kAttemptFileCap))
    return err;
  auto loaded = LoadPairingAttempt(dir, masterKey);
  return loaded ? Error() : loaded.error();
}

Result<PairingAttempt> CreatePairingAttempt(std::string_view dir, std::string_view masterKey, rand::Source* entropy,
                                            const networksetup::CandidateWindow& window) {
  auto loaded = LoadPairingAttempt(dir, masterKey);
  if (!loaded) return Fail(loaded.error());
  // A current attempt blocks this even when its window has passed; replacing one is the work of
  // RenewPairingAttempt.
  if (loaded->record().Current) return Fail(keyvault::kErrKeyExists);
  auto current = NewCurrent(window, entropy);
  if (!current) return Fail(current.error());
  pairingAttemptRecord next = loaded->record();
  next.Current = std::move(*current);
  return ReplaceAttempt(dir, masterKey, loaded->record(), next);
}

Result<PairingAttempt> RenewPairingAttempt(std::string_view dir, std::string_view masterKey, rand::Source* entropy,
                                           const PairingAttempt& attempt, const networksetup::CandidateWindow& window) {
  auto loaded = LoadPairingAttempt(dir, masterKey);
  if (!loaded) return Fail(loaded.error());
  // The caller must have seen the latest record. If a candidate was recorded since its last read,
  // it has to load again before renewing.
  if (!equalAttempt(loaded->record(), attempt.record())) return Fail(keyvault::kErrReadbackFailed);
  const auto& current = loaded->record().Current;
  // The new window may start at the old expiry but not before: with an expiry of 12:10:00, a
  // server time of 12:09:59 is refused and 12:10:00 is accepted. A consumed candidate or a
  // later-stage file also ends renewal.
  if (!current || !validCandidateWindow(window.ServerTime, window.ExpiresAt) ||
      window.ServerTime.Before(current->Window.ExpiresAt) || (current->Candidate && current->Candidate->Consumed) ||
      requireNoPairingProgress(dir))
    return Fail(kErrProfile);
  auto fresh = NewCurrent(window, entropy);
  if (!fresh) return Fail(fresh.error());
  pairingAttemptRecord next = loaded->record();
  // The fresh attempt has no candidate, so the old one goes together with its id and secret.
  next.Current = std::move(*fresh);
  return ReplaceAttempt(dir, masterKey, loaded->record(), next);
}

Error RecordPairingCandidate(std::string_view dir, std::string_view masterKey,
                             const networksetup::Candidate& candidate) {
  auto state = InspectActivation(dir, masterKey, kRoleDesktop);
  if (!state) return state.error();
  // Candidates are taken only while the installation waits for pairing; in any other state the
  // record stays as it is.
  if (state->State != kStateAwaitingPairing) return kErrProfile;
  auto pending = LoadPairingPending(dir, masterKey);
  if (!pending) return pending.error();
  auto loaded = LoadPairingAttempt(dir, masterKey);
  if (!loaded) return loaded.error();
  const auto& current = loaded->record().Current;
  if (!current || !validAttemptCandidate(*current, *pending, candidate)) return kErrProfile;
  if (current->Candidate) {
    // Only the administrator's approval and the redemption may change.
    networksetup::Candidate same = candidate;
    // Taking over the two stored flags hides differences in them, so the comparison fails on a
    // change to anything else.
    same.Approved = current->Candidate->Approved;
    same.Consumed = current->Candidate->Consumed;
    if (!(same == *current->Candidate)) return kErrProfile;
  }
  pairingAttemptRecord next = loaded->record();
  next.Current->Candidate = candidate;
  auto replaced = ReplaceAttempt(dir, masterKey, loaded->record(), next);
  return replaced ? Error() : replaced.error();
}

Result<std::optional<pairingAttemptRecord>> incompletePairingAttempt(std::string_view dir, std::string_view masterKey) {
  auto owner = Present(dir, kAttemptOwnerFileName);
  if (!owner) return Fail(kErrProfile);
  // An owner file means the initialisation finished, so there is nothing to complete, whatever the
  // attempt file holds.
  if (*owner) return std::optional<pairingAttemptRecord>();
  pairingAttemptRecord r;
  if (Error err = ReadAttemptFile(dir, kAttemptFileName, masterKey, r)) {
    if (errors::Is(err, keyvault::kErrKeyMissing)) return std::optional<pairingAttemptRecord>();
    return Fail(kErrProfile);
  }
  auto pending = LoadPairingPending(dir, masterKey);
  auto digest = pendingDigest(dir);
  // Creating a current attempt needs a successful load, and that needs the owner file. A record
  // with a current attempt but no owner therefore cannot stem from an interrupted initialisation.
  if (!pending || !digest || r.Current || validateAttempt(r, *pending, *digest) || requireNoPairingProgress(dir))
    return Fail(kErrProfile);
  return std::optional<pairingAttemptRecord>(std::move(r));
}

Result<bool> ResumePairingAttemptOwner(std::string_view dir, std::string_view masterKey) {
  auto incomplete = incompletePairingAttempt(dir, masterKey);
  if (!incomplete) return Fail(incomplete.error());
  if (!*incomplete) return false;
  const pairingAttemptRecord& record = **incomplete;
  // The digest is copied from the attempt, which incompletePairingAttempt has just matched against
  // the pending file.
  auto owner = SealAttemptFile(masterKey, kAttemptOwnerFileName, pairingAttemptOwner{1, record.PendingDigest});
  if (!owner) return Fail(owner.error());
  if (Error err = vaultWrites().Create(filePath(dir, kAttemptOwnerFileName), owner->View(), kAttemptFileCap))
    return Fail(err);
  auto loaded = LoadPairingAttempt(dir, masterKey);
  if (!loaded) return Fail(loaded.error());
  // The attempt must still be the one examined above; otherwise the new owner file would vouch for
  // a record nobody checked here.
  if (!equalAttempt(loaded->record(), record)) return Fail(kErrProfile);
  return true;
}

}  // namespace veltrano::bootstrap
