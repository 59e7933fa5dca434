/*
 * Runs the native server: one application answers the network over TLS and the window without a
 * socket, while background tasks look after the certificate and the firewall rule.
 * newNativeServerWith builds the parts and Close takes them down in order. Certificate state is
 * guarded by serverTLS::mu_: startup, the periodic check, workstation confirmations and the
 * administrator's switch all go through advanceLocked, which decides, storeLocked, which saves,
 * and installLocked, which publishes the chain for new handshakes. Both transports pass the same
 * request tracker, so closing it ends the requests of both.
 */
#include "server/app/native/native_server.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "agentkit/httpserver/httpserver.h"
#include "base/defer.h"
#include "base/http/transport.h"
#include "base/net/ip.h"
#include "base/net/lookup.h"
#include "base/secret.h"
#include "server/app/common/guards.h"
#include "server/app/recovery/recovery_maintenance.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/config/paths.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/server.h"

namespace veltrano::app {
namespace {

// A host name that resolves, to an address other than loopback first (as a TCP address resolves).
bool resolvesToNonLoopback(const std::string& host) {
  // A failed or empty lookup gives false, so no firewall rule is wanted for such a host. Only the
  // first address counts.
  auto found = net::LookupIP(Context(), host);
  return found && !found->empty() && !found->front().IsLoopback();
}

}  // namespace

// ---- TLS state ----

namespace {

// Empty without a pending CA, so comparing two states' values also shows a migration that began or
// ended.
std::string pendingFingerprint(const bootstrap::ServerTLSState& s) {
  return s.Pending ? bootstrap::ServerTLSFingerprint(s.Pending->CACertificatePEM.View()) : std::string();
}

std::string activeFingerprint(const bootstrap::ServerTLSState& s) {
  return bootstrap::ServerTLSFingerprint(s.Active.CACertificatePEM.View());
}

// Includes the enrollment generation, so a confirmation counts only for the enrollment that gave
// it.
std::string acknowledgementKey(const networkpairing::Device& d) {
  return bootstrap::ServerTLSDeviceKey(d.ID, std::string_view(d.EnrollmentGeneration));
}

}  // namespace

Result<std::shared_ptr<const http::Certificate>> withServedCA(std::string_view caPEM,
                                                              const bootstrap::ServerTLSMaterial& chain) {
  return bootstrap::WithServedCA(caPEM, chain.CertificatePEM.View(), chain.PrivateKeyPEM.View());
}

serverTLS::serverTLS(bootstrap::ServerTLSState state, bootstrap::ServerListener base, std::string bootstrapDir,
                     std::string key, std::shared_ptr<const http::Certificate> current,
                     std::shared_ptr<rand::Source> random, log::Logger logger)
    : state_(std::move(state)),
      base_(std::move(base)),
      dir_(std::move(bootstrapDir)),
      key_(std::move(key)),
      current_(std::move(current)),
      random_(std::move(random)),
      logger_(std::move(logger)),
      now_([] { return time::Now(); }),
      save_([this](const bootstrap::ServerTLSState& s) { return bootstrap::SaveServerTLSState(dir_, key_, base_, s); }),
      wait_([](const Context& stop, time::Duration d) { return stop.WaitFor(d); }) {}

serverTLS::~serverTLS() {
  // The task must have ended before the key is wiped, since a running check may still save with
  // it.
  stop();
  secret::Wipe(key_);
}

// The object must already be owned by a shared_ptr. The callback holds a reference, so the
// certificate source lives as long as the options do.
http::TlsOptions serverTLS::TLSConfig() {
  http::TlsOptions o;
  o.MinVersion = http::TlsVersion::kTLS13;
  o.MaxVersion = http::TlsVersion::kTLS13;
  // One atomic load per handshake, whatever name the client asks for.
  o.GetCertificate = [self = shared_from_this()](std::string_view) { return self->current(); };
  return o;
}

bootstrap::ServerListener serverTLS::Listener() {
  std::lock_guard lock(mu_);
  return bootstrap::Listener(state_, base_);
}

void serverTLS::Devices(pairedDeviceSource source) {
  std::lock_guard lock(mu_);
  devices_ = std::move(source);
}

void serverTLS::DevicesChanged(const Context& ctx) {
  // The workstation that left may have been the last one without a confirmation, so this check can
  // complete the switch.
  if (Error err = check(ctx)) {
    logger_.Warn("server certificate: check after a disconnected workstation did not complete", log::Err(err));
  }
}

serverTLS::deviceList serverTLS::pairedDevices(const Context& ctx) {
  pairedDeviceSource source;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the source runs without the lock; a slow listing then does not hold up
    // other users of the state.
    source = devices_;
  }
  if (!source) return {};
  auto [limited, cancel] = WithTimeout(ctx, kPairedDevicesLimit);
  Defer end(cancel);
  auto listed = source(limited);
  // A failed listing stays unknown, which advanceLocked treats differently from a known list: it
  // never switches on confirmations it could not check.
  if (!listed) return {};
  return deviceList{std::move(*listed), true};
}

