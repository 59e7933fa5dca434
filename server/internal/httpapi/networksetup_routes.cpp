/*
 * Serves the four setup calls by which a device pairs: time, prepare, poll and redeem. A request
 * passes the transport, path and method checks, then admit reserves a place in the shared
 * pairingBudget and runs execute under a time limit; execute decodes and validates the body, calls
 * the pairing service and answers with JSON. The budget is the state that requests share, and its
 * mutex guards it. A reservation must be given back exactly once, even when the work outlasts the
 * answer to the client.
 */
#include "server/internal/httpapi/networksetup_routes.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <openssl/sha.h>

#include "base/codec.h"
#include "base/net/ip.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/steps.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/platform/contextfault/contextfault.h"

namespace veltrano::httpapi {

namespace {

// The sliding window behind the request, peer and installation limits; an instant counts for 60
// seconds after it was recorded.
constexpr time::Duration kPairingWindow = std::chrono::seconds(60);

// Lets the routes depend on the NetworkPairingService interface while the concrete pairing object
// does the work; each call is forwarded with its arguments and result unchanged.
class pairingAdapter final : public NetworkPairingService {
 public:
  explicit pairingAdapter(std::shared_ptr<servermanagement::Pairing> p) : p_(std::move(p)) {}
  Result<networksetup::CandidateWindow> CandidateWindow(const Context& ctx) override {
    return p_->CandidateWindow(ctx);
  }
  Result<servermanagement::CandidateStatus> Poll(const Context& ctx, std::string_view id,
                                                 std::string_view pollSecret) override {
    return p_->Poll(ctx, id, pollSecret);
  }
  Result<servermanagement::CandidateView> Prepare(const Context& ctx,
                                                  const servermanagement::CandidateRequest& request) override {
    return p_->Prepare(ctx, request);
  }
  Result<networkpairing::Device> Redeem(const Context& ctx,
                                        const servermanagement::CandidateRequest& request) override {
    return p_->Redeem(ctx, request);
  }

