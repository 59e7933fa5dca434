// Recovery records: a database restore kept as a chain of sealed generations (prepared, imported,
// activated), and a server recovery described by a fence and a state file. Both are prepared outside
// these programs; here they are read, checked against this installation and, for a database restore,
// moved forward safely after any crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/profile.h"

namespace veltrano::bootstrap {

using RecoveryPhase = std::string;
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseImported = "imported";
inline constexpr std::string_view kPhaseActivated = "activated";

inline constexpr std::string_view kDatabaseRestorePrefix = "database-restore-";
inline constexpr std::string_view kRestoreKindIntent = "intent";
inline constexpr std::string_view kRestoreKindState = "state";
inline constexpr std::string_view kRestoreKindActivation = "activation";
inline constexpr std::uint64_t kMaxRestoreGenerations = 1024;
inline constexpr std::size_t kRecoveryJSONLimit = 32768;
inline constexpr std::int64_t kRecoveryFileCap = 65536;
inline constexpr std::string_view kRecoveryFenceFileName = "restore-fence.sealed";
inline constexpr std::string_view kRecoveryStateFileName = "restore-state.sealed";

struct DatabaseTarget {
  std::string Driver;
  std::string DSN;

  std::string String() const { return "database target (redacted)"; }
  friend bool operator==(const DatabaseTarget&, const DatabaseTarget&) = default;
  static void JsonFields(json::Fields<DatabaseTarget>& f) {
    f.Field("Driver", &DatabaseTarget::Driver);
    f.Field("DSN", &DatabaseTarget::DSN);
  }
};

struct RecoveryEvidence {
  std::string OperationID;
  std::string BackupID;
  std::string SafetyBackupID;
  Digest BackupDigest;
  Digest SafetyDigest;

  std::string String() const { return "server recovery evidence (redacted)"; }
  friend bool operator==(const RecoveryEvidence&, const RecoveryEvidence&) = default;
  static void JsonFields(json::Fields<RecoveryEvidence>& f) {
    f.Field("OperationID", &RecoveryEvidence::OperationID);
    f.Field("BackupID", &RecoveryEvidence::BackupID);
    f.Field("SafetyBackupID", &RecoveryEvidence::SafetyBackupID);
    f.Field("BackupDigest", &RecoveryEvidence::BackupDigest);
    f.Field("SafetyDigest", &RecoveryEvidence::SafetyDigest);
  }
};

// Ties a record to one installation: its cleaned directory path and its exact runtime file.
struct recoveryBinding {
  std::int64_t Version = 0;
  Digest Installation;
  Digest Activation;

  friend bool operator==(const recoveryBinding&, const recoveryBinding&) = default;
  static void JsonFields(json::Fields<recoveryBinding>& f) {
    f.Field("Version", &recoveryBinding::Version);
    f.Field("Installation", &recoveryBinding::Installation);
    f.Field("Activation", &recoveryBinding::Activation);
  }
};

struct DatabaseRecovery {
  std::int64_t Version = 0;  // 0: no recovery
  bootstrap::Role Role;
  Digest Installation;
  Digest Activation;
  std::uint64_t Generation = 0;
  RecoveryPhase Phase;
  DatabaseTarget InitialSource;
  DatabaseTarget Source;
  DatabaseTarget Target;
  Digest PreviousActivation;
  RecoveryEvidence Evidence;
  Digest ExpectedTargetDigest;
  Digest TargetDigest;