Error serverTLS::check(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, kCertificateCheckLimit);
  Defer end(cancel);
  // Fetched before mu_ is taken, because pairedDevices locks it too and the mutex is not
  // recursive.
  const deviceList devices = pairedDevices(limited);
  const time::Time now = now_();
  std::lock_guard lock(mu_);
  Error advanced = advanceLocked(now, false, devices);
  // Runs even if the step before failed, so that the state that is still valid gets served.
  Error installed = installLocked();
  return installed ? errors::Join({advanced, installed}) : advanced;
}

Error serverTLS::open(time::Time now) {
  std::lock_guard lock(mu_);
  // No device list is passed, so at startup only an expired certificate can bring about the
  // switch. A failure here is logged and does not stop the start; only an unusable chain does.
  if (Error err = advanceLocked(now, false, {})) {
    logger_.Warn("server certificate: check at startup did not complete", log::Err(err));
  }
  return installLocked();
}

// One pass over the state, with mu_ held: renew, decide whether a pending CA may stay or take
// over, then store. With forced set, the switch needs no confirmations. An error means that state_
// did not take on the new certificates.
Error serverTLS::advanceLocked(time::Time now, bool forced, const deviceList& devices) {
  // Describes this pass alone, whereas failure_ stays until a later pass clears it.
  clock_ = false;
  // Tries again to write a state that so far lives only in memory. The result may be ignored,
  // because unsaved_ stays set on failure and the next pass repeats this.
  if (unsaved_) (void)storeLocked(now, state_);
  auto renewed = bootstrap::RenewServerTLS(state_, base_, now, random_.get());
  if (!renewed) {
    if (errors::Is(renewed.error(), bootstrap::kErrClockBeforeCA)) {
      clock_ = true;
    } else {
      failure_ = "renewal";
    }
    return renewed.error();
  }
  bootstrap::ServerTLSState next = std::move(renewed->State);
  bool changed = renewed->Changed;
  // A CA prepared just now is dropped again if it may not be prepared yet. The pass then counts as
  // a change only if the active certificate was renewed as well.
  if (next.Pending && !state_.Pending && !mayPrepareLocked(now)) {
    next.Pending.reset();
    next.Acknowledged.clear();
    changed = next.Active.CertificatePEM != state_.Active.CertificatePEM;
  }
  if (next.Pending) {
    // Expiry counts only for a CA that was pending before this pass, because no workstation can
    // have learned one made a moment ago.
    bool promote = forced || (state_.Pending && expiredLocked(now, next));
    if (!promote && devices.known) {
      // Revoked devices do not count. With three devices, one of them revoked and the other two
      // confirmed, waiting is 2 and the switch goes ahead. With no device left, all is still true,
      // so waiting > 0 is what prevents a switch.
      int waiting = 0;
      bool all = true;
      for (const auto& d : devices.devices) {
        if (d.RevokedAt) continue;
        ++waiting;
        all = all && bootstrap::AcknowledgedBy(next, acknowledgementKey(d));
      }
      promote = waiting > 0 && all;
    }
    // Holds for a forced switch too: a pending certificate that is not valid now is not promoted.
    // The pass still ends without an error, and Switch notices that the CA is still pending.
    if (promote && !bootstrap::PendingValidAt(next, now, base_)) {
      clock_ = true;
      promote = false;
    }
    if (promote) {
      next = bootstrap::PromoteServerTLS(next);
      changed = true;
    }
  }
  // The last plausible time is written at least once a day although nothing else moved.
  const bool seenDue = !changed && bootstrap::Observe(next, now).Seen.Sub(state_.Seen) >= kSeenRefresh;
  bool stored = false;
  if (changed || seenDue) {
    const bool caMoved =
        activeFingerprint(next) != activeFingerprint(state_) || pendingFingerprint(next) != pendingFingerprint(state_);
    // Copied because storeLocked replaces state_, while the messages below compare the old state
    // with the new one.
    const bootstrap::ServerTLSState previous = state_;
    if (Error err = storeLocked(now, next)) {
      // A CA that could not be stored is not adopted, or a restart would return to the old one
      // after workstations had met the new one.
      if (caMoved) return kErrNewCANotStored;
      // A new certificate under an unchanged CA is used at once, though only in memory. It keeps
      // the previous generation number, since nothing was stored, and unsaved_ makes the next pass
      // try again.
      bootstrap::ServerTLSState adopted = bootstrap::Observe(next, now);
      adopted.Generation = previous.Generation;
      state_ = std::move(adopted);
      unsaved_ = true;
    } else {
      stored = true;
    }
    if (previous.Pending && !next.Pending) {
      logger_.Info("server certificate: switched to the migrated CA");
      return Error();
    }
    if (!previous.Pending && next.Pending) {
      logger_.Info("server certificate: prepared a new CA; workstations learn it before the switch");
      return Error();
    }
    const bool pendingLeafMoved =
        previous.Pending && next.Pending && previous.Pending->CertificatePEM != next.Pending->CertificatePEM;
    if (previous.Active.CertificatePEM != next.Active.CertificatePEM || pendingLeafMoved) {
      logger_.Info("server certificate: renewed");
    }
  }
  // A pass that needed no saving also proves that renewal works again. A successful save has
  // already cleared the failure in storeLocked.
  if (!stored && !unsaved_ && failure_ == "renewal") failure_.clear();
  return Error();
}

