/*
 * Keeps track of database restores on an active server as a chain of numbered generations, each
 * with sealed intent, state and activation files. Nothing is taken from the newest file alone:
 * each call walks the chain from generation 1 and checks every link. An import is recorded first
 * and activated afterwards; both load the chain, write, and inspect the result again. A separate
 * server recovery, made of a fence and a state file, is only read here, and its presence blocks
 * the database restore calls. A record with version 0 stands for "no recovery" throughout.
 */
#include "server/internal/bootstrap/recovery.h"

#include <algorithm>

#include "base/path.h"
#include "base/strconv.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/platform/pgdsn/pgdsn.h"

namespace veltrano::bootstrap {
namespace {

// Longest evidence ID in bytes: 128 passes and 129 is refused.
constexpr std::size_t kMaxEvidenceID = 128;

// The facts every recovery record is checked against: the profile gives role and original DSN, the
// binding ties the record to this directory and runtime file.
struct Base {
  bootstrap::Profile Profile;
  recoveryBinding Binding;
};

// A record file opened under its label and decoded strictly; missing files keep the key vault's error.
template <class T>
Error ReadRecord(std::string_view dir, std::string_view name, std::string_view label, std::string_view masterKey,
                 T& out, SecretBytes* bytes = nullptr) {
  return readSealedRecord(filePath(dir, name), kRecoveryFileCap, label, masterKey, kRecoveryJSONLimit, false, out,
                          bytes);
}

Result<SecretBytes> SealRecord(std::string_view masterKey, std::string_view label, const DatabaseRecovery& r) {
  return sealDocument(masterKey, label, kRecoveryJSONLimit, r);
}

// The active server installation with its binding; server recovery files refuse it when asked to.
Result<Base> RecoveryBase(std::string_view dir, std::string_view masterKey, std::string_view role,
                          bool refuseServerRecovery) {
  // The role comes from the caller, but only an active installation whose own profile says server
  // passes.
  auto active = inspectOriginalActivation(dir, masterKey, role);
  if (!active || active->State != kStateActive || !active->Profile || active->Profile->Role != kRoleServer)
    return Fail(kErrProfile);
  if (refuseServerRecovery) {
    auto footprint = recoveryFootprint(dir);
    // The first test is a failed look-up, the second a recovery file that was found. Both refuse,
    // so an unreadable file is not mistaken for an absent one.
    if (!footprint || *footprint) return Fail(kErrProfile);
  }
  auto runtime = keyvault::ReadCiphertext(profileLocation(dir), kProfileFileCap);
  if (!runtime) return Fail(kErrProfile);
  const SecretBytes bytes(std::move(*runtime));
  // The binding is computed over the sealed bytes of the runtime file, so a rewritten file
  // invalidates the existing recovery records.
  return Base{std::move(*active->Profile), computeRecoveryBinding(dir, bytes.View())};
}

bool ValidTarget(const DatabaseTarget& t) { return t.Driver == "postgres" && pgdsn::Parse(t.DSN).has_value(); }

// The returned view points into the profile, which must outlive it.
std::optional<std::string_view> ProfileDSN(const Profile& p) {
  if (!p.Postgres) return std::nullopt;
  return p.Postgres->DSN.View();
}

// Checks one record on its own and against the installation; the links between generations are
// left to ReadChain. InitialSource must be the DSN in the runtime profile, in every generation,
// because restores do not rewrite that file.
bool ValidDatabaseRecovery(const DatabaseRecovery& r, const Profile& profile, const recoveryBinding& binding) {
  if (r.Version != 1 || r.Role != profile.Role || r.Role != kRoleServer) return false;
  if (r.Installation != binding.Installation || r.Activation != binding.Activation) return false;
  if (r.Generation < 1 || r.Generation > kMaxRestoreGenerations) return false;
  if (!validRecoveryEvidence(r.Evidence) || r.ExpectedTargetDigest.IsZero()) return false;
  if (!ValidTarget(r.InitialSource) || !ValidTarget(r.Source) || !ValidTarget(r.Target) || r.Source == r.Target)
    return false;
  const auto dsn = ProfileDSN(profile);
  if (!dsn || *dsn != r.InitialSource.DSN) return false;
  // The first generation starts from the initial source and has no predecessor. Every later one
  // must carry the digest of the one before. For a restore from A to B followed by one to C,
  // generation 1 has source A and no digest, and generation 2 has source B, initial source A and a
  // digest.
  if (r.Generation == 1 ? (r.Source != r.InitialSource || !r.PreviousActivation.IsZero())
                        : r.PreviousActivation.IsZero())
    return false;
  // The target digest is empty until the import. From then on it must equal the digest that was
  // expected from the start.
  if (r.Phase == kPhasePrepared) return r.TargetDigest.IsZero();
  if (r.Phase == kPhaseImported || r.Phase == kPhaseActivated) return r.TargetDigest == r.ExpectedTargetDigest;
  return false;
}

// A server recovery has a single generation and no activated phase. It stores no expected digest
// either, so an imported record only has to carry some non-zero digest.
bool ValidServerRecovery(const ServerRecovery& r, const Profile& profile, const recoveryBinding& binding) {
  if (r.Version != 1 || r.Generation != 1) return false;
  if (r.Installation != binding.Installation || r.Activation != binding.Activation) return false;
  const auto dsn = ProfileDSN(profile);
  if (!dsn || *dsn != r.SourceDSN) return false;
  if (r.TargetDSN == r.SourceDSN || !pgdsn::Parse(r.TargetDSN)) return false;
  if (!validRecoveryEvidence(r.Evidence)) return false;
  if (r.Phase == kPhasePrepared) return r.TargetDigest.IsZero();
  if (r.Phase == kPhaseImported) return !r.TargetDigest.IsZero();
  return false;
}

// Works on a copy and changes the phase alone. A caller that crosses the import has to set or
// clear the target digest itself.
DatabaseRecovery AsPhase(DatabaseRecovery r, std::string_view phase) {
  r.Phase = std::string(phase);
  return r;
}

// The newest generation, together with the sealed bytes its state was read from, which a later
// replacement needs.
struct Chain {
  DatabaseRecovery Record;
  SecretBytes StateBytes;  // empty: the newest generation has only its intent
};

// Walks the generations in order and returns the newest. Any gap, broken link or disagreement
// between the files of one generation fails the whole chain.
Result<Chain> ReadChain(std::string_view dir, std::string_view masterKey, const Base& base) {
  auto n = databaseRecoveryGeneration(dir);
  if (!n) return Fail(n.error());
  Chain out;
  // No restore files: the default record with version 0 is returned as a success.
  if (*n == 0) return out;
  std::optional<DatabaseRecovery> previous;
  // Starting at 1 exposes gaps. If only files of generation 3 exist, the intent of generation 1
  // cannot be read and the chain is refused.
  for (std::uint64_t i = 1; i <= *n; ++i) {
    DatabaseRecovery intent;
    if (ReadRecord(dir, databaseRecoveryName(i, kRestoreKindIntent), label::kDatabaseRestoreIntent, masterKey, intent))
      return Fail(kErrProfile);
    if (!ValidDatabaseRecovery(intent, base.Profile, base.Binding) || intent.Generation != i ||
        intent.Phase != kPhasePrepared)
      return Fail(kErrProfile);
    // A new generation may only follow an activated one. It must begin at the database the
    // previous one ended with, name that record by its digest, and use a new operation ID.
    if (previous) {
      auto digest = databaseRecoveryDigest(*previous);
      if (previous->Phase != kPhaseActivated || intent.Source != previous->Target ||
          intent.InitialSource != previous->InitialSource || !digest || intent.PreviousActivation != *digest ||
          intent.Evidence.OperationID == previous->Evidence.OperationID)
        return Fail(kErrProfile);
    }

    DatabaseRecovery state;
    SecretBytes stateBytes;
    DatabaseRecovery activated;
    const Error stateErr = ReadRecord(dir, databaseRecoveryName(i, kRestoreKindState), label::kDatabaseRestoreState,
                                      masterKey, state, &stateBytes);
    const Error activationErr = ReadRecord(dir, databaseRecoveryName(i, kRestoreKindActivation),
                                           label::kDatabaseRestoreActivation, masterKey, activated);
    const bool stateMissing = errors::Is(stateErr, keyvault::kErrKeyMissing);
    const bool activationMissing = errors::Is(activationErr, keyvault::kErrKeyMissing);
    // A lone intent is a prepared restore and is allowed only for the newest generation. The state
    // bytes stay empty, which later tells WriteState to create the file.
    if (i == *n && stateMissing && activationMissing) {
      out.Record = std::move(intent);
      return out;
    }
    // A missing state is refused from here on: either a newer generation exists or there is an
    // activation file without its state. Only the activation file may be missing.
    if (stateErr || (activationErr && !activationMissing)) return Fail(kErrProfile);
    // Taking the state back to the prepared phase, with its target digest cleared, must give the
    // intent again. So nothing but the phase and that digest can have changed since the restore
    // was prepared.
    DatabaseRecovery asIntent = AsPhase(state, kPhasePrepared);
    asIntent.TargetDigest = Digest{};
    if (!ValidDatabaseRecovery(state, base.Profile, base.Binding) || asIntent != intent) return Fail(kErrProfile);
    // The activation file is written before the state is replaced. An activated state without it
    // is therefore refused, while an activation file beside an imported state is what a stop
    // between the two writes leaves. The state is returned as imported then, so the activation can
    // be repeated.
    if (activationMissing) {
      if (state.Phase == kPhaseActivated) return Fail(kErrProfile);
    } else if (state.Phase == kPhasePrepared || activated != AsPhase(state, kPhaseActivated)) {
      return Fail(kErrProfile);
    }
    if (i == *n) {
      out.Record = std::move(state);
      out.StateBytes = std::move(stateBytes);
      return out;
    }
    // Whether this generation was activated is checked in the next round, when its successor
    // relies on it.
    previous = std::move(state);
  }
  return Fail(kErrProfile);
}

// The newest record, when it is the one the operation names.
Result<Chain> ForUpdate(std::string_view dir, std::string_view masterKey, std::string_view role,
                        std::string_view operationID, const Digest& targetDigest) {
  auto base = RecoveryBase(dir, masterKey, role, true);
  if (!base) return Fail(base.error());
  auto chain = ReadChain(dir, masterKey, *base);
  if (!chain) return Fail(chain.error());
  // Version 0 means there is no restore to update. A wrong operation or digest gives the read-back
  // error, which keeps a mistaken request apart from damaged files, reported as kErrProfile.
  if (chain->Record.Version == 0 || chain->Record.Evidence.OperationID != operationID || targetDigest.IsZero() ||
      targetDigest != chain->Record.ExpectedTargetDigest)
    return Fail(keyvault::kErrReadbackFailed);
  return chain;
}

// The first state of a generation is created, later ones replace it. The replacement is given the
// sealed bytes that ReadChain read as well as the new ones, so the chain must come from the same
// operation.
Error WriteState(std::string_view dir, std::string_view masterKey, const Chain& chain, const DatabaseRecovery& next) {
  auto sealed = SealRecord(masterKey, label::kDatabaseRestoreState, next);
  if (!sealed) return sealed.error();
  const std::string path = filePath(dir, databaseRecoveryName(next.Generation, kRestoreKindState));
  if (chain.StateBytes.empty()) return vaultWrites().Create(path, sealed->View(), kRecoveryFileCap);
  return vaultWrites().Replace(path, chain.StateBytes.View(), sealed->View(), kRecoveryFileCap);
}

// Inspects the whole chain again after a write and compares the newest record with the one
// intended. Success is reported only for what can be read back from disk.
Result<DatabaseRecovery> Verify(std::string_view dir, std::string_view masterKey, std::string_view role,
                                const DatabaseRecovery& written) {
  auto got = InspectDatabaseRecovery(dir, masterKey, role);
  if (!got) return Fail(got.error());
  if (*got != written) return Fail(keyvault::kErrReadbackFailed);
  return got;
}

}  // namespace

// One digest covers the cleaned directory path and the other the sealed runtime file. An
// installation at another path, or with a new runtime file, therefore no longer matches its old
// records.
recoveryBinding computeRecoveryBinding(std::string_view dir, std::string_view runtimeBytes) {
  return recoveryBinding{1, SHA256(path::Clean(dir)), SHA256(runtimeBytes)};
}

bool validRecoveryEvidence(const RecoveryEvidence& e) {
  for (const std::string* id : {&e.OperationID, &e.BackupID, &e.SafetyBackupID}) {
    // The names "." and ".." consist of permitted characters only and would pass the test below,
    // so they are excluded here.
    if (id->empty() || id->size() > kMaxEvidenceID || *id == "." || *id == "..") return false;
    if (!std::all_of(id->begin(), id->end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_';
        }))
      return false;
  }
  return !e.BackupDigest.IsZero() && !e.SafetyDigest.IsZero();
}

