/*
 * Connects the server window to a backup controller through file dialogs. Each public operation
 * passes begin, which admits one at a time and hands out the window's context, then asks a dialog
 * for a path; saving and restoring go on to the controller. An admission object gives the slot
 * back on every return. stop cancels that context and waits for the running operation, so startup
 * must come first and nothing is admitted after stop.
 */
#include "server/app/backups/native_backupbridge.h"

#include <cctype>
#include <filesystem>

#include <sys/stat.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/registry.h"

namespace veltrano::app {
namespace {

Error unavailable() { return errors::New("internal.unavailable"); }

// True for an empty string, so the caller has to check the length itself. The cast is needed
// because isdigit is undefined for negative char values.
bool digits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "veltrano-(auto|manual)-YYYYMMDD-HHMMSS.sql": one of the server's own backups.
bool serverBackupName(std::string_view name) {
  if (!name.starts_with("veltrano-") || !name.ends_with(".sql")) return false;
  name.remove_prefix(9);
  name.remove_suffix(4);
  if (name.starts_with("auto-")) {
    name.remove_prefix(5);
  } else if (name.starts_with("manual-")) {
    name.remove_prefix(7);
  } else {
    return false;
  }
  // What remains must be 8 digits, a dash and 6 digits, 15 characters in all. Only the shape
  // counts: "veltrano-auto-99999999-999999.sql" leaves "99999999-999999" and passes, though it is
  // no real time. No slash or dot can get through here.
  return name.size() == 15 && name[8] == '-' && digits(name.substr(0, 8)) && digits(name.substr(9));
}

std::string lastElement(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// stat follows links, so a link to a folder counts as one. A missing or unreachable path gives
// false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void NativeRestoreResult::JsonFields(json::Fields<NativeRestoreResult>& f) {
  f.Field("pharmacy", &NativeRestoreResult::Pharmacy);
  f.Field("backupCreatedAt", &NativeRestoreResult::BackupCreatedAt);
  f.Field("program", &NativeRestoreResult::Program);
  f.Field("restored", &NativeRestoreResult::Restored);
  f.Field("kept", &NativeRestoreResult::Kept);
  f.Field("protocolEntries", &NativeRestoreResult::ProtocolEntries);
  f.Field("releaseSignaturesVerifiable", &NativeRestoreResult::ReleaseSignaturesVerifiable);
  f.Field("restartRequired", &NativeRestoreResult::RestartRequired);
}

void NativeBackupSaved::JsonFields(json::Fields<NativeBackupSaved>& f) {
  f.Field("canceled", &NativeBackupSaved::Canceled);
  f.Field("fileName", &NativeBackupSaved::FileName, json::kOmitEmpty);
  f.Field("sizeBytes", &NativeBackupSaved::SizeBytes, json::kOmitEmpty);
}

void NativeBackupRestore::JsonFields(json::Fields<NativeBackupRestore>& f) {
  f.Field("canceled", &NativeBackupRestore::Canceled);
  f.Field("fileName", &NativeBackupRestore::FileName, json::kOmitEmpty);
  f.Field("result", &NativeBackupRestore::Result, json::kOmitEmpty);
}

void NativeFolderChoice::JsonFields(json::Fields<NativeFolderChoice>& f) {
  f.Field("canceled", &NativeFolderChoice::Canceled);
  f.Field("path", &NativeFolderChoice::Path, json::kOmitEmpty);
}

// Clears busy and uncounts the operation on every way out.
class NativeBackupBridge::admission {
 public:
  // Create it only after begin has succeeded: the destructor lowers a count that begin raised.
  explicit admission(NativeBackupBridge* b) : b_(b) {}
  ~admission() { b_->finish(); }

