// The HTTP client: a RoundTripper interface (one request, one answer) so that transports can be
// layered, a libcurl transport, and a Client with redirects, cookies and one overall time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/header.h"
#include "base/http/tls.h"
#include "base/io.h"
#include "base/net/url.h"

namespace veltrano::http {

// CheckRedirect returns this to stop and hand back the redirect answer itself.
inline const Error kErrUseLastResponse = errors::New("net/http: use last response");
// An answer body grew past the transport's cap.
inline const Error kErrResponseTooLarge = errors::New("http: response body too large");
// The dial hook refused an address.
inline const Error kErrDialRefused = errors::New("http: connection to address refused by dial policy");
// An answer's status line and header fields grew past the transport's cap.
inline const Error kErrResponseHeaderTooLarge = errors::New("http: server response headers exceeded the limit");

struct ClientRequest {
  std::string Method = "GET";
  net::URL URL;
  ::veltrano::http::Header Header;
  std::string Body;
  // A secret body (a password, a token), sent in place of Body: copies of the request share these bytes
  // instead of copying them, and Client::Do and DoStream overwrite them with zeros once the exchange has
  // ended, answered or failed. Transports that wrap another pass it on untouched.
  std::shared_ptr<std::string> SecretBody;
  // Overrides the Host header when not empty.
  std::string Host;

  // The bytes that are sent.
  const std::string& Payload() const { return SecretBody ? *SecretBody : Body; }
};

// A request for url ("https://host/path?q"); fails on a malformed URL.
Result<ClientRequest> NewClientRequest(std::string_view method, std::string_view url, std::string body = "");

struct ClientResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1"
  ::veltrano::http::Header Header;
  std::string Body;
  std::int64_t ContentLength = -1;
  // The URL of the request that produced this answer (the last one after redirects).
  net::URL URL;
  // The TLS version spoken (0x0304 for 1.3), 0 over plain HTTP.
  std::uint16_t TLSVersion = 0;
  // A connection (new or reused, its TLS handshake done) carried the request.
  bool ConnectionObtained = false;
};

// The status and header of an answer arrived, then reading its body failed. Response holds what had
// arrived; the text and the chain are those of the reading's own error.
class BodyReadError : public ErrorNode {
 public:
  BodyReadError(ClientResponse response, Error cause) : Response(std::move(response)), Cause(std::move(cause)) {}
  std::string Message() const override { return Cause.Text(); }
  std::string TypeName() const override { return "*http.bodyReadError"; }
  std::vector<Error> Causes() const override { return {Cause}; }

  ClientResponse Response;
  Error Cause;
};

// A failure of the transport before an answer's head was complete, with whether the whole request (head
// and body) had been written before it and whether a connection (its TLS handshake done) had been
// obtained for it; the text and the chain are those of the cause. kErrResponseTooLarge and
// kErrResponseHeaderTooLarge come bare: a connection had been obtained for them.
class TransportError : public ErrorNode {
 public:
  TransportError(Error cause, bool requestWritten, bool connectionObtained = false)
      : Cause(std::move(cause)), RequestWritten(requestWritten), ConnectionObtained(connectionObtained) {}
  std::string Message() const override { return Cause.Text(); }
  std::string TypeName() const override { return "*http.transportError"; }
  std::vector<Error> Causes() const override { return {Cause}; }

  Error Cause;
  bool RequestWritten = false;
  bool ConnectionObtained = false;
};

// The server's certificate chain failed verification; VerifyResult is the X.509 verify result (0 when
// the chain verified and the name did not match). The text and the chain are those of the cause.
class CertificateVerifyError : public ErrorNode {
 public:
  CertificateVerifyError(Error cause, long verifyResult) : Cause(std::move(cause)), VerifyResult(verifyResult) {}
  std::string Message() const override { return Cause.Text(); }
  std::string TypeName() const override { return "*tls.CertificateVerificationError"; }
  std::vector<Error> Causes() const override { return {Cause}; }
  // The chain failed on a certificate's validity period (expired or not yet valid).
  bool Expired() const;

  Error Cause;
  long VerifyResult = 0;
};

// A transport failure that ran out of time on a limit of the transport's own (the connection attempt),
// not on the caller's deadline; a network operation failure as well. The text and the chain are those of
// the cause.
class TimeoutError : public ErrorNode, public NetworkOpError {
 public:
  explicit TimeoutError(Error cause) : Cause(std::move(cause)) {}
  std::string Message() const override { return Cause.Text(); }
  std::string TypeName() const override { return "*net.OpError"; }
  std::vector<Error> Causes() const override { return errors::Causes(Cause); }

