/*
 * Builds and runs a plain HTTP server bound to a loopback address, and decides when a start-up
 * uses it instead of the installed server. withDevelopmentRuntime wraps a start-up record: its
 * NewServer tests the configuration and calls newDevelopmentRuntime, which opens the store,
 * composes the application and binds the listener. Serve and Close share mu_, idle_ and the two
 * flags. Close asks the serving loop to stop, waits until it has ended, then releases the listener
 * and the runtime.
 */
#include "server/app/compose/dev_runtime.h"

#include <filesystem>
#include <utility>

#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/net/ip.h"
#include "base/text.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/native/native_store.h"
#include "server/internal/config/config.h"
#include "server/internal/config/paths.h"
#include "server/internal/httpapi/handler.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

bool loopbackListenAddress(std::string_view address) {
  auto hostPort = net::SplitHostPort(address);
  if (!hostPort) return false;
  auto ip = net::ParseAddr(hostPort->host);
  return ip && ip->IsLoopback();
}

// A closed listener is the end that was asked for.
Error unlessClosed(Error err) {
  if (errors::Is(err, http::internal::kErrListenerClosed) || errors::Is(err, http::kErrServerClosed)) return Error();
  return err;
}

}  // namespace

developmentParts defaultDevelopmentParts() {
  developmentParts p;
  p.compose = composeApplication;
  p.openStore = [](const Config& config) { return openStore(config); };
  p.handler = [](const httpapi::Options& options) { return httpapi::New(options); };
  p.bundle = [] { return webdist::Bundle(); };
  p.now = [] { return time::Now(); };
  return p;
}

bool developmentConfiguration(const Config& config) {
  return !config.NativeServer() && !config.NetworkClient() && !config.Recovery() && !config.PersonalInstallation() &&
         !config.IsProduction() && loopbackListenAddress(config.ListenAddr());
}

bool developmentStart(const config::Lookup& lookup, std::string_view home) {
  if (text::TrimSpace(config::Ask(lookup, "VELTRANO_ENV").value_or("")) != "development") return false;
  auto paths = config::UserInstallPaths(config::CurrentPlatform(), lookup, home, 0);
  if (!paths) return false;
  // exists gives false with ec clear for a missing file, but false with ec set when the path
  // cannot be examined. Both results are therefore tested, and ec is read after the call has
  // filled it.
  std::error_code ec;
  // A manifest that cannot be looked at counts as present: the installation's road decides then.
  return !std::filesystem::exists(paths->env_file, ec) && !ec;
}

developmentRuntime::~developmentRuntime() { (void)Close(); }

std::string developmentRuntime::Addr() const { return http_ ? http_->Addr() : ""; }

Error developmentRuntime::Serve(const Context& ctx) {
  auto [serving, stop] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (closing_) return Close();
    serving_ = true;
    stopServing_ = stop;
  }
  // Runs without mu_ held, because Close needs that lock to set closing_ and to call the stop
  // function.
  Error served = unlessClosed(http_->Serve(serving, listener_));
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    stopServing_ = nullptr;
  }
  idle_.notify_all();
  stop();
  // When another thread's Close brought the loop to its end, this call waits in call_once until
  // that one has finished and yields the same result.
  Error closed = Close();
  return errors::Join({served, closed});
}

Error developmentRuntime::Close() {
  std::call_once(closeOnce_, [this] {
    {
      // The serving loop drains the requests in flight before the application's runtime goes.
      std::unique_lock lock(mu_);
      closing_ = true;
      if (stopServing_) stopServing_();
      // Gives mu_ up while it sleeps, which lets Serve take the lock and clear serving_. With no
      // loop running, serving_ is false and the wait ends at once.
      idle_.wait(lock, [this] { return !serving_; });
    }
    Error listenerErr = listener_ ? unlessClosed(listener_->Close()) : Error();
    // The socket itself goes with the listener: the port is free once Close returns.
    listener_.reset();
    Error runtimeErr = runtime_ ? runtime_->Close() : Error();
    closeErr_ = errors::Join({listenerErr, runtimeErr});
  });
  return closeErr_;
}

Result<std::shared_ptr<developmentRuntime>> newDevelopmentRuntime(const nativeServerOptions& options,
                                                                  const developmentParts& parts) {
  // Tested before the bundle, the clock or the store is touched, so this refusal has nothing to
  // undo.
  if (!loopbackListenAddress(options.config.ListenAddr())) return Fail(kErrDevelopmentListener);
  std::shared_ptr<const webbundle::FS> bundle = parts.bundle();
  if (!bundle) return Fail(errors::New("app: the web bundle is missing"));
  const time::Time started = parts.now();
  auto opened = parts.openStore(options.config);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<store::Store> s = *opened;
  auto app = parts.compose(options, s, started, bundle, parts.handler);
  if (!app) {
    (void)s->Close();
    return Fail(app.error());
  }
  // From here on a failure is undone through Close, which copes with a listener or runtime that is
  // still unset. The store is no longer closed directly.
  std::shared_ptr<developmentRuntime> rt(new developmentRuntime());
  rt->handler_ = app->handler;
  rt->runtime_ = app->runtime;
  if (!rt->handler_) {
    (void)rt->Close();
    return Fail(errors::New("app: the composition built no application handler"));
  }
  auto served = httpapi::NewServer(options.config.ListenAddr(), rt->handler_, options.logger);
  if (!served) {
    (void)rt->Close();
    return Fail(served.error());
  }
  rt->http_ = std::move(served->server);
  rt->listener_ = std::move(served->listener);
  options.logger.Info("development server listening", log::String("address", "http://" + rt->Addr()));
  return rt;
}

NativeServerStartup withDevelopmentRuntime(NativeServerStartup startup, developmentParts parts) {
  return withDevelopmentRuntime(std::move(startup), std::move(parts), [](Config& out) -> Error {
    auto c = loadConfiguredKeyWithRuntime(config::EnvironmentLookup(), DefaultOpenVault(), loadServerRuntime);
    if (!c) return c.error();
    out = std::move(*c);
    return Error();
  });
}

NativeServerStartup withDevelopmentRuntime(NativeServerStartup startup, developmentParts parts,
                                           std::function<Error(Config&)> loadConfig) {
  startup.LoadConfig = std::move(loadConfig);
  // The given NewServer is moved into the closure before the member is overwritten, so the wrapper
  // calls the earlier function and not itself.
  startup.NewServer = [production = std::move(startup.NewServer), parts = std::move(parts)](
                          const nativeServerOptions& options) -> Result<std::shared_ptr<NativeServerRuntime>> {
    if (!developmentConfiguration(options.config)) {
      // Without a wrapped server the result is a success that holds a null pointer, so a caller
      // has to test the pointer as well.
      if (!production) return std::shared_ptr<NativeServerRuntime>();
      return production(options);
    }
    auto rt = newDevelopmentRuntime(options, parts);
    if (!rt) return Fail(rt.error());
    return std::shared_ptr<NativeServerRuntime>(*rt);
  };
  return startup;
}

}  // namespace veltrano::app
