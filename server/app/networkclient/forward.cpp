/*
 * Forwards the window's requests to the link's server and passes the answers back. ServeHTTP
 * refuses what it does not relay, gets the device token and has outbound rebuild the request for
 * the server's origin without the caller's own authority. An ordinary answer comes whole from
 * RoundTrip. A request marked by WithChangeStream goes through sessionTransport::stream, which
 * returns a live body under a silence watch or, when the answer is no event stream, a whole one
 * held by bounded. Timers end a stalled stream by cancelling its context, and failures of either
 * path meet in forwardingError.
 */
#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/defer.h"
#include "base/text.h"
#include "server/app/networkclient/bounded.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app::networkclient {

namespace {

// The device token of one forwarded request.
const ContextKey<std::string> credentialKey;

constexpr std::size_t kStreamChunk = 32 * 1024;

// substr stops at the end of s, so an s shorter than prefix compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Drops the hop-by-hop headers, those that Connection names included.
void dropHopByHop(http::Header& h) {
  for (const std::string& line : h.Values("Connection")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      // For "close, X-Hop" the first pass deletes "close" and leaves " X-Hop"; the second finds no
      // comma, deletes the trimmed "X-Hop" and empties rest.
      const std::size_t comma = rest.find(',');
      if (std::string_view n = text::TrimSpace(rest.substr(0, comma)); !n.empty()) h.Del(n);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // Connection itself goes only now, after the names it lists have been read.
  for (std::string_view name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    h.Del(name);
}

// Works on its own copy of the header, and uses Add so that a repeated header keeps all its
// values.
void copyAnswerHeader(http::ResponseWriter& w, http::Header from) {
  dropHopByHop(from);
  for (const auto& [k, vs] : from)
    for (const auto& v : vs) w.Header().Add(k, v);
}

// A timer thread that sleeps until its deadline, which Reset moves.
class systemTimer final : public Timer, public std::enable_shared_from_this<systemTimer> {
 public:
  systemTimer(std::chrono::nanoseconds d, std::function<void()> fire)
      : deadline_(std::chrono::steady_clock::now() + d), fire_(std::move(fire)) {}
  ~systemTimer() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) {
      // A thread can't join itself, so it is detached when the last reference goes away inside
      // fire_.
      if (th_.get_id() == std::this_thread::get_id())
        th_.detach();
      else
        th_.join();
    }
  }
  // To be called once: assigning to th_ while it still holds a running thread would terminate the
  // program.
  void Start() {
    th_ = std::thread([this] { Run(); });
  }
  // True only for the call that kept the timer from firing. It does not wait for a fire_ already
  // under way.
  bool Stop() override {
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      stopped = !done_;
      done_ = true;
    }
    cv_.notify_all();
    return stopped;
  }
  // Moves the deadline from now on; it can't revive a timer that has fired or been stopped,
  // because Run has left its loop.
  void Reset(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = std::chrono::steady_clock::now() + d;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!done_) {
      // A copy, since Reset may change deadline_ during the wait. Each wake-up compares the clock
      // with the current deadline again, so an early or spurious one just sleeps on.
      const auto deadline = deadline_;
      if (std::chrono::steady_clock::now() >= deadline) {
        done_ = true;
        // fire_ runs without the lock, so it may call Stop or Reset on this timer without
        // deadlock.
        lock.unlock();
        fire_();
        return;
      }
      cv_.wait_until(lock, deadline);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  // Guarded by mu_ like deadline_, and never set back to false.
  bool done_ = false;
  std::function<void()> fire_;
  std::thread th_;
};

}  // namespace

Context WithChangeStream(const Context& ctx) { return WithValue(ctx, RelayedChangeStream, true); }

bool IsRelayedChangeStream(const Context& ctx) {
  const bool* marked = ctx.Value(RelayedChangeStream);
  return marked != nullptr && *marked;
}

// The caller has to keep the result: dropping the last reference stops the timer.
std::shared_ptr<Timer> SystemAfterFunc(std::chrono::nanoseconds d, std::function<void()> fire) {
  auto t = std::make_shared<systemTimer>(d, std::move(fire));
  t->Start();
  return t;
}

