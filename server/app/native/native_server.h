// The activated server: its TLS state with the renewal task, the firewall rule it needs, the TLS 1.3
// listener for the workstations, the in-process window handler, and the stop in a fixed order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/crashreport/runtime.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/app/backups/native_backuptransfers.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_runtime.h"
#include "server/app/networkserver/networkserver.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/bootstrap/tls_state.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/networkpairing/device.h"

namespace veltrano::app {

inline const Error kErrNativeServerProfile =
    errors::New("app: a protected native PostgreSQL server profile is required");
inline const Error kErrRecoveryMaintenanceUnavailable =
    errors::New("app: local server recovery maintenance is unavailable");

inline constexpr std::chrono::seconds kNativeDrainTime{20};
inline constexpr time::Duration kCertificateShortestWait = std::chrono::seconds(60);
inline constexpr time::Duration kCertificateLongestPeriod = std::chrono::hours(6);
inline constexpr time::Duration kCertificateCheckLimit = std::chrono::seconds(30);
inline constexpr time::Duration kPairedDevicesLimit = std::chrono::seconds(10);
inline constexpr time::Duration kSeenRefresh = std::chrono::hours(24);
inline constexpr time::Duration kPlausibleClock = std::chrono::hours(24 * 14);

inline const Error kErrNewCANotStored = errors::New("server certificate: the new CA could not be stored");

// The client-trust answer: the active CA certificate and, while one is prepared, its successor.
struct clientTrustAnswer {
  std::string Active;
  std::optional<std::string> Pending;

  static void JsonFields(json::Fields<clientTrustAnswer>& f) {
    f.Field("active", &clientTrustAnswer::Active);
    f.Field("pending", &clientTrustAnswer::Pending, json::kOmitEmpty);
  }
};

// A workstation's confirmation that it stored the CA with that fingerprint.
struct clientTrustAck {
  std::string Fingerprint;

  static void JsonFields(json::Fields<clientTrustAck>& f) { f.Field("fingerprint", &clientTrustAck::Fingerprint); }
};

// The paired workstations of the bound pharmacy, revoked ones included.
using pairedDeviceSource = std::function<Result<std::vector<networkpairing::Device>>(const Context& ctx)>;

// The server's TLS state: the chain every handshake reads from one atomic pointer, the checks that renew
// the leaf, prepare a successor CA and switch to it once that is safe, the workstations' trust in it and
// the window's view of it.
class serverTLS final : public networkserver::ClientTrust,
                        public httpapi::Certificates,
                        public std::enable_shared_from_this<serverTLS> {
 public:
  using Saver = std::function<Result<bootstrap::ServerTLSState>(const bootstrap::ServerTLSState& state)>;
  // Waits for d or until stop ends; true when stop ended.
  using Waiter = std::function<bool(const Context& stop, time::Duration d)>;

  serverTLS(bootstrap::ServerTLSState state, bootstrap::ServerListener base, std::string bootstrapDir, std::string key,
            std::shared_ptr<const http::Certificate> current, std::shared_ptr<rand::Source> random, log::Logger logger);
  ~serverTLS() override;
  serverTLS(const serverTLS&) = delete;
  serverTLS& operator=(const serverTLS&) = delete;

  // Seams, set before use: the wall clock, the store of a generation and the loop's wait.
  void setClock(std::function<time::Time()> now) { now_ = std::move(now); }
  void setSaver(Saver save) { save_ = std::move(save); }
  void setWaiter(Waiter wait) { wait_ = std::move(wait); }
  void setDegraded(bool degraded) { degraded_ = degraded; }

  std::shared_ptr<const http::Certificate> current() const { return current_.load(); }
  void replace(std::shared_ptr<const http::Certificate> cert) { current_.store(std::move(cert)); }
  // TLS 1.3 with the chain of the moment on every handshake.
  http::TlsOptions TLSConfig();
  bootstrap::ServerListener Listener();
  void Devices(pairedDeviceSource source);
  void DevicesChanged(const Context& ctx);
  [[nodiscard]] Error check(const Context& ctx);
  std::string signature();
  // The wait before the next check for the period P.
  time::Duration nextCheck(time::Duration period);
  // W / 8 within 60 s and 6 h.
  static time::Duration checkPeriod();
  void start();
  // Signals the stop and waits until the task has ended; nothing without a started task.
  void stop();

  void ServeTrust(http::ResponseWriter& w, http::Request& r, const networkpairing::Device& device) override;
  [[nodiscard]] Error acknowledge(const Context& ctx, std::string_view fingerprint,
                                  const networkpairing::Device& device);
  Result<httpapi::CertificateStatus> Status(const Context& ctx) override;
  Result<httpapi::CertificateStatus> Switch(const Context& ctx) override;

  // Run once at opening, under the lock.
  [[nodiscard]] Error open(time::Time now);

 private:
  struct deviceList {
    std::vector<networkpairing::Device> devices;
    bool known = false;
  };
  deviceList pairedDevices(const Context& ctx);
  [[nodiscard]] Error advanceLocked(time::Time now, bool forced, const deviceList& devices);
  bool mayPrepareLocked(time::Time now) const;
  bool expiredLocked(time::Time now, const bootstrap::ServerTLSState& next);
  [[nodiscard]] Error storeLocked(time::Time now, const bootstrap::ServerTLSState& next);
  [[nodiscard]] Error installLocked();

  std::mutex mu_;  // every field below but current_
  bootstrap::ServerTLSState state_;
  bootstrap::ServerListener base_;
  std::string dir_;
  std::string key_;
  std::atomic<std::shared_ptr<const http::Certificate>> current_;
  std::shared_ptr<rand::Source> random_;
  log::Logger logger_;
  std::function<time::Time()> now_;
  Saver save_;
  Waiter wait_;
  pairedDeviceSource devices_;
  std::string failure_;
  bool clock_ = false;
  bool degraded_ = false;
  bool unsaved_ = false;
  std::mutex taskMu_;
  CancelFunc cancel_;
  std::thread task_;
};

// The chain a handshake presents: the chain with the CA certificate appended.
Result<std::shared_ptr<const http::Certificate>> withServedCA(std::string_view caPEM,
                                                              const bootstrap::ServerTLSMaterial& chain);

Result<std::shared_ptr<serverTLS>> openServerTLS(time::Time now, std::shared_ptr<rand::Source> random,
                                                 const log::Logger& logger, const Config& config);

inline constexpr time::Duration kFirewallPoll = std::chrono::seconds(2);
inline constexpr time::Duration kFirewallWait = std::chrono::seconds(120);

// Whether the inbound rule of that name is present; asks the system for the rule.
using firewallExists = std::function<Result<bool>(std::string_view rule)>;
using firewallRequest = std::function<Error(std::string_view rule, int port)>;

// "Veltrano Server (TCP <port>)".
std::string firewallRuleName(int port);

// The rule procedure and its timing. Without request the platform has no such firewall: the status
// says so and nothing is asked for.
struct serverFirewall {
  firewallExists exists;
  firewallRequest request;
  time::Duration poll = kFirewallPoll;
  time::Duration wait = kFirewallWait;