std::string databaseRecoveryName(std::uint64_t generation, std::string_view kind) {
  // Twenty digits are enough for the largest 64-bit number, so names of one kind sort by
  // generation. Generation 7 is written as nineteen zeros and a 7.
  return Sprintf("%s%020d.%s.sealed", kDatabaseRestorePrefix, generation, kind);
}

std::string_view databaseRecoveryLabel(std::string_view kind) {
  if (kind == kRestoreKindIntent) return label::kDatabaseRestoreIntent;
  if (kind == kRestoreKindState) return label::kDatabaseRestoreState;
  if (kind == kRestoreKindActivation) return label::kDatabaseRestoreActivation;
  // The empty label marks an unknown kind; databaseRecoveryGeneration relies on this to refuse
  // such file names.
  return {};
}

// Hashes the plain JSON and not the sealed file, so the digest depends only on the record's
// contents.
Result<Digest> databaseRecoveryDigest(const DatabaseRecovery& record) {
  auto json = documentJSON(record);
  if (!json) return Fail(json.error());
  return SHA256(json->View());
}

// Returns the highest generation found in the file names, or 0 when there is none. It opens no
// file and does not notice gaps, which ReadChain finds. One malformed name with the restore prefix
// fails the whole directory instead of being skipped.
Result<std::uint64_t> databaseRecoveryGeneration(std::string_view dir) {
  auto names = directoryNames(dir);
  if (!names) return Fail(names.error());
  std::uint64_t highest = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kDatabaseRestorePrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kDatabaseRestorePrefix.size());
    const std::size_t dot1 = rest.find('.');
    // Without the check, adding 1 to npos would wrap to 0 and start the search again at the
    // beginning.
    const std::size_t dot2 = dot1 == rest.npos ? rest.npos : rest.find('.', dot1 + 1);
    // Exactly two dots are allowed, so a copy with a further ending such as ".bak" is refused.
    if (dot2 == rest.npos || rest.find('.', dot2 + 1) != rest.npos) return Fail(kErrProfile);
    const std::string_view number = rest.substr(0, dot1);
    const std::string_view kind = rest.substr(dot1 + 1, dot2 - dot1 - 1);
    auto n = strconv::ParseUint(number, 10, 64);
    // Building the name again from the parsed number and comparing it leaves one accepted spelling
    // for each generation and kind.
    if (number.size() != 20 || databaseRecoveryLabel(kind).empty() || rest.substr(dot2 + 1) != "sealed" || !n ||
        *n < 1 || *n > kMaxRestoreGenerations || databaseRecoveryName(*n, kind) != name)
      return Fail(kErrProfile);
    highest = std::max(highest, *n);
  }
  return highest;
}