bool serverTLS::mayPrepareLocked(time::Time now) const {
  // Without a directory a new CA could not be kept across a restart.
  if (dir_.empty()) return false;
  if (!degraded_) return true;
  auto leaf = bootstrap::parseLeaf(state_.Active.CertificatePEM.View());
  // After damaged storage a new CA is put off until the active certificate enters its renewal
  // window.
  return leaf && leaf->NotAfter().Sub(now) <= bootstrap::leafRenewalThreshold();
}

bool serverTLS::expiredLocked(time::Time now, const bootstrap::ServerTLSState& next) {
  auto leaf = bootstrap::parseLeaf(next.Active.CertificatePEM.View());
  // A certificate that cannot be parsed is not taken as expired, so it never triggers a switch.
  if (!leaf || now.Before(leaf->NotAfter())) return false;
  if (!bootstrap::PendingPreparedInTime(next)) return false;
  // The current time is believed only if it lies within kPlausibleClock of the last recorded one.
  // Without a recorded time there is nothing to compare with, so the switch is left to the
  // administrator.
  if (!state_.Seen.IsZero() && now.Sub(state_.Seen) <= kPlausibleClock) return true;
  clock_ = true;
  logger_.Warn(
      "server certificate: the old certificate looks expired, but the clock jumped; not switching without "
      "the administrator",
      log::Time("lastSeen", state_.Seen), log::Time("now", now));
  return false;
}

// Saves next with the current time noted in it, and replaces state_ only on success. On failure
// state_ stays as it was and the caller decides whether to go on with next.
Error serverTLS::storeLocked(time::Time now, const bootstrap::ServerTLSState& next) {
  bootstrap::ServerTLSState observed = bootstrap::Observe(next, now);
  // Without a directory, memory is the only place for the state, so it counts as saved.
  if (dir_.empty()) {
    state_ = std::move(observed);
    unsaved_ = false;
    return Error();
  }
  auto saved = save_(observed);
  if (!saved) {
    failure_ = "storage";
    logger_.Warn("server certificate: could not store the certificate", log::Err(saved.error()));
    return saved.error();
  }
  // Takes over what the save returned, not what was passed in.
  state_ = std::move(*saved);
  unsaved_ = false;
  failure_.clear();
  return Error();
}

Error serverTLS::installLocked() {
  auto served = [&](const bootstrap::ServerTLSState& s) -> Result<std::shared_ptr<const http::Certificate>> {
    // Used only as a check of the state; the certificate to serve is built in the next step.
    if (auto checked = bootstrap::Certificate(s, base_); !checked) return Fail(checked.error());
    return withServedCA(s.Active.CACertificatePEM.View(), s.Active);
  };
  auto chain = served(state_);
  if (!chain) {
    logger_.Warn("server certificate: the current chain is unusable; serving the installation's original chain",
                 log::Err(chain.error()));
    chain = served(bootstrap::InitialServerTLS(base_));
    // If the original chain fails as well, current_ is left alone and handshakes go on with what
    // it held.
    if (!chain) return chain.error();
  }
  // An atomic swap: new handshakes get the new chain without taking mu_.
  current_.store(std::move(*chain));
  return Error();
}

// Equal texts mean that the CAs, confirmations and trouble flags are the same. A certificate
// renewed under the same CA does not change the text by itself.
std::string serverTLS::signature() {
  std::lock_guard lock(mu_);
  std::string keys;
  for (const auto& k : state_.Acknowledged) {
    if (!keys.empty()) keys += ' ';
    keys += k;
  }
  return Sprintf("%s|%s|%v|%s|%t|%t", activeFingerprint(state_), pendingFingerprint(state_), "[" + keys + "]", failure_,
                 clock_, degraded_);
}