  Error Cause;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and gives its answer; no redirects, no cookies.
  virtual Result<ClientResponse> RoundTrip(const Context& ctx, const ClientRequest& req) = 0;
};

// The body of a streamed answer, read as it arrives (io::Reader: kEOF at its end, a transport
// failure as the error of the read that met it). Close, or destruction, ends the exchange at once.
class ResponseBody : public io::Reader {
 public:
  virtual void Close() = 0;
};

// An answer whose body has not been read: Head holds status and header (its Body stays empty).
struct StreamedResponse {
  ClientResponse Head;
  std::unique_ptr<ResponseBody> Body;
};

// A transport that can hand over an answer as soon as its header has arrived.
class StreamingRoundTripper {
 public:
  virtual ~StreamingRoundTripper() = default;
  // Like RoundTrip, but the body is read from the answer as it arrives and no body limit applies:
  // the reader bounds what it takes. The context must stay live while the body is read.
  virtual Result<StreamedResponse> RoundTripStream(const Context& ctx, const ClientRequest& req) = 0;
};

// How much of one answer's body is read, chosen once its status and header are known.
struct BodyLimit {
  // Negative: MaxResponseBytes of the transport applies.
  std::int64_t Max = -1;
  // Past Max the body is cut and the answer returned without an error, instead of failing.
  bool Truncate = false;
};

struct TransportOptions {
  // PEM CA certificates to trust instead of the system roots; empty for the system roots.
  std::string RootCAPEM{};
  // A client certificate (PEM chain and key) for mutual TLS.
  std::string ClientCertPEM{};
  std::string ClientKeyPEM{};
  TlsVersion MinTLSVersion = TlsVersion::kTLS12;
  TlsVersion MaxTLSVersion = TlsVersion::kTLS13;
  // Answers with more body bytes fail with kErrResponseTooLarge.
  std::int64_t MaxResponseBytes = 32 << 20;
  std::chrono::milliseconds ConnectTimeout{30000};
  // Approves each address ("ip:port") before a connection is made; an error refuses it.
  std::function<Error(std::string_view address)> ApproveDial{};
  // Resolves a host to the addresses to connect to (instead of the system resolver); the answers
  // are the only addresses used for that host.
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)> Resolve{};
  // Makes every connection in place of curl: gets the round trip's context, "tcp" and the URL's
  // "host:port", and hands back a connected socket that the transport then owns. The socket must come
  // from a non-blocking connect() that has completed (as every dialer that honours a context makes it).
  // curl resolves nothing for the URL's host then; a dial error is returned as it is.
  std::function<Result<int>(const Context& ctx, std::string_view network, std::string_view address)> Dial{};
  // Every connection through this Unix socket instead of TCP (curl will not take a dialled one); the URL
  // still names the host and port the requests are for.
  std::string UnixSocketPath{};
  // Takes the proxy from the environment (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) instead of
  // never using one; loopback hosts always go direct.
  bool ProxyFromEnvironment = false;
  // Every exchange on a fresh connection, closed after it.
  bool DisableKeepAlives = false;
  // The most bytes of an answer's status line and header fields; zero for curl's own limit.
  std::int64_t MaxResponseHeaderBytes = 0;
  // Chooses the body limit of each answer (interim answers aside). Under a limit that does not
  // truncate, a declared length above it fails with kErrResponseTooLarge before the body is read.
  std::function<BodyLimit(const Context& ctx, int status, const Header& header)> ResponseBodyLimit{};
  // The CA pool that each new connection verifies against, read when the connection is made (before
  // RootCAPEM and the system roots); replaceable through SetRootCAs.
  std::shared_ptr<const CertPool> RootPool{};
  // No TLS session is kept for resumption, so that every new connection is verified in full against
  // the pool of its moment.
  bool DisableTLSSessionCache = false;
  // Offers "h2" before "http/1.1" by ALPN and speaks HTTP/2 when the server picks it.
  bool AttemptHTTP2 = false;
  // Idle connections older than this are closed instead of reused; zero for curl's own age.
  std::chrono::seconds IdleConnTimeout{0};
  // TCP keep-alive probes after this much idle time and at this interval; zero for the system's.
  std::chrono::seconds KeepAliveInterval{0};
  // Judges certificate times by this clock instead of the system's.
  std::function<std::chrono::system_clock::time_point()> VerifyTime{};
};