// The absence of any restore is a success with a version 0 record, so callers have to look at the
// version before using the other fields.
Result<DatabaseRecovery> InspectDatabaseRecovery(std::string_view dir, std::string_view masterKey,
                                                 std::string_view role) {
  auto base = RecoveryBase(dir, masterKey, role, true);
  if (!base) return Fail(base.error());
  auto chain = ReadChain(dir, masterKey, *base);
  if (!chain) return Fail(chain.error());
  return std::move(chain->Record);
}

Result<RecoverySource> InspectDatabaseRecoverySource(std::string_view dir, std::string_view masterKey,
                                                     std::string_view role) {
  auto base = RecoveryBase(dir, masterKey, role, true);
  if (!base) return Fail(kErrProfile);
  auto chain = ReadChain(dir, masterKey, *base);
  // Unlike the plain inspection, this call needs a restore to exist, and it reports every failure
  // as kErrProfile.
  if (!chain || chain->Record.Version == 0) return Fail(kErrProfile);
  Profile p = std::move(base->Profile);
  // The profile is returned with the DSN this restore reads from. In generation 2 that is the
  // target of generation 1, which differs from the DSN in the runtime file. The database section
  // is known to exist, since ReadChain refuses records for a profile without one.
  p.Postgres->DSN = SecretText(chain->Record.Source.DSN);
  return RecoverySource{std::move(p), std::move(chain->Record)};
}