 private:
  std::shared_ptr<servermanagement::Pairing> p_;
};

// The 32 digest bytes that key the budget's maps.
std::string sha256Key(std::string_view text) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Error forbidden() { return apperr::New("authz.forbidden"); }

// The wait until the oldest instant leaves the window.
time::Duration untilOldestLeaves(const std::deque<time::Time>& list, time::Time now) {
  return list.front().Add(kPairingWindow).Sub(now);
}

// Wipes the instance secret of a pairing request when the request ends.
struct wipeRequest {
  servermanagement::CandidateRequest& request;
  ~wipeRequest() { secret::Wipe(request.Secret); }
};

void noStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// The retry header has to be set before response::Error sends the answer.
void answerFailure(http::ResponseWriter& w, const Error& err) {
  writeRetryAfter(w, err);
  response::Error(w, err);
}

}  // namespace

// A null pairing stays null instead of becoming an adapter around nothing, so newNetworkPairing
// can refuse it when the handler is built.
std::shared_ptr<NetworkPairingService> NetworkPairingOf(std::shared_ptr<servermanagement::Pairing> pairing) {
  if (!pairing) return nullptr;
  return std::make_shared<pairingAdapter>(std::move(pairing));
}

// Relies on the list being in ascending order, which holds as long as instants are appended as the
// clock advances. An instant exactly at the cutoff is dropped too, so an entry 60 seconds old no
// longer counts.
void pairingTrim(std::deque<time::Time>& list, time::Time cutoff) {
  while (!list.empty() && !list.front().After(cutoff)) list.pop_front();
}

// Entries left empty are erased, so the map's size is the number of keys active within the window,
// which is what the limits on peers and installations compare. erase returns the next iterator,
// which keeps the loop valid.
void pairingTrimMap(std::map<std::string, std::deque<time::Time>>& map, time::Time cutoff) {
  for (auto it = map.begin(); it != map.end();) {
    pairingTrim(it->second, cutoff);
    it = it->second.empty() ? map.erase(it) : std::next(it);
  }
}

// Reduces an address to one spelling per host: the port and zone are dropped and an IPv4 address
// mapped into IPv6 becomes plain IPv4, so a peer gains no fresh allowance by changing port or
// notation. Addresses that can't be parsed share the single key "unknown".
std::string pairingPeer(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  if (auto split = net::SplitHostPort(remoteAddr)) host = split->host;
  auto addr = net::ParseAddr(host);
  if (!addr) return "unknown";
  return addr->WithZone("").Unmap().String();
}

// Rounds up to whole seconds so that a client doesn't return too early: 1.2 seconds become 2. A
// wait of zero or less becomes 1.
Error pairingLimited(time::Duration wait) {
  std::int64_t seconds = (wait.count() + 999'999'999) / 1'000'000'000;
  seconds = std::max<std::int64_t>(seconds, 1);
  return apperr::New("auth.rate_limited").WithParams(apperr::MustParams({{"retryAfterSeconds", seconds}}));
}

// Makes every check before recording anything, so a refused request uses up no allowance. On
// success the caller gets a function that frees the active slot; the recorded instants stay until
// they age out of the window.
Result<std::function<void()>> pairingBudget::reserve(bool pollClass, std::string_view remoteAddr) {
  std::lock_guard lock(mu_);
  const time::Time now = now_();
  const time::Time cutoff = now.Add(-kPairingWindow);
  // Polling and the other calls have separate totals, so busy polling can't crowd out prepare and
  // redeem at this level.
  instants& klass = pollClass ? polls_ : portal_;
  pairingTrim(klass, cutoff);
  pairingTrimMap(peers_, cutoff);
  const std::string key = sha256Key(pairingPeer(remoteAddr));
  if (klass.size() >= (pollClass ? kPollClass : kPortalClass))
    return Fail(pairingLimited(untilOldestLeaves(klass, now)));
  auto peer = peers_.find(key);
  // Only a peer not yet in the map is turned away when it is full; known peers go on under their
  // own limit.
  if (peer == peers_.end() && peers_.size() >= kMaxPeers) return Fail(pairingLimited(kPairingWindow));
  if (peer != peers_.end() && peer->second.size() >= kPerPeer)
    return Fail(pairingLimited(untilOldestLeaves(peer->second, now)));
  // This limit clears when running work ends, not when the window moves, hence the short wait of
  // one second.
  if (active_ >= kMaxActive) return Fail(pairingLimited(std::chrono::seconds(1)));
  klass.push_back(now);
  // The peer list is common to both classes, so polls and other calls of one host count together.
  peers_[key].push_back(now);
  ++active_;
  // Copies of the returned function share this flag, so only the first call among them lowers the
  // count. The weak pointer keeps a late release from extending the budget's life and makes it do
  // nothing once the budget is gone. weak_from_this needs the budget to be owned by a shared_ptr,
  // as it is in newNetworkPairingBudgeted.
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<pairingBudget> self = weak_from_this();
  return std::function<void()>([self, once] {
    if (once->exchange(true)) return;
    if (auto budget = self.lock()) budget->release();
  });
}

void pairingBudget::release() {
  std::lock_guard lock(mu_);
  --active_;
}

// A second limit, per instance ID, which holds even if the attempts come from many hosts. It can
// be applied only once the body has been decoded, so execute calls it and not reserve. An empty
// Error means that the attempt was recorded and may go on.
Error pairingBudget::credential(std::string_view instanceID) {
  std::lock_guard lock(mu_);
  const time::Time now = now_();
  pairingTrimMap(credentials_, now.Add(-kPairingWindow));
  const std::string key = sha256Key(instanceID);
  auto entry = credentials_.find(key);
  if (entry == credentials_.end() && credentials_.size() >= kMaxInstallations) return pairingLimited(kPairingWindow);
  if (entry != credentials_.end() && entry->second.size() >= kPerInstallation)
    return pairingLimited(untilOldestLeaves(entry->second, now));
  credentials_[key].push_back(now);
  return Error();
}

int pairingBudget::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

// Each reservation is counted twice, once in its class and once under its peer, so three fresh
// ones give 6. Nothing is trimmed here, so expired instants count until the next reserve removes
// them; credential attempts are left out.
std::size_t pairingBudget::recorded() const {
  std::lock_guard lock(mu_);
  std::size_t n = portal_.size() + polls_.size();
  for (const auto& [key, list] : peers_) n += list.size();
  return n;
}

// Accepts only the plain form of a request from a non-browser client. 0x0304 is TLS 1.3 in the
// protocol's own numbering.
bool networkSetupTransportAllowed(const http::Request& r) {
  if (!r.TLS || r.TLS->Version < 0x0304) return false;
  // Has, unlike Get, also notices an Origin header that is present but empty.
  if (r.Header.Has("Origin")) return false;
  if (!r.Header.Get("Upgrade").empty()) return false;
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) return false;
  if (!r.URL.Opaque.empty() || !r.URL.RawPath.empty() || r.URL.EscapedPath() != r.URL.Path) return false;
  return true;
}