  // Asks for the rule when it is missing and waits for it to appear, at most wait.
  void ensure(const Context& ctx, int port, const log::Logger& logger) const;
};

// The inbound firewall rule of a listener that workstations can reach: asked for once at start and again
// on the administrator's request, one request task at a time.
class firewallRuntime final : public httpapi::Firewall, public std::enable_shared_from_this<firewallRuntime> {
 public:
  firewallRuntime(serverFirewall firewall, int port, log::Logger logger);

  // Never fails; an error of the presence check counts as absent.
  Result<httpapi::FirewallStatus> Status(const Context& ctx) override;
  // Starts the request task unless one runs, then the status.
  Result<httpapi::FirewallStatus> Allow(const Context& ctx) override;
  void start();
  // "requesting" while a request task runs, else "idle".
  std::string signature() const;
  // Blocks until no request task runs.
  void waitIdle() const;
  std::string rule() const { return firewallRuleName(port_); }

 private:
  serverFirewall firewall_;
  int port_;
  log::Logger logger_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  bool requesting_ = false;
};

// None without exists, for an address that does not resolve as TCP, for a loopback IP or for port 0.
std::shared_ptr<firewallRuntime> newFirewallRuntime(firewallExists exists, firewallRequest request, time::Duration poll,
                                                    time::Duration wait, std::string_view listenAddr,
                                                    const log::Logger& logger);

// The system's firewall. This platform has none: the pair records the elevated netsh call the program
// would make, and a recorded rule counts as present.
Result<bool> windowsFirewallRuleExists(std::string_view rule);
[[nodiscard]] Error windowsFirewallRequest(std::string_view rule, int port);
// The request the server's runtime uses on platform: windowsFirewallRequest on "windows", none elsewhere,
// so that a recorded rule is never reported as one the system holds.
firewallRequest platformFirewallRequest(std::string_view platform);

// netsh by its full path in the system directory: an elevated start by bare name could run another file.
inline constexpr std::string_view kNetshPath = "C:\\Windows\\System32\\netsh.exe";
struct recordedFirewallRequest {
  std::string program;
  std::string parameters;
};
// The calls recorded so far, oldest first; waits up to limit for at least count of them.
std::vector<recordedFirewallRequest> recordedFirewallRequests(std::size_t count = 0,
                                                              time::Duration limit = time::Duration::zero());
void clearRecordedFirewallRules();

// What the handler builder is given and returns.
struct nativeServerOptions {
  Config config;
  log::Logger logger = log::Default();
  std::shared_ptr<const sentry::Runtime> diagnostics;  // the crash-reporting runtime, when it runs
  std::shared_ptr<serverTLS> tls;
  std::shared_ptr<firewallRuntime> firewall;
  bool socketlessNative = false;
  // The machine id of this computer for its workstation identity; the system's when empty.
  std::function<Result<std::string>()> workstationMachineID;
  // Account-service clients for the workstation network; accountservice::New when empty.
  std::function<Result<std::shared_ptr<accountservice::Client>>(const accountservice::Config& config)>
      networkAccountClient;
  // The account service's base address the workstations pair through; blank: the built-in portal.
  std::string accountServiceBase;
  // The partner shop's HTTP client; the pinned partner client when empty (tests point it at a stand-in).
  std::function<std::shared_ptr<http::Client>()> partnerClient;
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
  NativeHandlerBuilder recovery;  // the recovery maintenance surface
  NativeTLSServerFactory tlsServer;
  std::chrono::nanoseconds drain = kNativeDrainTime;
  // The certificate loop's wait between checks (the stop context's own wait when unset).
  serverTLS::Waiter certificateWait;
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
  // The window's backup transfers over the in-process window handler, whatever the configuration.
  std::shared_ptr<NativeBackupTransfers> Backups(const Config& config) const;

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
