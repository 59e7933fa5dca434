/*
 * Connects a backup controller to a native window. The window's file dialogs are adapted to the
 * form the bridge calls, and the bridge's start and stop are chained into the window's start-up
 * and shut-down hooks. The hooks, the bound list and the returned closer share one bridge, so it
 * lives as long as one of them does.
 */
#include "desktop/internal/nativebackup/nativebackup.h"

namespace veltrano::nativebackup {

nativewindow::FileFilter backupFilter() { return {"SQL-Sicherung (*.sql)", "*.sql"}; }

std::function<void()> bind(nativewindow::Options& options, std::shared_ptr<app::NativeBackupController> controller,
                           nativewindow::SaveDialog save, nativewindow::OpenDialog open,
                           nativewindow::FolderDialog folder) {
  app::NativeBackupDialogs dialogs;
  // An absent dialog leaves its slot empty, so the bridge can tell that it is missing; a wrapper
  // around it would look present.
  if (save) {
    dialogs.Save = [save = std::move(save)](const Context& ctx, const std::string& name) {
      nativewindow::SaveDialogOptions o;
      o.DefaultFilename = name;
      o.Filters = {backupFilter()};
      return save(ctx, o);
    };
  }
  if (open) {
    dialogs.Open = [open = std::move(open)](const Context& ctx) {
      return open(ctx, nativewindow::OpenDialogOptions{{backupFilter()}});
    };
  }
  if (folder) {
    dialogs.Folder = [folder = std::move(folder)](const Context& ctx, const std::string& start) {
      return folder(ctx, nativewindow::FolderDialogOptions{start, std::string(kFolderTitle), true});
    };
  }
  auto bridge = std::make_shared<Backups>(std::move(controller), std::move(dialogs));
  options.OnStartup = [bridge, previous = std::move(options.OnStartup)](const Context& ctx) {
    bridge->startup(ctx);
    if (previous) previous(ctx);
  };
  options.OnShutdown = [bridge, previous = std::move(options.OnShutdown)](const Context& ctx) {
    // Stop the bridge before the earlier hook runs, so that hook does not meet a backup operation
    // still under way.
    bridge->stop();
    if (previous) previous(ctx);
  };
  options.Bind.push_back(bridge);
  return [bridge] { bridge->stop(); };
}

}  // namespace veltrano::nativebackup
