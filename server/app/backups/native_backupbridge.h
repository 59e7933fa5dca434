// The server window's backup bridge: the operating system's dialogs pick the file or folder, the
// controller moves the bytes, one operation at a time; every failure reaches the page as a code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"

namespace veltrano::app {

struct NativeRestoreResult {
  std::string Pharmacy, BackupCreatedAt, Program;
  std::map<std::string, std::int64_t> Restored;
  std::int64_t Kept = 0, ProtocolEntries = 0;
  bool ReleaseSignaturesVerifiable = false, RestartRequired = false;
  static void JsonFields(json::Fields<NativeRestoreResult>& f);
};

struct NativeBackupSaved {
  bool Canceled = false;
  std::string FileName;
  std::int64_t SizeBytes = 0;
  static void JsonFields(json::Fields<NativeBackupSaved>& f);
};

struct NativeBackupRestore {
  bool Canceled = false;
  std::string FileName;
  std::optional<NativeRestoreResult> Result;
  static void JsonFields(json::Fields<NativeBackupRestore>& f);
};

struct NativeFolderChoice {
  bool Canceled = false;
  std::string Path;
  static void JsonFields(json::Fields<NativeFolderChoice>& f);
};

// Each answers the chosen path, empty when the user cancelled; an absent one makes its operation unavailable.
struct NativeBackupDialogs {
  std::function<Result<std::string>(const Context&, const std::string& name)> Save;
  std::function<Result<std::string>(const Context&)> Open;
  std::function<Result<std::string>(const Context&, const std::string& folder)> Folder;
};

class NativeBackupController {
 public:
  virtual ~NativeBackupController() = default;
  virtual Result<NativeBackupRestore> RestoreBackup(const Context& ctx, const std::string& path) = 0;
  virtual Result<NativeBackupSaved> SaveBackup(const Context& ctx, const std::string& name,
                                               const std::string& path) = 0;
  // Returns when no transfer runs.
  virtual void Wait() {}
};

class NativeBackupBridge {
 public:
  NativeBackupBridge(std::shared_ptr<NativeBackupController> controller, NativeBackupDialogs dialogs,
                     const log::Logger* logger = nullptr)
      : controller_(std::move(controller)), deps_(std::move(dialogs)), logger_(logger) {}
  ~NativeBackupBridge() { stop(); }
  NativeBackupBridge(const NativeBackupBridge&) = delete;
  NativeBackupBridge& operator=(const NativeBackupBridge&) = delete;

  // The window's start-up: a cancellable child of its context, unless the bridge was stopped.
  void startup(const Context& window);
  // Once: no new operation starts; running ones are awaited, then the controller's transfers.
  void stop();

  Result<NativeBackupSaved> SaveBackupAs(const std::string& name);
  Result<NativeBackupRestore> RestoreFromFile();
  Result<NativeFolderChoice> ChooseSecondaryFolder(const std::string& current);

 private:
  class admission;
  Result<Context> begin();
  void finish();
  Error publicError(std::string_view operation, const Error& err) const;
  Error dialogFailed(std::string_view dialog, const Error& err) const;
  void warn(std::string_view message, log::Attr first, log::Attr second) const;

  std::mutex mu_;
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  bool stopped_ = false;
  bool busy_ = false;
  int operations_ = 0;
  std::condition_variable idle_;
  std::once_flag once_;
  std::shared_ptr<NativeBackupController> controller_;
  NativeBackupDialogs deps_;
  const log::Logger* logger_;
};

}  // namespace veltrano::app
