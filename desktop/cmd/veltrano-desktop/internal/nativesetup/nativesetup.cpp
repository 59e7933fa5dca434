/*
 * Lets the page ask for a JSON set-up file through the window's open dialog. bind shares one
 * bridge between the lifecycle hooks, the bound SetupFiles object and the returned stop function.
 * The page's call takes no arguments; the bridge's result, a cancelled choice included, goes back
 * as JSON text.
 */
#include "desktop/cmd/veltrano-desktop/internal/nativesetup/nativesetup.h"

#include "base/json/record.h"
#include "desktop/internal/nativewindow/operations.h"

namespace veltrano::nativesetup {

nativewindow::OpenDialogOptions setupFileDialog() {
  nativewindow::OpenDialogOptions o;
  o.Filters = {{"JSON", "*.json"}};
  return o;
}

std::function<void()> bind(nativewindow::Options& options, nativewindow::OpenDialog dialog) {
  // Left empty when there is no dialog, which the bridge then reports as unavailable on a call
  // instead of calling into nothing.
  app::NativeSetupFilesBridge::chooser choose;
  if (dialog) {
    choose = [dialog = std::move(dialog)](const Context& ctx) { return dialog(ctx, setupFileDialog()); };
  }
  auto bridge = std::make_shared<app::NativeSetupFilesBridge>(std::move(choose));
  nativewindow::wrapLifecycle(
      options, [bridge](const Context& window) { bridge->start(window); }, [bridge] { bridge->stop(); });
  auto files = std::make_shared<SetupFiles>(bridge);
  options.Bind.push_back(files);
  options.Objects.push_back({"nativesetup",
                             "SetupFiles",
                             {{"ChooseSetupFile", [files](const Context&, const json::Value&) -> Result<std::string> {
                                 auto chosen = files->ChooseSetupFile();
                                 // Failures alone take this path; a cancelled dialog is a normal
                                 // result with canceled set to true.
                                 if (!chosen) return Fail(chosen.error());
                                 return json::Marshal(*chosen);
                               }}}});
  // Holds the bridge by shared pointer, so the caller may still stop it after the options are
  // gone.
  return [bridge] { bridge->stop(); };
}

}  // namespace veltrano::nativesetup
