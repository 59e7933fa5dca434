/*
 * Carries the workstation from installation to the running application behind one handler. The
 * factory loads the configuration: if it loads, activate builds the application at once; if setup
 * is still required, the installation handler serves until a GET of the setup state brings a
 * configuration to activate. mu_ guards the change of handler_, log_ and sink_. Until ready_ is
 * set, requests are served one at a time under it; afterwards they run in parallel. Close ends the
 * requests, then the handler, then the log file.
 */
#include "server/app/desktop/desktop_continuation.h"

#include <utility>

#include "agentkit/webbundle/webbundle.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/native/native_continuation.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

const Error kErrNoDesktopConfigLoader = errors::New("app: the workstation start-up has no configuration loader");
const Error kErrNoDesktopInstallationHandler = errors::New("app: the workstation start-up has no installation handler");
const Error kErrNoDesktopHandler = errors::New("app: the workstation runtime has no handler");

void refuse(http::ResponseWriter& w) { response::Error(w, apperr::New("internal.unavailable")); }

Error setupRequired() { return Error(std::make_shared<NativeSetupRequired>()); }

}  // namespace

NativeDesktopContinuation::NativeDesktopContinuation(NativeDesktopStartup startup)
    : start_(std::move(startup)), log_(nativeTextLogger(start_.Output, log::Level::Info)) {
  tracked_ = requests_.wrap(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { serveHTTP(w, r); }));
  window_ = newNativeWindowLog(log_);
}

NativeDesktopContinuation::~NativeDesktopContinuation() = default;

Result<std::shared_ptr<NativeDesktopContinuation>> NewNativeDesktopContinuation(NativeDesktopStartup startup) {
  // Handler may return shared_from_this, which needs the object to be owned by a shared_ptr from
  // the start.
  std::shared_ptr<NativeDesktopContinuation> c(new NativeDesktopContinuation(std::move(startup)));
  Result<Config> loaded =
      c->start_.LoadConfig ? c->start_.LoadConfig() : Result<Config>(Fail(kErrNoDesktopConfigLoader));
  Error err;
  // Only the setup-required error leads to the installation; any other load error ends the
  // start-up.
  if (!loaded && isNativeSetupRequired(loaded.error())) {
    auto built = c->start_.BuildInstallationHandler ? c->start_.BuildInstallationHandler()
                                                    : Result<std::shared_ptr<http::Handler>>(nullptr);
    if (!built) {
      err = built.error();
    } else if (!*built) {
      err = kErrNoDesktopInstallationHandler;
    } else {
      c->handler_ = std::move(*built);
      // activate does not reset this, so Handler keeps giving out the continuation after setup,
      // and a window that holds it reaches the new application without changing handlers.
      c->pendingWindow_ = true;
    }
  } else if (!loaded) {
    err = loaded.error();
  } else {
    err = c->activate(*loaded);
  }
  if (err) {
    c->requests_.close();
    return Fail(err);
  }
  return c;
}

// Works on local values and stores them in the members only once the handler exists, so a failure
// leaves the installation handler in service. Callers hold mu_, except the factory, whose object
// nobody else has yet.
Error NativeDesktopContinuation::activate(const Config& config) {
  LogSink sink =
      start_.OpenLogSink ? start_.OpenLogSink(config, start_.Output) : app::OpenLogSink(config, start_.Output);
  const config::LogLevel level = start_.LogLevel ? start_.LogLevel(config) : config.LogLevel();
  log::Logger run = nativeTextLogger(sink.Writer, nativeLogLevel(level));
  // Remembered before BuildHandler runs, so that a failed build can be undone to the logger that
  // was in use.
  const log::Logger previousDefault = log::Default();
  sink.Announce(run);

  Options options;
  options.Config = config;
  options.Logger = run;
  // A missing BuildHandler gives a null handler, which the check below turns into
  // kErrNoDesktopHandler.
  Result<std::shared_ptr<http::Handler>> built =
      start_.BuildHandler ? start_.BuildHandler(options) : Result<std::shared_ptr<http::Handler>>(nullptr);
  Error err = built ? Error() : built.error();
  if (!err && !*built) err = kErrNoDesktopHandler;
  if (err) {
    run.Error("Veltrano could not be started", log::Err(err));
    // The installation goes on with the previous logger; nothing may write into the closed file.
    log::SetDefault(previousDefault);
    (void)sink.Close();
    return err;
  }
  if (start_.UsesPlaceholderUI && start_.UsesPlaceholderUI()) {
    run.Warn("this build carries the placeholder interface; build with `make desktop`");
  }
  const bool ephemeral = start_.MasterKeyEphemeral ? start_.MasterKeyEphemeral(config) : config.MasterKeyEphemeral();
  if (ephemeral) run.Warn("VELTRANO_MASTER_KEY is not set: everything written now becomes unreadable after a restart");
  cfg_ = config;
  log_ = run;
  sink_ = std::move(sink);
  handler_ = std::move(*built);
  ready_ = true;
  // Runtime hands out window_'s logger, so the window's messages go to the new log from here on.
  window_->Replace(run);
  return Error();
}