// 32 bytes are 256 bits, which take 43 Base64 characters without padding. Those hold 258 bits, so
// the last character has two spare ones; encoding again and comparing leaves just one accepted
// text per secret. The decoded bytes are zeroed before returning.
bool validPairingSecret(std::string_view text) {
  if (text.size() != 43) return false;
  auto raw = codec::Base64URLDecode(text);
  if (!raw) return false;
  bool ok = raw->size() == 32 && codec::Base64URLEncode(*raw) == text;
  secret::Wipe(*raw);
  return ok;
}

// 32 digits stand for 16 bytes. The round trip refuses any spelling that HexEncode would not write
// itself, such as mixed letter case.
bool validPairingHex(std::string_view text) {
  if (text.size() != 32) return false;
  auto raw = codec::HexDecode(text);
  return raw && codec::HexEncode(*raw) == text;
}

// Turns the decoded body into the service's request. Each refusal gives the same
// "authz.forbidden", so the answer doesn't reveal which field was wrong.
Result<servermanagement::CandidateRequest> pairingRequest(const networksetup::EnrollmentRequest& body) {
  if (!networksetup::CandidateExpiry(body.CandidateID)) return Fail(forbidden());
  if (body.Device.Validate()) return Fail(forbidden());
  // The per-device handler serves only a device whose id is a station id and whose name a station label;
  // any other would pair and then be refused on every request.
  if (!stations::ParseStationID(body.Device.ID) ||
      !stations::ResolveOne({}, stations::Draft{body.Device.ID, body.Device.Name, stations::Room::kNone}))
    return Fail(forbidden());
  if (!validPairingSecret(body.PollSecret) || !validPairingSecret(body.Bearer) ||
      !validPairingSecret(body.InstanceSecret))
    return Fail(forbidden());
  // The instance secret goes to the service as raw bytes, while the poll secret and bearer stay
  // text; validPairingSecret wiped its own decoded copy, so it is decoded again here.
  auto secretBytes = codec::Base64URLDecode(body.InstanceSecret);
  if (!secretBytes) return Fail(forbidden());
  servermanagement::CandidateRequest req;
  req.ID = body.CandidateID;
  req.PollSecret = body.PollSecret;
  req.Bearer = body.Bearer;
  req.Device.ID = body.Device.ID;
  req.Device.InstanceID = body.Device.InstanceID;
  req.Device.Name = body.Device.Name;
  req.Secret = std::move(*secretBytes);
  req.User.Email = body.User.Email;
  req.User.Password = body.User.Password;
  req.User.Code = body.User.Code;
  return req;
}

// Builds a fresh error from the code and parameters alone, so the original's text is not part of
// it; the original is handed to contextfault::Wrap alongside. Errors without an application code
// become "internal.unavailable".
Error safeNetworkPairingError(const Error& err) {
  if (auto app = apperr::From(err)) return contextfault::Wrap(apperr::New(app->Code()).WithParams(app->Params()), err);
  return contextfault::Wrap(apperr::New("internal.unavailable"), err);
}

// Copies field by field, so something added to the service's candidate or status reaches clients
// only if it is also added here.
networksetup::Candidate publicPairingCandidate(const servermanagement::CandidateStatus& status) {
  const auto& c = status.Candidate;
  networksetup::Candidate out;
  out.ID = c.ID;
  out.PharmacyID = c.PharmacyID;
  out.PharmacyName = c.PharmacyName;
  out.UserID = c.UserID;
  out.DeviceID = c.DeviceID;
  out.InstanceID = c.InstanceID;
  out.Name = c.Name;
  out.ExpiresAt = c.ExpiresAt;
  out.Approved = c.Approved;
  out.Consumed = c.Consumed;
  return out;
}