  std::string String() const { return "database recovery (redacted)"; }
  friend bool operator==(const DatabaseRecovery&, const DatabaseRecovery&) = default;
  static void JsonFields(json::Fields<DatabaseRecovery>& f) {
    f.Field("Version", &DatabaseRecovery::Version);
    f.Field("Role", &DatabaseRecovery::Role);
    f.Field("Installation", &DatabaseRecovery::Installation);
    f.Field("Activation", &DatabaseRecovery::Activation);
    f.Field("Generation", &DatabaseRecovery::Generation);
    f.Field("Phase", &DatabaseRecovery::Phase);
    f.Field("InitialSource", &DatabaseRecovery::InitialSource);
    f.Field("Source", &DatabaseRecovery::Source);
    f.Field("Target", &DatabaseRecovery::Target);
    f.Field("PreviousActivation", &DatabaseRecovery::PreviousActivation);
    f.Field("Evidence", &DatabaseRecovery::Evidence);
    f.Field("ExpectedTargetDigest", &DatabaseRecovery::ExpectedTargetDigest);
    f.Field("TargetDigest", &DatabaseRecovery::TargetDigest);
  }
};

struct ServerRecovery {
  std::int64_t Version = 0;  // 0: no server recovery
  Digest Installation;
  Digest Activation;
  std::uint64_t Generation = 0;
  RecoveryPhase Phase;
  std::string SourceDSN;
  std::string TargetDSN;
  RecoveryEvidence Evidence;
  Digest TargetDigest;

  std::string String() const { return "server recovery state (redacted)"; }
  friend bool operator==(const ServerRecovery&, const ServerRecovery&) = default;
  static void JsonFields(json::Fields<ServerRecovery>& f) {
    f.Field("Version", &ServerRecovery::Version);
    f.Field("Installation", &ServerRecovery::Installation);
    f.Field("Activation", &ServerRecovery::Activation);
    f.Field("Generation", &ServerRecovery::Generation);
    f.Field("Phase", &ServerRecovery::Phase);
    f.Field("SourceDSN", &ServerRecovery::SourceDSN);
    f.Field("TargetDSN", &ServerRecovery::TargetDSN);
    f.Field("Evidence", &ServerRecovery::Evidence);
    f.Field("TargetDigest", &ServerRecovery::TargetDigest);
  }
};

// ---------------------------------------------------------------------------------------------------
// Database restores.

Result<DatabaseRecovery> InspectDatabaseRecovery(std::string_view dir, std::string_view masterKey,
                                                 std::string_view role);
struct RecoverySource {
  bootstrap::Profile Profile;
  DatabaseRecovery Record;
};
// The active profile with the newest record's source DSN in place of its own, and that record.
Result<RecoverySource> InspectDatabaseRecoverySource(std::string_view dir, std::string_view masterKey,
                                                     std::string_view role);
// "prepared" to "imported", with the fingerprint measured on the filled target.
Result<DatabaseRecovery> RecordDatabaseRecoveryImport(std::string_view dir, std::string_view masterKey,
                                                      std::string_view role, std::string_view operationID,
                                                      const Digest& targetDigest);
// "imported" to "activated".
Result<DatabaseRecovery> ActivateDatabaseRecovery(std::string_view dir, std::string_view masterKey,
                                                  std::string_view role, std::string_view operationID,
                                                  const Digest& targetDigest);
// The highest restore generation, 0 when there is none; any malformed restore name is the profile error.
Result<std::uint64_t> databaseRecoveryGeneration(std::string_view dir);
std::string databaseRecoveryName(std::uint64_t generation, std::string_view kind);
std::string_view databaseRecoveryLabel(std::string_view kind);
// SHA-256 over the record's compact JSON form.
Result<Digest> databaseRecoveryDigest(const DatabaseRecovery& record);

// ---------------------------------------------------------------------------------------------------
// Server recovery.

Result<ServerRecovery> InspectServerRecovery(std::string_view dir, std::string_view masterKey);
struct ServerRecoverySource {
  bootstrap::Profile Profile;
  ServerRecovery Record;
};
Result<ServerRecoverySource> InspectServerRecoverySource(std::string_view dir, std::string_view masterKey);
// Whether either server recovery file exists; a file that cannot be read is the profile error.
Result<bool> recoveryFootprint(std::string_view dir);

// ---------------------------------------------------------------------------------------------------
// Shared.

// {1, SHA-256 of the cleaned directory path, SHA-256 of the runtime file's bytes}.
recoveryBinding computeRecoveryBinding(std::string_view dir, std::string_view runtimeBytes);
bool validRecoveryEvidence(const RecoveryEvidence& e);

}  // namespace veltrano::bootstrap
