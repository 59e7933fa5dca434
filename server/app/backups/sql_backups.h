// The SQL backups of the installation's one pharmacy: named by kind and second, published without
// replacing any file, verified by a full read-back, kept by count and by day, copied to an optional second
// folder, listed and opened for download, made before an update and by the automatic cycle; and the
// restore of an uploaded backup into an installation that holds none of the pharmacy's data yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/backups/release_attestor.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/serverbackup.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

struct Options;

inline constexpr std::string_view kBackupsFolderName = "backups";

// Another file already holds the name a backup is to be published under.
inline const Error kErrBackupNameTaken = errors::New("backup: the name is taken");

// "veltrano-auto-…" or "veltrano-manual-…" for the creation time in UTC, cut to the second.
std::string backupFileName(std::string_view kind, time::Time created);
// The backup a file name stands for (SizeBytes 0); none unless the whole name is a backup name of a valid
// instant.
std::optional<httpapi::ServerBackup> parseBackupName(std::string_view name);

// The in-memory run record; empty at every start.
struct backupState {
  time::Time lastRunAt;
  bool lastRunFailed = false;
  time::Time lastCopyAt;
  std::string lastCopyName;
  bool lastCopyFailed = false;
};

// The platform scope, then the pharmacy the installation serves.
Result<std::vector<tenant::ID>> scopesOf(const Context& ctx, const std::shared_ptr<store::Store>& store);
// The pharmacy's display name from its settings; empty when it cannot be read.
std::string boundPharmacyName(const Context& ctx, store::Store& store, const tenant::ID& pharmacy);

// Creates dir with its parents and shares it with the group (0770).
[[nodiscard]] Error ensureSharedDir(const std::string& dir);
// The backups of folder, newest first; a missing folder lists as empty.
Result<std::vector<httpapi::ServerBackup>> listBackups(const Context& ctx, const std::string& folder);
// What an operation answers for err: application and context errors unchanged, anything else logged
// with message and answered "backup.failed".
Error backupPublicError(const log::Logger& logger, std::string_view message, const Error& err);
// Takes mu, polling every 100 ms, until ctx ends (false).
bool lockWithin(const Context& ctx, std::mutex& mu);
// What a restore answers for err: the format's and the store's refusals by their codes, the rest as
// backupPublicError does.
Error restorePublicError(const log::Logger& logger, const Error& err);

// The setting record of the second backup folder.
struct storedSecondaryFolder {
  std::int64_t version = 1;
  std::string path;  // cleaned and absolute; empty once cleared
};
inline constexpr std::string_view kSecondaryFolderRecord = "backup-secondary-folder";
// The refusal word for a path's form on platform ("windows", "linux", …), or empty.
std::string secondaryFolderSyntax(std::string_view path, std::string_view platform);
// The refusal word for a folder that is missing, no folder or not writable, or empty; the write probe
// leaves no file behind.
std::string writableFolder(const std::string& path);
// "backup.secondary_folder_unavailable" with reason.
Error secondaryFolderRefusal(std::string_view reason);

using backupProducer = std::function<Error(io::Writer&)>;
using waitFunc = std::function<Error(const Context&, time::Duration)>;

class sqlBackups final : public httpapi::ServerBackups {
 public:
  // A manual backup, written, verified and kept.
  Result<httpapi::ServerBackup> Create(const Context& ctx);
  // The backups of the backups folder, newest first.
  Result<std::vector<httpapi::ServerBackup>> List(const Context& ctx);
  // One backup file opened for reading; the caller closes it.
  Result<httpapi::ServerBackupDownload> Open(const Context& ctx, std::string_view name);
  // Restores an uploaded backup into the installation's pharmacy while it holds no data; stream is read
  // to its end once.
  Result<httpapi::ServerRestoreResult> Restore(const Context& ctx, io::Reader* stream);
  Result<httpapi::ServerBackupStatus> Status(const Context& ctx);
  // The configured second folder, empty when none.
  Result<std::string> SecondaryFolder(const Context& ctx);
  // Checks, cleans and stores the second folder; a blank path clears it.
  [[nodiscard]] Error SetSecondaryFolder(const Context& ctx, std::string_view path);
  // The manual backup the update service makes before it installs.
  [[nodiscard]] Error beforeUpdate(const Context& ctx);
  // One attempt of the automatic cycle: the backup when one was made.
  Result<std::optional<httpapi::ServerBackup>> automatic(const Context& ctx);
  // Removes working files older than 6 hours that interrupted runs left behind.
  void sweepLeftovers(const Context& ctx);

