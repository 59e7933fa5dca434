/*
 * Sets up the shop client and carries its requests, turning each answer into data or into an error
 * with a fixed code. NewPartner checks the settings and creates the caches, gate and ledgers,
 * which copies of the client share through pointers. A call is built by request and sent by
 * callEncoded, which records it with the rate ledger, sorts out transport faults and bad statuses,
 * and only then passes the data member to the reader. The remaining functions hold rules used
 * around those calls: which pharmacy is served, which status moves are allowed, and how waits end.
 */
#include "server/internal/integrations/shop/partner.h"

#include "base/net/ip.h"
#include "base/net/url.h"
#include "base/text.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Applies only to the default client; a client passed in through the settings keeps its own
// timeout.
constexpr auto kDefaultTimeout = 15s;

Error notConfigured() { return apperr::New("partner.not_configured"); }

// The API key travels in every request: only https, or plain http to a literal loopback address.
bool safeScheme(const net::URL& u) {
  const std::string scheme = text::ToLowerASCII(u.Scheme);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // Only a literal address parses, so the name localhost is refused over plain http. Unmap lets an
  // IPv4 loopback address written in IPv6 form count as well.
  auto addr = net::ParseAddr(u.Hostname());
  return addr && addr->Unmap().IsLoopback();
}

std::shared_ptr<http::Client> defaultClient() {
  http::TransportOptions o;
  // Successes past the cap fail; the rest of a fault answer is read up to the cap and dropped.
  o.ResponseBodyLimit = [](const Context&, int status, const http::Header&) {
    return http::BodyLimit{kMaxAnswerBytes, status < 200 || status > 299};
  };
  auto c = std::make_shared<http::Client>();
  c->Transport = std::make_shared<http::CurlTransport>(std::move(o));
  c->Timeout = kDefaultTimeout;
  return c;
}

}  // namespace

Error NotSent(Error cause) { return MakeError<notSentRefusal>(std::move(cause)); }

// Fails before anything is built when the tenant is invalid, the key is blank, the clock is
// missing or the base address is unusable. A missing clock is reported as internal, a bad key or
// base as not configured.
Result<std::shared_ptr<Partner>> NewPartner(PartnerSettings s) {
  if (Error err = s.Pharmacy.Validate()) return Fail(err);
  const std::string key(text::TrimSpace(s.Key));
  if (key.empty()) return Fail(notConfigured());
  if (!s.Now) return Fail(apperr::Internal());
  std::string_view raw = text::TrimSpace(s.Base);
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  auto base = net::ParseURL(raw);
  if (!base || base->Host.empty() || !safeScheme(*base)) return Fail(notConfigured());

  std::shared_ptr<Partner> p(new Partner());
  p->owner = s.Pharmacy;
  p->base = std::move(*base);
  p->key = key;
  p->catalog = std::string(text::TrimSpace(s.Catalog));
  p->version = s.Version;
  p->history = s.History;
  p->rehearsing = std::move(s.Rehearsing);
  p->writeLands = std::move(s.WriteLands);
  // A supplied client is moved into a new object owned by this Partner, and the redirect rule
  // below is then set on it just as on the default one.
  p->http = s.HTTP ? std::make_shared<http::Client>(std::move(*s.HTTP)) : defaultClient();
  // A redirect is a fault of its own; following it would carry the key elsewhere.
  p->http->CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  p->now = std::move(s.Now);
  p->pace = s.Pace ? std::move(s.Pace) : PaceFunc(waitFor);
  // The rate ledger is timed by this clock and not by now; unlike now, it may be left out and
  // falls back to the system time.
  p->refreshClock = s.RefreshClock ? std::move(s.RefreshClock) : Clock([] { return time::Now(); });
  // Shared pointers are used from here on so that the copy made in startReconciliation works on
  // the same caches, gate and deferred set as the original.
  p->lists = std::make_shared<listCache>(s.ListTTL, s.Snapshots);
  p->details = std::make_shared<detailCache>(s.Snapshots);
  p->keptMethods = std::make_shared<shop::keptMethods>();
  p->methodAttempts = std::make_shared<shop::methodAttempts>();
  p->coverage = std::make_shared<lastCoverage>();
  p->refresh = std::make_shared<refreshGroup>();
  p->orderMutations = std::make_shared<orderMutationGate>();
  p->rate = std::make_shared<shoprate::Ledger>();
  p->background = std::move(s.Background);
  p->tasks = std::make_shared<partnerTasks>();
  p->deferredMu = std::make_shared<std::mutex>();
  p->deferred = std::make_shared<std::set<std::string>>();
  p->officeCrawl = s.OfficeCrawl ? s.OfficeCrawl : std::make_shared<memoryOfficeCrawlStore>();
  p->officeCrawlTurn = std::make_shared<contextlock::Mutex>();
  p->own = std::make_shared<ownPharmacy>();
  p->readModel = std::move(s.ReadModel);
  return p;
}

