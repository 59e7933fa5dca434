// The backups the server window lists, makes and downloads through ServerBackups.
#pragma once

#include <cstdint>
#include <memory>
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

}  // namespace veltrano::httpapi
