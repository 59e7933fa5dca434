// Binds the backup bridge into the server window and gives it the window's file dialogs.
#pragma once

#include <functional>
#include <memory>

#include "desktop/internal/nativewindow/options.h"
#include "server/app/backups/native_backupbridge.h"

namespace veltrano::nativebackup {

inline constexpr std::string_view kFolderTitle = "Zweiten Sicherungsordner wählen";

// The bound object: the bridge's three methods.
class Backups : public app::NativeBackupBridge {
 public:
  using NativeBackupBridge::NativeBackupBridge;
};

nativewindow::FileFilter backupFilter();

// Binds Backups and wraps the start-up and shut-down functions; the returned function stops the bridge.
std::function<void()> bind(nativewindow::Options& options, std::shared_ptr<app::NativeBackupController> controller,
                           nativewindow::SaveDialog save, nativewindow::OpenDialog open,
                           nativewindow::FolderDialog folder);

}  // namespace veltrano::nativebackup
