/*
 * Sends HTTPS requests and lets each connection go only to addresses that were tested beforehand.
 * Do checks the request, sets one deadline for the whole exchange and then loops: it resolves and
 * tests the target's host, attaches the tested addresses to the context, sends one hop through
 * conn_, and either returns the answer or works out the next target, method, header and body.
 * RoundTrip shares the target check and the pinning but makes a single exchange. The dial callback
 * and ChooseBodyLimit learn about a hop only through its context, so the addresses and body rules
 * must be attached before conn_->RoundTrip is called.
 */
#include "server/internal/platform/transport/transport.h"

#include <array>

#include "base/net/lookup.h"
#include "base/text.h"
#include "server/internal/platform/netaddr/netaddr.h"
#include "server/internal/platform/transport/dial.h"
#include "server/internal/platform/transport/transport_internal.h"

namespace veltrano::transport {

namespace internal {

// The scheme is left out of the result, which works because both URLs that Do compares have passed
// ParseTarget and are therefore https.
Origin OriginOf(const net::URL& target) {
  Origin o{text::ToLowerASCII(target.Hostname()), target.Port()};
  if (o.port == "443") o.port.clear();
  return o;
}

// The length is tested before parsing, so the parser gets at most kMaxTargetBytes. Do runs this on
// each redirect target too, so a redirect to http or to a URL with user information fails like a
// first target would.
Result<net::URL> ParseTarget(std::string_view text) {
  if (text.empty() || text.size() > kMaxTargetBytes) return Fail(kErrTargetUnusable);
  auto u = net::ParseURL(text);
  if (!u) return Fail(errors::Errorf("%w: %w", kErrTargetUnusable, u.error()));
  if (u->Scheme != "https") return Fail(kErrTargetNotHTTPS);
  if (u->User) return Fail(kErrTargetCredentials);
  return std::move(*u);
}

http::Header NormalizedHeader(const http::Header& header) {
  http::Header out;
  for (const auto& [name, values] : header) {
    const std::string key = http::CanonicalHeaderKey(name);
    // These fields belong to the layer that writes the request. A caller's Content-Length, for
    // instance, would be wrong once a redirect has dropped the body.
    if (key == "Host" || key == "Connection" || key == "Transfer-Encoding" || key == "Content-Length") continue;
    for (const auto& v : values) out.Add(key, v);
  }
  return out;
}

http::Header CrossOriginHeader(const http::Header& header) {
  // A list of what may pass, not of what is held back: a field nobody thought of, such as
  // Authorization or a custom key header, is dropped by default.
  static constexpr std::array<std::string_view, 6> kKept = {"Accept",        "Accept-Encoding", "Accept-Language",
                                                            "Cache-Control", "Range",           "User-Agent"};
  http::Header out;
  for (const auto name : kKept)
    for (const auto& v : header.Values(name)) out.Add(name, v);
  return out;
}

std::chrono::nanoseconds EffectiveTimeout(std::chrono::nanoseconds requested) {
  if (requested <= std::chrono::nanoseconds::zero()) return kDefaultTimeout;
  return std::min<std::chrono::nanoseconds>(requested, kMaxTimeout);
}

std::int64_t EffectiveCeiling(std::int64_t requested) {
  if (requested <= 0) return kDefaultResponseBytes;
  return std::min(requested, kMaxResponseBytes);
}

int EffectiveRedirects(int requested) {
  // Zero gives the default and not "no redirects"; a caller that wants none followed picks
  // RedirectMode::Return or Refuse.
  if (requested <= 0) return kDefaultRedirects;
  return std::min(requested, kMaxRedirects);
}

}  // namespace internal

namespace {

using internal::OriginOf;
using internal::ParseTarget;

// 300 and 304 are not in the list, so Do returns them as ordinary answers in every mode.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int ReportedStatus(int status) { return status >= 200 && status <= 599 ? status : 502; }

bool BodyNotRead(int status) { return status == 204 || status == 205 || status == 304; }

// How Do wants the answers of one exchange read, carried to the connection layer in the context.
struct BodyRules {
  std::int64_t ceiling = 0;
  bool drain_redirects = false;  // redirects are followed or refused: their bodies only drained
};
// Do stores its rules under this key. Finding nothing under it is how ChooseBodyLimit recognises
// an exchange started by RoundTrip.
const ContextKey<BodyRules> kBodyRulesKey;

http::BodyLimit ChooseBodyLimit(const Context& ctx, int status, const http::Header&) {
  const BodyRules* rules = ctx.Value(kBodyRulesKey);
  if (rules == nullptr) return {};  // RoundTrip: the calling client owns the limits
  if (rules->drain_redirects && IsRedirect(status)) return {kRedirectDrainBytes, true};
  // Judged by the reported status so that it agrees with Do: 600 is reported as 502, so its body
  // is read. The flag is true in the two cases whose body Do does not hand out.
  if (BodyNotRead(ReportedStatus(status))) return {0, true};
  return {rules->ceiling, false};
}

// Keeps spaces, control characters and line breaks out of the request line: "GET /x" fails at the
// space. Bytes from 0x80 up fail as well.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects a lower-case host, as the comparisons are exact. PublicAddresses asks this before any
// lookup, so such names are refused even when the Reachability test would accept loopback.
bool IsLocalName(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal") || host.ends_with(".lan");
}

// An exchange error caused by the deadline becomes kErrTimedOut; any other passes unchanged.
Error AsTimeout(Error err) {
  // Both errors stay in the chain, so a caller can match kErrTimedOut or kDeadlineExceeded.
  if (errors::Is(err, kDeadlineExceeded)) return errors::Errorf("%w: %w", kErrTimedOut, err);
  return err;
}

}  // namespace

struct Transport::Core {
  Resolver resolve;
  Reachability reachable;
  internal::LoserCloser closer;

