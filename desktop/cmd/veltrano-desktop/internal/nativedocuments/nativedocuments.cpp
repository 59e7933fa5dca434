/*
 * Lets the page save a document through the window's save dialog. bind creates one bridge and
 * shares it between the window's lifecycle hooks, the bound Documents object and the stop function
 * it returns. A page call arrives as JSON arguments, passes through Documents to the bridge and
 * goes back as JSON text. The bridge needs the window's context, so a save succeeds only between
 * startup and shutdown.
 */
#include "desktop/cmd/veltrano-desktop/internal/nativedocuments/nativedocuments.h"

#include "base/json/record.h"
#include "desktop/internal/nativewindow/operations.h"

namespace veltrano::nativedocuments {

nativewindow::SaveDialogOptions documentDialog(std::string_view proposed) {
  nativewindow::SaveDialogOptions o;
  o.DefaultFilename = std::string(proposed);
  o.Filters = {{"PDF", "*.pdf"}};
  return o;
}

std::function<void()> bind(nativewindow::Options& options, nativewindow::SaveDialog dialog) {
  // Stays empty without a dialog. Wrapping a missing dialog in the lambda would make the chooser
  // look set and hide the gap from the bridge.
  app::NativeDocumentFiles::chooser choose;
  if (dialog) {
    choose = [dialog = std::move(dialog)](const Context& ctx, std::string_view proposed) {
      return dialog(ctx, documentDialog(proposed));
    };
  }
  auto bridge = std::make_shared<app::NativeDocumentFiles>(std::move(choose));
  nativewindow::wrapLifecycle(
      options, [bridge](const Context& window) { bridge->start(window); }, [bridge] { bridge->stop(); });
  auto documents = std::make_shared<Documents>(bridge);
  options.Bind.push_back(documents);
  options.Objects.push_back(
      {"nativedocuments",
       "Documents",
       {{"SaveDocument", [documents](const Context&, const json::Value& args) -> Result<std::string> {
           // Arguments go by position: 0 is the proposed name, 1 the Base64 contents. A bad one is
           // answered with its error before a dialog opens.
           auto name = nativewindow::stringArg(args, 0);
           if (!name) return Fail(name.error());
           auto contents = nativewindow::stringArg(args, 1);
           if (!contents) return Fail(contents.error());
           auto saved = documents->SaveDocument(*name, *contents);
           if (!saved) return Fail(saved.error());
           return json::Marshal(*saved);
         }}}});
  // The shutdown hook stops the same bridge, so its stop has to bear being called twice.
  return [bridge] { bridge->stop(); };
}

}  // namespace veltrano::nativedocuments
