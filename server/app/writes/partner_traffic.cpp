/*
 * Wraps the HTTP clients that talk to the partner so that requests pass through one shared traffic
 * object. client() copies a client and puts a zeredivaTransport around its transport; for each
 * request, prepare() refuses a write whose context is not admitted, then waits for the host's
 * budget, then adds a site login, and the time limit starts after that. Logins come from a probe
 * in the context, from the stored map, or from a lookup whose misses are remembered for a while.
 * Clients share that map and the miss marks under sitesMu_, keyed by siteHost().
 */
#include "server/app/writes/partner_traffic.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/net/ip.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/marks.h"

namespace veltrano::app {

namespace {

// The credential a context puts on its requests in place of the stored ones; an empty host sends none.
struct siteProbe {
  // Holds a siteHost() key, as withSiteProbe() stores it, so it can be compared directly with the
  // key of a request.
  std::string host;
  std::string user;
  std::string password;
};
const ContextKey<siteProbe> kSiteProbe;

constexpr std::string_view kViewPrefix = "/api/v1/views/";
constexpr std::array<std::string_view, 4> kReadViews = {"orders/orders", "prescriptions/prescriptions", "wawi/products",
                                                        "wawi/products/stock"};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on a copy because the caller's request must stay without the login.
http::ClientRequest basicAuthorized(const http::ClientRequest& req, std::string_view user, std::string_view password) {
  http::ClientRequest copy = req;
  std::string pair(user);
  pair += ':';
  pair += password;
  copy.Header.Set("Authorization", "Basic " + codec::Base64Encode(pair));
  return copy;
}

// Clients made without a transport of their own share this one instance, created on first use.
std::shared_ptr<http::RoundTripper> defaultTransport() {
  static const std::shared_ptr<http::RoundTripper> shared = std::make_shared<http::CurlTransport>();
  return shared;
}

// A streamed body that releases its request's deadline once it ends, fails or is closed.
class zeredivaDeadlineBody final : public http::ResponseBody {
 public:
  zeredivaDeadlineBody(std::unique_ptr<http::ResponseBody> body, CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~zeredivaDeadlineBody() override { Close(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = body_->Read(buf);
    // This tests the Result, not the byte count: a successful read keeps the deadline running for
    // the rest of the body.
    if (!n) release();
    return n;
  }
  void Close() override {
    release();
    body_->Close();
  }

 private:
  void release() {
    // The exchange empties cancel_ before the call, so a failed read followed by Close() and the
    // destructor still cancels once.
    if (cancel_) std::exchange(cancel_, nullptr)();
  }
  std::unique_ptr<http::ResponseBody> body_;
  CancelFunc cancel_;
};

// Refuses unadmitted writes, paces, adds the site credential and bounds the exchange, in that order.
class zeredivaTransport final : public http::RoundTripper, public http::StreamingRoundTripper {
 public:
  zeredivaTransport(std::shared_ptr<partnerTraffic> traffic, std::shared_ptr<http::RoundTripper> next,
                    std::chrono::nanoseconds timeout)
      : traffic_(std::move(traffic)), next_(std::move(next)), timeout_(timeout) {}

  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override {
    auto ready = prepare(ctx, req);
    if (!ready) return Fail(ready.error());
    // A zero or negative limit means none.
    if (timeout_.count() <= 0) return next_->RoundTrip(ctx, *ready);
    // The answer arrives with its body, so the limit covers the whole round trip.
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout_));
    auto answer = next_->RoundTrip(bounded, *ready);
    cancel();
    return answer;
  }

  Result<http::StreamedResponse> RoundTripStream(const Context& ctx, const http::ClientRequest& req) override {
    // Checked before prepare(), so a transport that cannot stream costs no pacing slot.
    auto* streaming = dynamic_cast<http::StreamingRoundTripper*>(next_.get());
    if (streaming == nullptr) return Fail(errors::New("http: the transport cannot stream answers"));
    auto ready = prepare(ctx, req);
    if (!ready) return Fail(ready.error());
    if (timeout_.count() <= 0) return streaming->RoundTripStream(ctx, *ready);
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout_));
    auto answer = streaming->RoundTripStream(bounded, *ready);
    // Without a body nothing would be left to own the cancel, so it runs here.
    if (!answer || !answer->Body) {
      cancel();
      return answer;
    }
    // Cancelling here would cut off a body that is still to be read, so the cancel moves into the
    // body and runs when that is done.
    answer->Body = std::make_unique<zeredivaDeadlineBody>(std::move(answer->Body), std::move(cancel));
    return answer;
  }

