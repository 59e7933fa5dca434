// The one handler the workstation window keeps for its whole life: the installation pages while the
// workstation is unpaired, then, from the set-up-state poll that finds the pairing complete, the
// runtime handler. It tracks the window's requests so that closing cancels and awaits them, and
// releases the runtime handler and the run's log file once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agentkit/crashreport/runtime.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/io.h"
#include "base/log/log.h"
#include "server/app/localdevices/local_hardware_open.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_logsink.h"
#include "server/app/native/native_runtime.h"

namespace veltrano::app {

// What the workstation's runtime handler is built from; the workstation fills Config and Logger.
struct Options {
  std::shared_ptr<const sentry::Runtime> Diagnostics;
  app::Config Config;
  // The process's default logger when absent.
  std::optional<log::Logger> Logger;
  // Opens the local hardware; the default opener when empty.
  networkHardwareFactory networkHardware;
};

using DesktopHandlerBuilder = std::function<Result<std::shared_ptr<http::Handler>>(const Options&)>;

// The runtime handler of a paired workstation (desktop_runtime.h); NetworkRuntimeError without a
// network connection.
Result<std::shared_ptr<http::Handler>> DesktopHandler(const Options& options);

// The start functions the program entry hands the continuation.
struct NativeDesktopStartup {
  // NativeSetupRequired while the workstation is unpaired.
  std::function<Result<Config>()> LoadConfig;
  std::function<Result<std::shared_ptr<http::Handler>>()> BuildInstallationHandler;
  DesktopHandlerBuilder BuildHandler;
  std::function<LogSink(const Config&, std::shared_ptr<io::Writer>)> OpenLogSink;
  std::function<config::LogLevel(const Config&)> LogLevel;
  std::function<bool(const Config&)> MasterKeyEphemeral;
  std::function<bool()> UsesPlaceholderUI;
  // The console; absent discards.
  std::shared_ptr<io::Writer> Output;
};

// Declared by a handler that logs the failures of its own release.
class releaseFailureLogger {
 public:
  virtual ~releaseFailureLogger() = default;
  virtual void logsReleaseFailure() const = 0;
};

class NativeDesktopContinuation final : public http::Handler,
                                        public runtimeCloser,
                                        public releaseFailureLogger,
                                        public std::enable_shared_from_this<NativeDesktopContinuation> {
 public:
  NativeDesktopContinuation(const NativeDesktopContinuation&) = delete;
  NativeDesktopContinuation& operator=(const NativeDesktopContinuation&) = delete;
  ~NativeDesktopContinuation() override;

  // The continuation itself when it started with the installation pages, else the runtime handler.
  std::shared_ptr<http::Handler> Handler();
  bool pendingWindow() const { return pendingWindow_; }
  // The window log's stable logger: it follows the activation into the run's log.
  const log::Logger& Logger() const { return window_->Logger(); }
  // The activated configuration and the stable logger; NativeSetupRequired before the activation
  // and after Close.
  Result<std::pair<Config, log::Logger>> Runtime();
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Drains the requests in flight first; once, later calls give the first result.
  [[nodiscard]] Error Close() override;
  void logsReleaseFailure() const override {}

 private:
  friend Result<std::shared_ptr<NativeDesktopContinuation>> NewNativeDesktopContinuation(NativeDesktopStartup startup);
  explicit NativeDesktopContinuation(NativeDesktopStartup startup);

  void serveHTTP(http::ResponseWriter& w, http::Request& r);
  // With mu_ held, or before the continuation is handed out.
  [[nodiscard]] Error activate(const Config& config);

  std::mutex mu_;
  NativeDesktopStartup start_;
  nativeServerRequests requests_;
  std::shared_ptr<http::Handler> tracked_;  // serveHTTP behind the tracker
  std::shared_ptr<http::Handler> handler_;
  Config cfg_;
  log::Logger log_;
  std::shared_ptr<nativeWindowLog> window_;
  LogSink sink_;
  bool pendingWindow_ = false;
  bool ready_ = false;
  bool closed_ = false;
  Error closeErr_;
};

// Loads the configuration; the installation handler when it says set-up required; otherwise the
// activation. On an error nothing is handed out and the tracker is closed.
Result<std::shared_ptr<NativeDesktopContinuation>> NewNativeDesktopContinuation(NativeDesktopStartup startup);

// Closes handler once, on the first call; a failure is logged unless the handler logs its own.
std::function<void(const Context&)> NativeHandlerShutdown(std::shared_ptr<http::Handler> handler,
                                                          std::optional<log::Logger> logger);

// The workstation's configuration: the first launch, then the installed settings of "desktop".
Result<Config> LoadNativeDesktopConfig();
// The installed settings of kind with the OS-protected key and the protected runtime.
Result<Config> loadInstalledConfig(std::string_view kind);
// The installation handler of the workstation.
Result<std::shared_ptr<http::Handler>> NativeDesktopSetupHandler();
// Whether the embedded interface is the placeholder build.
bool UsesPlaceholderUI();

}  // namespace veltrano::app
