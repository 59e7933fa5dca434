// The workstation program's start: crash reporting, the start continuation, and the window with its
// options, bound objects and hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentkit/crashreport/runtime.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/io.h"
#include "desktop/internal/nativewindow/operations.h"
#include "desktop/internal/nativewindow/options.h"
#include "server/app/desktop/desktop_continuation.h"

namespace veltrano::desktopstart {

// Binds one native bridge into the window: appends its object, puts its start step in front of the
// start hook and its stop step in front of the shutdown hook, and answers its stop function.
using bridgeBinder =
    std::function<std::function<void()>(nativewindow::Options&, const nativewindow::windowOperations&)>;

// The start functions startDesktop runs on.
struct startupDependencies {
  std::shared_ptr<const sentry::Runtime> diagnostics;  // absent without crash reporting
  std::function<Result<app::Config>()> loadConfig;
  std::function<config::LogLevel(const app::Config&)> logLevel;
  std::function<bool(const app::Config&)> masterKeyEphemeral;
  app::DesktopHandlerBuilder buildHandler;
  std::function<Result<std::shared_ptr<http::Handler>>()> buildInstallationHandler;
  std::function<bool()> usesPlaceholderUI;
  std::function<Error(nativewindow::Options)> runWindow;
  std::function<app::LogSink(const app::Config&, std::shared_ptr<io::Writer>)> openLogSink;
  std::shared_ptr<io::Writer> output;
  // The shell's quit, events and dialogs, and the setup file chooser and the document save bridges
  // (nothing is bound for an absent one).
  nativewindow::windowOperations window;
  bridgeBinder bindSetup;
  bridgeBinder bindDocuments;
};

// The shipped program's functions over the window shell; crash reporting started for "desktop".
startupDependencies desktopDependencies(const std::shared_ptr<nativewindow::Shell>& shell);

// Builds the continuation and runs the window; blocks while the window is open. Everything is released
// once, crash reporting last.
[[nodiscard]] Error startDesktop(startupDependencies d);

// What "install-datadir" and "install-config" print on success; nothing on failure.
using installStep = std::function<Result<std::string>(std::string_view kind)>;
[[nodiscard]] Error installDataDirectory(const installStep& prepare, io::Writer& output);
[[nodiscard]] Error installDesktopConfiguration(const installStep& install, io::Writer& output);

}  // namespace veltrano::desktopstart
