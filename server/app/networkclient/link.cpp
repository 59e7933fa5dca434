#include <atomic>
#include <limits>

#include "base/defer.h"
#include "base/format.h"
#include "base/json/value.h"
#include "base/net/ip.h"
#include "base/text.h"
#include "server/app/networkclient/bounded.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {

namespace {

constexpr std::size_t kMaxOriginBytes = 8192;
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::chrono::seconds kMaxTimeout{660};
constexpr std::chrono::seconds kDeviceCallTimeout{30};
constexpr int kMaxRedirects = 3;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool LoopbackHost(const std::string& host) {
  if (text::ToLowerASCII(host) == "localhost") return true;
  auto addr = net::ParseAddr(host);
  return addr && addr->Zone().empty() && addr->Unmap().IsLoopback();
}

// A failure before any connection to the server was obtained; text and chain are those of err.
class unreached final : public ErrorNode {
 public:
  explicit unreached(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Text(); }
  std::string TypeName() const override { return "networkclient.unreached"; }
  std::vector<Error> Causes() const override { return {err_}; }

 private:
  Error err_;
};

// Notes whether any exchange of a chain obtained a connection.
class connectionTrace final : public http::RoundTripper, public http::StreamingRoundTripper {
 public:
  explicit connectionTrace(std::shared_ptr<http::RoundTripper> next) : next_(std::move(next)) {}
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override {
    auto resp = next_->RoundTrip(ctx, req);
    if (resp)
      note(*resp);
    else
      note(resp.error());
    return resp;
  }
  Result<http::StreamedResponse> RoundTripStream(const Context& ctx, const http::ClientRequest& req) override {
    auto* streaming = dynamic_cast<http::StreamingRoundTripper*>(next_.get());
    if (streaming == nullptr) return Fail(errors::New("networkclient: the transport cannot stream answers"));
    auto resp = streaming->RoundTripStream(ctx, req);
    if (resp)
      note(resp->Head);
    else
      note(resp.error());
    return resp;
  }
  std::atomic<bool> obtained{false};

 private:
  void note(const http::ClientResponse& resp) {
    if (resp.ConnectionObtained) obtained = true;
  }
  void note(const Error& err) {
    if (const auto* t = errors::As<http::TransportError>(err); t != nullptr && t->ConnectionObtained) {
      obtained = true;
    } else if (errors::As<http::BodyReadError>(err) != nullptr || errors::Is(err, http::kErrResponseTooLarge) ||
               errors::Is(err, http::kErrResponseHeaderTooLarge)) {
      obtained = true;  // an answer had arrived
    }
  }

  std::shared_ptr<http::RoundTripper> next_;
};

// Sends req through client as send does, marking a failure before any connection was obtained.
template <typename Answer>
Result<Answer> traced(const http::Client& client, const Context& ctx, http::ClientRequest req,
                      Result<Answer> (http::Client::*send)(const Context&, http::ClientRequest)) {
  auto trace = std::make_shared<connectionTrace>(client.Transport);
  http::Client through = client;
  through.Transport = trace;
  auto resp = (through.*send)(ctx, std::move(req));
  if (!resp && !trace->obtained) return Fail(MakeError<unreached>(resp.error()));
  return resp;
}

Result<http::ClientResponse> sendTraced(const http::Client& client, const Context& ctx, http::ClientRequest req) {
  return traced(client, ctx, std::move(req), &http::Client::Do);
}

// The status and header of an answer, its body closed unread.
Result<http::ClientResponse> headTraced(const http::Client& client, const Context& ctx, http::ClientRequest req) {
  auto resp = traced(client, ctx, std::move(req), &http::Client::DoStream);
  if (!resp) return Fail(resp.error());
  resp->Body->Close();
  return std::move(resp->Head);
}

// A client over transport without a jar that hands redirects back, within limit (0: none).
http::Client directClient(std::shared_ptr<http::RoundTripper> transport, std::chrono::nanoseconds limit) {
  http::Client direct;
  direct.Transport = std::move(transport);
  direct.CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  direct.Timeout = limit;
  return direct;
}

// The sentinel with the cause attached ("sentinel: cause"), both matchable.
Error attach(const Error& sentinel, const Error& cause) {
  if (!cause || cause == sentinel) return sentinel;
  return errors::Errorf("%w: %w", sentinel, cause);
}

Error named(const Error& err) {
  Error cause = err;
  if (const auto* u = errors::As<net::URLError>(err)) cause = u->Err;
  // The transport's marker of how far the exchange got is no cause of its own.
  if (const auto* t = dynamic_cast<const http::TransportError*>(cause.node())) cause = t->Cause;
  if (errors::Is(err, kDeadlineExceeded)) return attach(kDeadlineExceeded, cause);
  // The transport's own body cap means the same as the link's ceiling.
  if (errors::Is(err, kErrAnswerTooLarge) || errors::Is(err, http::kErrResponseTooLarge))
    return attach(kErrAnswerTooLarge, cause);
  if (errors::Is(err, kErrRedirectRefused)) return attach(kErrRedirectRefused, cause);
  if (const auto* v = errors::As<http::CertificateVerifyError>(err))
    return v->Expired() ? kErrExpiredCertificate : kErrUntrustedCertificate;
  return kErrUnavailable;
}

// The gate's refusal of a device it no longer knows: {"error":{"code":"network.device_unpaired"}}.
bool unpairedAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return false;
  const json::Value* err = v->Find("error");
  const json::Value* code = err != nullptr && err->IsObject() ? err->Find("code") : nullptr;
  return code != nullptr && code->IsString() && code->Text() == "network.device_unpaired";
}

}  // namespace