// Joins path to the base with exactly one slash between them: a base path of /api/ and a path of
// orders give /api/orders. The context is not used in building the request.
Result<http::ClientRequest> Partner::request(const Context&, std::string_view method, std::string_view path,
                                             const net::Values& query, const std::optional<std::string>& body) const {
  net::URL u = base;
  std::string escaped = u.EscapedPath();
  while (!escaped.empty() && escaped.back() == '/') escaped.pop_back();
  if (path.empty() || path.front() != '/') escaped.push_back('/');
  escaped.append(path);
  const auto unreachable = [] { return apperr::New("partner.unreachable").Wrap(kErrShopUnreachable); };
  if (Error err = u.SetPath(escaped)) return Fail(unreachable());
  // Kept as given even where it is the default encoding, so the order segment is never escaped twice.
  u.RawPath = escaped;
  // Any query in the configured base is replaced, and ForceQuery is cleared so that an empty query
  // leaves no trailing question mark.
  u.RawQuery = query.empty() ? "" : query.Encode();
  u.ForceQuery = false;
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string_view::npos) return Fail(unreachable());

  http::ClientRequest req;
  req.Method = std::string(method);
  req.URL = std::move(u);
  req.Header.Set("API-KEY", key);
  req.Header.Set("Accept", "application/json");
  // A body that is present but empty still gets a content type; only an absent one goes without.
  if (body) {
    req.Body = *body;
    req.Header.Set("Content-Type", "application/json");
  }
  return req;
}

Error Partner::callEncoded(const Context& ctx, std::string_view method, std::string_view path, const net::Values& query,
                           const std::optional<std::string>& body, const DataReader& read) const {
  auto req = request(ctx, method, path, query, body);
  if (!req) return req.error();
  // Copied now because the request is moved into Do before an error message may need the host.
  const std::string host = req->URL.Host;
  // The log's cause names the shop's host and what failed, never the path, query or credentials.
  const auto unreachableAt = [&](const Error& cause) {
    const auto* u = errors::As<net::URLError>(cause);
    return apperr::New("partner.unreachable")
        .Wrap(errors::Errorf("shop: %s %s: %w", method, host, u != nullptr ? u->Err : cause));
  };
  // Counted before sending, so that requests which fail on the way are in the ledger too.
  rate->Sent(refreshClock());
  auto sent = http->Do(ctx, std::move(*req));

  http::ClientResponse resp;
  Error bodyErr;
  if (sent) {
    resp = std::move(*sent);
  } else if (const auto* partial = errors::As<http::BodyReadError>(sent.error())) {
    resp = partial->Response;
    bodyErr = partial->Cause;
  } else if (errors::Is(sent.error(), http::kErrResponseTooLarge)) {
    return unreadable();
  } else if (Error done = ctx.Err()) {
    return done;
  } else {
    return unreachableAt(sent.error());
  }

  const time::Time at = refreshClock();
  // Every answer that got this far feeds the ledger, faults included, so this has to stay ahead of
  // the status checks.
  rate->Observe(shoprate::Read(resp.Header, at));
  if (resp.StatusCode == 429) {
    const auto [retry, known] = shoprate::RetryAfter(resp.Header);
    rate->Refused(at, retry, known);
    return faultFor(429);
  }
  if (resp.StatusCode < 200 || resp.StatusCode > 299) return faultFor(resp.StatusCode);
  if (bodyErr) {
    if (errors::Is(bodyErr, http::kErrResponseTooLarge)) return unreadable();
    return unreachableAt(bodyErr);
  }

  std::string_view text = resp.Body;
  // Holds the limit also for a supplied client whose transport sets none; a document cut off
  // midway then fails to parse and is unreadable.
  if (text.size() > static_cast<std::size_t>(kMaxAnswerBytes)) text = text.substr(0, kMaxAnswerBytes);
  auto envelope = json::Parse(text);
  if (!envelope || !envelope->IsObject()) return unreadable();
  const json::Value* data = FindMember(*envelope, "data");
  if (data == nullptr) return unreadable();
  // A null data member is a success, but read is not called, so whatever it would have filled
  // keeps its earlier value.
  if (!read || data->IsNull()) return Error();
  const json::DecodeOptions opts;
  json::Decoder d(opts, text);
  if (Error err = read(*data, d)) return unreadable();
  return Error();
}

