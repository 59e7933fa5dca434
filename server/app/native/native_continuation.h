// The object the server window talks to from its first moment: it serves the installation API while the
// installation is unfinished, activates the server in place from the first state poll after it, serves
// the database page when the installed server cannot use its database, and closes everything once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/crashreport/runtime.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/io.h"
#include "base/log/log.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_logsink.h"
#include "server/app/native/native_runtime.h"
#include "server/app/native/native_server.h"

namespace veltrano::app {

inline const Error kErrNativeRuntimeUnavailable = errors::New("native server runtime is unavailable");

// An activated server.
class NativeServerRuntime {
 public:
  virtual ~NativeServerRuntime() = default;
  [[nodiscard]] virtual Error Close() = 0;
  virtual std::shared_ptr<http::Handler> Handler() const = 0;
  [[nodiscard]] virtual Error Serve(const Context& ctx) = 0;
  // The online workstations; a runtime without a client list answers kErrOnlineClientsUnavailable.
  virtual Result<std::vector<std::string>> OnlineClients(const Context&) const {
    return Fail(kErrOnlineClientsUnavailable);
  }
  // The window's backup transfers; none when the server offers no backups.
  virtual std::shared_ptr<NativeBackupTransfers> Backups(const Config&) const { return nullptr; }
};

// The native server behind the runtime interface.
std::shared_ptr<NativeServerRuntime> nativeServerRuntime(std::unique_ptr<NativeServer> server);

// What the program entry hands the continuation.
struct NativeServerStartup {
  // The server configuration; NativeSetupRequired while the installation is unfinished.
  std::function<Error(Config&)> LoadConfig;
  std::function<Result<std::shared_ptr<http::Handler>>()> BuildInstallationHandler;
  // A result with neither runtime nor error counts as kErrNativeRuntimeUnavailable.
  std::function<Result<std::shared_ptr<NativeServerRuntime>>(const nativeServerOptions&)> NewServer;
  // The page for a database failure of the configuration's database, flag false for any other failure;
  // may be absent.
  std::function<std::pair<std::shared_ptr<http::Handler>, bool>(const Error&, const Config&)> DatabaseFailure;
  std::function<LogSink(const Config&, std::shared_ptr<io::Writer>)> OpenLogSink;
  // The early log; absent discards.
  std::shared_ptr<io::Writer> Output;
  std::shared_ptr<const sentry::Runtime> Diagnostics;
};

class NativeServerContinuation final : public http::Handler,
                                       public std::enable_shared_from_this<NativeServerContinuation> {
 public:
  NativeServerContinuation(const NativeServerContinuation&) = delete;
  NativeServerContinuation& operator=(const NativeServerContinuation&) = delete;
  ~NativeServerContinuation() override;

  // The continuation itself while the installation API is served, else the current handler.
  std::shared_ptr<http::Handler> Handler();
  // The window log's stable logger.
  const log::Logger& Logger() const { return window_->Logger(); }
  // Whether the database page is served.
  bool Unavailable();
  // Window requests while the installation is pending: the tracker's admission, then the lock.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // The activated server's listener loop while ctx lives; no error when ctx or the continuation ends
  // before the activation.
  [[nodiscard]] Error Serve(const Context& ctx);
  // Once; later calls give the first result.
  [[nodiscard]] Error Close();
  Result<std::vector<std::string>> OnlineClients(const Context& ctx);
  // Runs use with the activated server and its configuration under the continuation's lock;
  // NativeSetupRequired without an activated server or after Close.
  [[nodiscard]] Error WithActiveServer(const std::function<Error(NativeServerRuntime&, const Config&)>& use);
  // The transfers the window's backup bridge binds: each transfer resolves the running server's handler
  // under the lock; NativeSetupRequired without one or after Close, kErrNoNativeBackups when it has none.
  std::shared_ptr<NativeBackupTransfers> Backups();

 private:
  friend Result<std::shared_ptr<NativeServerContinuation>> NewNativeServerContinuation(NativeServerStartup startup);
  explicit NativeServerContinuation(NativeServerStartup startup);

  void serveHTTP(http::ResponseWriter& w, http::Request& r);
  // Called at construction and, under mu_, from a state poll.
  [[nodiscard]] Error activate(const Config& config);
  log::Logger runLogger(std::shared_ptr<io::Writer> writer, log::Level level) const;

  std::mutex mu_;
  NativeServerStartup start_;
  nativeServerRequests requests_;
  std::shared_ptr<http::Handler> tracked_;  // serveHTTP behind the tracker
  Context activated_;                       // ends once, when the activation succeeded
  CancelFunc raiseActivated_;
  std::shared_ptr<http::Handler> handler_;
  std::shared_ptr<NativeServerRuntime> server_;
  Config cfg_;
  log::Logger log_;
  std::shared_ptr<nativeWindowLog> window_;
  LogSink sink_;
  bool pendingWindow_ = false;
  bool unavailable_ = false;
  bool closed_ = false;
  Error closeErr_;
};

// Prepares the installation API, activates, or prepares the database page; on an error everything
// built so far is closed and no continuation is returned.
Result<std::shared_ptr<NativeServerContinuation>> NewNativeServerContinuation(NativeServerStartup startup);

// Whether err says the installation is unfinished.
bool isNativeSetupRequired(const Error& err);

}  // namespace veltrano::app