time::Duration serverTLS::checkPeriod() {
  // An eighth of the renewal window, so that a failed renewal gets several more tries before
  // expiry. A window of 16 days, for instance, would give 2 days before the limits are applied.
  const time::Duration period = bootstrap::leafRenewalThreshold() / 8;
  return std::clamp(period, kCertificateShortestWait, kCertificateLongestPeriod);
}

time::Duration serverTLS::nextCheck(time::Duration period) {
  time::Time notAfter;
  {
    std::lock_guard lock(mu_);
    notAfter = state_.Active.NotAfter();
  }
  time::Duration wait = period;
  if (!notAfter.IsZero()) {
    const time::Time now = now_();
    // Wakes early for the start of the renewal window or for the expiry, if one falls within the
    // period. With a period of 24 hours and a window that opens in 5, the wait is 5 hours. Moments
    // already past are ignored.
    for (time::Time at : {notAfter.Add(-bootstrap::leafRenewalThreshold()), notAfter}) {
      if (at.After(now) && at.Sub(now) < wait) wait = at.Sub(now);
    }
  }
  // The lower limit keeps the loop from spinning when one of the moments is very close.
  return std::max(wait, kCertificateShortestWait);
}

void serverTLS::start() {
  std::lock_guard lock(taskMu_);
  // A second start does nothing while the task exists. After stop() has moved the thread out, a
  // new one may begin.
  if (task_.joinable()) return;
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  task_ = std::thread([this, stop = ctx] {
    loopWithoutPanic(&logger_, "server-certificate", [&] {
      const time::Duration period = checkPeriod();
      // The wait comes first, since open() has already made the check at startup. A true result
      // means stop() was called.
      while (!wait_(stop, nextCheck(period))) {
        // A context of its own, so that stop() does not break off a check halfway. The check's own
        // time limit bounds how long stop() then waits.
        if (Error err = check(Context())) logger_.Warn("server certificate: check did not complete", log::Err(err));
      }
    });
  });
}