// Names are collected first because erasing during the loop would invalidate it, and erased in
// their stored spelling. The prefixes end in a dash, so "X-Stationary" stays while "x-station-id"
// goes.
void stripCallerAuthority(http::Header& h) {
  std::vector<std::string> drop;
  for (const auto& [name, values] : h) {
    const std::string n = text::ToLowerASCII(name);
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "forwarded" || n == "x-real-ip" ||
        n == "x-original-url" || n == "x-rewrite-url" || hasPrefix(n, "x-forwarded-") || hasPrefix(n, "x-station-") ||
        hasPrefix(n, "x-veltrano-client-") || hasPrefix(n, "x-veltrano-device-"))
      drop.push_back(name);
  }
  for (const std::string& name : drop) h.map().erase(name);
}

Result<http::ClientResponse> bounded(const Context& ctx, std::string_view method, http::ClientResponse resp,
                                     std::int64_t max, const std::function<Result<std::string>(std::string&)>& read) {
  const int s = resp.StatusCode;
  if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) return Fail(kErrRedirectRefused);
  // An answer to HEAD may declare the length of a body it does not carry, so it is exempt.
  if (resp.ContentLength > max && method != "HEAD") return Fail(kErrAnswerTooLarge);
  auto body = read(resp.Body);
  if (!body) return Fail(body.error());
  if (Error err = ctx.Err()) return Fail(err);
  // Catches a deadline that has passed before the context itself reports it.
  if (auto dl = ctx.Deadline(); dl && Clock::now() >= *dl) return Fail(kDeadlineExceeded);
  if (static_cast<std::int64_t>(body->size()) > max) return Fail(kErrAnswerTooLarge);
  resp.Body = std::move(*body);
  resp.Header.Del("Set-Cookie");
  return resp;
}

// Only received bytes renew the watch; an empty read or an error leaves the deadline as it is.
Result<std::size_t> silenceWatch::Read(std::span<char> buf) {
  auto n = body_->Read(buf);
  if (n && *n > 0) timer_->Reset(kStreamSilence);
  return n;
}

// May be called repeatedly: the timer and the cancel run once, while the body's Close is passed on
// each time.
void silenceWatch::Close() {
  std::call_once(closed_, [this] {
    timer_->Stop();
    cancel_();
  });
  body_->Close();
}

Result<http::StreamedResponse> sessionTransport::stream(const Context& parent, const http::ClientRequest& req) {
  auto [ctx, cancel] = WithCancel(parent);
  auto head_timer = timers_(kStreamHeadTimeout, cancel);
  // Sent as it is: a failure of the stream is not told apart by whether a connection was obtained.
  auto resp = stream_client_.DoStream(ctx, req);
  // Stop returning false means the head timer fired and ctx is already cancelled; such an answer
  // goes the held way below, where bounded fails it.
  const bool fired = !head_timer->Stop();
  if (!resp) {
    cancel();
    return Fail(resp.error());
  }
  if (fired || resp->Head.StatusCode != 200 || !body::IsEventStream(resp->Head.Header)) {
    // Held whole like a forwarded answer, so under the forwarding limit, and watched for silence like
    // the stream: either ends it as a time-out.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    // The flag tells a time-out from other cancellations. It is shared because a callback may
    // still be running when this function has returned.
    const auto expire = [expired, cancel] {
      expired->store(true);
      cancel();
    };
    auto limit = timers_(timeout_, expire);
    silenceWatch from(std::move(resp->Body), timers_(kStreamSilence, expire), cancel);
    const Defer end([&] {
      limit->Stop();
      from.Close();
    });
    auto held = bounded(ctx, req.Method, std::move(resp->Head), max_, [&](std::string&) -> Result<std::string> {
      std::string out;
      std::array<char, kStreamChunk> buf{};
      // Stops after the first read that passes max_, so out exceeds it by at most one 32 KiB chunk
      // and bounded then refuses it.
      while (static_cast<std::int64_t>(out.size()) <= max_) {
        auto n = from.Read(buf);
        if (!n) {
          if (errors::Is(n.error(), errors::kEOF)) break;
          return Fail(n.error());
        }
        out.append(buf.data(), *n);
      }
      return out;
    });
    if (!held) return Fail(expired->load() ? kDeadlineExceeded : held.error());
    http::StreamedResponse whole;
    // Body stays empty, which tells ServeHTTP to write Head.Body instead.
    whole.Head = std::move(*held);
    return whole;
  }
  resp->Head.Header.Del("Set-Cookie");
  auto silence = timers_(kStreamSilence, cancel);
  // The watch takes over body, timer and cancel, so ctx has to stay alive until the caller closes
  // the body.
  resp->Body = std::make_unique<silenceWatch>(std::move(resp->Body), std::move(silence), cancel);
  return resp;
}

