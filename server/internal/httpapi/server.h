// The network listener of the working interface: an HTTP or TLS 1.3 server with fixed time limits, a
// draining signal for long-lived answers, and an orderly shutdown with a grace for requests in flight.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/log/log.h"

namespace veltrano::httpapi {

inline const Error kErrTLSIdentityRequired = errors::New("httpapi: a TLS 1.3 server identity is required");
inline const Error kErrTLSKeyPairRequired = errors::New("httpapi: server certificate and private key are required");

// The time limits and bounds of both servers. Change streams hold a worker each for as long as a
// workstation keeps its window open, and long routes (exports, backups) hold one for minutes, so the
// worker pool sits well above the open streams of a pharmacy's workstations.
struct serverLimits {
  std::chrono::nanoseconds ReadHeader{std::chrono::seconds(10)};
  std::chrono::nanoseconds Read{std::chrono::seconds(30)};
  std::chrono::nanoseconds Write{std::chrono::seconds(120)};
  std::chrono::nanoseconds Idle{std::chrono::seconds(90)};
  std::chrono::nanoseconds Grace{std::chrono::seconds(20)};
  std::int64_t MaxHeaderBytes = 1 << 20;
  int MaxConns = 1024;
  // Well below MaxConns, so that one peer's idle sockets cannot lock the others out.
  int MaxConnsPerAddr = 64;
  int MaxWorkers = 256;
  int MaxQueue = 512;
};

class Server {
 public:
  // The listener's actual address ("127.0.0.1:43210" also for a requested port 0).
  const std::string& Addr() const { return addr_; }
  // Serves listener until ctx ends, then shuts down within the grace; closing every connection when
  // that passes. A server is served once.
  [[nodiscard]] Error Serve(const Context& ctx, std::shared_ptr<http::Listener> listener);

  // For tests and the servers built here.
  Server(std::unique_ptr<http::Server> http, log::Logger log, std::string addr, std::chrono::nanoseconds grace)
      : http_(std::move(http)), log_(std::move(log)), addr_(std::move(addr)), grace_(grace) {}
  http::Server& http() { return *http_; }

 private:
  std::unique_ptr<http::Server> http_;
  log::Logger log_;
  std::string addr_;
  std::chrono::nanoseconds grace_;
};

struct ServerAndListener {
  std::unique_ptr<Server> server;
  std::shared_ptr<http::Listener> listener;
};

// Listens on the TCP address and builds the server; no logger means the default logger.
Result<ServerAndListener> NewServer(std::string_view address, std::shared_ptr<http::Handler> handler,
                                    std::optional<log::Logger> logger);

// As NewServer, serving TLS 1.3 only with a copy of config (null is refused).
Result<ServerAndListener> NewTLSServer(std::string_view address, std::shared_ptr<http::Handler> handler,
                                       std::optional<log::Logger> logger, const http::TlsOptions* config);

// Both constructors with other limits.
Result<ServerAndListener> newServerWithLimits(std::string_view address, std::shared_ptr<http::Handler> handler,
                                              std::optional<log::Logger> logger, const http::TlsOptions* config,
                                              const serverLimits& limits);

// The draining signal of the server that serves the request: cancelled when its shutdown begins. A
// request not served by these servers gets a context that never ends.
Context DrainingFrom(const Context& ctx);

}  // namespace veltrano::httpapi