  Result<std::vector<net::Addr>> Lookup(const Context& ctx, const std::string& host) const {
    // An address literal needs no resolver, but it still goes through the test in PublicAddresses.
    if (auto [addr, ok] = netaddr::Parse(host); ok) return std::vector<net::Addr>{addr};
    return resolve(ctx, host);
  }

  // The addresses a hop to target may connect to: every one the host has, each one tested.
  Result<std::vector<net::Addr>> PublicAddresses(const Context& ctx, const net::URL& target) const {
    const std::string host = text::ToLowerASCII(target.Hostname());
    if (host.empty() || IsLocalName(host)) return Fail(kErrTargetNotPublic);
    auto addrs = Lookup(ctx, host);
    if (!addrs) return Fail(addrs.error());
    if (addrs->empty()) return Fail(errors::Errorf("%w: %s resolves to nothing", kErrTargetNotPublic, host));
    std::vector<net::Addr> pinned;
    pinned.reserve(addrs->size());
    for (const auto& a : *addrs) {
      if (!a.IsValid() || !reachable(a)) return Fail(errors::Errorf("%w: %s", kErrTargetNotPublic, host));
      pinned.push_back(a.Is4In6() ? a.Unmap() : a);
    }
    return pinned;
  }
};

std::shared_ptr<Transport> Transport::New(Resolver resolve, Reachability reachable, std::string roots_pem) {
  return std::shared_ptr<Transport>(new Transport(std::move(resolve), std::move(reachable), std::move(roots_pem)));
}

Transport::Transport(Resolver resolve, Reachability reachable, std::string roots_pem)
    : core_(std::make_shared<Core>()) {
  core_->resolve = resolve ? std::move(resolve) : Resolver(&net::LookupIP);
  core_->reachable = reachable ? std::move(reachable) : Reachability(&netaddr::IsPublic);
  // The dial callback keeps this plain pointer. conn_, which holds the callback, is declared after
  // core_ and so destroyed before it.
  Core* core = core_.get();
  http::TransportOptions o;
  o.RootCAPEM = std::move(roots_pem);
  o.MinTLSVersion = http::TlsVersion::kTLS12;
  // Equal to the highest ceiling EffectiveCeiling can return, so this outer limit does not
  // undercut a request's own.
  o.MaxResponseBytes = kMaxResponseBytes;
  // The dial itself is bounded by the exchange's context.
  o.ConnectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTimeout);
  o.Dial = [core](const Context& ctx, std::string_view network, std::string_view address) {
    return internal::Dial(ctx, network, address, &internal::ConnectTCP, core->closer);
  };
  // A kept connection would have been opened under an earlier hop's address test; a new one per
  // exchange ties each connection to the addresses just tested.
  o.DisableKeepAlives = true;
  o.MaxResponseHeaderBytes = kMaxAnswerHeaderBytes;
  o.ResponseBodyLimit = &ChooseBodyLimit;
  conn_ = std::make_unique<http::CurlTransport>(std::move(o));
}

Transport::~Transport() = default;

Result<http::ClientResponse> Transport::RoundTrip(const Context& ctx, const http::ClientRequest& req) {
  auto target = ParseTarget(req.URL.String());
  if (!target) return Fail(target.error());
  auto pinned = core_->PublicAddresses(ctx, *target);
  if (!pinned) return Fail(pinned.error());
  return conn_->RoundTrip(internal::WithPinned(ctx, std::move(*pinned)), req);
}

