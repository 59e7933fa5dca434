/*
 * Assembles one run of the workstation program from injected functions and takes it down again.
 * startDesktop builds the continuation, puts its handler and hooks into the window options, lets
 * the bridges add theirs, and blocks in runWindow. The release steps after it also cover a window
 * that returned without calling its shutdown hook, so each of them must tolerate having already
 * run. desktopDependencies supplies the real functions, and the two install functions only run a
 * step and print its path.
 */
#include "desktop/cmd/veltrano-desktop/internal/desktopstart/desktopstart.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/defer.h"
#include "base/format.h"
#include "desktop/cmd/command_word.h"
#include "desktop/cmd/veltrano-desktop/internal/nativedocuments/nativedocuments.h"
#include "desktop/cmd/veltrano-desktop/internal/nativesetup/nativesetup.h"
#include "desktop/internal/nativechanges/nativechanges.h"
#include "devices/guard.h"
#include "server/app/updates/native_selfupdate.h"
#include "server/internal/version/version.h"

namespace veltrano::desktopstart {

namespace {

// How long the exit waits for device calls still running.
constexpr auto kDeviceCallsAtExit = std::chrono::seconds(5);

// f on its first call only; nothing for an absent f.
std::function<void()> once(std::function<void()> f) {
  // Returning a no-op lets callers invoke the result without testing for null.
  if (!f) return [] {};
  // A once_flag cannot be copied but a std::function can, so the flag is shared and all copies of
  // the result count as one.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, f = std::move(f)] { std::call_once(*flag, f); };
}

// Keeps an unset variable (nullopt) apart from one that is set but empty ("").
std::optional<std::string> environment(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error printed(io::Writer& output, const std::string& line) {
  auto written = output.Write(line);
  return written ? Error() : written.error();
}

}  // namespace

startupDependencies desktopDependencies(const std::shared_ptr<nativewindow::Shell>& shell) {
  startupDependencies d;
  d.diagnostics = sentry::StartProcess("desktop", version::Current().Version, environment);
  d.loadConfig = app::LoadNativeDesktopConfig;
  d.logLevel = [](const app::Config& c) { return c.LogLevel(); };
  d.masterKeyEphemeral = [](const app::Config& c) { return c.MasterKeyEphemeral(); };
  d.buildHandler = app::DesktopHandler;
  d.buildInstallationHandler = app::NativeDesktopSetupHandler;
  d.usesPlaceholderUI = app::UsesPlaceholderUI;
  d.window = nativewindow::operationsOf(shell);
  d.runWindow = d.window.Run;
  d.openLogSink = app::OpenLogSink;
  d.output = std::make_shared<cmd::StreamWriter>(stdout);
  d.bindSetup = [](nativewindow::Options& options, const nativewindow::windowOperations& window) {
    return nativesetup::bind(options, window.Open);
  };
  d.bindDocuments = [](nativewindow::Options& options, const nativewindow::windowOperations& window) {
    return nativedocuments::bind(options, window.Save);
  };
  return d;
}

Error startDesktop(startupDependencies d) {
  // Closing crash reporting flushes what is pending: the very last step on every way out.
  Defer closeDiagnostics([rt = d.diagnostics] { sentry::Close(rt); });

  app::DesktopHandlerBuilder buildHandler = d.buildHandler;
  if (d.diagnostics) {
    // Error records of the runtime handler become crash reports too.
    buildHandler = [rt = d.diagnostics, build = d.buildHandler](const app::Options& o) {
      // The options arrive const, so the wrapped logger goes into a copy.
      app::Options reported = o;
      reported.Logger = sentry::Logger(rt, o.Logger);
      // Calling an empty std::function would throw, so an absent builder yields a null handler
      // instead.
      return build ? build(reported) : Result<std::shared_ptr<http::Handler>>(nullptr);
    };
  }
  auto built = app::NewNativeDesktopContinuation(
      app::NativeDesktopStartup{d.loadConfig, d.buildInstallationHandler, std::move(buildHandler), d.openLogSink,
                                d.logLevel, d.masterKeyEphemeral, d.usesPlaceholderUI, d.output});
  // Nothing has been bound or registered yet, so an early return only has to close crash
  // reporting.
  if (!built) return built.error();
  std::shared_ptr<app::NativeDesktopContinuation> continuation = *built;

  std::function<void(const Context&)> shutdownHandler =
      app::NativeHandlerShutdown(continuation, continuation->Logger());
  // A paired workstation's window talks to the runtime handler directly, past the request tracker.
  std::shared_ptr<http::Handler> handler = sentry::Handler(d.diagnostics, continuation->Handler());
  nativewindow::Options options =
      nativewindow::programWindowOptions("Veltrano", handler, sentry::Logger(d.diagnostics, continuation->Logger()));
  // This hook and the shutdown hook below must be set before the bridges bind. Each bridge puts
  // its own steps in front of what it finds, so the quit is registered after the setup and
  // document bridges have started, and the handler is shut down after they have stopped.
  options.OnStartup = [quit = d.window.Quit](const Context& window) {
    // The self-update closes this window after it has started the new program.
    app::OnNativeQuit([quit, window] {
      if (quit) quit(window);
    });
  };
  options.OnShutdown = shutdownHandler;

  std::function<void()> stopSetup, stopDocuments, stopChanges;
  if (d.bindSetup) stopSetup = d.bindSetup(options, d.window);
  if (d.bindDocuments) stopDocuments = d.bindDocuments(options, d.window);
  stopChanges = nativechanges::bindWindow(options, d.window.Emit);
  // Turns the empty stop function of an unbound bridge into a no-op, so the calls after the window
  // need no checks.
  stopSetup = once(std::move(stopSetup));
  stopDocuments = once(std::move(stopDocuments));
  stopChanges = once(std::move(stopChanges));

  // A missing window becomes an error rather than an early return, so the release steps below
  // still run.
  Error run = d.runWindow ? d.runWindow(std::move(options)) : errors::New("desktopstart: no window to run");
  // Bridges stop in the reverse of their binding order, and the handler shuts down only after
  // them.
  stopChanges();
  stopDocuments();
  stopSetup();
  shutdownHandler(Context::Background());
  // The registered function holds this window's context and quit, so it is dropped once the window
  // is gone.
  app::OnNativeQuit(nullptr);
  // No device thread is cut off mid-write, and a dead device cannot hang the exit.
  (void)devices::AwaitAbandonedCalls(kDeviceCallsAtExit);
  // The window's own error is the result; the outcome of waiting for device calls does not change
  // it.
  return run;
}

Error installDataDirectory(const installStep& prepare, io::Writer& output) {
  auto dir = prepare("desktop");
  // A failed step returns its error before anything is printed.
  if (!dir) return dir.error();
  return printed(output, Sprintf("%s is ready for the protected client configuration\n", *dir));
}

Error installDesktopConfiguration(const installStep& install, io::Writer& output) {
  auto path = install("desktop");
  if (!path) return path.error();
  return printed(output, Sprintf("%s written; existing encryption keys are preserved\n", *path));
}

}  // namespace veltrano::desktopstart
