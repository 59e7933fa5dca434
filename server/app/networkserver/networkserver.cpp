/*
 * Decides which workstation requests reach the server's handlers. newWithClock checks the options
 * and builds a gate with an admission budget and a refusal log that share one clock. The gate
 * first makes the checks that need no lookup, then reserves a place in the budget, authenticates
 * the bearer token and passes the request to a route's own service or to the handler made for the
 * device. Authentication, presence and obtaining the handler run under one lookup deadline;
 * serving does not. reuseHandlers wraps a handler factory so that unrevoked devices get theirs
 * through a cache.
 */
#include "server/app/networkserver/networkserver.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/defer.h"
#include "base/net/ip.h"
#include "base/path.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/datachanges/cache.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/networkpairing/clientversion.h"
#include "server/internal/networkpairing/registry.h"

namespace veltrano::networkserver {

namespace {

using networkpairing::Device;

constexpr std::string_view kRefusalMessage = "network: the Server turned a workstation away";
constexpr std::string_view kTrustPath = "/api/v1/client-trust";
constexpr std::string_view kTrustAckPath = "/api/v1/client-trust/ack";
// The closing slash is part of the prefix, so "/api/v1/client-update" without it is not an update
// request.
constexpr std::string_view kUpdatePrefix = "/api/v1/client-update/";
constexpr std::string_view kLogsPath = "/api/v1/client-logs";
constexpr std::uint16_t kTLS13 = 0x0304;

// The context has not ended and its deadline, if any, lies ahead.
bool live(const Context& ctx) {
  if (ctx.Done()) return false;
  // The deadline is also compared with the clock, because it can pass a moment before the context
  // is marked as done.
  auto deadline = ctx.Deadline();
  return !deadline || *deadline > veltrano::Clock::now();
}

void answer(http::ResponseWriter& w, const Error& err) { response::Error(w, err); }

// 504 only for the lookup's own deadline while the client still waits; everything else is 503.
void failure(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (!r.Context().Done() && errors::Is(err, kDeadlineExceeded)) {
    answer(w, apperr::New("internal.timeout").Wrap(err));
    return;
  }
  answer(w, apperr::New("internal.unavailable").Wrap(err));
}

// The peer's IP address in canonical form (IPv4-mapped as IPv4, no zone), "unknown" when it has none.
std::string peerAddress(std::string_view remote) {
  std::string host(remote);
  if (auto hp = net::SplitHostPort(remote)) host = hp->host;
  auto addr = net::ParseAddr(host);
  if (!addr) return "unknown";
  return addr->WithZone("").Unmap().String();
}

// The token of the one "Authorization: Bearer <token>" value, or nothing.
std::optional<std::string> bearer(const http::Request& r) {
  constexpr std::string_view kScheme = "Bearer ";
  auto values = r.Header.Values("Authorization");
  // Several Authorization values are refused instead of choosing one of them.
  if (values.size() != 1) return std::nullopt;
  std::string_view v = values.front();
  if (!v.starts_with(kScheme)) return std::nullopt;
  v.remove_prefix(kScheme.size());
  if (v.empty() || v.size() > kMaxBearerLength) return std::nullopt;
  for (unsigned char c : v) {
    // Only visible ASCII passes. That excludes a second space after "Bearer", and the comma
    // excludes several values joined into one header line.
    if (c < 33 || c > 126 || c == ',') return std::nullopt;
  }
  return std::string(v);
}

// Names are compared in lower case. The last prefix also covers X-Veltrano-Client-Version, so a
// device handler learns the version from the request context and not from the header.
bool strippedHeader(std::string_view name) {
  const std::string lower = text::ToLowerASCII(name);
  static constexpr std::string_view kExact[] = {"authorization", "proxy-authorization", "forwarded", "x-real-ip"};
  static constexpr std::string_view kPrefixes[] = {"x-forwarded-", "x-station-", "x-veltrano-device-",
                                                   "x-veltrano-client-"};
  for (auto e : kExact) {
    if (lower == e) return true;
  }
  for (auto p : kPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

// ---- admission budget ----

class admissionSlots {
 public:
  bool TryTake() {
    // When the exchange fails, it loads the current count into used and the loop tests the limit
    // again. The count therefore cannot pass kLookupSlots, not even briefly, as it could with an
    // add followed by a check.
    int used = used_.load();
    while (used < kLookupSlots) {
      if (used_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
  }
  void Free() { used_.fetch_sub(1); }

 private:
  std::atomic<int> used_{0};
};

// One admitted request: the throttle reservation and a slot, freed exactly once.
class admissionReservation {
 public:
  // Takes over a slot that TryTake has already counted; it does not take one itself.
  admissionReservation(auth::Reservation peer, std::shared_ptr<admissionSlots> slots)
      : peer_(std::move(peer)), slots_(std::move(slots)) {}
  admissionReservation(const admissionReservation&) = delete;
  admissionReservation& operator=(const admissionReservation&) = delete;
  ~admissionReservation() { release(); }

  // Tells the throttle only; the slot stays taken until release() or the destructor.
  void fail() { peer_.Fail(); }
  void succeed() {
    peer_.Succeed();
    release();
  }
  // Runs twice after succeed(), once from there and once from the destructor. The flag lets only
  // the first call free the slot; a second decrement would admit more lookups than the limit.
  void release() {
    peer_.Release();
    if (!once_.exchange(true)) slots_->Free();
  }

 private:
  auth::Reservation peer_;
  std::shared_ptr<admissionSlots> slots_;
  std::atomic<bool> once_{false};
};

class admissionBudget {
 public:
  static Result<std::shared_ptr<admissionBudget>> newAdmissionBudget(std::shared_ptr<time::Clock> now) {
    auto throttle = auth::NewThrottle(
        auth::Kind::Login, {auth::WithLimits({kAdmissionFailures, kAdmissionWindow, kAdmissionBlock, kAdmissionPeers}),
                            auth::WithThrottleClock([now] { return now->Now(); })});
    if (!throttle) return Fail(throttle.error());
    auto b = std::make_shared<admissionBudget>();
    b->peers_ = std::move(*throttle);
    return b;
  }

  // The peer's throttle is asked before the shared slots, so a blocked peer is turned away without
  // taking a slot.
  Result<std::unique_ptr<admissionReservation>> reserve(std::string_view remote) {
    auto peer = peers_->Reserve(auth::BucketKey(auth::Kind::Login, peerAddress(remote)));
    if (!peer) return Fail(peer.error());
    // With every slot in use the peer's reservation is given back without Fail, since a busy
    // server says nothing about the peer's credential. The caller is told to retry after one
    // second.
    if (!slots_->TryTake()) {
      peer->Release();
      return Fail(apperr::New("auth.rate_limited").WithParams(apperr::MustParams({{"retryAfterSeconds", 1}})));
    }
    return std::make_unique<admissionReservation>(std::move(*peer), slots_);
  }

 private:
  std::shared_ptr<auth::Throttle> peers_;
  // Shared with the reservations, so a slot can still be freed after the budget is gone.
  std::shared_ptr<admissionSlots> slots_ = std::make_shared<admissionSlots>();
};

// ---- refusal log ----

class refusalLog {
 public:
  refusalLog(log::Logger log, std::shared_ptr<time::Clock> now) : log_(std::move(log)), now_(std::move(now)) {}

  void note(std::string_view reason, std::string_view subject, std::string_view path,
            std::vector<log::Attr> extra = {}) {
    // The zero byte keeps the two parts apart: "a" with "bc" and "ab" with "c" give different
    // keys. The path is not in the key, so within one interval only the first path is logged.
    std::string key(reason);
    key.push_back('\0');
    key.append(subject);
    {
      // The lock covers the clock and the map and is gone before the entry is written, so a slow
      // log does not hold up other refusals.
      std::lock_guard lock(mu_);
      const time::Time now = now_->Now();
      auto it = last_.find(key);
      // If the clock has been set back, the entry is written; otherwise the reason would stay
      // silent until the old time was reached again.
      if (it != last_.end() && !now.Before(it->second) && now - it->second < kRefusalLogInterval) return;
      // Emptying the whole map bounds its memory. The price is that refusals noted shortly before
      // may be logged again early.
      if (last_.size() > kRefusalLogKeys) last_.clear();
      last_[key] = now;
    }
    std::vector<log::Attr> attrs{log::String("reason", std::string(reason)), log::String("path", std::string(path))};
    for (auto& a : extra) attrs.push_back(std::move(a));
    log_.LogAttrs(Context(), log::Level::Warn, kRefusalMessage, std::move(attrs));
  }

 private:
  log::Logger log_;
  std::shared_ptr<time::Clock> now_;
  std::mutex mu_;
  std::map<std::string, time::Time, std::less<>> last_;
};

// ---- the gate ----

class gate final : public http::Handler {
 public:
  gate(Options options, std::shared_ptr<admissionBudget> budget, std::unique_ptr<refusalLog> refusals)
      : o_(std::move(options)), budget_(std::move(budget)), refusals_(std::move(refusals)) {}

  // The version header is set before the first check, so that refusals carry it too. The order of
  // the checks matters: those that need no lookup come first, and a request without a usable token
  // never takes a slot.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!o_.ServerVersion.empty()) {
      w.Header().Set("X-Veltrano-Server-Version", networkpairing::NormalizeClientVersion(o_.ServerVersion));
    }
    const std::string& path = r.URL.Path;
    if (!r.TLS || r.TLS->Version < kTLS13) {
      refusals_->note("transport", peerAddress(r.RemoteAddr), path);
      answer(w, apperr::New("authz.forbidden"));
      return;
    }
    // The prefix tests below compare plain text, so a path such as "/api/v1/x/../setup/y" has to
    // be refused before them.
    if (r.Method == "CONNECT" || hasUpgrade(r) || path != path::Clean(path)) {
      answer(w, apperr::New("request.invalid_parameter"));
      return;
    }
    // The setup state is exempt from the setup refusal only; it still needs a token and a paired
    // device like other paths.
    const bool setupState = r.Method == "GET" && path == "/api/v1/setup/state";
    if (!setupState && (path.starts_with("/api/v1/setup/") || path.starts_with("/api/v1/installation/"))) {
      answer(w, apperr::New("authz.forbidden"));
      return;
    }
    if (!path.starts_with("/api/v1/")) {
      answer(w, apperr::New("resource.not_found"));
      return;
    }
    auto token = bearer(r);
    if (!token) {
      refusals_->note("no-credential", peerAddress(r.RemoteAddr), path);
      answer(w, apperr::New("auth.required"));
      return;
    }
    // The reservation lives until this method returns, so its destructor covers each early return
    // inside admit.
    auto reservation = budget_->reserve(r.RemoteAddr);
    if (!reservation) {
      if (auto wait = auth::RetryAfterFromError(reservation.error())) response::RetryAfter(w, *wait);
      answer(w, reservation.error());
      return;
    }
    admit(w, r, **reservation, *token);
  }

 private:
  static bool hasUpgrade(const http::Request& r) {
    for (const auto& v : r.Header.Values("Upgrade")) {
      if (!v.empty()) return true;
    }
    return false;
  }

  // Steps from the device lookup on; the reservation is released by its owner on every way out.
  void admit(http::ResponseWriter& w, http::Request& r, admissionReservation& reservation, const std::string& token) {
    const std::string& path = r.URL.Path;
    auto [lookup, cancelLookup] = WithTimeout(r.Context(), kLookupLimit);
    Defer endLookup(cancelLookup);

    auto found = o_.Devices->Authenticate(lookup, o_.Tenant, token);
    // Tested before the result is used: a device found too late is not admitted, and a refusal
    // that arrives too late is not counted against the peer.
    if (!live(lookup)) {
      failure(w, r, errors::Join({found ? Error() : found.error(), lookup.Err()}));
      return;
    }
    if (!found) {
      const Error& err = found.error();
      // Only a refused or malformed credential counts as a failure in the throttle. Trouble in the
      // registry must not lead to a workstation being blocked.
      if (errors::Is(err, networkpairing::kErrPairingDenied) || errors::Is(err, networkpairing::kErrInvalidInput)) {
        refusals_->note("credential", peerAddress(r.RemoteAddr), path);
        reservation.fail();
        answer(w, apperr::New("network.device_unpaired").Wrap(err));
        return;
      }
      refusals_->note("registry", peerAddress(r.RemoteAddr), path, {log::Err(err)});
      failure(w, r, err);
      return;
    }
    const Device& device = *found;
    if (device.ID.empty() || device.InstanceID.empty()) {
      refusals_->note("registry", device.ID, path);
      answer(w, apperr::New("internal.unavailable"));
      return;
    }
    // The credential was recognised here, so the throttle gets no failure; the answer has the same
    // code as for an unknown credential.
    if (device.RevokedAt) {
      refusals_->note("revoked", device.ID, path);
      answer(w, apperr::New("network.device_unpaired"));
      return;
    }
    auto versions = r.Header.Values("X-Veltrano-Client-Version");
    // Several version headers count as none, because there is no telling which one to believe.
    const std::string clientVersion = versions.size() == 1 ? versions.front() : std::string();

    // A service that owns its route gets the incoming request; a missing one is "resource.not_found".
    auto handOver = [&](bool configured, const std::function<void()>& serve) {
      if (!configured) {
        answer(w, apperr::New("resource.not_found"));
        return;
      }
      // The deadline and the slot belong to the lookup. Both end before the service runs, so a
      // long transfer is not cut off and does not keep others from being admitted.
      cancelLookup();
      reservation.succeed();
      serve();
    };
    // Trust requests are handled before the version comparison, so a workstation of another
    // version can still make them.
    if (path == kTrustPath || path == kTrustAckPath) {
      handOver(o_.ClientTrust != nullptr, [&] { o_.ClientTrust->ServeTrust(w, r, device); });
      return;
    }
    const bool update = path.starts_with(kUpdatePrefix);
    if (update && !o_.ClientUpdates) {
      answer(w, apperr::New("resource.not_found"));
      return;
    }
    // Updates are exempt, since a workstation told to update must be able to fetch one. An empty
    // server version switches the comparison off.
    if (!update && !o_.ServerVersion.empty() && !networkpairing::SameVersion(clientVersion, o_.ServerVersion)) {
      refusals_->note("version", device.ID, path,
                      {log::String("device", device.ID), log::String("serverVersion", o_.ServerVersion),
                       log::String("clientVersion", clientVersion)});
      answer(w, apperr::New("client.update_required"));
      return;
    }
    if (update) {
      handOver(true, [&] { o_.ClientUpdates->ServeHTTP(w, r); });
      return;
    }
    if (r.Method == "POST" && path == kLogsPath) {
      handOver(o_.ClientLogs != nullptr, [&] { o_.ClientLogs->ServeLogs(w, r, device); });
      return;
    }

    // Derived from the client's context and not from lookup, so that cancelling the lookup later
    // does not end the request being served.
    Context request =
        networkpairing::WithClientVersion(r.Context(), networkpairing::NormalizeClientVersion(clientVersion));
    std::function<void()> endAdmission;
    // Set up before admission and reading endAdmission by reference, so it does nothing if
    // admission fails and otherwise ends the presence after the handler has returned.
    Defer endPresence([&endAdmission] {
      if (endAdmission) endAdmission();
    });
    if (o_.Presence) {
      // On success the pair holds the context to serve under and the function that ends the
      // admission.
      auto admitted = o_.Presence->AdmitWithin(lookup, request, o_.Tenant, device);
      if (!admitted) {
        const Error& err = admitted.error();
        if (errors::Is(err, networkpairing::kErrPairingDenied) || errors::Is(err, networkpairing::kErrInvalidInput)) {
          answer(w, apperr::New("auth.required").Wrap(err));
          return;
        }
        failure(w, r, err);
        return;
      }
      request = std::move(admitted->first);
      endAdmission = std::move(admitted->second);
    }

    // The lookup ends with the admitted request while the handler is obtained.
    std::function<bool()> link = request.AfterFunc(cancelLookup);
    // The exchange empties link first, so the explicit call below and the deferred one detach the
    // callback only once.
    auto unlink = [&] {
      if (link) std::exchange(link, nullptr)();
    };
    Defer endLink(unlink);
    if (request.Done() || !live(lookup)) {
      failure(w, r, request.Done() ? request.Err() : lookup.Err());
      return;
    }
    auto handler = o_.HandlerFor(lookup, device);
    // Both contexts are tested again because either may have ended while the handler was being
    // obtained; a handler that came too late is not used.
    if (request.Done() || !live(lookup)) {
      failure(w, r, errors::Join({handler ? Error() : handler.error(), request.Done() ? request.Err() : lookup.Err()}));
      return;
    }
    if (!handler) {
      failure(w, r, handler.error());
      return;
    }
    if (!*handler) {
      failure(w, r, kErrNoHandler);
      return;
    }
    // From here on the request's end no longer has to reach the lookup, which is cancelled
    // directly. The slot is freed before serving, so a long answer does not hold it.
    unlink();
    cancelLookup();
    reservation.succeed();

    http::Request copy = r.WithContext(request);
    // Stripping comes last because admission itself needs the credential and version headers.
    std::erase_if(copy.Header.map(), [](const auto& kv) { return strippedHeader(kv.first); });
    (*handler)->ServeHTTP(w, copy);
  }

  Options o_;
  std::shared_ptr<admissionBudget> budget_;
  std::unique_ptr<refusalLog> refusals_;
};

}  // namespace

Result<std::shared_ptr<http::Handler>> newWithClock(std::shared_ptr<time::Clock> now, Options options) {
  // Validate returns an error, so a true value means a bad tenant. The platform tenant is refused
  // as well, as are options without a registry or a handler source.
  if (options.Tenant.Validate() || options.Tenant.IsPlatform() || !options.Devices || !options.HandlerFor) {
    return Fail(kErrOptions);
  }
  if (!now) now = time::SystemClock();
  auto budget = admissionBudget::newAdmissionBudget(now);
  if (!budget) return Fail(budget.error());
  // The logger is read in its own statement because options is moved into the gate in the next
  // one.
  auto refusals = std::make_unique<refusalLog>(options.Log ? *options.Log : log::Default(), now);
  return std::shared_ptr<http::Handler>(
      std::make_shared<gate>(std::move(options), std::move(*budget), std::move(refusals)));
}

// A new name, enrollment generation or pairing time gives a new key, so a changed device does not
// get the handler built for its former state.
deviceKey keyOf(const Device& device) {
  return deviceKey{device.ID, device.InstanceID, device.Name, device.EnrollmentGeneration, device.PairedAt.UnixNano()};
}

std::size_t deviceKeyHash::operator()(const deviceKey& k) const {
  std::size_t h = std::hash<std::int64_t>{}(k.PairedAt);
  // Multiplying before each mix makes the order of the fields count, so swapping ID and Name
  // generally gives another hash.
  for (const std::string* s : {&k.ID, &k.InstanceID, &k.Name, &k.EnrollmentGeneration}) {
    // Lengths go in too, so that moving text between fields changes the hash.
    h = h * 1099511628211ULL ^ std::hash<std::string>{}(*s) ^ (s->size() << 1);
  }
  return h;
}

HandlerFunc reuseHandlers(const std::shared_ptr<store::Store>& store, const tenant::ID& tenant,
                          std::shared_ptr<time::Clock> now, HandlerFunc factory) {
  using handlerCache = datachanges::Cache<deviceKey, std::shared_ptr<http::Handler>, deviceKeyHash>;
  auto cache = std::make_shared<handlerCache>(datachanges::FromStore(store), kHandlerAge,
                                              std::vector<std::string>{"accounts", "staff"});
  cache->WithClock(now ? std::move(now) : time::SystemClock());
  auto build = std::make_shared<HandlerFunc>(
      [factory = std::move(factory)](const Context& ctx,
                                     const Device& device) -> Result<std::shared_ptr<http::Handler>> {
        // A successful result holding a null handler is turned into an error here, so neither the
        // cache nor its caller receives it as a handler.
        auto h = factory(ctx, device);
        if (!h) return h;
        if (!*h) return Fail(kErrNoHandler);
        return h;
      });
  return [cache, build, tenant](const Context& ctx, const Device& device) -> Result<std::shared_ptr<http::Handler>> {
    // A revoked device goes straight to the factory: RevokedAt is not part of the key, so the
    // cache could not tell it from its state before.
    if (device.RevokedAt) return (*build)(ctx, device);
    // The device is captured by value and the factory runs with the context the cache passes in,
    // so the builder does not depend on the caller's references.
    return cache->Get(ctx, tenant, keyOf(device), [build, device](const Context& c) { return (*build)(c, device); });
  };
}

}  // namespace veltrano::networkserver
