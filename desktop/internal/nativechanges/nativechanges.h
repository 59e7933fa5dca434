// Binds the data-change relay into a native window: the relay object, and its start and stop with the
// window's start-up and shut-down hooks.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "server/app/native_changes.h"

namespace veltrano::nativechanges {

// What the relay needs of the window's options.
struct WindowOptions {
  std::shared_ptr<http::Handler> Handler;   // the window's in-process handler
  std::vector<std::shared_ptr<void>> Bind;  // the objects bound into the window
  std::function<void(const Context&)> OnStartup;
  std::function<void(const Context&)> OnShutdown;
};

// Creates the relay, binds it and wraps the hooks; the returned closer stops the relay.
std::function<void()> Bind(WindowOptions& options, app::nativeEmitter emit);

}  // namespace veltrano::nativechanges