Result<DatabaseRecovery> RecordDatabaseRecoveryImport(std::string_view dir, std::string_view masterKey,
                                                      std::string_view role, std::string_view operationID,
                                                      const Digest& targetDigest) {
  auto chain = ForUpdate(dir, masterKey, role, operationID, targetDigest);
  if (!chain) return Fail(chain.error());
  const DatabaseRecovery& current = chain->Record;
  // Only a prepared restore is written. One that is already imported or activated is returned
  // unchanged below and never falls back to an earlier phase.
  if (current.Phase == kPhasePrepared) {
    DatabaseRecovery next = AsPhase(current, kPhaseImported);
    next.TargetDigest = targetDigest;
    if (Error err = WriteState(dir, masterKey, *chain, next)) return Fail(err);
    return Verify(dir, masterKey, role, next);
  }
  if (current.TargetDigest == targetDigest) return current;  // a repeated import
  return Fail(keyvault::kErrReadbackFailed);
}

Result<DatabaseRecovery> ActivateDatabaseRecovery(std::string_view dir, std::string_view masterKey,
                                                  std::string_view role, std::string_view operationID,
                                                  const Digest& targetDigest) {
  auto chain = ForUpdate(dir, masterKey, role, operationID, targetDigest);
  if (!chain) return Fail(chain.error());
  const DatabaseRecovery& current = chain->Record;
  // An import must have been recorded first; a prepared restore cannot be activated directly.
  if (current.Phase == kPhasePrepared || current.TargetDigest != targetDigest)
    return Fail(keyvault::kErrReadbackFailed);
  // Repeating a completed activation returns the stored record and writes nothing.
  if (current.Phase == kPhaseActivated) return current;

  const DatabaseRecovery next = AsPhase(current, kPhaseActivated);
  // The activation file comes before the state because ReadChain accepts an imported state beside
  // it, but no activated state without it. In the other order, a stop between the two writes would
  // leave a chain that can no longer be read.
  auto sealed = SealRecord(masterKey, label::kDatabaseRestoreActivation, next);
  if (!sealed) return Fail(sealed.error());
  const std::string name = databaseRecoveryName(next.Generation, kRestoreKindActivation);
  if (Error err = vaultWrites().Create(filePath(dir, name), sealed->View(), kRecoveryFileCap)) {
    if (!errors::Is(err, keyvault::kErrKeyExists)) return Fail(err);
    // Left by an activation that stopped before the state was replaced: it must be this very record.
    DatabaseRecovery existing;
    if (ReadRecord(dir, name, label::kDatabaseRestoreActivation, masterKey, existing) || existing != next)
      return Fail(keyvault::kErrReadbackFailed);
  }
  if (Error err = WriteState(dir, masterKey, *chain, next)) return Fail(err);
  return Verify(dir, masterKey, role, next);
}

