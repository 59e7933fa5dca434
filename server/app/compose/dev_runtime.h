// The loopback development runtime: a server configured from the environment alone, outside production,
// on a loopback address, served over plain HTTP with the composed pharmacy API. Every other start keeps
// the installed server's road.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agentkit/webbundle/webbundle.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "server/app/compose/composition.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_continuation.h"
#include "server/app/native/native_server.h"
#include "server/internal/config/lookup.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

inline const Error kErrDevelopmentListener =
    errors::New("app: the development server listens on a loopback IP address only");

// The composition as the development runtime drives it.
using developmentComposition =
    std::function<Result<nativeApplication>(const nativeServerOptions&, std::shared_ptr<store::Store>, time::Time,
                                            std::shared_ptr<const webbundle::FS>, const applicationHandlerBuilder&)>;

// What the development runtime is made of; the defaults are the production parts.
struct developmentParts {
  developmentComposition compose;
  std::function<Result<std::shared_ptr<store::Store>>(const Config&)> openStore;
  applicationHandlerBuilder handler;
  std::function<std::shared_ptr<const webbundle::FS>()> bundle;
  std::function<time::Time()> now;
};

// composeApplication over openStore, httpapi::New, the built-in web bundle and the system clock.
developmentParts defaultDevelopmentParts();

// Whether the configuration is one the development runtime serves: no native listener, no workstation
// or recovery part, not a personal installation, not production, and a loopback IP listen address.
bool developmentConfiguration(const Config& config);

// Whether the program entry takes the development start-up: VELTRANO_ENV is "development" and this
// user has no personal server installation manifest under home.
bool developmentStart(const config::Lookup& lookup, std::string_view home);

// The served composition: the plain HTTP listener on the configured address over the application
// handler, and the composition's runtime behind it.
class developmentRuntime final : public NativeServerRuntime {
 public:
  ~developmentRuntime() override;
  developmentRuntime(const developmentRuntime&) = delete;
  developmentRuntime& operator=(const developmentRuntime&) = delete;

  // Once: the listener (after the serving loop has ended), then the composition's runtime; later calls
  // give the first result.
  [[nodiscard]] Error Close() override;
  std::shared_ptr<http::Handler> Handler() const override { return handler_; }
  // Serves until ctx ends or Close is called, then closes.
  [[nodiscard]] Error Serve(const Context& ctx) override;
  // The listener's actual address.
  std::string Addr() const;

 private:
  friend Result<std::shared_ptr<developmentRuntime>> newDevelopmentRuntime(const nativeServerOptions& options,
                                                                           const developmentParts& parts);
  developmentRuntime() = default;

  std::shared_ptr<http::Handler> handler_;
  std::shared_ptr<nativeRuntime> runtime_;
  std::unique_ptr<httpapi::Server> http_;
  std::shared_ptr<http::Listener> listener_;
  std::mutex mu_;
  std::condition_variable idle_;
  CancelFunc stopServing_;
  bool serving_ = false;
  bool closing_ = false;
  std::once_flag closeOnce_;
  Error closeErr_;
};

// Opens the store, composes the application with the handler builder and listens on the configured
// address. On failure nothing it opened stays open.
Result<std::shared_ptr<developmentRuntime>> newDevelopmentRuntime(const nativeServerOptions& options,
                                                                  const developmentParts& parts);

// The start-up record of a development run: the configuration from the process environment alone and
// the development runtime for a development configuration; any other configuration goes to the given
// record's server unchanged.
NativeServerStartup withDevelopmentRuntime(NativeServerStartup startup, developmentParts parts);
// As above over the given configuration loader (the process environment's in the one above).
NativeServerStartup withDevelopmentRuntime(NativeServerStartup startup, developmentParts parts,
                                           std::function<Error(Config&)> loadConfig);

}  // namespace veltrano::app
