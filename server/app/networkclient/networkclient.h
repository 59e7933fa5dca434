// The workstation's one link to its paired server: a fixed origin, TLS verified against a CA pool that
// can be replaced while the program runs, the program's version on every request, the server's session
// cookie kept to the link, bounded answers and a few classified, matchable errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/net/url.h"
#include "base/time/time.h"
#include "server/internal/networkhardware/limits.h"
#include "server/internal/platform/transport/transport.h"

namespace veltrano::app::networkclient {

// Marks the context of a change stream relayed to a native window.
inline const ContextKey<bool> RelayedChangeStream;

inline const Error kErrOriginRequired = errors::New("networkclient: a fixed verified server origin is required");
inline const Error kErrResponseLimitRequired =
    errors::New("networkclient: an explicit positive response limit is required");
inline const Error kErrRedirectRefused =
    errors::New("networkclient: the redirect is not a safe read of the fixed server");
inline const Error kErrUntrustedCertificate =
    errors::New("networkclient: the server's certificate is not issued by a trusted CA");
inline const Error kErrExpiredCertificate =
    errors::New("networkclient: the server's certificate is expired or not yet valid by this workstation's clock");
inline const Error kErrUnavailable = errors::New("networkclient: the configured server is unavailable");
inline const Error kErrNoConnection = errors::New("networkclient: no usable connection to the server was established");
// No session, or the window's session changed or ended.
inline const Error kErrLocalSessionEnded = errors::New("networkclient: local session ended");
inline const Error kErrNoTrustInformation = errors::New("networkclient: the server offers no trust information");
// The guarded transport's own error value, so that callers match either by identity.
inline const Error& kErrAnswerTooLarge = transport::kErrAnswerTooLarge;

inline constexpr std::string_view kClientVersionHeader = "X-Veltrano-Client-Version";
inline constexpr std::string_view kServerVersionHeader = "X-Veltrano-Server-Version";

using CredentialsFunc = std::function<Result<std::string>(const Context& ctx)>;
using ErrorHandlerFunc = std::function<void(http::ResponseWriter& w, http::Request& r, const Error& err)>;

struct Options {
  // Sent only when it passes ValidVersion; otherwise no version header at all.
  std::string ClientVersion{};
  bool Demo = false;
  // Unset: the system clock.
  std::function<time::Time()> Now{};
  // The largest print document of a hardware command; 0 switches the hardware exchanges off.
  int HardwareDocumentBytes = 0;
  std::string ServerURL{};
  // The largest answer body of a forwarded request; required.
  std::int64_t MaxResponseBytes = 0;
  ErrorHandlerFunc ErrorHandler{};
  // Permits a plain http origin on a loopback host.
  bool AllowLoopbackHTTP = false;
  // The trusted CAs at start; unset: the system's roots.
  std::shared_ptr<const http::CertPool> RootCAs{};
  CredentialsFunc Credentials{};
  // The limit of one forwarded request: 0, negative or above 660 s means 660 s.
  std::chrono::nanoseconds Timeout{0};
  // Told the server's version (or "") when the server refuses the client's.
  std::function<void(std::string server_version)> UpdateRequired{};
};

// The server origin of raw (scheme and host only), or kErrOriginRequired.
Result<net::URL> serverOrigin(std::string_view raw, bool allow_loopback_http);
// 1 to 64 characters: an ASCII letter or digit, then letters, digits, "+", "-" and ".".
bool ValidVersion(std::string_view version);
// "scheme://host:port" in lower case with the default port filled in.
std::string originOf(const net::URL& u);

// Sets the program's version on every request and reports a refused version.
class versionTransport : public http::RoundTripper {
 public:
  versionTransport(std::shared_ptr<http::RoundTripper> next, std::string version,
                   std::function<void(std::string)> required)
      : next_(std::move(next)), version_(std::move(version)), required_(std::move(required)) {}
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override;

 private:
  std::shared_ptr<http::RoundTripper> next_;
  std::string version_;  // empty when the program's version was refused
  std::function<void(std::string)> required_;
};

// The link's cookie jar (no public-suffix list) with a signal that ends on every cookie update.
class sessionJar : public http::CookieJar {
 public:
  sessionJar();
  void SetCookies(const net::URL& u, const std::vector<http::Cookie>& cookies) override;
  std::vector<http::Cookie> Cookies(const net::URL& u) override;
  // Ends at the next SetCookies, whether or not a cookie changed.
  Context Changed();