std::shared_ptr<http::Handler> NativeDesktopContinuation::Handler() {
  std::lock_guard lock(mu_);
  if (pendingWindow_) return shared_from_this();
  return handler_;
}

Result<std::pair<Config, log::Logger>> NativeDesktopContinuation::Runtime() {
  std::lock_guard lock(mu_);
  if (!ready_ || closed_) return Fail(setupRequired());
  return std::pair<Config, log::Logger>(cfg_, window_->Logger());
}

void NativeDesktopContinuation::ServeHTTP(http::ResponseWriter& w, http::Request& r) { tracked_->ServeHTTP(w, r); }

void NativeDesktopContinuation::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  std::unique_lock lock(mu_);
  // Checked after mu_ is taken, since the runtime may have closed or the client may have left
  // while the request waited for it.
  if (closed_ || r.Context().Done()) {
    lock.unlock();
    return refuse(w);
  }
  if (!ready_ && r.Method == "GET" && r.URL.Path == kSetupStatePath) {
    if (auto* installation = dynamic_cast<nativeSetupStateServer*>(handler_.get())) {
      // The installation handler keeps itself alive while it may replace handler_.
      std::shared_ptr<http::Handler> keep = handler_;
      // The callback runs while this request holds mu_, so it calls activate without locking
      // again. On success it returns the application handler that has just replaced the
      // installation's.
      installation->serveNativeSetupState(w, r, [this](const Config& config) -> Result<std::shared_ptr<http::Handler>> {
        if (Error err = activate(config)) return Fail(err);
        return handler_;
      });
      return;
    }
    // With any other installation handler, each GET of the setup state tries to load the
    // configuration again. While setup is still required the request falls through to that
    // handler; another error is logged and refused.
    Result<Config> loaded = start_.LoadConfig ? start_.LoadConfig() : Result<Config>(Fail(kErrNoDesktopConfigLoader));
    Error err = loaded ? activate(*loaded) : loaded.error();
    if (err && !isNativeSetupRequired(err)) {
      log_.Error("native desktop activation could not be completed", log::Err(err));
      lock.unlock();
      return refuse(w);
    }
  }
  // Read after a possible activation, so the GET that completes the setup is already answered by
  // the application. The copy keeps the handler alive once the lock is released.
  std::shared_ptr<http::Handler> current = handler_;
  // Before activation the lock stays held while the request is served, so no other request can
  // replace the handler under it.
  if (ready_) lock.unlock();
  current->ServeHTTP(w, r);
}

Error NativeDesktopContinuation::Close() {
  // Requests that hold mu_ finish before it is taken here.
  requests_.close();
  std::lock_guard lock(mu_);
  // A repeated call releases nothing again and returns the first call's result.
  if (closed_) return closeErr_;
  closed_ = true;
  Error released;
  if (auto* closable = dynamic_cast<runtimeCloser*>(handler_.get())) released = closable->Close();
  if (released) log_.Error("native application resources could not be fully released", log::Err(released));
  // The file goes last because the failure just above is still logged to it. Before activation no
  // sink has been stored, so there is none to close.
  Error fileErr = ready_ ? sink_.Close() : Error();
  closeErr_ = errors::Join({released, fileErr});
  return closeErr_;
}

std::function<void(const Context&)> NativeHandlerShutdown(std::shared_ptr<http::Handler> handler,
                                                          std::optional<log::Logger> logger) {
  // std::function copies its target and a once_flag cannot be copied, so all copies share this one
  // and the handler is closed once whichever of them runs.
  auto once = std::make_shared<std::once_flag>();
  return [once, handler = std::move(handler), logger = std::move(logger)](const Context&) {
    std::call_once(*once, [&] {
      auto* closable = dynamic_cast<runtimeCloser*>(handler.get());
      if (!closable) return;
      Error err = closable->Close();
      // A handler that is a releaseFailureLogger gets no report here, nor does a failure when no
      // logger was given.
      if (!err || !logger || dynamic_cast<const releaseFailureLogger*>(handler.get()) != nullptr) return;
      logger->Error("native application resources could not be fully released", log::Err(err));
    });
  };
}

Result<Config> loadInstalledConfig(std::string_view kind) {
  auto settings = loadInstalledSettings(kind);
  if (!settings) return Fail(settings.error());
  return loadConfiguredKeyWithRuntime(settings->lookup, DefaultOpenVault(), loadProtectedRuntime);
}

Result<Config> LoadNativeDesktopConfig() {
  // Must come before the settings are read; its error, which may be the setup-required one, goes
  // to the caller unchanged.
  if (Error err = prepareNativeFirstLaunch("desktop")) return Fail(err);
  return loadInstalledConfig("desktop");
}

Result<std::shared_ptr<http::Handler>> NativeDesktopSetupHandler() {
  auto h = nativeSetupHandler("desktop");
  if (!h) return Fail(h.error());
  return std::shared_ptr<http::Handler>(*h);
}

bool UsesPlaceholderUI() { return webbundle::IsPlaceholder(*webdist::Bundle()); }

}  // namespace veltrano::app
