/*
 * Builds, serves and stops the activated server. newNativeServerWith checks the profile, opens the
 * TLS state, lets a builder make the application, wraps it once for the network and once for the
 * window, and binds the listener before any background task starts. Both handlers share one
 * request tracker, so a single close covers both ways in. The remote address tells them apart: the
 * window's is emptied, and a network request without one is refused. Serve always ends in Close,
 * which runs its steps once and keeps the result.
 */
#include "server/app/native_server.h"

#include <utility>

#include "agentkit/httpserver/httpserver.h"
#include "base/http/transport.h"
#include "base/net/ip.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/server.h"

namespace veltrano::app {
namespace {

// The host part of "host:port", without brackets.
std::string hostOf(std::string_view addr) {
  std::string_view host = addr;
  if (auto cut = addr.rfind(':'); cut != std::string_view::npos) host = addr.substr(0, cut);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string portOf(std::string_view addr) {
  auto cut = addr.rfind(':');
  return cut == std::string_view::npos ? std::string() : std::string(addr.substr(cut + 1));
}

bool loopbackAddress(std::string_view addr) {
  const std::string host = hostOf(addr);
  // Names are not resolved. Apart from "localhost", a host that does not parse as an IP address
  // counts as reachable from outside.
  if (host == "localhost") return true;
  auto ip = net::ParseAddr(host);
  return ip && ip->IsLoopback();
}

}  // namespace

// ---- TLS state ----

serverTLS::serverTLS(bootstrap::ServerTLSState state, bootstrap::ServerListener base, std::string bootstrapDir,
                     std::string key, std::shared_ptr<const http::Certificate> current,
                     std::shared_ptr<rand::Source> random, log::Logger logger)
    : state_(std::move(state)),
      base_(std::move(base)),
      dir_(std::move(bootstrapDir)),
      key_(std::move(key)),
      current_(std::move(current)),
      random_(std::move(random)),
      logger_(std::move(logger)) {}

serverTLS::~serverTLS() {
  // The task must have ended before the key is wiped, because a renewal pass saves the state with
  // that key.
  stop();
  secret::Wipe(key_);
}

Error serverTLS::renew(time::Time now) {
  std::lock_guard lock(mu_);
  auto renewed = bootstrap::RenewServerTLS(state_, base_, now, random_.get());
  if (!renewed) return renewed.error();
  if (!renewed->Changed) return Error();
  // Saving comes before the swap. If it or the certificate fails, state_ and the served
  // certificate stay as they were and a later pass can try again.
  if (Error err = bootstrap::SaveServerTLS(dir_, key_, base_, renewed->State)) return err;
  auto cert = bootstrap::Certificate(renewed->State, base_);
  if (!cert) return cert.error();
  state_ = std::move(renewed->State);
  replace(cert->Certificate);
  return Error();
}

void serverTLS::start() {
  std::lock_guard lock(mu_);
  // A second start while the task exists does nothing, so there is at most one renewal thread.
  if (task_.joinable()) return;
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  task_ = std::thread([this, ctx] {
    // The first pass runs right away, then one per interval. A failure is only logged, as the
    // current certificate stays in use, and the wait ends early when stop() cancels.
    do {
      if (Error err = renew(time::Now())) logger_.Warn("tls: certificate renewal failed", log::Err(err));
    } while (!ctx.WaitFor(kTLSRenewalInterval));
  });
}

void serverTLS::stop() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    // The thread is moved out under the lock but joined outside it: renew() takes the same mutex,
    // so joining while holding it could deadlock. A repeated stop finds no thread to join.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

Result<std::shared_ptr<serverTLS>> openServerTLS(time::Time now, std::shared_ptr<rand::Source> random,
                                                 const log::Logger& logger, const Config& config) {
  const auto& listener = config.NativeServer();
  if (!listener) return Fail(kErrNativeServerProfile);
  auto loaded = bootstrap::LoadServerTLS(config.BootstrapDirectory(), config.Inner().MasterKey, *listener);
  if (loaded.Err) return Fail(loaded.Err);
  // Unusable generations only cause warnings; opening fails just when loading itself reports an
  // error.
  for (std::uint64_t g : loaded.Unusable) logger.Warn("tls: state generation unusable", log::Uint64("generation", g));
  bootstrap::ServerTLSState state = bootstrap::Observe(loaded.State, now);
  auto cert = bootstrap::Certificate(state, *listener);
  if (!cert) return Fail(cert.error());
  return std::make_shared<serverTLS>(std::move(state), *listener, config.BootstrapDirectory(), config.Inner().MasterKey,
                                     cert->Certificate, std::move(random), logger);
}

// ---- firewall ----

std::shared_ptr<firewallRuntime> newFirewallRuntime(std::string_view listenAddr, const log::Logger& logger) {
  if (loopbackAddress(listenAddr)) return nullptr;
  auto fw = std::make_shared<firewallRuntime>("allow inbound TCP " + portOf(listenAddr) + " for veltrano-server");
  logger.Info("firewall: inbound rule needed", log::String("rule", fw->rule()));
  return fw;
}

// ---- handlers ----

std::shared_ptr<http::Handler> windowTransport(std::shared_ptr<http::Handler> app) {
  return http::MakeHandler([app = std::move(app)](http::ResponseWriter& w, http::Request& r) {
    // Works on a copy, so the caller's request keeps its remote address.
    http::Request copy = r.WithContext(r.Context());
    copy.RemoteAddr.clear();
    app->ServeHTTP(w, copy);
  });
}

std::shared_ptr<http::Handler> requirePeerAddress(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // An empty address is the window's mark, so letting such a request through would give a
    // network peer the window's standing.
    if (r.RemoteAddr.empty()) return response::Error(w, apperr::New("internal.unavailable"));
    next->ServeHTTP(w, r);
  });
}