// Reserves before the body is read, so an over-limit client costs no decoding. The flag started
// settles who releases: whichever of the handler and the last line of this method sets it first.
void networkPairingHTTP::admit(http::ResponseWriter& w, http::Request& r, std::string_view route) const {
  const bool pollClass = route == kNetworkSetupTime || route == kNetworkSetupPoll;
  auto release = budget->reserve(pollClass, r.RemoteAddr);
  if (!release) {
    answerFailure(w, release.error());
    return;
  }
  // The execution releases its reservation when it really ends, which may be after the client got its
  // timeout; when it never started, the release happens here.
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> done = *release;
  // The work may outlive this call, so it holds its own copy of the object, which keeps the
  // service and budget alive. The route is only a view and must refer to text that lasts, as the
  // route constants do.
  auto self = std::make_shared<networkPairingHTTP>(*this);
  auto inner = http::MakeHandler([self, started, done, route](http::ResponseWriter& bw, http::Request& br) {
    // If admit has already given the reservation back, a late start does nothing, so no work runs
    // without a slot.
    if (started->exchange(true)) return;
    // A destructor does the release, so it also happens when execute throws.
    struct releaseAtEnd {
      const std::function<void()>& fn;
      ~releaseAtEnd() { fn(); }
    } atEnd{done};
    self->execute(bw, br, route);
  });
  auto fixed = requestBudget;
  enforceRequestBudget([fixed](const http::Request&) { return fixed; })(inner)->ServeHTTP(w, r);
  if (!started->exchange(true)) done();
}

// Runs one admitted call. Errors of the service pass through safeNetworkPairingError, whereas
// refusals made here are sent as they are.
void networkPairingHTTP::execute(http::ResponseWriter& w, http::Request& r, std::string_view route) const {
  noStore(w);
  const Context& ctx = r.Context();
  if (route == kNetworkSetupTime) {
    struct empty {
      static void JsonFields(json::Fields<empty>&) {}
    } body;
    if (Error err = decodePairingBody(w, r, body)) return answerFailure(w, err);
    auto window = service->CandidateWindow(ctx);
    if (!window) return answerFailure(w, safeNetworkPairingError(window.error()));
    response::JSON(w, 200, *window);
    return;
  }
  if (route == kNetworkSetupPoll) {
    networksetup::PollRequest body;
    // Set up before decoding, so a secret that was read from a body refused later is wiped as
    // well.
    struct wipePoll {
      networksetup::PollRequest& b;
      ~wipePoll() { secret::Wipe(b.PollSecret); }
    } wipe{body};
    if (Error err = decodePairingBody(w, r, body)) return answerFailure(w, err);
    if (!networksetup::CandidateExpiry(body.CandidateID) || !validPairingSecret(body.PollSecret))
      return answerFailure(w, forbidden());
    auto status = service->Poll(ctx, body.CandidateID, body.PollSecret);
    if (!status) return answerFailure(w, safeNetworkPairingError(status.error()));
    response::JSON(w, 200, publicPairingCandidate(*status));
    return;
  }
  networksetup::EnrollmentRequest body;
  struct wipeBody {
    networksetup::EnrollmentRequest& b;
    ~wipeBody() {
      secret::Wipe(b.InstanceSecret);
      secret::Wipe(b.PollSecret);
      secret::Wipe(b.Bearer);
      secret::Wipe(b.User.Password);
      secret::Wipe(b.User.Code);
    }
  } wipe{body};
  if (Error err = decodePairingBody(w, r, body)) return answerFailure(w, err);
  auto built = pairingRequest(body);
  if (!built) return answerFailure(w, built.error());
  servermanagement::CandidateRequest& req = *built;
  wipeRequest wipeReq{req};
  // Charged after validation, so malformed bodies neither use up an installation's allowance nor
  // take a place in the map. Prepare and redeem draw on the same allowance.
  if (Error err = budget->credential(req.Device.InstanceID)) return answerFailure(w, err);
  if (route == kNetworkSetupPrepare) {
    auto view = service->Prepare(ctx, req);
    if (!view) return answerFailure(w, safeNetworkPairingError(view.error()));
    response::JSON(w, 200, *view);
    return;
  }
  auto device = service->Redeem(ctx, req);
  if (!device) return answerFailure(w, safeNetworkPairingError(device.error()));
  // Redeem yields only the device, so the candidate is polled again to learn its pharmacy. By now
  // the redemption has succeeded, and a failure here is reported as "internal.unavailable"
  // whatever its own code.
  auto status = service->Poll(ctx, req.ID, req.PollSecret);
  if (!status) return answerFailure(w, contextfault::Wrap(apperr::New("internal.unavailable"), status.error()));
  const auto& c = status->Candidate;
  auto pharmacy = networksetup::ParseServerTenant(c.PharmacyID);
  // The identity is handed out only if the candidate is consumed and names the same request,
  // device and instance that Redeem returned; a mismatch is an internal fault, not the client's.
  if (!pharmacy || !c.Consumed || c.ID != req.ID || c.DeviceID != device->ID || c.InstanceID != device->InstanceID)
    return answerFailure(w, apperr::New("internal.unavailable"));
  networksetup::Identity identity;
  identity.Tenant = pharmacy->String();
  identity.DeviceID = device->ID;
  identity.InstanceID = device->InstanceID;
  identity.EnrollmentGeneration = device->EnrollmentGeneration;
  response::JSON(w, 200, identity);
}

