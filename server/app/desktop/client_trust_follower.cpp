/*
 * Keeps the CAs a workstation accepts: the pinned one and those learned from the server, which are
 * saved in the directory. A single thread sleeps on the shared signals until a timer fires, an
 * announcement nudges it or close stops it, and then runs one check. The trust, the source and the
 * acknowledged fingerprint are guarded by mu_; the signals have their own mutex, so an
 * announcement need not wait for a store in progress. A source has to be set before a check can
 * succeed.
 */
#include "server/app/desktop/client_trust_follower.h"

#include <utility>
#include <vector>

#include "server/app/common/guards.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::app {
namespace {

class linkSource final : public clientTrustSource {
 public:
  explicit linkSource(std::shared_ptr<networkclient::Handler> link) : link_(std::move(link)) {}
  Result<networkclient::TrustAnswer> ReadTrust(const Context& ctx) override { return link_->ReadTrust(ctx); }
  Error AcknowledgeTrust(const Context& ctx, std::string_view fingerprint) override {
    return link_->AcknowledgeTrust(ctx, fingerprint);
  }
  void Trust(std::shared_ptr<const http::CertPool> pool) override { link_->Trust(std::move(pool)); }

 private:
  std::shared_ptr<networkclient::Handler> link_;
};

}  // namespace

std::shared_ptr<clientTrustSource> linkTrustSource(std::shared_ptr<networkclient::Handler> link) {
  // A null link becomes a null source, which once reports as kErrNoTrustInformation.
  if (!link) return nullptr;
  return std::make_shared<linkSource>(std::move(link));
}

clientTrustFollower::clientTrustFollower(std::string pinned, std::optional<log::Logger> logger, std::string directory,
                                         std::string_view masterKey, networkclient::AfterFunc timers)
    : directory_(std::move(directory)),
      key_(masterKey),
      pinned_(std::move(pinned)),
      log_(logger.value_or(log::Default())),
      timers_(timers ? std::move(timers) : networkclient::AfterFunc(networkclient::SystemAfterFunc)) {
  // The pinned CA alone is set up first, so each early return below leaves a usable trust.
  trust_ = bootstrap::ClientTrust{.Version = 1, .Installation = bootstrap::ServerTLSFingerprint(pinned_)};
  if (directory_.empty()) return;
  auto loaded = bootstrap::LoadClientTrust(directory_, key_.View(), pinned_);
  // Loading can fail as a call or return a result that carries an error; both are handled as one.
  const Error err = loaded ? loaded->Err : loaded.error();
  if (err) {
    log_.Warn("server CA: the learned CAs cannot be read; using the CA pinned at pairing", log::Err(err));
    return;
  }
  trust_ = std::move(loaded->Trust);
}

clientTrustFollower::~clientTrustFollower() { close(); }

Result<std::shared_ptr<const http::CertPool>> clientTrustFollower::Pool() {
  std::lock_guard lock(mu_);
  return trust_.Pool(pinned_);
}

void clientTrustFollower::useSource(std::shared_ptr<networkclient::Handler> link) {
  setSource(linkTrustSource(std::move(link)));
}

void clientTrustFollower::setSource(std::shared_ptr<clientTrustSource> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

bootstrap::ClientTrust clientTrustFollower::current() const {
  std::lock_guard lock(mu_);
  return trust_;
}

Error clientTrustFollower::storeLocked(const bootstrap::ClientTrust& next) {
  if (directory_.empty()) return kErrCannotStoreServerCA;
  auto saved = bootstrap::SaveClientTrust(directory_, key_.View(), next);
  if (!saved) return saved.error();
  // Replaced only after a successful save, and by the value the save returned, which carries the
  // new generation and number of copies. Memory therefore never runs ahead of the disk.
  trust_ = std::move(*saved);
  return {};
}

void clientTrustFollower::repairLocked() {
  // With nothing learned there is nothing to copy, and more than one copy needs no repair. A
  // failed save below is only logged, as the trust in memory still holds and the next check tries
  // again.
  if (directory_.empty() || trust_.CAs.empty() || trust_.copies > 1) return;
  auto saved = bootstrap::SaveClientTrust(directory_, key_.View(), trust_);
  if (!saved) {
    log_.Warn("server CA: could not store a second copy of the learned CAs", log::Err(saved.error()));
    return;
  }
  trust_ = std::move(*saved);
}

void clientTrustFollower::repair() {
  std::lock_guard lock(mu_);
  repairLocked();
}

Error clientTrustFollower::once(const Context& ctx) {
  repair();
  std::shared_ptr<clientTrustSource> source;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied so that the server is asked without mu_ held; a slow answer then does
    // not block Pool or current.
    source = source_;
  }
  if (!source) return networkclient::kErrNoTrustInformation;
  auto answer = source->ReadTrust(ctx);
  if (!answer) return answer.error();

  std::vector<std::string> announced;
  for (const std::string* ca : {&answer->Active, &answer->Pending})
    if (!ca->empty()) announced.push_back(*ca);
  std::string due;
  {
    std::lock_guard lock(mu_);
    // Changes are gathered in a copy, so one refused CA rejects the whole answer. If active is the
    // pinned CA and pending is a leaf, the check ends with an error and nothing is stored.
    bootstrap::ClientTrust next = trust_;
    bool changed = false;
    for (const std::string& ca : announced) {
      auto with = next.With(pinned_, ca, announced);
      if (!with) return with.error();
      if (with->Changed) {
        next = std::move(with->Trust);
        changed = true;
      }
    }
    if (changed) {
      if (Error err = storeLocked(next)) return err;
      auto pool = trust_.Pool(pinned_);
      if (!pool) return pool.error();
      // Comes after the store, so the link does not start trusting an announced CA that a restart
      // would lose. It runs under mu_, so a source must not call back into the follower here.
      source->Trust(std::move(*pool));
      log_.Info("server CA: stored the CA the Server announced");
    }
    const std::string pending = bootstrap::ServerTLSFingerprint(answer->Pending);
    // Only a pending CA that is really held is acknowledged, and once per process: acked_ is not
    // saved, so a restart acknowledges again.
    if (!answer->Pending.empty() && trust_.Holds(pinned_, answer->Pending) && pending != acked_) due = pending;
  }
  if (due.empty()) return {};
  if (Error err = source->AcknowledgeTrust(ctx, due)) return err;
  std::lock_guard lock(mu_);
  // Recorded only after the server took it, so a failed acknowledgement is sent again by the next
  // check.
  acked_ = due;
  return {};
}