void serverTLS::stop() {
  std::thread task;
  {
    std::lock_guard lock(taskMu_);
    if (cancel_) cancel_();
    // Moved out so that the join happens without the lock, and a second stop() finds no thread to
    // join.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

// ---- client trust and the window's view ----

void serverTLS::ServeTrust(http::ResponseWriter& w, http::Request& r, const networkpairing::Device& device) {
  const std::string& path = r.URL.Path;
  if (path == "/api/v1/client-trust" && r.Method == "GET") {
    clientTrustAnswer answer;
    {
      // Both certificates are read under one lock, so the answer cannot mix the states before and
      // after a switch.
      std::lock_guard lock(mu_);
      answer.Active = std::string(state_.Active.CACertificatePEM.View());
      if (state_.Pending) answer.Pending = std::string(state_.Pending->CACertificatePEM.View());
    }
    response::JSON(w, 200, answer);
    return;
  }
  if (path == "/api/v1/client-trust/ack" && r.Method == "POST") {
    clientTrustAck ack;
    if (!response::DecodeJSON(w, r, ack)) return;
    if (Error err = acknowledge(r.Context(), ack.Fingerprint, device)) {
      response::Error(w, err);
      return;
    }
    response::NoContent(w);
    return;
  }
  response::MethodNotAllowed(w, {"GET", "POST"});
}

Error serverTLS::acknowledge(const Context& ctx, std::string_view fingerprint, const networkpairing::Device& device) {
  const deviceList devices = pairedDevices(ctx);
  const time::Time now = now_();
  std::lock_guard lock(mu_);
  const std::string key = acknowledgementKey(device);
  auto next = bootstrap::Acknowledge(state_, key, fingerprint);
  if (!next) return apperr::New("internal.unavailable").Wrap(next.error());
  // Nothing to store if the confirmation did not take hold in the state or was already there. The
  // workstation gets a success in both cases, so it may repeat its call.
  if (!bootstrap::AcknowledgedBy(*next, key) || bootstrap::AcknowledgedBy(state_, key)) return Error();
  // Stored before it can count towards a switch.
  if (Error err = storeLocked(now, *next)) return apperr::New("internal.unavailable").Wrap(err);
  // The last missing confirmation completes the switch right here. If that fails, the confirmation
  // is already stored and the workstation is not told of an error.
  if (Error err = advanceLocked(now, false, devices)) {
    logger_.Warn("server certificate: switch after confirmation did not complete", log::Err(err));
  }
  return installLocked();
}

Result<httpapi::CertificateStatus> serverTLS::Status(const Context& ctx) {
  const deviceList devices = pairedDevices(ctx);
  bootstrap::ServerTLSState state;
  std::string failure;
  {
    std::lock_guard lock(mu_);
    // A copy, so that the rest of the answer is worked out without the lock and from a single
    // state.
    state = state_;
    // Only one cause is reported: a failed save or renewal first, then an implausible clock, then
    // damaged storage.
    failure = !failure_.empty() ? failure_ : clock_ ? "clock" : degraded_ ? "damaged" : "";
  }
  auto leaf = bootstrap::parseLeaf(state.Active.CertificatePEM.View());
  if (!leaf) return Fail(apperr::Internal(leaf.error()));
  const time::Duration window = bootstrap::leafRenewalThreshold();
  const time::Time notAfter = leaf->NotAfter();
  httpapi::CertificateStatus st;
  st.NotAfter = response::Instant(notAfter);
  st.RenewsAt = response::Instant(notAfter.Add(-window));
  st.CAKept = !state.Active.CAPrivateKeyPEM.empty();
  // Warns once 14/30 of the renewal window or less is left. For a window of 30 days this means the
  // last 14, after 16 days in which renewal should have happened. It stays true after expiry.
  st.Warning = notAfter.Sub(now_()).count() <= (window * 14 / 30).count();
  st.Failure = failure;
  if (state.Pending) {
    httpapi::CertificateMigration migration;
    // If the devices could not be listed, the migration is still shown, with an empty list.
    for (const auto& d : devices.devices) {
      if (d.RevokedAt) continue;
      migration.Devices.push_back({d.Name, bootstrap::AcknowledgedBy(state, acknowledgementKey(d))});
    }
    st.Migration = std::move(migration);
  }
  st.Fingerprint = activeFingerprint(state);
  return st;
}

Result<httpapi::CertificateStatus> serverTLS::Switch(const Context& ctx) {
  const time::Time now = now_();
  Error advanced, installed;
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    if (!state_.Pending) return Fail(apperr::Conflict("resource.conflict"));
    // Needs no device list, because a forced switch does not look at confirmations.
    advanced = advanceLocked(now, true, {});
    if (!advanced) installed = installLocked();
    pending = state_.Pending.has_value();
  }
  if (advanced || installed) return Fail(apperr::New("internal.unavailable").Wrap(errors::Join({advanced, installed})));
  // Still pending without an error: the pending certificate is not valid at the present time, so
  // advanceLocked held it back.
  if (pending) return Fail(apperr::Conflict("resource.conflict"));
  // Called after the lock is released, because Status takes mu_ itself.
  return Status(ctx);
}

Result<std::shared_ptr<serverTLS>> openServerTLS(time::Time now, std::shared_ptr<rand::Source> random,
                                                 const log::Logger& logger, const Config& config) {
  const auto& listener = config.NativeServer();
  if (!listener || !random) return Fail(bootstrap::kErrProfile);
  const std::string dir = config.BootstrapDirectory();
  // The starting point, which remains if there is no directory or if loading fails.
  bootstrap::ServerTLSState state = bootstrap::InitialServerTLS(*listener);
  bool degraded = false;
  if (!dir.empty()) {
    auto loaded = bootstrap::LoadServerTLS(dir, config.Inner().MasterKey, *listener);
    if (loaded.Err) {
      degraded = true;
      logger.Warn(
          "server certificate: the stored certificates cannot be listed; serving the installation's original "
          "chain",
          log::Err(loaded.Err));
    } else {
      state = std::move(loaded.State);
      if (!loaded.Unusable.empty()) {
        // The state loaded above is still used, but the mark delays preparing a new CA and shows
        // up in the status.
        degraded = true;
        std::vector<std::uint64_t> unreadable = loaded.Unusable;
        logger.Warn("server certificate: the newest stored certificate cannot be read; started with an older one",
                    log::Any("unreadable", unreadable), log::Uint64("generation", state.Generation));
      }
    }
  }
  auto tls = std::make_shared<serverTLS>(std::move(state), *listener, dir, config.Inner().MasterKey, nullptr,
                                         std::move(random), logger);
  // Must come before open(), whose first pass already asks whether a new CA may be prepared.
  tls->setDegraded(degraded);
  if (Error err = tls->open(now)) return Fail(err);
  return tls;
}

// ---- firewall ----

std::string firewallRuleName(int port) { return "Veltrano Server (TCP " + std::to_string(port) + ")"; }

void serverFirewall::ensure(const Context& ctx, int port, const log::Logger& logger) const {
  const std::string rule = firewallRuleName(port);
  const std::string portText = std::to_string(port);
  auto present = [&] {
    // A failed lookup counts as absent, so the rule is then requested.
    auto found = exists(rule);
    return found && *found;
  };
  if (present()) return;
  if (Error err = request(rule, port)) {
    logger.Warn(
        "firewall: the inbound rule could not be requested; workstations cannot reach this Server until TCP port " +
            portText + " is allowed",
        log::String("rule", rule), log::Err(err));
    return;
  }
  // The ticker and the timer are instants on the monotonic clock, so nothing is left armed on the way out.
  const auto deadline = veltrano::Clock::now() + wait;
  auto tick = veltrano::Clock::now() + poll;
  for (;;) {
    // Looks again at each tick up to the deadline and then gives up. With a wait of 10 s and a
    // poll of 3 s it looks at 3, 6 and 9 s; the next tick would be at 12 s, so it waits until 10 s
    // and warns.
    const bool ticks = tick <= deadline;
    if (ctx.WaitUntil(ticks ? tick : deadline)) return;
    if (!ticks) {
      logger.Warn(
          "firewall: the inbound rule was not created (Windows prompt declined?); workstations cannot reach this "
          "Server until TCP port " +
              portText + " is allowed",
          log::String("rule", rule));
      return;
    }
    if (present()) {
      logger.Info("firewall: inbound rule created", log::String("rule", rule), log::Int("port", port));
      return;
    }
    // Counted from the planned moment and not from now, so slow lookups do not shift the later
    // ticks.
    tick += poll;
  }
}

firewallRuntime::firewallRuntime(serverFirewall firewall, int port, log::Logger logger)
    : firewall_(std::move(firewall)), port_(port), logger_(std::move(logger)) {}

Result<httpapi::FirewallStatus> firewallRuntime::Status(const Context&) {
  // Without a request function the platform has no rule to manage, so nothing is looked up.
  if (!firewall_.request) return httpapi::FirewallStatus{false, "", port_, false, false};
  const std::string name = rule();
  auto found = firewall_.exists(name);
  const bool present = found && *found;
  bool requesting = false;
  {
    std::lock_guard lock(mu_);
    requesting = requesting_;
  }
  // The task notices the new rule only at its next poll, so a rule that is present overrides the
  // flag.
  return httpapi::FirewallStatus{true, name, port_, present, requesting && !present};
}

Result<httpapi::FirewallStatus> firewallRuntime::Allow(const Context& ctx) {
  // Does not wait for the rule; the status that follows tells how far the request has come.
  start();
  return Status(ctx);
}

void firewallRuntime::start() {
  if (!firewall_.request) return;
  {
    std::lock_guard lock(mu_);
    // One task at a time. The flag is set under the same lock, before the thread exists, so two
    // calls cannot both start one.
    if (requesting_) return;
    requesting_ = true;
  }
  // The task outlives no one: it holds the runtime, and nothing cancels it at shutdown.
  std::thread([self = shared_from_this()] {
    // Runs however the task ends, or a later request would be turned away for good and waitIdle
    // would never return.
    Defer clear([&] {
      std::lock_guard lock(self->mu_);
      self->requesting_ = false;
      self->idle_.notify_all();
    });
    // An exception that left the thread function would end the whole process.
    try {
      self->firewall_.ensure(Context(), self->port_, self->logger_);
    } catch (const std::exception& e) {
      self->logger_.Error("firewall: the request task stopped", log::String("error", e.what()));
    }
  }).detach();
}

std::string firewallRuntime::signature() const {
  std::lock_guard lock(mu_);
  return requesting_ ? "requesting" : "idle";
}

void firewallRuntime::waitIdle() const {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !requesting_; });
}

