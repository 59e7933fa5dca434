/*
 * Lets the page save the connection file through the window's save dialog. Bind builds one
 * controller and shares it between the window's hooks, the bound ConnectionFiles object and the
 * returned close function. A save passes the page's text to the controller, which asks the dialog
 * for the place.
 */
#include "desktop/cmd/veltrano-server-native/internal/nativeconnection/nativeconnection.h"

#include "base/time/time.h"

namespace veltrano::nativeconnection {

Result<SaveResult> ConnectionFiles::SaveConnectionFile(std::string_view text) {
  // The success value tells whether the save was cancelled, so a closed dialog is a result; real
  // failures are turned into a connection file error.
  auto cancelled = controller_->Save(text);
  if (!cancelled) return Fail(app::ServerConnectionFileError(cancelled.error()));
  return SaveResult{*cancelled};
}

nativewindow::SaveDialogOptions connectionFileDialog() {
  nativewindow::SaveDialogOptions o;
  o.DefaultFilename = std::string(kDefaultFileName);
  o.Filters = {{"JSON", "*.json"}};
  return o;
}

std::function<void()> Bind(nativewindow::Options& options, nativewindow::SaveDialog dialog) {
  // Stays empty without a dialog, so the controller can tell that there is none.
  app::ConnectionFileController::chooserFunc chooser;
  if (dialog) {
    chooser = [dialog = std::move(dialog)](const Context& ctx) { return dialog(ctx, connectionFileDialog()); };
  }
  auto controller = std::make_shared<app::ConnectionFileController>([] { return time::Now(); }, std::move(chooser));
  // The existing hooks are moved into the controller, which returns the pair to use instead. Both
  // must be put back into options below, or the window would lose its earlier startup and shutdown
  // steps.
  auto hooks = controller->NativeLifecycle(std::move(options.OnStartup), std::move(options.OnShutdown));
  options.OnStartup = [controller, startup = std::move(hooks.startup)](const Context& ctx) { startup(ctx); };
  options.OnShutdown = [controller, shutdown = std::move(hooks.shutdown)](const Context& ctx) { shutdown(ctx); };
  options.Bind.push_back(std::make_shared<ConnectionFiles>(controller));
  // Holds the controller itself, so closing still works after the options have been destroyed.
  return [controller] { controller->Close(); };
}

}  // namespace veltrano::nativeconnection