// Tells whether any server recovery file exists, without opening its seal. Both files are always
// tried, so a read error on the second is reported even when the first was found.
Result<bool> recoveryFootprint(std::string_view dir) {
  bool present = false;
  for (std::string_view name : {kRecoveryFenceFileName, kRecoveryStateFileName}) {
    auto read = keyvault::ReadCiphertext(filePath(dir, name), kRecoveryFileCap);
    if (read) {
      // Only the presence matters, so the contents are wiped at once.
      secret::Wipe(*read);
      present = true;
    } else if (!errors::Is(read.error(), keyvault::kErrKeyMissing)) {
      return Fail(kErrProfile);
    }
  }
  return present;
}

Result<ServerRecovery> InspectServerRecovery(std::string_view dir, std::string_view masterKey) {
  // The presence of server recovery files must not be refused here, as they are what is being
  // read.
  auto base = RecoveryBase(dir, masterKey, kRoleServer, false);
  if (!base) return Fail(base.error());
  recoveryBinding fence;
  ServerRecovery state;
  const Error fenceErr = ReadRecord(dir, kRecoveryFenceFileName, label::kServerRecoveryFence, masterKey, fence);
  const Error stateErr = ReadRecord(dir, kRecoveryStateFileName, label::kServerRecoveryState, masterKey, state);
  // Both files missing means no server recovery. If just one is missing, its error leads to the
  // refusal below, because fence and state are valid only as a pair.
  if (errors::Is(fenceErr, keyvault::kErrKeyMissing) && errors::Is(stateErr, keyvault::kErrKeyMissing))
    return ServerRecovery{};
  if (fenceErr || stateErr || fence != base->Binding || !ValidServerRecovery(state, base->Profile, base->Binding))
    return Fail(kErrProfile);
  return state;
}

Result<ServerRecoverySource> InspectServerRecoverySource(std::string_view dir, std::string_view masterKey) {
  // The inspection below returns only the record, so the profile is loaded separately here.
  auto base = RecoveryBase(dir, masterKey, kRoleServer, false);
  if (!base) return Fail(kErrProfile);
  auto state = InspectServerRecovery(dir, masterKey);
  // A version 0 record means that there is no recovery, which is an error for a caller that needs
  // its source.
  if (!state || state->Version == 0) return Fail(kErrProfile);
  return ServerRecoverySource{std::move(base->Profile), std::move(*state)};
}

}  // namespace veltrano::bootstrap