// Gives null where a rule would be of no use or could not be formed: no lookup function, a
// malformed address, a port outside 1 to 65535, or a host that is loopback or does not resolve.
std::shared_ptr<firewallRuntime> newFirewallRuntime(firewallExists exists, firewallRequest request, time::Duration poll,
                                                    time::Duration wait, std::string_view listenAddr,
                                                    const log::Logger& logger) {
  if (!exists) return nullptr;
  auto hp = net::SplitHostPort(listenAddr);
  if (!hp) return nullptr;
  int port = 0;
  const char* end = hp->port.data() + hp->port.size();
  // Trailing characters are refused too: from "8443x" from_chars would read 8443 and stop at the
  // x.
  if (auto [at, ec] = std::from_chars(hp->port.data(), end, port); ec != std::errc() || at != end) return nullptr;
  if (port <= 0 || port > 65535) return nullptr;
  // An empty host means all interfaces, so it goes straight to the rule.
  if (!hp->host.empty()) {
    auto ip = net::ParseAddr(hp->host);
    if (ip) {
      if (ip->IsLoopback()) return nullptr;
    } else if (!resolvesToNonLoopback(hp->host)) {
      return nullptr;
    }
  }
  return std::make_shared<firewallRuntime>(serverFirewall{std::move(exists), std::move(request), poll, wait}, port,
                                           logger);
}