  bool usable() const { return store_ && !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  const std::string& keyID() const { return keyID_; }

  // Seams for tests.
  waitFunc wait;
  // Runs on the published file, and on a copy's working file, before it is read back.
  std::function<void(const std::string& path)> beforeVerify;
  // The platform whose path rules the second folder follows.
  std::string platform;
  // The scopes of the installation; scopesOf over the store when empty.
  std::function<Result<std::vector<tenant::ID>>(const Context&)> scopes;
  // What the release attestations read.
  batchesReader batches;
  productTypesReader productTypes;

  // Steps, public for the cycles and tests.
  Result<httpapi::ServerBackup> create(const Context& ctx, const std::function<bool()>& lock);
  Error awaitFreeName(const Context& ctx, std::string_view kind);
  Result<httpapi::ServerBackup> write(const Context& ctx, std::string_view kind);
  Error prepareDir();
  struct pharmacy {
    tenant::ID id;
    std::string name;
  };
  Result<pharmacy> backupPharmacy(const Context& ctx);
  Error publishShared(const std::string& target, const backupProducer& producer);
  Error publishPrivate(const std::string& target, const backupProducer& producer);
  Result<std::int64_t> verify(const std::string& name);
  struct openedFile {
    int fd = -1;
    std::int64_t size = 0;
  };
  Result<openedFile> openFile(std::string_view name);
  void prune(const std::string& folder, std::string_view kind);
  void publishBackups();
  void sweepFolder(const std::string& folder, bool (*pattern)(std::string_view));
  store::sqlbackup::AttestFunc attestor(const tenant::ID& pharmacy) const;
  void copyToSecondary(const Context& ctx, const std::string& name, std::string_view kind, time::Time created,
                       std::int64_t size);
  [[nodiscard]] Error copyFile(const std::string& name, const std::string& folder);
  Result<std::string> spool(io::Reader& stream);
  struct restoreCheck {
    bool allowed = false;
    std::string blocker;
  };
  Result<restoreCheck> restoreAllowed(const Context& ctx);
  backupState state();

  std::mutex operation;
  std::mutex copying;

 private:
  friend std::shared_ptr<sqlBackups> newSQLBackups(std::shared_ptr<store::Store> store, std::string folder,
                                                   bool isPrivate, std::string_view masterKey,
                                                   std::shared_ptr<time::Clock> clock,
                                                   std::optional<log::Logger> logger, int keepAutomatic);

  std::shared_ptr<store::Store> store_;
  std::string dir_;
  bool private_ = false;
  std::string keyID_;
  std::string masterKey_;
  std::shared_ptr<time::Clock> now_;
  log::Logger log_ = log::Default();
  int keepAutomatic_ = 14;
  int keepManual_ = 30;
  std::mutex mu_;
  backupState state_;
  // Whether the one line that the demonstration is not backed up was logged.
  std::atomic<bool> rehearsalNoted_{false};

 public:
  ~sqlBackups() override;
};

// The service over folder; the system clock and the process logger when absent; keepAutomatic 14 unless
// above 0. An unusable master key leaves keyID and the attestations empty.
std::shared_ptr<sqlBackups> newSQLBackups(std::shared_ptr<store::Store> store, std::string folder, bool isPrivate,
                                          std::string_view masterKey, std::shared_ptr<time::Clock> clock,
                                          std::optional<log::Logger> logger, int keepAutomatic);

// The service of an installation: the folder "backups" of the data directory (none when it is blank).
std::shared_ptr<sqlBackups> installationBackups(std::shared_ptr<store::Store> store, const Options& options);

}  // namespace veltrano::app