// Path and query come from the caller, scheme and host from target_, so the request can only go to
// the link's server.
Result<http::ClientRequest> Handler::outbound(http::Request& r, const Context& ctx) const {
  http::ClientRequest out;
  out.Method = r.Method;
  out.URL = r.URL;
  out.URL.Scheme = target_.Scheme;
  out.URL.Host = target_.Host;
  out.URL.User.reset();
  out.URL.Opaque.clear();
  out.URL.OmitHost = false;
  out.URL.Fragment.clear();
  out.URL.RawFragment.clear();
  out.Host = target_.Host;
  out.Header = r.Header;
  dropHopByHop(out.Header);
  // The body goes whole; the transport declares its length itself.
  out.Header.Del("Content-Length");
  out.Header.Del("Host");
  stripCallerAuthority(out.Header);
  // Set after the stripping, which would remove it too. An empty token forwards the request
  // without any Authorization.
  if (const std::string* token = ctx.Value(credentialKey); token != nullptr && !token->empty())
    out.Header.Set("Authorization", "Bearer " + *token);
  if (r.Body()) {
    auto body = r.ReadAll();
    if (!body) return Fail(body.error());
    out.Body = std::move(*body);
  }
  return out;
}

void Handler::forwardingError(http::ResponseWriter& w, http::Request& r, const Error& err) const {
  const Error c = classified(err);
  if (error_handler_) {
    error_handler_(w, r, c);
    return;
  }
  response::Error(w, apperr::New(TimedOut(c) ? "internal.timeout" : "internal.unavailable").Wrap(c));
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto [scoped, release] = requestContext(r.Context());
  const Defer released(release);
  if (Error err = scoped.Err()) {
    response::Error(w, apperr::New("internal.unavailable").Wrap(err));
    return;
  }
  const bool relayed = IsRelayedChangeStream(scoped);
  if (r.Method == "CONNECT" || !r.Header.Get("Upgrade").empty() || (body::AcceptsEventStream(r.Header) && !relayed)) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  Context ctx = scoped;
  if (credentials_) {
    // A callback that throws leaves this failure in place, and nothing is sent.
    Result<std::string> token = Fail(kErrNoTrustInformation);
    try {
      token = credentials_(scoped);
    } catch (...) {
    }
    if (!token || !safeToken(*token)) {
      response::Error(w, apperr::New("internal.unavailable"));
      return;
    }
    ctx = WithValue(scoped, credentialKey, std::move(*token));
  }

  finalResponseWriter fw(w);
  auto req = outbound(r, ctx);
  if (!req) return forwardingError(fw, r, req.error());
  if (!relayed) {
    auto resp = forwarding_->RoundTrip(ctx, *req);
    if (!resp) return forwardingError(fw, r, resp.error());
    copyAnswerHeader(fw, std::move(resp->Header));
    fw.WriteHeader(resp->StatusCode);
    if (!resp->Body.empty()) (void)fw.Write(resp->Body);
    return;
  }

  auto resp = forwarding_->stream(ctx, *req);
  if (!resp) return forwardingError(fw, r, resp.error());
  copyAnswerHeader(fw, std::move(resp->Head.Header));
  fw.WriteHeader(resp->Head.StatusCode);
  if (!resp->Body) {
    if (!resp->Head.Body.empty()) (void)fw.Write(resp->Head.Body);
    return;
  }
  const Defer closed([&] { resp->Body->Close(); });
  // Sends the head at once, so the window sees the status before the first event arrives.
  http::ResponseController flusher(fw);
  (void)flusher.Flush();
  std::array<char, kStreamChunk> buf{};
  // One buffer is read and written in turn: while the window is slow, Write blocks and nothing
  // more is read from the server.
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n) return;  // the server's end, silence, the window's close or the link's
    if (*n == 0) continue;
    if (!fw.Write(std::string_view(buf.data(), *n))) return;
    (void)flusher.Flush();
  }
}

}  // namespace veltrano::app::networkclient