namespace {

struct firewallRecorder {
  // Guards both collections; recorded is signalled under it when a request is added.
  std::mutex mu;
  std::condition_variable recorded;
  std::vector<recordedFirewallRequest> requests;
  std::set<std::string, std::less<>> rules;
};

firewallRecorder& recorder() {
  static firewallRecorder r;
  return r;
}

}  // namespace

Result<bool> windowsFirewallRuleExists(std::string_view rule) {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  return r.rules.contains(rule);
}

Error windowsFirewallRequest(std::string_view rule, int port) {
  // The rule name is quoted because it contains spaces. The rule admits only peers in the local
  // subnet.
  std::string parameters = "advfirewall firewall add rule name=\"" + std::string(rule) +
                           "\" dir=in action=allow protocol=TCP localport=" + std::to_string(port) +
                           " remoteip=localsubnet profile=any";
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.requests.push_back({std::string(kNetshPath), std::move(parameters)});
  r.rules.emplace(rule);
  r.recorded.notify_all();
  return Error();
}

firewallRequest platformFirewallRequest(std::string_view platform) {
  if (platform == "windows") return windowsFirewallRequest;
  // An empty function turns the feature off: start() does nothing and the status says unsupported.
  return nullptr;
}

std::vector<recordedFirewallRequest> recordedFirewallRequests(std::size_t count, time::Duration limit) {
  auto& r = recorder();
  std::unique_lock lock(r.mu);
  // Returns at the limit even if fewer requests have come in, so the caller must check the size.
  r.recorded.wait_for(lock, limit, [&] { return r.requests.size() >= count; });
  return r.requests;
}

void clearRecordedFirewallRules() {
  auto& r = recorder();
  std::lock_guard lock(r.mu);
  r.requests.clear();
  r.rules.clear();
}

// ---- handlers ----

std::shared_ptr<http::Handler> windowTransport(std::shared_ptr<http::Handler> app) {
  return http::MakeHandler([app = std::move(app)](http::ResponseWriter& w, http::Request& r) {
    http::Request copy = r.WithContext(r.Context());
    // An empty peer address marks a request from the window. It is cleared in a copy, so the
    // caller's request stays as it was.
    copy.RemoteAddr.clear();
    app->ServeHTTP(w, copy);
  });
}

std::shared_ptr<http::Handler> requirePeerAddress(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The counterpart of windowTransport: on the network side a request without a peer address
    // would look like the window's own, so it is refused.
    if (r.RemoteAddr.empty()) return response::Error(w, apperr::New("internal.unavailable"));
    next->ServeHTTP(w, r);
  });
}

// ---- the server ----

nativeServerParts defaultNativeServerParts() {
  // The handler builder is left empty. The caller must set it, or checkNativeServerProfile rejects
  // the parts.
  nativeServerParts p;
  p.now = [] { return time::Now(); };
  p.recovery = [](const nativeServerOptions& options) { return newServerRecoveryMaintenance(options); };
  p.tlsServer = [](std::string_view addr, std::shared_ptr<http::Handler> handler, const log::Logger& logger,
                   const http::TlsOptions& tls) {
    return httpapi::NewTLSServer(addr, std::move(handler), logger, &tls);
  };
  return p;
}

Error checkNativeServerProfile(const Config& config, const nativeServerParts& parts) {
  const auto& inner = config.Inner();
  // All conditions share one error, including a missing handler builder or TLS server among the
  // parts.
  const bool ok = config.PersonalInstallation() && inner.Deployment == config::Deployment::kServer &&
                  inner.Database.Driver == config::Driver::kPostgres && inner.Database.SealedDSN &&
                  config.NativeServer() != nullptr && !config.Network() && parts.handler && parts.tlsServer;
  return ok ? Error() : kErrNativeServerProfile;
}

