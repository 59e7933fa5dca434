/*
 * Finishes a recovery that was prepared earlier and returns the configuration of the runtime it
 * leads to. Under the bootstrap lock, a runtime that is already active is used as it stands;
 * otherwise the record and its source profile are checked as text first, and only then are the
 * databases opened. Verification holds source and target open together, checks both dumps and the
 * target's fingerprint, then records the import and activates, in that order. The result is read
 * back from the bootstrap folder, and each failure on the way collapses into one sentinel.
 */
#include "server/app/recovery/recovery_completion.h"

#include <cstring>
#include <filesystem>

#include "base/defer.h"
#include "base/text.h"
#include "server/app/common/cipher.h"
#include "server/app/native/native_lock.h"
#include "server/app/native/native_store.h"
#include "server/app/recovery/recovery_archive.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/recovery.h"
#include "server/internal/store/postgres/store.h"

namespace veltrano::app {
namespace {

namespace pg = store::postgres;

// Empty text passes, so the length has to be settled by the caller; both identifier checks compare
// the total size first.
bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool decimal(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view bytesOf(const bootstrap::Digest& d) {
  return {reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()};
}

// Bytes of another length are not copied and leave the digest as constructed. The caller has
// already matched the fingerprint against a digest's bytes, so the sizes agree there.
bootstrap::Digest digestOf(std::string_view bytes) {
  bootstrap::Digest d;
  if (bytes.size() == d.bytes.size()) std::memcpy(d.bytes.data(), bytes.data(), bytes.size());
  return d;
}

std::string inFolder(const std::string& dir, std::string_view folder, const std::string& name) {
  return (std::filesystem::path(dir) / folder / (name + ".dump")).string();
}

// The steps after the deadline begins, with the stores they open; any error means the sentinel.
Error verifyAndActivate(const Context& ctx, const Config& config, const bootstrap::DatabaseRecovery& record,
                        std::string_view dir, std::string_view key, const std::string& deployment) {
  auto source = openBackend(config, kInstalledStoreTimeout);
  if (!source) return source.error();
  // Deferred closes run in reverse order, target before source, and both are done before the
  // caller inspects the activated runtime.
  Defer closeSource([&] { (void)(*source)->Close(); });
  auto target = openNativeBackupTarget(ctx, record.Target.Driver, record.Target.DSN, config);
  if (!target) return target.error();
  Defer closeTarget([&] { (void)(*target)->Close(); });

  const std::string& data = config.DataDir();
  const auto& evidence = record.Evidence;
  if (Error err = verifyNativeRecoveryArchive(ctx, inFolder(data, "recovery", evidence.BackupID), source->get(), false,
                                              bytesOf(evidence.BackupDigest), config)) {
    return err;
  }
  if (Error err = verifyNativeRecoveryArchive(ctx, inFolder(data, "backups", evidence.SafetyBackupID), source->get(),
                                              true, bytesOf(evidence.SafetyDigest), config)) {
    return err;
  }
  auto fingerprint = storeFingerprint(ctx, target->get());
  if (!fingerprint) return fingerprint.error();
  // The target must still hold exactly what was measured when the recovery was prepared; one
  // differing byte stops here, before anything is written.
  if (*fingerprint != bytesOf(record.ExpectedTargetDigest)) return kErrRecoveryChanged;
  // Asked before each of the two record writes, because the verification can take long and
  // ownership may be lost meanwhile. The writes take no context, so ctx.Err() is what keeps a
  // lapsed deadline from reaching them.
  auto owned = [&]() -> Error {
    if (Error err = assertNativeBackupOwnership(ctx, source->get())) return err;
    if (Error err = assertNativeBackupOwnership(ctx, target->get())) return err;
    return ctx.Err();
  };
  if (Error err = owned()) return err;
  const bootstrap::Digest measured = digestOf(*fingerprint);
  auto imported = bootstrap::RecordDatabaseRecoveryImport(dir, key, deployment, evidence.OperationID, measured);
  if (!imported) return imported.error();
  if (Error err = owned()) return err;
  auto activated = bootstrap::ActivateDatabaseRecovery(dir, key, deployment, evidence.OperationID, measured);
  if (!activated) return activated.error();
  return {};
}

}  // namespace

bool chosenBackupID(std::string_view id) {
  constexpr std::string_view kPrefix = "selected-";
  return id.size() == kPrefix.size() + 32 && id.starts_with(kPrefix) && lowerHex(id.substr(kPrefix.size()));
}

bool safetyBackupID(std::string_view id) {
  // manual-YYYYMMDDTHHMMSS.nnnnnnnnnZ-<32 hex>
  if (id.size() != 66 || !id.starts_with("manual-")) return false;
  // After the seven characters of "manual-", 59 remain: date 0-7, T at 8, time 9-14, point at 15,
  // fraction 16-24, Z at 25, dash at 26, hexadecimal digits 27-58. The size check above keeps
  // these indexes in range.
  const std::string_view t = id.substr(7);
  return decimal(t.substr(0, 8)) && t[8] == 'T' && decimal(t.substr(9, 6)) && t[15] == '.' &&
         decimal(t.substr(16, 9)) && t[25] == 'Z' && t[26] == '-' && lowerHex(t.substr(27));
}

Result<std::shared_ptr<store::Store>> openNativeBackupTarget(const Context& ctx, std::string_view driver,
                                                             std::string_view dsn, const Config& config) {
  auto cipher = newStoreCipher(config.Inner().MasterKey);
  if (!cipher) return Fail(cipher.error());
  if (driver != "postgres") return Fail(apperr::New("backup.target_unavailable"));
  auto opened = pg::Open(ctx, dsn, *cipher, {pg::WithSealedDSN(), pg::WithMaxConns(2), pg::WithOwnerRuntime()});
  if (!opened) return Fail(opened.error());
  std::shared_ptr<pg::Store> s = *opened;
  Error err = s->AcquireExclusiveRuntime(ctx);
  if (!err) err = s->VerifyRuntime(ctx);
  // The caller receives only the error, so the opened store has to be closed here.
  if (err) {
    (void)s->Close();
    return Fail(err);
  }
  return std::shared_ptr<store::Store>(s);
}

Error assertNativeBackupOwnership(const Context& ctx, store::Store* s) {
  // Looks through wrappers until a PostgreSQL store appears: under two wrappers it is found at
  // depth 2. The limit ends a chain that wraps itself, and 64 or more wrappers count as a failure,
  // not as a pass.
  for (int depth = 0; depth < 64; ++depth) {
    if (s == nullptr) return apperr::New("backup.target_unavailable");
    if (auto* owned = dynamic_cast<pg::Store*>(s)) return owned->AssertExclusiveRuntime(ctx);
    auto* w = dynamic_cast<store::Wrapper*>(s);
    if (w == nullptr) return {};
    s = w->Unwrap();
  }
  return apperr::New("backup.target_unavailable");
}

Result<Config> completeNativeBackupRecovery(const config::Lookup& lookup, std::string_view key,
                                            std::string_view bootstrapDirectory) {
  return completeNativeBackupRecoveryWithin(lookup, key, bootstrapDirectory, kRecoveryDeadline);
}

Result<Config> completeNativeBackupRecoveryWithin(const config::Lookup& lookup, std::string_view key,
                                                  std::string_view bootstrapDirectory,
                                                  std::chrono::nanoseconds deadline) {
  // The cause is neither returned nor logged: the maintenance surface shows the recovery's state.
  const auto refused = [] { return Result<Config>(Fail(bootstrap::kErrRecoveryMaintenance)); };
  const auto provider = config::Ask(lookup, "VELTRANO_KEY_PROVIDER");
  // Decided before the lock is taken, so a refusal here creates no lock file. Surrounding blanks
  // are accepted: " os " passes, "osx" does not.
  if (!provider || text::TrimSpace(*provider) != "os") return refused();
  const std::string deployment = config::Ask(lookup, "VELTRANO_DEPLOYMENT").value_or("");
  auto lock = takeNativeBootstrapLock(lookup);
  if (!lock) return refused();
  Defer unlock([&] { (void)(*lock)->Close(); });

  std::optional<bootstrap::Profile> activeProfile;
  // An activated recovery needs neither dumps nor databases, so later starts skip the
  // verification.
  if (auto active = inspectActivatedRuntime(lookup, key, bootstrapDirectory);
      active && active->State == bootstrap::kStateActive) {
    activeProfile = active->Profile;
  } else {
    auto source = bootstrap::InspectDatabaseRecoverySource(bootstrapDirectory, key, deployment);
    if (!source || source->Record.ExpectedTargetDigest.IsZero()) return refused();
    const bootstrap::DatabaseRecovery& record = source->Record;
    // An imported record means an earlier start ended before activation; it goes through the whole
    // verification again.
    if (record.Phase != bootstrap::kPhasePrepared && record.Phase != bootstrap::kPhaseImported) return refused();
    Defer wipeListener([&] { wipeListenerKeys(source->Profile); });
    auto config = configFromRuntimeProfile(lookup, key, source->Profile);
    if (!config) return refused();
    Defer wipeKey([&] { wipeConfigSecrets(*config); });
    if (config->Inner().Deployment != config::Deployment::kServer) return refused();
    if (record.Source.Driver != "postgres" || record.Source.DSN != config->Inner().Database.DSN) return refused();
    const auto& evidence = record.Evidence;
    // With both ids equal, one form check covers them. The forms admit no path separator, which
    // matters because the ids become file names in inFolder.
    if (evidence.OperationID != evidence.BackupID || !chosenBackupID(evidence.BackupID) ||
        !safetyBackupID(evidence.SafetyBackupID)) {
      return refused();
    }
    auto [ctx, cancel] = WithTimeout(Context(), deadline);
    Defer cancelling([cancel = cancel] { cancel(); });
    if (verifyAndActivate(ctx, *config, record, bootstrapDirectory, key, deployment)) return refused();
    // Activation is confirmed by reading the state again, and the profile comes from there, not
    // from the record held in memory.
    auto after = inspectActivatedRuntime(lookup, key, bootstrapDirectory);
    if (!after || after->State != bootstrap::kStateActive) return refused();
    activeProfile = after->Profile;
  }
  if (!activeProfile) return refused();
  // Built anew from the active profile; the configuration used for verification belonged to the
  // source and was wiped when its block ended.
  auto config = configFromRuntimeProfile(lookup, key, *activeProfile);
  if (!config) return refused();
  return config;
}

}  // namespace veltrano::app