Result<Response> Transport::Do(const Context& parent, Request req) const {
  if (req.Body.size() > kMaxRequestBytes) return Fail(kErrRequestTooLarge);
  auto parsed = ParseTarget(req.URL);
  if (!parsed) return Fail(parsed.error());
  net::URL target = std::move(*parsed);

  // One deadline covers lookups, hops and the final body together: with the defaults, up to four
  // exchanges share 15 s.
  auto [ctx, cancel] =
      WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(internal::EffectiveTimeout(req.Timeout)));
  // Releases the deadline's resources on every return path below.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};

  std::string method = ToUpperASCII(text::TrimSpace(req.Method));
  if (method.empty()) method = "GET";
  http::Header header = internal::NormalizedHeader(req.Header);
  std::string body = std::move(req.Body);
  const BodyRules rules{internal::EffectiveCeiling(req.MaxResponseBytes), req.Redirect != RedirectMode::Return};
  const int max_redirects = internal::EffectiveRedirects(req.MaxRedirects);
  const Context body_ctx = WithValue(ctx, kBodyRulesKey, rules);

  for (int i = 0;; ++i) {
    // Repeated on every hop, even within one host, because the name may resolve differently by
    // now.
    auto pinned = core_->PublicAddresses(ctx, target);
    if (!pinned) return Fail(pinned.error());

    // One hop: a request for the target that may connect only to the tested addresses.
    if (!IsToken(method))
      return Fail(errors::Errorf("%w: %w", kErrTargetUnusable, errors::Errorf("net/http: invalid method %q", method)));
    http::ClientRequest hop;
    hop.Method = method;
    hop.URL = target;
    hop.Header = header;
    if (!hop.Header.Has("User-Agent")) hop.Header.Set("User-Agent", "Veltrano");
    // Copied, not moved: a 307 or 308 sends the same body again on the next hop.
    hop.Body = body;
    auto answer = conn_->RoundTrip(internal::WithPinned(body_ctx, std::move(*pinned)), hop);

    http::ClientResponse resp;
    if (answer) {
      resp = std::move(*answer);
    } else if (const auto* broken = errors::As<http::BodyReadError>(answer.error())) {
      // A redirect's body is only drained, so a failure there does not matter; the final answer's
      // failure is the reader's own error.
      if (!(rules.drain_redirects && IsRedirect(broken->Response.StatusCode))) return Fail(broken->Cause);
      resp = broken->Response;
    } else if (errors::Is(answer.error(), http::kErrResponseTooLarge)) {
      return Fail(kErrAnswerTooLarge);
    } else {
      return Fail(AsTimeout(answer.error()));
    }

    const int status = resp.StatusCode;
    if (!IsRedirect(status) || req.Redirect == RedirectMode::Return) {
      Response out;
      out.Status = ReportedStatus(status);
      out.Header = std::move(resp.Header);
      if (!BodyNotRead(out.Status)) out.Body = std::move(resp.Body);
      out.URL = target.String();
      return out;
    }
    // Reached only after the exchange, so the server has already received the request.
    if (req.Redirect == RedirectMode::Refuse) return Fail(kErrRedirectNotAllowed);
    const std::string location = resp.Header.Get("Location");
    // i is the number of redirects already followed. With a limit of 2, the answers at i = 0 and 1
    // may redirect, and one at i = 2 that still redirects fails.
    if (location.empty() || i >= max_redirects) return Fail(kErrRedirectMissingOrDeep);

    auto ref = net::ParseURL(location);
    if (!ref) return Fail(errors::Errorf("%w: %w", kErrRedirectMissingOrDeep, ref.error()));
    // A relative Location is resolved against the current hop, so "echo" seen at /redirect becomes
    // /echo.
    auto next = ParseTarget(target.ResolveReference(*ref).String());
    if (!next) return Fail(next.error());

    // The origin test comes before the method change: a body that would be dropped still may not
    // cross.
    if (OriginOf(*next) != OriginOf(target)) {
      if (!req.AllowCrossOriginRedirects) return Fail(kErrRedirectLeavesOrigin);
      if (!body.empty() || (method != "GET" && method != "HEAD")) return Fail(kErrBodyCrossesOrigin);
      // Replaces the header for all later hops, so the dropped fields stay dropped even if a
      // redirect leads back to the first origin.
      header = internal::CrossOriginHeader(header);
    }
    std::string next_method = method;
    if (status == 303 && method != "HEAD") next_method = "GET";
    // Only POST changes here: a PUT answered with 302 is repeated as PUT with its body, while 303
    // turns it into GET.
    if ((status == 301 || status == 302) && method == "POST") next_method = "GET";
    if (next_method != method) {
      // With the body gone, its type would describe nothing.
      header.Del("Content-Type");
      body.clear();
      method = std::move(next_method);
    }
    target = std::move(*next);
  }
}

}  // namespace veltrano::transport