Result<std::unique_ptr<NativeServer>> newNativeServerWith(nativeServerOptions options, nativeServerParts parts) {
  if (Error err = checkNativeServerProfile(options.config, parts)) return Fail(err);
  const time::Time now = parts.now ? parts.now() : time::Now();
  // Opened before the application is built, because the builder receives it in the options.
  auto tls = openServerTLS(now, rand::SystemSource(), options.logger, options.config);
  if (!tls) return Fail(tls.error());

  // Set after the opening pass, which was given its time directly, and before the background task
  // starts.
  if (parts.now) (*tls)->setClock(parts.now);
  if (parts.certificateWait) (*tls)->setWaiter(parts.certificateWait);
  http::TlsOptions tlsOptions = (*tls)->TLSConfig();
  const std::string listenAddr =
      options.config.NativeServer() ? options.config.NativeServer()->ListenAddr : options.config.ListenAddr();

  options.tls = *tls;
  options.firewall = newFirewallRuntime(windowsFirewallRuleExists, platformFirewallRequest(config::CurrentPlatform()),
                                        kFirewallPoll, kFirewallWait, listenAddr, options.logger);
  options.socketlessNative = true;

  NativeHandlerBuilder builder = parts.handler;
  if (options.config.Recovery()) {
    if (!parts.recovery) return Fail(kErrRecoveryMaintenanceUnavailable);
    // In recovery the maintenance handler takes the application's place; the rest of the setup
    // stays the same.
    builder = parts.recovery;
  }
  auto app = builder(options);
  if (!app) return Fail(app.error());

  std::unique_ptr<NativeServer> s(new NativeServer());
  s->logger_ = options.logger;
  s->drain_ = parts.drain;
  s->runtime_ = app->runtime;
  s->certificates_ = *tls;
  s->firewall_ = options.firewall;
  s->requests_ = std::make_shared<nativeServerRequests>();

  // The window cookie handler of the window lifecycle goes between the tracker and the transport.
  std::shared_ptr<http::Handler> window = windowTransport(app->handler);
  std::shared_ptr<http::Handler> network = app->runtime ? app->runtime->NetworkHandler() : nullptr;
  // The TLS listener needs a handler even if the runtime offers none.
  if (!network) network = unavailableHandler();
  // From the outside in, a network request meets the tracker, the peer address check, the
  // diagnostics and then the application.
  network = requirePeerAddress(sentry::Handler(options.diagnostics, std::move(network)));
  s->network_ = s->requests_->wrap(std::move(network));

  auto served = parts.tlsServer(listenAddr, s->network_, options.logger, tlsOptions);
  if (!served) {
    // The runtime is already working, so it is ended here: requests first, then the runtime they
    // use. The pointers are cleared because the destructor calls Close as well and must not close
    // the runtime twice.
    s->requests_->close();
    if (s->runtime_) (void)s->runtime_->Close();
    s->runtime_ = nullptr;
    s->certificates_ = nullptr;
    return Fail(served.error());
  }
  s->http_ = std::move(served->server);
  s->listener_ = std::move(served->listener);
  // The background tasks begin only once the listener exists, so a failed start leaves none
  // behind.
  s->certificates_->start();
  if (s->firewall_) s->firewall_->start();
  // Goes through the same tracker as the network handler, so closing also waits for the window's
  // requests.
  s->handler_ = s->requests_->wrap(std::move(window));
  return s;
}

NativeServer::~NativeServer() { (void)Close(); }

std::string NativeServer::Addr() const { return listener_ ? listener_->Addr() : ""; }

std::shared_ptr<NativeBackupTransfers> NativeServer::Backups(const Config&) const {
  return std::make_shared<NativeBackupTransfers>(
      [handler = handler_]() -> Result<std::shared_ptr<http::Handler>> {
        if (!handler) return Fail(apperr::New("internal.unavailable"));
        return handler;
      },
      logger_);
}

Error NativeServer::Serve(const Context& ctx) {
  Error served;
  if (http_ && listener_) served = httpserver::ServeAndDrain(ctx, http_->http(), listener_, drain_, logger_);
  // Runs whether serving ended well or with an error, so the runtime is closed in both cases.
  Error closed = Close();
  return errors::Join({served, closed});
}

Error NativeServer::Close() {
  std::call_once(closeOnce_, [this] {
    Error listenerErr;
    if (listener_) {
      listenerErr = listener_->Close();
      // Serve may already have closed the listener while draining, so this is no failure.
      if (errors::Is(listenerErr, http::internal::kErrListenerClosed) ||
          errors::Is(listenerErr, http::kErrServerClosed)) {
        listenerErr = Error();
      }
    }
    // The order matters: the listener is shut so that no connection is added, requests are
    // cancelled and awaited, the certificate task ends, and only then does the runtime close,
    // which the requests were using.
    if (requests_) requests_->close();
    if (certificates_) certificates_->stop();
    Error runtimeErr = runtime_ ? runtime_->Close() : Error();
    // Kept for later callers: the destructor and Serve both call Close, but the work is done once.
    closeErr_ = errors::Join({listenerErr, runtimeErr});
  });
  return closeErr_;
}

}  // namespace veltrano::app