 private:
  std::mutex mu_;
  http::MemoryCookieJar next_;
  Context changed_;
  CancelFunc signal_;
};

// Sends forwarded requests through the link's client and holds their answers whole, bounded.
class sessionTransport : public http::RoundTripper {
 public:
  sessionTransport(std::function<Result<http::ClientResponse>(const Context&, const http::ClientRequest&)> send,
                   std::chrono::nanoseconds timeout, std::int64_t max_response_bytes)
      : send_(std::move(send)), timeout_(timeout), max_(max_response_bytes) {}
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override;

 private:
  std::function<Result<http::ClientResponse>(const Context&, const http::ClientRequest&)> send_;
  std::chrono::nanoseconds timeout_;
  std::int64_t max_;
};

// An unexpected HTTP status of a direct exchange; a 404 counts as kErrNoTrustInformation.
class StatusError : public ErrorNode {
 public:
  explicit StatusError(int status) : Status(status) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*networkclient.StatusError"; }
  bool Matches(const Error& target) const override;

  int Status = 0;
};

// The context limit the link's transport reads an answer's body to (limit + 1 bytes, then cut).
inline const ContextKey<std::int64_t> BoundedReadKey;

class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Ends the lifecycle (cancelling every request under a request context of the link) and closes the
  // idle connections. Safe to call more than once.
  void Close();
  // New TLS connections verify against pool from now on; open ones keep theirs. Null is ignored.
  void Trust(std::shared_ptr<const http::CertPool> pool);

  // A context that ends with ctx or with the link's lifecycle; release ends it and stops watching.
  std::pair<Context, CancelFunc> requestContext(const Context& ctx) const;
  // One direct request: the version transport, no cookie jar, redirects handed back, the given limit
  // (0: none).
  Result<http::ClientResponse> exchange(const Context& ctx, http::ClientRequest req,
                                        std::chrono::nanoseconds limit) const;
  // Sends through client, marking a failure before any connection was obtained.
  Result<http::ClientResponse> doRequest(const http::Client& client, const Context& ctx, http::ClientRequest req) const;
  // A small authenticated exchange with the server; read is given a 2xx answer.
  [[nodiscard]] Error deviceCall(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::function<Error(const http::ClientResponse&)>& read,
                                 std::string body = "") const;

  bool demo() const { return demo_; }
  time::Time Now() const { return now_(); }
  const net::URL& target() const { return target_; }
  const networkhardware::Limits& hardwareLimits() const { return hardware_limits_; }
  const std::shared_ptr<sessionJar>& jar() const { return jar_; }
  // The link's client: version transport, session jar, the redirect rule, the forwarding limit.
  const http::Client& client() const { return client_; }
  // The bounded forwarding transport over the link's client.
  const std::shared_ptr<sessionTransport>& forwarding() const { return forwarding_; }
  const ErrorHandlerFunc& errorHandler() const { return error_handler_; }

 private:
  friend Result<std::shared_ptr<Handler>> New(Options options);
  Handler() = default;

  Context lifecycle_;
  CancelFunc cancel_;
  bool demo_ = false;
  std::function<time::Time()> now_;
  std::shared_ptr<http::CurlTransport> transport_;
  std::shared_ptr<versionTransport> outbound_;
  CredentialsFunc credentials_;
  net::URL target_;
  std::shared_ptr<sessionJar> jar_;
  http::Client client_;
  std::shared_ptr<sessionTransport> forwarding_;
  networkhardware::Limits hardware_limits_;
  ErrorHandlerFunc error_handler_;
};

Result<std::shared_ptr<Handler>> New(Options options);

// The redirect rule of the link's client: at most three followed, same origin as target, no user
// information, and only for a chain that began with a bodiless GET or HEAD.
http::CheckRedirectFn readRedirects(net::URL target);

// A failure turned into one of the link's errors: the caller's cancellation bare, the certificate
// errors alone, everything else named and, when no connection was obtained, behind kErrNoConnection.
Error classified(const Error& err);
// A deadline, and a connection had been obtained.
bool TimedOut(const Error& err);
// The failure happened before any connection to the server was obtained.
bool NeverConnected(const Error& err);

}  // namespace veltrano::app::networkclient