// Both refusals carry the same code. Only a valid but different pharmacy has kErrOtherPharmacy as
// its cause, so callers can tell the two apart.
Error RequireTenant(const tenant::ID& owner, const tenant::ID& pharmacy) {
  if (pharmacy.IsZero() || pharmacy.Validate()) return apperr::New("tenant.unknown");
  if (pharmacy != owner) return apperr::New("tenant.unknown").Wrap(kErrOtherPharmacy);
  return Error();
}

// The cause and the code are chosen separately. For example, 401 gives key_rejected with the
// declined cause, 404 gives unexpected_response with the same cause, 302 gives unexpected_response
// with the redirected cause, and 503 gives upstream with the plain refusal.
Error faultFor(int status) {
  Error cause = kErrShopRefused;
  if (status >= 300 && status <= 399) cause = errors::Errorf("%w (%w)", kErrShopRefused, kErrShopRedirected);
  if (status >= 400 && status <= 499) cause = errors::Errorf("%w (%w)", kErrShopRefused, kErrShopDeclined);
  std::string code = "partner.unexpected_response";
  if (status == 400 || status == 401) code = "partner.key_rejected";
  if (status == 403) code = "partner.forbidden";
  if (status == 429) code = "partner.rate_limited";
  if (status >= 500) code = "partner.upstream";
  return apperr::New(code).Wrap(cause);
}

Error unreadable() {
  return apperr::New("partner.unexpected_response")
      .Wrap(errors::Errorf("%w (%w)", kErrShopRefused, kErrNotPartnerAnswer));
}

// Keeps the given error and adds the mark that settleByRead looks for, so both can be matched with
// errors::Is.
Error Unsent(Error err) { return errors::Errorf("%w (%w)", err, kErrStatusWriteNotApplied); }

// An empty error means the full span has passed. A zero or negative span does not wait but still
// reports a context that has already ended.
Error waitFor(const Context& ctx, time::Duration span) {
  if (span <= time::Duration(0)) return ctx.Err();
  if (ctx.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(span))) return ctx.Err();
  return Error();
}

// An unknown current status allows any target, while a known one refuses an unknown target.
// Canceled is final, even towards itself. From delivered, a step back to pickup ready is allowed,
// but one to confirmed is not.
bool PartnerAllowsTransition(orders::Status from, orders::Status to) {
  using orders::Status;
  const auto inRange = [](Status s) { return s >= Status::kNew && s <= Status::kOnHoldOther; };
  if (!inRange(from)) return true;
  if (!inRange(to)) return false;
  if (from == Status::kCanceled) return false;
  if (from == Status::kPickupReady || from == Status::kDelivered || from == Status::kComplete)
    return to == Status::kPickupReady || to == Status::kDelivered || to == Status::kComplete || to == Status::kCanceled;
  return true;
}

Error refusePartnerTransition(PartnerVersion, orders::Status from, orders::Status to) {
  if (PartnerAllowsTransition(from, to)) return Error();
  return apperr::New("partner.transition_refused").Wrap(kErrTransitionNotPermitted);
}

// The result points into obj and is valid only as long as obj is; null means no match. With
// members data and Data in that order, a search for data returns the value of Data.
const json::Value* FindMember(const json::Value& obj, std::string_view name) {
  // Every member that matches, exactly or without regard to case, fills the same field: the last wins.
  const json::Value* found = nullptr;
  const std::string want = json::FoldName(name);
  for (const auto& m : obj.Members()) {
    if (m.name == name || json::FoldName(m.name) == want) found = &m.value;
  }
  return found;
}

}  // namespace veltrano::shop