// ---- the server ----

nativeServerParts defaultNativeServerParts() {
  nativeServerParts p;
  p.now = [] { return time::Now(); };
  p.tlsServer = [](std::string_view addr, std::shared_ptr<http::Handler> handler, const log::Logger& logger,
                   const http::TlsOptions& tls) {
    return httpapi::NewTLSServer(addr, std::move(handler), logger, &tls);
  };
  return p;
}

Error checkNativeServerProfile(const Config& config, const nativeServerParts& parts) {
  const auto& inner = config.Inner();
  // The parts are checked along with the configuration, so a missing builder or listener factory
  // is refused before TLS state is opened. The recovery builder is checked later, when it is
  // needed.
  const bool ok = config.PersonalInstallation() && inner.Deployment == config::Deployment::kServer &&
                  inner.Database.Driver == config::Driver::kPostgres && inner.Database.SealedDSN &&
                  config.NativeServer() != nullptr && !config.Network() && parts.handler && parts.tlsServer;
  return ok ? Error() : kErrNativeServerProfile;
}

Result<std::unique_ptr<NativeServer>> newNativeServerWith(nativeServerOptions options, nativeServerParts parts) {
  if (Error err = checkNativeServerProfile(options.config, parts)) return Fail(err);
  const time::Time now = parts.now ? parts.now() : time::Now();
  auto tls = openServerTLS(now, rand::SystemSource(), options.logger, options.config);
  if (!tls) return Fail(tls.error());

  http::TlsOptions tlsOptions;
  tlsOptions.MinVersion = http::TlsVersion::kTLS13;
  tlsOptions.MaxVersion = http::TlsVersion::kTLS13;
  // Whatever name the client asks for, the certificate of the moment.
  tlsOptions.GetCertificate = [state = *tls](std::string_view) { return state->current(); };
  const std::string listenAddr =
      options.config.NativeServer() ? options.config.NativeServer()->ListenAddr : options.config.ListenAddr();

  // Set before the builder runs, because the builder receives these options.
  options.tls = *tls;
  options.firewall = newFirewallRuntime(listenAddr, options.logger);
  options.socketlessNative = true;

  NativeHandlerBuilder builder = parts.handler;
  // In recovery the maintenance builder replaces the normal one, and there is no fallback to the
  // full server if it is absent.
  if (options.config.Recovery()) {
    if (!parts.recovery) return Fail(kErrRecoveryMaintenanceUnavailable);
    builder = parts.recovery;
  }
  auto app = builder(options);
  if (!app) return Fail(app.error());

  std::unique_ptr<NativeServer> s(new NativeServer());
  s->logger_ = options.logger;
  s->drain_ = parts.drain;
  s->runtime_ = app->runtime;
  s->certificates_ = *tls;
  s->firewall_ = options.firewall;
  s->requests_ = std::make_shared<nativeServerRequests>();

  // The window cookie handler of the window lifecycle goes between the tracker and the transport.
  std::shared_ptr<http::Handler> window = windowTransport(app->handler);
  std::shared_ptr<http::Handler> network = app->runtime ? app->runtime->NetworkHandler() : nullptr;
  if (!network) network = unavailableHandler();
  // From the outside in, a network request passes the tracker, the address check, crash reporting
  // and the runtime's handler. A refused request therefore never reaches the last two.
  network = requirePeerAddress(sentry::Handler(options.diagnostics, std::move(network)));
  s->network_ = s->requests_->wrap(std::move(network));

  auto served = parts.tlsServer(listenAddr, s->network_, options.logger, tlsOptions);
  if (!served) {
    // The runtime already exists when binding fails, so it is closed here. Clearing the pointer
    // keeps the destructor from closing it again, and the caller gets the listener's error.
    s->requests_->close();
    if (s->runtime_) (void)s->runtime_->Close();
    s->runtime_ = nullptr;
    s->certificates_ = nullptr;
    return Fail(served.error());
  }
  s->http_ = std::move(served->server);
  s->listener_ = std::move(served->listener);
  // Started only once the listener is bound, so a failed bind leaves no renewal thread behind.
  s->certificates_->start();
  if (s->firewall_) s->firewall_->start();
  s->handler_ = s->requests_->wrap(std::move(window));
  return s;
}

NativeServer::~NativeServer() { (void)Close(); }

std::string NativeServer::Addr() const { return listener_ ? listener_->Addr() : ""; }

Error NativeServer::Serve(const Context& ctx) {
  Error served;
  // Without a listener there is nothing to serve, and Serve only closes.
  if (http_ && listener_) served = httpserver::ServeAndDrain(ctx, http_->http(), listener_, drain_, logger_);
  Error closed = Close();
  return errors::Join({served, closed});
}

Error NativeServer::Close() {
  // A concurrent second caller waits here until the first has finished, then reads the same
  // closeErr_. The null checks let the destructor run this on a server whose construction stopped
  // halfway.
  std::call_once(closeOnce_, [this] {
    Error listenerErr;
    if (listener_) {
      listenerErr = listener_->Close();
      // Serve may already have closed the listener while draining, so "already closed" is not
      // reported as a failure.
      if (errors::Is(listenerErr, http::internal::kErrListenerClosed) ||
          errors::Is(listenerErr, http::kErrServerClosed)) {
        listenerErr = Error();
      }
    }
    if (requests_) requests_->close();
    if (certificates_) certificates_->stop();
    // The runtime goes last, after new connections, tracked requests and renewal have been dealt
    // with; its error is joined with the listener's so neither is lost.
    Error runtimeErr = runtime_ ? runtime_->Close() : Error();
    closeErr_ = errors::Join({listenerErr, runtimeErr});
  });
  return closeErr_;
}

}  // namespace veltrano::app