bool safeToken(std::string_view token) {
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

Result<net::URL> serverOrigin(std::string_view raw, bool allow_loopback_http) {
  if (raw.size() > kMaxOriginBytes) return Fail(kErrOriginRequired);
  auto u = net::ParseURL(raw);
  if (!u || u->Hostname().empty() || u->User || !u->Opaque.empty() || u->ForceQuery || !u->RawQuery.empty() ||
      !u->Fragment.empty() || !(u->Path.empty() || u->Path == "/"))
    return Fail(kErrOriginRequired);
  if (const std::string port = u->Port(); !port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return Fail(kErrOriginRequired);
    const int n = std::stoi(port);
    if (n < 1 || n > 65535) return Fail(kErrOriginRequired);
  }
  const std::string scheme = text::ToLowerASCII(u->Scheme);
  const bool plain_loopback = allow_loopback_http && scheme == "http" && LoopbackHost(u->Hostname());
  if (scheme != "https" && !plain_loopback) return Fail(kErrOriginRequired);
  net::URL origin;
  origin.Scheme = scheme;
  origin.Host = u->Host;
  return origin;
}

bool ValidVersion(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersionBytes || !IsAlnum(v[0])) return false;
  for (char c : v.substr(1))
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string originOf(const net::URL& u) {
  const std::string scheme = text::ToLowerASCII(u.Scheme);
  std::string port = u.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + net::JoinHostPort(text::ToLowerASCII(u.Hostname()), port);
}

http::CheckRedirectFn readRedirects(net::URL target) {
  return [origin = originOf(target)](const http::ClientRequest& next, const std::vector<http::ClientRequest>& via) {
    const bool safe_read =
        !via.empty() && (via.front().Method == "GET" || via.front().Method == "HEAD") && via.front().Body.empty();
    if (via.size() > kMaxRedirects || next.URL.User || originOf(next.URL) != origin || !safe_read)
      return kErrRedirectRefused;
    return Error{};
  };
}

http::ClientRequest versionTransport::versioned(const http::ClientRequest& req) const {
  http::ClientRequest out = req;
  out.Header.Del(kClientVersionHeader);
  if (!version_.empty()) out.Header.Set(kClientVersionHeader, version_);
  return out;
}

void versionTransport::check(const http::ClientResponse& resp) const {
  if (resp.StatusCode == 401 && unpaired_ && unpairedAnswer(resp.Body)) unpaired_();
  if (resp.StatusCode != 426 || !required_) return;
  std::string server = resp.Header.Get(kServerVersionHeader);
  if (!ValidVersion(server)) server.clear();
  required_(std::move(server));
}

Result<http::ClientResponse> versionTransport::RoundTrip(const Context& ctx, const http::ClientRequest& req) {
  auto resp = next_->RoundTrip(ctx, versioned(req));
  if (resp) check(*resp);
  return resp;
}

Result<http::StreamedResponse> versionTransport::RoundTripStream(const Context& ctx, const http::ClientRequest& req) {
  auto* streaming = dynamic_cast<http::StreamingRoundTripper*>(next_.get());
  if (streaming == nullptr) return Fail(errors::New("networkclient: the transport cannot stream answers"));
  auto resp = streaming->RoundTripStream(ctx, versioned(req));
  if (resp) check(resp->Head);
  return resp;
}

sessionJar::sessionJar() { std::tie(changed_, signal_) = WithCancel(Context::Background()); }

void sessionJar::SetCookies(const net::URL& u, const std::vector<http::Cookie>& cookies) {
  CancelFunc fired;
  {
    std::lock_guard lock(mu_);
    next_.SetCookies(u, cookies);
    fired = std::move(signal_);
    std::tie(changed_, signal_) = WithCancel(Context::Background());
  }
  // Fired outside the lock: its watchers read the jar again.
  fired();
}

std::vector<http::Cookie> sessionJar::Cookies(const net::URL& u) {
  std::lock_guard lock(mu_);
  return next_.Cookies(u);
}

Context sessionJar::Changed() {
  std::lock_guard lock(mu_);
  return changed_;
}

Result<http::ClientResponse> sessionTransport::RoundTrip(const Context& parent, const http::ClientRequest& req) {
  auto [timed, cancel] = WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(timeout_));
  const Defer release(cancel);
  const Context ctx = WithValue(timed, BoundedReadKey, max_);
  auto resp = send_(ctx, req);
  if (!resp) return resp;
  // The transport has read the body already, at most one byte past the limit.
  return bounded(ctx, req.Method, std::move(*resp), max_,
                 [](std::string& body) -> Result<std::string> { return std::move(body); });
}