 private:
  // The request as it may leave: admitted, paced and credentialed.
  Result<http::ClientRequest> prepare(const Context& ctx, const http::ClientRequest& req) {
    if (zeredivaWrite(req.Method, req.URL.Path) && !zeredivawrites::Admitted(ctx)) {
      traffic_->logger().Error("zerediva: a write bypassed the queue and was refused",
                               log::String("method", req.Method), log::String("path", req.URL.Path));
      return Fail(apperr::Internal(kErrWriteNotAdmitted));
    }
    // Comes after the admission check, so a refused write takes no slot from the host's budget.
    if (Error err = traffic_->egress()->Gate(req.URL.Host)->Reserve(ctx)) return Fail(err);
    return traffic_->withSiteCredential(ctx, req);
  }

  std::shared_ptr<partnerTraffic> traffic_;
  std::shared_ptr<http::RoundTripper> next_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::string siteHost(std::string_view text) {
  std::string raw(text::TrimSpace(text));
  if (raw.empty()) return "";
  // Lets a bare host such as "b.example" go through the same URL parser as a full address.
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  auto u = net::ParseURL(raw);
  if (!u || u->Host.empty()) return "";
  std::string host = text::ToLower(u->Host);
  // Any other port stays in the key: "a.example:8443" and "a.example" hold separate logins.
  if (auto split = net::SplitHostPort(host); split && split->port == "443") return split->host;
  return host;
}

bool readView(std::string_view rest) {
  // Drops one trailing slash, so "orders/orders/" is judged like "orders/orders".
  if (endsWith(rest, "/")) rest.remove_suffix(1);
  if (rest.find('/') == std::string_view::npos) return false;
  std::string_view key = rest;
  const std::string_view last = rest.substr(rest.rfind('/') + 1);
  // A numeric last segment is an id and is cut: "wawi/products/7" is looked up as "wawi/products".
  // "orders/orders/123/x" ends in "x", stays whole and matches no view.
  if (last.empty() || allDigits(last)) key = rest.substr(0, rest.rfind('/'));
  return std::find(kReadViews.begin(), kReadViews.end(), key) != kReadViews.end();
}

// What no rule here recognises counts as a write, so a new reading POST needs its own rule or it
// is refused outside the queue. Methods compare case-sensitively.
bool zeredivaWrite(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  // The partner API's batch read of orders is a POST; any other method there changes something.
  if (method == "POST" && endsWith(path, "/orders/batch")) return false;
  // Whole paths are compared, so a longer path below one of these is still a write.
  if (path == "/api/auth/callback/credentials" || path == "/api/account/dashboard/pharmacy/micropayseal") return false;
  if (method == "POST" && path.starts_with(kViewPrefix)) return !readView(path.substr(kViewPrefix.size()));
  return true;
}

Context withSiteProbe(const Context& ctx, std::string_view host, std::string_view user, std::string_view password) {
  return WithValue(ctx, kSiteProbe, siteProbe{siteHost(host), std::string(user), std::string(password)});
}

Context withoutSiteCredential(const Context& ctx) { return WithValue(ctx, kSiteProbe, siteProbe{}); }

// clock_ times the miss marks; pacing runs on the egress's own clock.
partnerTraffic::partnerTraffic(std::shared_ptr<telemedicine::pacing::Egress> egress, std::shared_ptr<time::Clock> clock,
                               log::Logger logger)
    : egress_(egress ? std::move(egress) : telemedicine::pacing::NewEgress(telemedicine::pacing::SystemClock())),
      clock_(clock ? std::move(clock) : time::SystemClock()),
      log_(std::move(logger)) {}

// shared_from_this() needs an object owned by a shared_ptr, as newPartnerTraffic() makes it. The
// transport then keeps the traffic alive as long as the client.
std::shared_ptr<http::Client> partnerTraffic::client(std::shared_ptr<http::Client> base) {
  auto copy = std::make_shared<http::Client>(base ? *base : http::Client{});
  auto next = copy->Transport ? copy->Transport : defaultTransport();
  copy->Transport = std::make_shared<zeredivaTransport>(shared_from_this(), std::move(next), copy->Timeout);
  // The limit now lives in the transport. Left here as well, it would also count the wait for
  // pacing.
  copy->Timeout = std::chrono::nanoseconds{0};
  return copy;
}

void partnerTraffic::authorizeSite(std::string_view host, std::string_view user, std::string_view password) {
  const std::string key = siteHost(host);
  if (key.empty()) return;
  std::unique_lock lock(sitesMu_);
  // Clears the mark when a login is dropped too, so the next request to this host may ask the
  // lookup again at once instead of waiting out an old miss.
  misses_.erase(key);
  if (!user.empty() && !password.empty()) {
    sites_[key] = credential{std::string(user), std::string(password)};
  } else {
    sites_.erase(key);
  }
}

void partnerTraffic::setSiteLookup(siteLookupFunc lookup) {
  std::unique_lock lock(sitesMu_);
  siteLookup_ = std::move(lookup);
}

http::ClientRequest partnerTraffic::withSiteCredential(const Context& ctx, const http::ClientRequest& req) {
  if (req.URL.Scheme != "https" || req.Header.Has("Authorization")) return req;
  const std::string key = siteHost(req.URL.String());
  // A probe for another host falls through to the stored logins; one that matches decides alone,
  // even when it is incomplete.
  if (const siteProbe* probe = ctx.Value(kSiteProbe); probe && (probe->host.empty() || probe->host == key)) {
    // A probe without a host (the zero probe among them) sends nothing to any host.
    if (probe->host.empty() || probe->user.empty() || probe->password.empty()) return req;
    return basicAuthorized(req, probe->user, probe->password);
  }
  {
    // The shared lock lets requests read the map side by side. Its block must end before
    // lookUpSite(), which takes the same mutex exclusively and would otherwise block on its own
    // thread.
    std::shared_lock lock(sitesMu_);
    if (auto it = sites_.find(key); it != sites_.end())
      return basicAuthorized(req, it->second.user, it->second.password);
  }
  if (auto found = lookUpSite(ctx, key)) return basicAuthorized(req, found->user, found->password);
  return req;
}

std::optional<partnerTraffic::credential> partnerTraffic::lookUpSite(const Context& ctx, const std::string& key) {
  siteLookupFunc lookup;
  {
    std::unique_lock lock(sitesMu_);
    if (!siteLookup_ || key.empty()) return std::nullopt;
    // With a miss marked at 0 s, a request at 59 s stops here and one at 60 s looks up again.
    if (auto it = misses_.find(key); it != misses_.end() && clock_->Now() - it->second < kSiteMissMemory) {
      return std::nullopt;
    }
    lookup = siteLookup_;
  }
  // Never under the lock: two tasks missing one host at once may both look it up.
  const siteFound found = lookup(ctx);
  // Stored under the host the lookup names, which need not be the host being asked for.
  if (found.found) authorizeSite(found.host, found.user, found.password);
  std::unique_lock lock(sitesMu_);
  // Reads the map again instead of using found, so the login is returned only if it belongs to
  // key; this also picks up one that another task stored meanwhile.
  if (auto it = sites_.find(key); it != sites_.end()) return it->second;
  misses_[key] = clock_->Now();
  return std::nullopt;
}

std::shared_ptr<partnerTraffic> newPartnerTraffic(std::shared_ptr<telemedicine::pacing::Egress> egress,
                                                  std::shared_ptr<time::Clock> clock, log::Logger logger) {
  return std::make_shared<partnerTraffic>(std::move(egress), std::move(clock), std::move(logger));
}

std::shared_ptr<zeredivaTraffic> newZeredivaTraffic(std::shared_ptr<telemedicine::pacing::Egress> egress) {
  return newPartnerTraffic(std::move(egress), time::SystemClock(), log::Default());
}

}  // namespace veltrano::app
