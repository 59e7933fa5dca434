// Binds the data-change relay into a native window: the relay object, and its start and stop with the
// window's start-up and shut-down hooks.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "desktop/internal/nativewindow/options.h"
#include "server/app/native/native_changes.h"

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

// Bind over a window's options, with the relay's object app.NativeDataChanges (Open and Close) added
// to what the page can call.
std::function<void()> bindWindow(nativewindow::Options& options, app::nativeEmitter emit);

}  // namespace veltrano::nativechanges
