/*
 * Builds the plain and the TLS server from one set of limits and gives requests a signal that
 * tells them when shutdown begins. Both public constructors end in newServerWithLimits, which
 * checks the TLS settings, opens the listener and then configures the server. The signal is stored
 * in the base context of the requests, where DrainingFrom finds it. Serve hands the finished
 * server to ServeAndDrain together with the grace.
 */
#include "server/internal/httpapi/server.h"

#include "agentkit/httpserver/httpserver.h"

namespace veltrano::httpapi {
namespace {

const ContextKey<Context> kDrainingKey;

// Drops the trailing line end the server's own messages carry.
std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Demands TLS 1.3 as both lower and upper bound, plus an identity: a complete key pair or a
// callback. A certificate without its key counts as a pair that was begun, so it gives
// kErrTLSKeyPairRequired even if a callback is set.
Error checkTLS(const http::TlsOptions* config) {
  if (config == nullptr || config->MinVersion != http::TlsVersion::kTLS13 ||
      config->MaxVersion != http::TlsVersion::kTLS13)
    return kErrTLSIdentityRequired;
  bool has_certificate = !config->CertificatePEM.empty() || !config->PrivateKeyPEM.empty();
  if (!has_certificate && !config->GetCertificate) return kErrTLSIdentityRequired;
  if (has_certificate && (config->CertificatePEM.empty() || config->PrivateKeyPEM.empty()))
    return kErrTLSKeyPairRequired;
  return {};
}

}  // namespace

Context DrainingFrom(const Context& ctx) {
  // Without the value the request did not come from a server built here; the background context is
  // never cancelled, so waiting on it does not end early.
  if (const Context* draining = ctx.Value(kDrainingKey)) return *draining;
  return Context::Background();
}

Result<ServerAndListener> newServerWithLimits(std::string_view address, std::shared_ptr<http::Handler> handler,
                                              std::optional<log::Logger> logger, const http::TlsOptions* config,
                                              const serverLimits& limits) {
  std::shared_ptr<http::TlsConfig> tls;
  // A null config means plain HTTP at this level, and tls stays empty.
  if (config != nullptr) {
    if (Error err = checkTLS(config)) return Fail(err);
    auto built = http::TlsConfig::New(*config);
    if (!built) return Fail(built.error());
    tls = std::move(*built);
  }
  log::Logger chosen = logger ? *logger : log::Default();
  // Opened after the TLS checks, so a bad identity fails without occupying the address.
  auto listener = http::Listener::Listen(address);
  if (!listener) return Fail(listener.error());

  // The signal is a context of its own, carried as a value and not as the parent of base.
  // Cancelling it tells streams to end but leaves the contexts of ordinary requests running, so
  // these can finish.
  auto [draining, cancel] = WithCancel(Context::Background());
  Context base = WithValue(Context::Background(), kDrainingKey, draining);
  http::ServerConfig cfg;
  cfg.Handler = std::move(handler);
  cfg.TLS = std::move(tls);
  cfg.ReadHeaderTimeout = limits.ReadHeader;
  cfg.ReadTimeout = limits.Read;
  cfg.WriteTimeout = limits.Write;
  cfg.IdleTimeout = limits.Idle;
  cfg.MaxHeaderBytes = limits.MaxHeaderBytes;
  cfg.MaxBodyBytes = -1;  // the body guard caps each route
  cfg.MaxConns = limits.MaxConns;
  cfg.MaxConnsPerAddr = limits.MaxConnsPerAddr;
  cfg.MaxWorkers = limits.MaxWorkers;
  cfg.MaxQueue = limits.MaxQueue;
  cfg.BaseContext = [base] { return base; };
  // The server's own messages (failed handshakes, refused connections) as warnings.
  cfg.ErrorLog = [chosen](std::string_view line) { chosen.Warn(trimLine(line), log::String("source", "http server")); };
  auto http = std::make_unique<http::Server>(std::move(cfg));
  // Fires the draining signal when shutdown starts. Without it, long streams would use up the
  // grace.
  http->RegisterOnShutdown(cancel);
  // Read from the open listener, which knows the real port when 0 was requested, and before the
  // listener is moved out.
  std::string addr = (*listener)->Addr();
  return ServerAndListener{std::make_unique<Server>(std::move(http), std::move(chosen), std::move(addr), limits.Grace),
                           std::move(*listener)};
}

Result<ServerAndListener> NewServer(std::string_view address, std::shared_ptr<http::Handler> handler,
                                    std::optional<log::Logger> logger) {
  return newServerWithLimits(address, std::move(handler), std::move(logger), nullptr, serverLimits{});
}

Result<ServerAndListener> NewTLSServer(std::string_view address, std::shared_ptr<http::Handler> handler,
                                       std::optional<log::Logger> logger, const http::TlsOptions* config) {
  // Needed in addition to the check in newServerWithLimits: a null config would pass there as a
  // request for plain HTTP.
  if (Error err = checkTLS(config)) return Fail(err);
  return newServerWithLimits(address, std::move(handler), std::move(logger), config, serverLimits{});
}

Error Server::Serve(const Context& ctx, std::shared_ptr<http::Listener> listener) {
  return httpserver::ServeAndDrain(ctx, *http_, std::move(listener), grace_, log_);
}

}  // namespace veltrano::httpapi
