#include "desktop/internal/nativechanges/nativechanges.h"

namespace veltrano::nativechanges {

std::function<void()> Bind(WindowOptions& options, app::nativeEmitter emit) {
  auto relay = app::NativeDataChanges::New(options.Handler, std::move(emit));
  options.Bind.push_back(relay);
  options.OnStartup = [relay, previous = std::move(options.OnStartup)](const Context& window) {
    relay->start(window);
    if (previous) previous(window);
  };
  options.OnShutdown = [relay, previous = std::move(options.OnShutdown)](const Context& ctx) {
    relay->stop();
    if (previous) previous(ctx);
  };
  return [relay] { relay->stop(); };
}

}  // namespace veltrano::nativechanges
