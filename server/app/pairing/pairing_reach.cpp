/*
 * Finds out why a Server cannot be reached, and builds the HTTP client and dial function that the
 * pairing calls share. checkServerReach goes from the bottom up: a bare TCP connection, a TLS
 * handshake against the given CA, then a GET, and the first step that fails decides the error.
 * Before blaming the Server, a failed step asks callerGaveUp whether the caller's own time had
 * ended. When the certificate does not fit, presentedServerCA opens another connection to read the
 * CA that the Server shows, and its fingerprint goes into the fault.
 */
#include "server/app/pairing/pairing_reach.h"

#include <cerrno>
#include <chrono>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/log/log.h"
#include "base/net/ip.h"
#include "base/net/lookup.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/tls_state.h"
#include "server/internal/platform/transport/dial.h"

namespace veltrano::app {

namespace {

// Applies to each step on its own, so a check can take several times as long. The steps derive
// their contexts from the caller's, whose deadline still cuts them short.
constexpr auto kStepLimit = std::chrono::seconds(5);
constexpr std::int64_t kMaxInfoHeaderBytes = 8192;  // every pairing answer's head

// serverReachFault lists these five codes again. A code added here must be added there too, or
// callers will not take it for a reach fault.
constexpr std::string_view kBlocked = "network.server_blocked";
constexpr std::string_view kRefused = "network.server_refused";
constexpr std::string_view kUnreachable = "network.server_unreachable";
constexpr std::string_view kExpired = "network.server_certificate_expired";
constexpr std::string_view kForeign = "network.server_foreign";

struct CloseFd {
  // A negative value means that the descriptor has already been closed and the destructor has
  // nothing to do.
  int fd;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Release {
  // Holds a reference, so it must be declared after the cancel function it calls and in the same
  // scope.
  CancelFunc& cancel;
  ~Release() { cancel(); }
};

std::chrono::system_clock::time_point SystemTime(const ClockFunc& now) { return now().ToSystem(); }

Error InvalidParameter() { return apperr::New("request.invalid_parameter"); }

// Logs the fault and answers it with the host, the port and the extra pairs as parameters.
Error Fault(std::string_view step, const reachTarget& t, std::string_view code, const Error& cause,
            const std::string& fingerprint = "") {
  std::vector<log::Attr> attrs{log::String("step", std::string(step)), log::String("host", t.host),
                               log::String("port", t.port), log::String("code", std::string(code))};
  if (cause) attrs.push_back(log::String("cause", cause.Text()));
  if (!fingerprint.empty()) attrs.push_back(log::String("fingerprint", fingerprint));
  log::Default().LogAttrs(Context(), log::Level::Warn, "pairing: the Server cannot be reached", std::move(attrs));
  apperr::ParamMap params{{"host", t.host}, {"port", t.port}};
  if (!fingerprint.empty()) params.emplace("fingerprint", fingerprint);
  auto checked = apperr::NewParams(params);
  // If the parameters are refused, the fault still goes out with its code alone.
  if (!checked) return apperr::New(std::string(code));
  return apperr::New(std::string(code)).WithParams(std::move(*checked));
}

// A connect failure: the caller's own end, else the fault that connectFault names.
Error ConnectFailure(const Context& caller, std::string_view step, const reachTarget& t, const Error& err) {
  // Takes the caller's context, not the step's: a step that ran out of its own time is a finding
  // about the Server, the caller's end is not.
  if (Error gave_up = callerGaveUp(caller)) return gave_up;
  return Fault(step, t, connectFault(err), err);
}

std::unique_ptr<X509, decltype(&X509_free)> ParseDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one. On unreadable input the result
  // holds null, which callers check.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free};
}

bool SelfSignedCA(const std::string& der) {
  auto x = ParseDer(der);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  // X509_check_ca gives 0 for a certificate that is no CA, and X509_verify gives 1 only if the
  // signature fits the key. Using the certificate's own key makes this the test for self-signed.
  // The key is borrowed from x and must not be freed.
  return X509_check_ca(x.get()) >= 1 && key != nullptr && X509_verify(x.get(), key) == 1;
}

std::string PemOf(const std::string& der) {
  auto x = ParseDer(der);
  if (!x) return "";
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return "";
  PEM_write_bio_X509(b, x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The data belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

Result<reachTarget> httpsOrigin(std::string_view origin) {
  auto u = net::ParseURL(origin);
  if (!u || u->Scheme != "https" || u->Hostname().empty()) return Fail(InvalidParameter());
  reachTarget t;
  t.host = u->Hostname();
  t.port = u->Port().empty() ? "443" : u->Port();
  t.address = net::JoinHostPort(t.host, t.port);
  t.url = std::move(*u);
  return t;
}

Result<int> dialTCP(const Context& parent, std::string_view network, std::string_view address) {
  // One limit covers the name lookup and all addresses together, so an address that hangs can use
  // up the time of those after it. On success the caller owns the descriptor and must close it.
  auto [ctx, cancel] = WithTimeout(parent, kStepLimit);
  Release release{cancel};
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::vector<net::Addr> addrs;
  if (auto ip = net::ParseAddr(hp->host)) {
    addrs.push_back(*ip);
  } else {
    auto found = net::LookupIP(ctx, hp->host);
    if (!found) return Fail(found.error());
    addrs = std::move(*found);
  }
  // Remains the answer if the lookup succeeds with an empty list; otherwise each failed attempt
  // replaces it and the last one is reported.
  Error last = errors::Errorf("dial %s %s: no address", network, address);
  for (const net::Addr& a : addrs) {
    auto fd = transport::internal::ConnectTCP(ctx, std::string(network), net::JoinHostPort(a.String(), hp->port));
    if (fd) return fd;
    last = fd.error();
    if (ctx.Done()) break;
  }
  return Fail(last);
}

Error callerGaveUp(const Context& ctx) {
  // Compares the clock itself, so a deadline that has passed counts even if the context does not
  // report it yet.
  if (auto dl = ctx.Deadline(); dl && Clock::now() >= *dl) return apperr::New("internal.timeout");
  if (Error err = ctx.Err()) return apperr::New(err == kDeadlineExceeded ? "internal.timeout" : "internal.unavailable");
  return {};
}

std::string connectFault(const Error& err) {
  // Comes before the errno cases, so a name that cannot be resolved is unreachable whatever errno
  // the error may carry.
  if (errors::As<NameResolutionError>(err) != nullptr) return std::string(kUnreachable);
  switch (errors::ErrnoOf(err)) {
    case ECONNREFUSED: return std::string(kRefused);
    case EHOSTUNREACH:
    case ENETUNREACH: return std::string(kUnreachable);
    case ETIMEDOUT: return std::string(kBlocked);
    default: break;
  }
  // A step that ended by its deadline met silence, just as ETIMEDOUT does, and counts as blocked.
  // Anything not recognised falls through to unreachable.
  if (errors::Is(err, kDeadlineExceeded)) return std::string(kBlocked);
  return std::string(kUnreachable);
}

bool serverReachFault(const Error& err) {
  for (std::string_view code : {kBlocked, kRefused, kUnreachable, kExpired, kForeign})
    if (apperr::HasCode(err, code)) return true;
  return false;
}

pairingClient newPairingClient(std::shared_ptr<const http::CertPool> pool, const ClockFunc& now, const DialFunc& dial,
                               std::chrono::milliseconds connect_limit,
                               std::function<http::BodyLimit(const Context&, int, const http::Header&)> body_limit) {
  pairingClient c;
  // Each request gets a new connection and, without a session cache, a full handshake.
  // Certificates are checked against the given pool at the time of the given clock. The lambdas
  // copy dial and now because the transport outlives this call.
  c.transport = std::make_shared<http::CurlTransport>(http::TransportOptions{
      .MinTLSVersion = http::TlsVersion::kTLS13,
      .ConnectTimeout = connect_limit,
      .Dial = [dial](const Context& ctx, std::string_view network,
                     std::string_view address) { return dial(ctx, network, address); },
      .DisableKeepAlives = true,
      .MaxResponseHeaderBytes = kMaxInfoHeaderBytes,
      .ResponseBodyLimit = std::move(body_limit),
      .RootPool = std::move(pool),
      .DisableTLSSessionCache = true,
      .VerifyTime = [now] { return SystemTime(now); },
  });
  c.client.Transport = c.transport;
  // Returns a redirect as the answer itself, so a request does not leave the origin it was made
  // for.
  c.client.CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  return c;
}

Error checkServerReach(const Context& ctx, std::string_view origin, std::string_view caPEM, const ClockFunc& now,
                       const DialFunc& dial) {
  auto target = httpsOrigin(origin);
  if (!target) return target.error();
  const reachTarget& t = *target;

  {
    // Nothing is sent on this connection. It separates connect faults from TLS faults and is
    // closed before the handshake opens its own.
    auto [step, cancel] = WithTimeout(ctx, kStepLimit);
    Release release{cancel};
    auto fd = dial(step, "tcp", t.address);
    if (!fd) return ConnectFailure(ctx, "tcp", t, fd.error());
    ::close(*fd);
  }

  auto pool = http::CertPool::FromPEM(caPEM);
  if (!pool) return InvalidParameter();
  const auto verify_time = [now] { return SystemTime(now); };

  {
    auto [step, cancel] = WithTimeout(ctx, kStepLimit);
    Release release{cancel};
    auto fd = dial(step, "tcp", t.address);
    if (!fd) return ConnectFailure(ctx, "tcp", t, fd.error());
    CloseFd closer{*fd};
    auto shaken = http::ClientHandshake(
        step, *fd,
        http::HandshakeOptions{
            .ServerName = t.host, .MinVersion = http::TlsVersion::kTLS13, .Roots = *pool, .VerifyTime = verify_time});
    if (!shaken) {
      ::close(closer.fd);
      // Keeps the destructor from closing the number a second time, when it may already belong to
      // the connection opened by presentedServerCA.
      closer.fd = -1;
      const Error& err = shaken.error();
      // The order matters: the caller's end says nothing about the Server, then a step out of time
      // counts as blocked, then an expired certificate is named. What is left is a Server whose
      // handshake does not fit the expected CA.
      if (Error gave_up = callerGaveUp(ctx)) return gave_up;
      if (step.Done()) return Fault("tls", t, kBlocked, err);
      if (const auto* v = errors::As<http::CertificateVerifyError>(err); v != nullptr && v->Expired())
        return Fault("tls", t, kExpired, err);
      auto presented = presentedServerCA(ctx, origin, now, dial);
      // The second look is only an addition: if it fails, the fault is the same but has no
      // fingerprint.
      if (!presented) return Fault("tls", t, kForeign, err);
      return Fault("tls", t, kForeign, err, bootstrap::ServerTLSFingerprint(*presented));
    }
  }

  auto [transport, client] = newPairingClient(*pool, now, dial, kStepLimit);
  auto req = http::NewClientRequest("GET", t.url.Scheme + "://" + t.url.Host + "/api/v1/info");
  if (!req) return InvalidParameter();
  req->Header.Set("Accept", "application/json");
  auto [step, cancel] = WithTimeout(ctx, kStepLimit);
  Release release{cancel};
  auto resp = client.Do(step, std::move(*req));
  transport->CloseIdleConnections();
  if (!resp) {
    if (Error gave_up = callerGaveUp(ctx)) return gave_up;
    log::Default().Warn("pairing: the Server accepted the connection but did not answer", log::String("host", t.host),
                        log::String("port", t.port), log::String("cause", resp.error().Text()));
    // TCP and TLS have worked by now, so this is none of the network faults, and serverReachFault
    // answers false for it.
    return apperr::New(step.Done() ? "internal.timeout" : "internal.unavailable");
  }
  log::Default().Info("pairing: the Server answers", log::String("host", t.host), log::String("port", t.port),
                      log::Int("status", resp->StatusCode));
  // Any HTTP status counts as reached, even an error status; it is only logged.
  return {};
}

Result<std::string> presentedServerCA(const Context& ctx, std::string_view origin, const ClockFunc& now,
                                      const DialFunc& dial) {
  auto target = httpsOrigin(origin);
  if (!target) return Fail(target.error());
  auto [step, cancel] = WithTimeout(ctx, kStepLimit);
  Release release{cancel};
  auto fd = dial(step, "tcp", target->address);
  if (!fd) return Fail(fd.error());
  CloseFd closer{*fd};
  // This call is given no roots, so the chain is merely what the Server presents. The checks below
  // show that it is consistent in itself, not that it belongs to the expected Server.
  auto chain = http::ReadPeerChain(step, *fd, target->host, http::TlsVersion::kTLS13);
  if (!chain) return Fail(chain.error());
  // The first entry is used as the leaf and the last as the root, so a chain of one has no CA to
  // show.
  if (chain->size() < 2) return Fail(kErrServerSentNoCA);
  const std::string& root = chain->back();
  if (!SelfSignedCA(root)) return Fail(kErrServerCANotSelfSigned);
  // Confirms that this root vouches for the leaf under the host name dialled and at the given
  // time, before the root is handed out.
  if (Error err = http::VerifyLeaf(chain->front(), root, target->host, SystemTime(now))) return Fail(err);
  std::string pem = PemOf(root);
  if (pem.empty()) return Fail(kErrServerCANotSelfSigned);
  return pem;
}

// The bindings of the setup pages: the system clock and dialTCP.
Error checkServerReach(const Context& ctx, std::string_view origin, std::string_view caPEM) {
  return checkServerReach(
      ctx, origin, caPEM, [] { return time::Now(); }, dialTCP);
}

Result<std::string> presentedServerCA(const Context& ctx, std::string_view origin) {
  return presentedServerCA(
      ctx, origin, [] { return time::Now(); }, dialTCP);
}

}  // namespace veltrano::app