 private:
  NativeBackupBridge* b_;
};

void NativeBackupBridge::startup(const Context& window) {
  std::lock_guard lock(mu_);
  // A start-up that arrives after stop must not bring a live context back.
  if (stopped_) return;
  auto [child, cancel] = WithCancel(window);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
}

void NativeBackupBridge::stop() {
  // A second caller, such as the destructor, returns only once the first stop has finished.
  std::call_once(once_, [this] {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (cancel_) cancel_();
    ctx_.reset();
    cancel_ = nullptr;
    // The wait releases mu_ while it sleeps, which finish needs in order to lower the count.
    // Running operations hold their own copy of the context and learn of the end through the
    // cancellation above.
    idle_.wait(lock, [this] { return operations_ == 0; });
    lock.unlock();
    if (controller_) controller_->Wait();
  });
}

Result<Context> NativeBackupBridge::begin() {
  std::lock_guard lock(mu_);
  // Being unavailable is reported ahead of being busy, so a stopped bridge never asks the page to
  // try again later.
  if (stopped_ || !ctx_ || ctx_->Done() || !controller_) return Fail(unavailable());
  if (busy_) return Fail(errors::New("backup.busy"));
  // busy_ and operations_ change together under mu_, so the count is 0 or 1.
  busy_ = true;
  ++operations_;
  return *ctx_;
}

void NativeBackupBridge::finish() {
  std::lock_guard lock(mu_);
  busy_ = false;
  if (--operations_ == 0) idle_.notify_all();
}

Error NativeBackupBridge::dialogFailed(std::string_view dialog, const Error& err) const {
  warn("native backup: the file dialog failed", log::String("dialog", std::string(dialog)),
       log::String("cause", err.Text()));
  return unavailable();
}

void NativeBackupBridge::warn(std::string_view message, log::Attr first, log::Attr second) const {
  if (logger_) {
    logger_->Warn(message, std::move(first), std::move(second));
  } else {
    log::Default().Warn(message, std::move(first), std::move(second));
  }
}

Error NativeBackupBridge::publicError(std::string_view operation, const Error& err) const {
  // Only the code goes to the page; a wrapped cause is dropped. An error whose text is itself a
  // registered code passes as that code, and anything else is logged in full and becomes
  // backup.failed.
  if (auto app = apperr::From(err)) return errors::New(app->Code());
  if (apperr::StatusFor(err.Text())) return errors::New(err.Text());
  warn("native backup: the transfer failed", log::String("operation", std::string(operation)),
       log::String("cause", err.Text()));
  return errors::New("backup.failed");
}

Result<NativeBackupSaved> NativeBackupBridge::SaveBackupAs(const std::string& name) {
  auto ctx = begin();
  if (!ctx) return Fail(ctx.error());
  admission done(this);
  // Checked before the dialog opens, so the user is not asked where to put a file that cannot be a
  // server backup.
  if (!serverBackupName(name)) return Fail(errors::New("resource.not_found"));
  if (!deps_.Save) return Fail(unavailable());
  auto path = deps_.Save(*ctx, name);
  if (!path) return Fail(dialogFailed("save", path.error()));
  // The dialog may have stayed open while the window closed. A path picked by then is not used.
  if (ctx->Done()) return Fail(unavailable());
  if (path->empty()) return NativeBackupSaved{true, "", 0};
  auto saved = controller_->SaveBackup(*ctx, name, *path);
  if (!saved) return Fail(publicError("save", saved.error()));
  // The page learns the file's name but not the folder it went to.
  return NativeBackupSaved{saved->Canceled, lastElement(*path), saved->SizeBytes};
}

Result<NativeBackupRestore> NativeBackupBridge::RestoreFromFile() {
  auto ctx = begin();
  if (!ctx) return Fail(ctx.error());
  admission done(this);
  if (!deps_.Open) return Fail(unavailable());
  auto path = deps_.Open(*ctx);
  if (!path) return Fail(dialogFailed("open", path.error()));
  if (ctx->Done()) return Fail(unavailable());
  if (path->empty()) return NativeBackupRestore{true, "", std::nullopt};
  auto restored = controller_->RestoreBackup(*ctx, *path);
  if (!restored) return Fail(publicError("restore", restored.error()));
  return NativeBackupRestore{restored->Canceled, lastElement(*path), restored->Result};
}

Result<NativeFolderChoice> NativeBackupBridge::ChooseSecondaryFolder(const std::string& current) {
  auto ctx = begin();
  if (!ctx) return Fail(ctx.error());
  admission done(this);
  if (!deps_.Folder) return Fail(unavailable());
  // The dialog starts in the current folder only if that still exists; otherwise it gets an empty
  // string.
  auto path = deps_.Folder(*ctx, !current.empty() && isDirectory(current) ? current : std::string());
  if (!path) return Fail(dialogFailed("folder", path.error()));
  if (ctx->Done()) return Fail(unavailable());
  if (path->empty()) return NativeFolderChoice{true, ""};
  // Here the full path is returned, because the folder itself is the answer.
  return NativeFolderChoice{false, *path};
}

}  // namespace veltrano::app