namespace detail {

// Takes the time limit as an argument, so a caller can choose one other than
// kNetworkPairingBudget. A missing service or clock is refused now and not at the first request.
Result<std::shared_ptr<http::Handler>> newNetworkPairingBudgeted(std::shared_ptr<NetworkPairingService> service,
                                                                 std::function<time::Time()> clock,
                                                                 const Options& options,
                                                                 std::chrono::nanoseconds budget) {
  if (!service || !clock) return Fail(errors::New("httpapi: network pairing dependencies are required"));
  auto logger = options.Logger ? options.Logger : std::optional<log::Logger>(log::Default());
  // One surface, and with it one pairingBudget, stands behind all four routes; a budget per route
  // would multiply the limits.
  auto surface = std::make_shared<networkPairingHTTP>();
  surface->service = std::move(service);
  surface->budget = std::make_shared<pairingBudget>(std::move(clock));
  surface->requestBudget = budget;
  auto mux = std::make_shared<http::ServeMux>();
  for (std::string_view route : {kNetworkSetupTime, kNetworkSetupPrepare, kNetworkSetupPoll, kNetworkSetupRedeem}) {
    mux->HandleFunc("POST " + std::string(route),
                    [surface, route](http::ResponseWriter& w, http::Request& r) { surface->admit(w, r, route); });
  }
  auto entry = http::MakeHandler([mux](http::ResponseWriter& w, http::Request& r) {
    // Transport comes first, so a request over the wrong channel learns nothing about which paths
    // exist. The exact path and method checks then leave the mux only requests that it has
    // registered.
    if (!networkSetupTransportAllowed(r)) return response::Error(w, forbidden());
    const std::string& path = r.URL.Path;
    if (path != kNetworkSetupTime && path != kNetworkSetupPrepare && path != kNetworkSetupPoll &&
        path != kNetworkSetupRedeem) {
      return response::Error(
          w, apperr::New("resource.not_found").WithParams(apperr::MustParams({{"path", clipPath(path)}})));
    }
    if (r.Method != "POST") return response::MethodNotAllowed(w, {"POST"});
    mux->ServeHTTP(w, r);
  });
  // The 60 seconds given to GuardRetryAfter equal kPairingWindow, the longest wait that the budget
  // reports.
  std::vector<http::Middleware> steps = {
      recoverPanics(logger),
      requestID,
      securityHeaders,
      response::GuardRetryAfter(std::chrono::seconds(60)),
      logRequests(logger, recordActivity(options.Activity, nullptr, logger)),
      noteRegisteredActivityRoute(mux, mux),
  };
  return chain(entry, steps);
}

}  // namespace detail

Result<std::shared_ptr<http::Handler>> newNetworkPairing(std::shared_ptr<NetworkPairingService> service,
                                                         std::function<time::Time()> clock, const Options& options) {
  return detail::newNetworkPairingBudgeted(std::move(service), std::move(clock), options, kNetworkPairingBudget);
}

}  // namespace veltrano::httpapi
