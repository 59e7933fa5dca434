// The activated server: its TLS state with the renewal task, the firewall rule it needs, the TLS 1.3
// listener for the workstations, the in-process window handler, and the stop in a fixed order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agentkit/crashreport/runtime.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/log/log.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/app/native_config.h"
#include "server/app/native_runtime.h"
#include "server/internal/bootstrap/tls_state.h"
#include "server/internal/httpapi/server.h"

namespace veltrano::app {

inline const Error kErrNativeServerProfile =
    errors::New("app: a protected native PostgreSQL server profile is required");
inline const Error kErrRecoveryMaintenanceUnavailable =
    errors::New("app: local server recovery maintenance is unavailable");

inline constexpr std::chrono::seconds kNativeDrainTime{20};
inline constexpr std::chrono::hours kTLSRenewalInterval{1};

// The server's TLS state: the certificate every handshake reads, replaced atomically by the renewal
// task, which runs between start() and stop().
class serverTLS {
 public:
  serverTLS(bootstrap::ServerTLSState state, bootstrap::ServerListener base, std::string bootstrapDir, std::string key,
            std::shared_ptr<const http::Certificate> current, std::shared_ptr<rand::Source> random, log::Logger logger);
  ~serverTLS();
  serverTLS(const serverTLS&) = delete;
  serverTLS& operator=(const serverTLS&) = delete;

  std::shared_ptr<const http::Certificate> current() const { return current_.load(); }
  void replace(std::shared_ptr<const http::Certificate> cert) { current_.store(std::move(cert)); }
  // One renewal pass at now: a renewed state is saved and its certificate served from then on.
  [[nodiscard]] Error renew(time::Time now);
  void start();
  // Signals the stop and waits until the task has ended; nothing without a started task.
  void stop();

 private:
  std::mutex mu_;  // the state and the task
  bootstrap::ServerTLSState state_;
  bootstrap::ServerListener base_;
  std::string dir_;
  std::string key_;
  std::atomic<std::shared_ptr<const http::Certificate>> current_;
  std::shared_ptr<rand::Source> random_;
  log::Logger logger_;
  CancelFunc cancel_;
  std::thread task_;
};

Result<std::shared_ptr<serverTLS>> openServerTLS(time::Time now, std::shared_ptr<rand::Source> random,
                                                 const log::Logger& logger, const Config& config);

// The inbound firewall rule the listener needs. On this platform it records the rule it would ask for.
class firewallRuntime {
 public:
  explicit firewallRuntime(std::string rule) : rule_(std::move(rule)) {}
  const std::string& rule() const { return rule_; }
  void start() { started_ = true; }
  bool started() const { return started_; }

 private:
  std::string rule_;
  std::atomic<bool> started_{false};
};

// None for a loopback address, which needs no inbound rule.
std::shared_ptr<firewallRuntime> newFirewallRuntime(std::string_view listenAddr, const log::Logger& logger);

// What the handler builder is given and returns.
struct nativeServerOptions {
  Config config;
  log::Logger logger = log::Default();
  std::shared_ptr<const sentry::Runtime> diagnostics;  // the crash-reporting runtime, when it runs
  std::shared_ptr<serverTLS> tls;
  std::shared_ptr<firewallRuntime> firewall;
  bool socketlessNative = false;
};

// The runtime behind the application handler (the server runtime, or the recovery maintenance).
class nativeRuntime {
 public:
  virtual ~nativeRuntime() = default;
  [[nodiscard]] virtual Error Close() = 0;
  virtual std::shared_ptr<http::Handler> NetworkHandler() const { return nullptr; }
  virtual Result<std::vector<std::string>> OnlineClients(const Context&) const {
    return Fail(kErrOnlineClientsUnavailable);
  }
};

struct nativeApplication {
  std::shared_ptr<http::Handler> handler;
  std::shared_ptr<nativeRuntime> runtime;
};

using NativeHandlerBuilder = std::function<Result<nativeApplication>(const nativeServerOptions&)>;
using NativeTLSServerFactory =
    std::function<Result<httpapi::ServerAndListener>(std::string_view addr, std::shared_ptr<http::Handler> handler,
                                                     const log::Logger& logger, const http::TlsOptions& tls)>;

struct nativeServerParts {
  std::function<time::Time()> now;
  NativeHandlerBuilder handler;
  NativeHandlerBuilder recovery;  // absent until local recovery maintenance exists
  NativeTLSServerFactory tlsServer;
  std::chrono::nanoseconds drain = kNativeDrainTime;
};

class NativeServer {
 public:
  ~NativeServer();
  // The window handler: tracker, cookie handler, window transport, application handler.
  std::shared_ptr<http::Handler> Handler() const { return handler_; }
  // The tracked network handler the listener serves.
  std::shared_ptr<http::Handler> NetworkHandler() const { return network_; }
  // The runtime's online workstations, or kErrOnlineClientsUnavailable.
  Result<std::vector<std::string>> OnlineClients(const Context& ctx) const {
    if (!runtime_) return Fail(kErrOnlineClientsUnavailable);
    return runtime_->OnlineClients(ctx);
  }
  // Serves until ctx ends, drains, then closes.
  [[nodiscard]] Error Serve(const Context& ctx);
  // Once: listener, tracker, renewal, runtime; later calls give the first result.
  [[nodiscard]] Error Close();
  std::string Addr() const;
  std::string URL() const { return "https://" + Addr(); }
  const std::shared_ptr<firewallRuntime>& Firewall() const { return firewall_; }

 private:
  friend Result<std::unique_ptr<NativeServer>> newNativeServerWith(nativeServerOptions options,
                                                                   nativeServerParts parts);
  NativeServer() = default;

  std::shared_ptr<http::Handler> handler_;
  std::shared_ptr<http::Handler> network_;
  std::unique_ptr<httpapi::Server> http_;
  std::shared_ptr<http::Listener> listener_;
  std::shared_ptr<nativeRuntime> runtime_;
  std::shared_ptr<nativeServerRequests> requests_;
  std::shared_ptr<serverTLS> certificates_;
  std::shared_ptr<firewallRuntime> firewall_;
  log::Logger logger_ = log::Default();
  std::chrono::nanoseconds drain_ = kNativeDrainTime;
  std::once_flag closeOnce_;
  Error closeErr_;
};

// The system clock and the TLS listener of the HTTP layer; the application builder comes with the
// composition root and is absent until then, so the profile check refuses the start.
nativeServerParts defaultNativeServerParts();

// The seven profile conditions of a protected native PostgreSQL server.
[[nodiscard]] Error checkNativeServerProfile(const Config& config, const nativeServerParts& parts);
Result<std::unique_ptr<NativeServer>> newNativeServerWith(nativeServerOptions options, nativeServerParts parts);

// The window transport: the request as it is, with an empty remote address, the mark of the window.
std::shared_ptr<http::Handler> windowTransport(std::shared_ptr<http::Handler> app);
// A workstation request whose peer is unknown is refused rather than taken for the window's.
std::shared_ptr<http::Handler> requirePeerAddress(std::shared_ptr<http::Handler> next);

}  // namespace veltrano::app