// One TLS client handshake over a connected socket (which stays the caller's).
struct HandshakeOptions {
  // The name sent by SNI; the leaf must be valid for it when Roots is set.
  std::string ServerName{};
  TlsVersion MinVersion = TlsVersion::kTLS13;
  // The chain must verify against these roots; unset: nothing is verified.
  std::shared_ptr<const CertPool> Roots{};
  // Judges certificate times by this clock instead of the system's.
  std::function<std::chrono::system_clock::time_point()> VerifyTime{};
};

// Runs the handshake under ctx and closes the TLS session again; answers the chain the server
// presented, as DER in the order sent. A verification failure comes as a CertificateVerifyError.
Result<std::vector<std::string>> ClientHandshake(const Context& ctx, int fd, const HandshakeOptions& options);

// The chain a server presents, read without verifying it.
Result<std::vector<std::string>> ReadPeerChain(const Context& ctx, int fd, std::string_view server_name,
                                               TlsVersion min_version);

// Whether leaf (DER) is valid for host (a name or an IP literal) and server authentication at time t,
// with root (DER) as the only trusted certificate and no intermediates; a failure comes as a
// CertificateVerifyError.
[[nodiscard]] Error VerifyLeaf(std::string_view leaf_der, std::string_view root_der, std::string_view host,
                               std::chrono::system_clock::time_point t);

// HTTP/1.1 (HTTP/2 when asked for) over libcurl. No proxy is taken from the environment unless asked, no compression is
// asked for, no "Expect: 100-continue" is sent; connections are kept and reused unless DisableKeepAlives is set. A
// failure while the body is read comes as a BodyReadError.
class CurlTransport : public RoundTripper, public StreamingRoundTripper {
 public:
  explicit CurlTransport(TransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<ClientResponse> RoundTrip(const Context& ctx, const ClientRequest& req) override;
  Result<StreamedResponse> RoundTripStream(const Context& ctx, const ClientRequest& req) override;

  // Replaces the CA pool for connections made from now on (null: back to RootCAPEM or the system
  // roots); connections already open, idle ones included, keep the verification they had.
  void SetRootCAs(std::shared_ptr<const CertPool> pool);
  // Closes the idle connections; a connection in use is closed once its exchange ends.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Stores cookies between requests.
class CookieJar {
 public:
  virtual ~CookieJar() = default;
  virtual void SetCookies(const net::URL& u, const std::vector<Cookie>& cookies) = 0;
  virtual std::vector<Cookie> Cookies(const net::URL& u) = 0;
};

// The bounds of a MemoryCookieJar: cookies of one name and domain (by path), and cookies in all.
inline constexpr std::size_t kMaxCookiesPerName = 4;
inline constexpr std::size_t kMaxJarCookies = 128;

// A jar in memory: host-only and domain cookies, paths, expiry, Secure. Past either bound the cookie set
// longest ago gives way, so that a server's flood cannot grow it.
class MemoryCookieJar : public CookieJar {
 public:
  void SetCookies(const net::URL& u, const std::vector<Cookie>& cookies) override;
  std::vector<Cookie> Cookies(const net::URL& u) override;

 private:
  struct Entry {
    Cookie c;
    std::string domain;  // lower case, without a leading dot
    bool host_only = true;
    std::chrono::system_clock::time_point expires{};  // zero: a session cookie
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

using CheckRedirectFn = std::function<Error(const ClientRequest& req, const std::vector<ClientRequest>& via)>;

class Client {
 public:
  // The transport (a shared CurlTransport with default options when null).
  std::shared_ptr<RoundTripper> Transport;
  // Decides each redirect: no error follows it, kErrUseLastResponse hands back the redirect answer,
  // any other error stops with that error. When not set, at most 10 redirects are followed.
  CheckRedirectFn CheckRedirect;
  // No cookies are kept without a jar.
  std::shared_ptr<CookieJar> Jar;
  // One limit over the whole exchange including redirects and bodies; zero for none.
  std::chrono::nanoseconds Timeout{0};

  Result<ClientResponse> Do(const Context& ctx, ClientRequest req);
  // Do with the answer's body streamed (the transport must be a StreamingRoundTripper); Timeout
  // covers the reading of the body too, which must end before the context does.
  Result<StreamedResponse> DoStream(const Context& ctx, ClientRequest req);
  Result<ClientResponse> Get(const Context& ctx, std::string_view url);
  Result<ClientResponse> Post(const Context& ctx, std::string_view url, std::string_view content_type,
                              std::string body);
};

}  // namespace veltrano::http