std::string StatusError::Message() const { return Sprintf("networkclient: the server answered %d", Status); }

bool StatusError::Matches(const Error& target) const { return target == kErrNoTrustInformation && Status == 404; }

Result<std::shared_ptr<Handler>> New(Options options) {
  if (!options.Now) options.Now = [] { return time::Now(); };
  auto target = serverOrigin(options.ServerURL, options.AllowLoopbackHTTP);
  if (!target) return Fail(target.error());
  if (options.MaxResponseBytes < 1 || options.MaxResponseBytes >= std::numeric_limits<std::int64_t>::max())
    return Fail(kErrResponseLimitRequired);
  networkhardware::Limits hardware;
  if (options.HardwareDocumentBytes != 0) {
    auto limits = networkhardware::DocumentLimits(options.HardwareDocumentBytes);
    if (!limits) return Fail(networkhardware::kErrDenied);
    hardware = *limits;
  }

  std::shared_ptr<Handler> h(new Handler());
  h->jar_ = std::make_shared<sessionJar>();
  const std::int64_t max = options.MaxResponseBytes;
  h->transport_ = std::make_shared<http::CurlTransport>(http::TransportOptions{
      .MinTLSVersion = http::TlsVersion::kTLS12,
      // Direct exchanges are held whole as well: the forwarding limit bounds them.
      .MaxResponseBytes = max,
      .ConnectTimeout = std::chrono::seconds(10),
      .MaxResponseHeaderBytes = 65536,
      .ResponseBodyLimit = [](const Context& ctx, int, const http::Header& header) -> http::BodyLimit {
        const std::int64_t* bound = ctx.Value(BoundedReadKey);
        if (bound == nullptr) return {};
        // A declared length past the limit is refused on the head alone; otherwise one byte more is
        // read than may be kept, so that an oversized answer shows.
        const std::string cl = header.Get("Content-Length");
        if (!cl.empty() && cl.size() <= 18 && cl.find_first_not_of("0123456789") == std::string::npos &&
            std::stoll(cl) > *bound)
          return {.Max = 0, .Truncate = true};
        return {.Max = *bound + 1, .Truncate = true};
      },
      .RootPool = options.RootCAs,
      // A resumed session would skip verification against the pool of its moment.
      .DisableTLSSessionCache = true,
      .AttemptHTTP2 = true,
      .IdleConnTimeout = std::chrono::seconds(90),
      .KeepAliveInterval = std::chrono::seconds(30),
  });
  h->outbound_ = std::make_shared<versionTransport>(h->transport_,
                                                    ValidVersion(options.ClientVersion) ? options.ClientVersion : "",
                                                    options.UpdateRequired, options.Unpaired);

  std::chrono::nanoseconds timeout = options.Timeout;
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > kMaxTimeout) timeout = kMaxTimeout;
  h->client_.Transport = h->outbound_;
  h->client_.Jar = h->jar_;
  h->client_.CheckRedirect = readRedirects(*target);
  h->client_.Timeout = timeout;

  h->demo_ = options.Demo;
  h->now_ = std::move(options.Now);
  h->credentials_ = std::move(options.Credentials);
  h->target_ = std::move(*target);
  h->hardware_limits_ = hardware;
  h->error_handler_ = std::move(options.ErrorHandler);
  std::tie(h->lifecycle_, h->cancel_) = WithCancel(Context::Background());
  http::Client stream_client = h->client_;
  stream_client.Timeout = std::chrono::nanoseconds::zero();
  h->forwarding_ = std::make_shared<sessionTransport>(
      [client = h->client_](const Context& ctx, const http::ClientRequest& req) {
        return sendTraced(client, ctx, req);
      },
      timeout, max, std::move(stream_client), std::move(options.Timers));
  return h;
}