Error clientTrustFollower::acceptConfirmed(std::string_view pem) {
  std::lock_guard lock(mu_);
  auto with = trust_.With(pinned_, pem, {std::string(pem)});
  if (!with) return with.error();
  if (with->Changed) {
    if (Error err = storeLocked(with->Trust)) return err;
  }
  auto pool = trust_.Pool(pinned_);
  if (!pool) return pool.error();
  // Handed over even if the CA was already held. Without a source the CA is just stored, and Pool
  // includes it later.
  if (source_) source_->Trust(std::move(*pool));
  log_.Info("server CA: stored the CA the administrator confirmed by its fingerprint");
  return {};
}

void clientTrustFollower::arm(std::chrono::nanoseconds d) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(signals_->mu);
    // Each arming gets its own number. If arm takes 3 and disarm moves on to 4, a late firing of 3
    // finds the mismatch and does nothing.
    generation = ++signals_->timerGeneration;
  }
  // Created without the lock, because the callback takes the same mutex and could fire at once.
  auto timer = timers_(d, [s = signals_, generation] {
    std::lock_guard lock(s->mu);
    if (s->timerGeneration != generation) return;
    s->fired = true;
    s->changed.notify_all();
  });
  std::lock_guard lock(signals_->mu);
  // If the generation moved on while the timer was being created, disarm found no timer to stop,
  // so it is stopped here.
  if (signals_->timerGeneration == generation)
    signals_->timer = std::move(timer);
  else if (timer)
    timer->Stop();
}

void clientTrustFollower::disarm() {
  std::shared_ptr<networkclient::Timer> timer;
  {
    std::lock_guard lock(signals_->mu);
    ++signals_->timerGeneration;
    signals_->fired = false;
    timer = std::move(signals_->timer);
  }
  if (timer) timer->Stop();
}

void clientTrustFollower::start() {
  {
    std::lock_guard lock(signals_->mu);
    if (signals_->started) return;
    signals_->started = true;
  }
  // Set before the thread exists, since run reads lifecycle_.
  std::tie(lifecycle_, cancel_) = WithCancel(Context::Background());
  task_ = std::thread([this] { loopWithoutPanic(&log_, "client-trust", [this] { run(); }); });
}

void clientTrustFollower::run() {
  arm(kTrustFirstCheck);
  for (;;) {
    {
      std::unique_lock lock(signals_->mu);
      signals_->changed.wait(lock, [&] { return signals_->stop || signals_->nudged || signals_->fired; });
      if (signals_->stop) return;
      // Cleared before the check, so announcements made during it lead to one more check, however
      // many they are.
      signals_->nudged = false;
    }
    disarm();
    auto [ctx, cancel] = WithTimeout(lifecycle_, kTrustCheckLimit);
    const Error err = once(ctx);
    cancel();
    // Success arms no timer; the next check then waits for an announcement.
    if (!err) continue;
    log_.Warn("server CA: check did not complete", log::Err(err));
    arm(kTrustRetry);
  }
}

void clientTrustFollower::announced() {
  std::lock_guard lock(signals_->mu);
  if (!signals_->started) return;
  signals_->nudged = true;
  signals_->changed.notify_all();
}

void clientTrustFollower::close() {
  {
    std::lock_guard lock(signals_->mu);
    if (!signals_->started || signals_->stop) return;
    signals_->stop = true;
    signals_->changed.notify_all();
  }
  // Ends a check that is waiting on the server, so the join need not last until its time limit.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  // Has to follow the join: a check cut short by the cancel still arms a retry before the loop
  // sees stop.
  disarm();
}

std::shared_ptr<clientTrustFollower> newClientTrustFollower(std::string_view pinned, std::optional<log::Logger> logger,
                                                            const Config& cfg, networkclient::AfterFunc timers) {
  return std::make_shared<clientTrustFollower>(std::string(pinned), std::move(logger), cfg.BootstrapDirectory(),
                                               cfg.Inner().MasterKey, std::move(timers));
}

}  // namespace veltrano::app
