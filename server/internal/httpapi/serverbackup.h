// The backups the server window lists, makes, downloads and restores through ServerBackups, and their status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/io.h"
#include "base/time/time.h"

namespace veltrano::httpapi {

// One SQL backup file of the server's backups folder.
struct ServerBackup {
  std::string Name;      // the file name, no folder
  std::string Kind;      // "automatic" or "manual"
  time::Time CreatedAt;  // UTC, whole seconds, from the name
  std::int64_t SizeBytes = 0;

  friend bool operator==(const ServerBackup&, const ServerBackup&) = default;
};

// An open backup file for download; closed when it goes.
class ServerBackupStream : public io::Reader {
 public:
  [[nodiscard]] virtual Error Close() = 0;
};

struct ServerBackupDownload {
  std::unique_ptr<ServerBackupStream> Stream;
  ServerBackup Backup;
};

// What a restore of an uploaded backup wrote.
struct ServerRestoreResult {
  std::string Pharmacy;  // from the backup's header
  time::Time BackupCreatedAt;
  std::string Program;
  std::map<std::string, std::int64_t> Restored;  // documents per collection
  std::int64_t Kept = 0;
  std::int64_t JournalEntries = 0;
  // The backup was made under this installation's master key.
  bool ReleaseSignaturesVerifiable = false;
  bool RestartRequired = false;
};

// What the backup page shows.
struct ServerBackupStatus {
  std::optional<ServerBackup> LastAutomatic;
  time::Time LastRunAt;  // zero before the first counted automatic attempt since start
  bool LastRunFailed = false;
  std::string SecondaryFolder;
  time::Time LastCopyAt;
  std::string LastCopyName;
  bool LastCopyFailed = false;
  std::string LastCopyError;  // an error code, empty unless LastCopyFailed
  bool RestoreAllowed = false;
  std::string RestoreBlocker;  // "setup_incomplete" or "installation_not_empty"; empty when allowed
};

}  // namespace veltrano::httpapi