Handler::~Handler() { Close(); }

void Handler::Close() {
  if (cancel_) cancel_();
  if (transport_) transport_->CloseIdleConnections();
}

void Handler::Trust(std::shared_ptr<const http::CertPool> pool) {
  if (pool) transport_->SetRootCAs(std::move(pool));
}

std::pair<Context, CancelFunc> Handler::requestContext(const Context& ctx) const {
  auto [child, cancel] = WithCancel(ctx);
  const std::uint64_t id = lifecycle_.OnDone(cancel);  // at once when the lifecycle has ended
  CancelFunc release = [lifecycle = lifecycle_, id, cancel] {
    lifecycle.RemoveOnDone(id);
    cancel();
  };
  return {child, release};
}

Result<http::ClientResponse> Handler::exchange(const Context& ctx, http::ClientRequest req,
                                               std::chrono::nanoseconds limit) const {
  return doRequest(directClient(outbound_, limit), ctx, std::move(req));
}

Result<http::ClientResponse> Handler::doRequest(const http::Client& client, const Context& ctx,
                                                http::ClientRequest req) const {
  return sendTraced(client, ctx, std::move(req));
}

Error Handler::deviceCall(const Context& parent, std::string_view method, std::string_view path,
                          const std::function<Error(const http::ClientResponse&)>& read, std::string body) const {
  if (!credentials_) return kErrNoTrustInformation;
  auto [scoped, release] = requestContext(parent);
  struct Guard {
    CancelFunc& c;
    ~Guard() { c(); }
  } release_guard{release};
  auto [ctx, cancel] = WithTimeout(scoped, kDeviceCallTimeout);
  struct Guard2 {
    CancelFunc& c;
    ~Guard2() { c(); }
  } cancel_guard{cancel};

  Result<std::string> token = Fail(kErrNoTrustInformation);
  try {
    token = credentials_(ctx);
  } catch (...) {
  }
  if (!token || token->empty() || !safeToken(*token)) return kErrNoTrustInformation;

  http::ClientRequest req;
  req.Method = std::string(method);
  req.URL = target_;
  req.URL.Path = std::string(path);
  const bool has_body = !body.empty();
  req.Body = std::move(body);
  req.Header.Set("Authorization", "Bearer " + *token);
  if (has_body) req.Header.Set("Content-Type", "application/json");
  if (!read) {
    // Only the status counts: a body that is large or never ends must not turn a request the server
    // has taken into a failure that sends it again.
    auto head = headTraced(directClient(outbound_, std::chrono::nanoseconds::zero()), ctx, std::move(req));
    if (!head) return classified(head.error());
    if (head->StatusCode < 200 || head->StatusCode > 299) return MakeError<StatusError>(head->StatusCode);
    return Error{};
  }
  auto resp = exchange(ctx, std::move(req), std::chrono::nanoseconds::zero());
  if (!resp) return classified(resp.error());
  // The transport has read the answer whole (under the link's limit), so the connection is free for
  // reuse already; nothing is left to drain.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return MakeError<StatusError>(resp->StatusCode);
  return read(*resp);
}

Error classified(const Error& err) {
  if (!err) return err;
  if (errors::Is(err, kCanceled)) return kCanceled;
  Error n = named(err);
  if (n == kErrUntrustedCertificate || n == kErrExpiredCertificate || !NeverConnected(err)) return n;
  return attach(kErrNoConnection, n);
}

bool TimedOut(const Error& err) { return errors::Is(err, kDeadlineExceeded) && !errors::Is(err, kErrNoConnection); }

bool NeverConnected(const Error& err) { return errors::As<unreached>(err) != nullptr; }

}  // namespace veltrano::app::networkclient
