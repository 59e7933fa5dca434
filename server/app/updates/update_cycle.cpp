/*
 * Drives updates in two ways: a background thread that checks for a newer version and fetches it
 * ahead, and a state machine that installs the version named by a stored schedule. updateCycle
 * owns the thread; scheduledUpdates owns none and moves on when run is called. The store carries
 * the phase across a restart, so a process that finds "installing" without having set it settles
 * the outcome by comparing versions. What is shown as scheduled is updated under shown_, in step
 * with what the store holds.
 */
#include "server/app/updates/update_cycle.h"

#include <chrono>

#include "server/app/common/guards.h"

namespace veltrano::app {

updateCycle::updateCycle(updateCycleOptions options)
    : opt_(std::move(options)), log_(opt_.Log ? *opt_.Log : log::Default()) {
  if (!opt_.Timer) opt_.Timer = &realTimer;
}

// Blocks until the loop has ended, so the context given to start must be cancelled first.
updateCycle::~updateCycle() { wait(); }

void updateCycle::start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // A second start while the loop runs has no effect.
  if (running_) return;
  running_ = true;
  // The context is captured by value, so the loop does not depend on the caller's reference.
  thread_ = std::thread([this, ctx] {
    // A panicking check must not end the process.
    loopWithoutPanic(&log_, "update check", [&] { loop(ctx); });
    running_ = false;
  });
}

void updateCycle::wait() {
  std::lock_guard lock(mu_);
  // Joining under mu_ cannot deadlock, because the thread does not take that lock.
  if (thread_.joinable()) thread_.join();
}

// The first pass runs at once; the 24 hours count from the end of a pass, not from its start.
void updateCycle::loop(const Context& ctx) {
  while (true) {
    once(ctx);
    auto timer = opt_.Timer(std::chrono::hours(24));
    if (!timer->Wait(ctx)) {
      timer->Stop();
      return;
    }
  }
}

void updateCycle::once(const Context& ctx) {
  if (!opt_.Service) return;
  auto status = opt_.Service->Check(ctx);
  if (status && !status->latest.empty())
    log_.Info("update check: a newer version is available", log::String("version", status->latest));
  // The context may have been cancelled during the check, and then no fetch should begin.
  if (ctx.Done()) return;
  // A busy service (another update task) simply skips this pass; the service logs the outcome.
  if (opt_.Service->enabled()) (void)opt_.Service->ensureFetched(ctx, opt_.Service->running(), "workstation packages");
}

// A null clock means the system clock. An empty ready function means that run prepares versions
// but does not install them.
scheduledUpdates::scheduledUpdates(std::shared_ptr<updateschedule::Store> store,
                                   std::shared_ptr<scheduledInstaller> updates, std::string running,
                                   std::shared_ptr<time::Clock> now, std::function<bool()> ready,
                                   std::optional<log::Logger> logger)
    : store_(std::move(store)),
      updates_(std::move(updates)),
      running_(std::move(running)),
      now_(now ? std::move(now) : time::SystemClock()),
      ready_(std::move(ready)),
      log_(logger ? *logger : log::Default()) {}

Result<accountwire::ServerUpdateState> scheduledUpdates::State(const Context& ctx, const tenant::ID& tenant) {
  return store_->State(ctx, tenant);
}

Error scheduledUpdates::Receive(const Context& ctx, const tenant::ID& tenant,
                                const accountwire::SignedServerReportResponse& answer) {
  // Stored before refreshing, so an answer the store refuses leaves the shown schedule as it was.
  if (Error err = store_->Receive(ctx, tenant, answer)) return err;
  auto held = refresh(ctx, tenant);
  return held ? Error{} : held.error();
}

Result<std::optional<updateschedule::Held>> scheduledUpdates::refresh(const Context& ctx, const tenant::ID& tenant) {
  // Reading and showing share one lock; otherwise a slower caller could put an older schedule over
  // a newer one.
  std::lock_guard lock(shown_);
  auto held = store_->Held(ctx, tenant);
  if (!held) return Fail(held.error());
  show(*held);
  return held;
}

void scheduledUpdates::show(const std::optional<updateschedule::Held>& held) {
  // A settled schedule has nothing left to announce, so it is cleared like a missing one.
  if (!held || held->Phase == "installed" || held->Phase == "failed") {
    updates_->schedule(std::nullopt);
    return;
  }
  updates_->schedule(
      httpapi::ScheduledUpdate{held->Schedule.targetVersion, response::Instant(held->Schedule.notBefore.Plain())});
}

Error scheduledUpdates::finish(const Context& ctx, const tenant::ID& tenant, const std::string& id,
                               std::string_view phase, std::string_view message) {
  {
    std::lock_guard lock(shown_);
    // If the store refuses the phase, nothing is shown or logged.
    if (Error err = store_->Advance(ctx, tenant, id, phase, message)) return err;
    auto held = store_->Held(ctx, tenant);
    if (!held) return held.error();
    show(*held);
  }
  log_.Info("scheduled update: finished", log::String("schedule", id), log::String("phase", std::string(phase)),
            log::String("message", std::string(message)));
  return {};
}

Error scheduledUpdates::run(const Context& ctx, const tenant::ID& tenant) {
  auto refreshed = refresh(ctx, tenant);
  if (!refreshed) return refreshed.error();
  if (!*refreshed) return {};
  const updateschedule::Held held = **refreshed;
  const std::string& id = held.Schedule.id;
  // The time since the first "not offered" belongs to one schedule; another id starts afresh.
  if (id != unoffered_id_) {
    unoffered_ = {};
    unoffered_id_.clear();
  }
  auto target = updates::ParseVersion(held.Schedule.targetVersion);
  if (!target) return finish(ctx, tenant, id, "failed", "the scheduled version is not a release");

  if (held.Phase == "installed" || held.Phase == "failed") return {};
  if (held.Phase == "installing") {
    // This process set the mark itself and its install is still under way, so there is nothing to
    // settle yet.
    if (installing_) return {};
    // An earlier process marked it and ended: its successor is this one, or the install failed.
    if (running_ == target->String()) return finish(ctx, tenant, id, "installed", "");
    return finish(ctx, tenant, id, "failed", "the program was not replaced");
  }
  // With target 1.4.0, running 1.5.0 fails the schedule and running 1.4.0 settles it as installed
  // without a download. An own version that does not parse skips both checks.
  if (auto running = updates::ParseVersion(running_)) {
    if (running->Newer(*target)) return finish(ctx, tenant, id, "failed", "the Server already runs a newer version");
    if (*running == *target) return finish(ctx, tenant, id, "installed", "");
  }

  if (!held.Due(now_->Now())) {
    // Before the due time the version is only fetched. An error here is not final, as the next run
    // tries again.
    Error err = updates_->prepare(ctx, *target);
    if (err && !errors::Is(err, updates::kErrBusy))
      log_.Warn("scheduled update: the version could not be fetched ahead of time",
                log::String("version", target->String()), log::Err(err));
    return {};
  }
  if (!(ready_ && ready_()) || !asked_) return {};

  bool started = false;
  Error err = updates_->installScheduled(ctx, *target, [&]() -> Error {
    // The phase is stored before installing_ is set, so a refused Start leaves both flags false
    // and the schedule unmarked.
    if (Error e = store_->Start(ctx, tenant, id)) return e;
    started = true;
    installing_ = true;
    return {};
  });
  const bool not_offered = errors::Is(err, updates::kErrNotOffered);
  const bool busy = errors::Is(err, updates::kErrBusy);
  // Any other outcome ends the run of "not offered" answers. Busy says nothing about the offer, so
  // the time keeps counting.
  if (!not_offered && !busy) {
    unoffered_ = {};
    unoffered_id_.clear();
  }
  if (!err) return {};  // the program is quitting into the new version
  // After success the flag stays set, which keeps later runs from settling the schedule while this
  // process quits.
  if (started) installing_ = false;
  if (busy || errors::Is(err, updateschedule::kErrNoLongerHeld)) return {};
  if (not_offered && !started) {
    const time::Time now = now_->Now();
    if (unoffered_id_ != id) {
      unoffered_id_ = id;
      unoffered_ = now;
    }
    // If the first such answer came at 10:00, a run at 10:59 only warns and one at 11:00 fails the
    // schedule.
    if (now.Sub(unoffered_) >= std::chrono::hours(1)) {
      unoffered_ = {};
      unoffered_id_.clear();
      return finish(ctx, tenant, id, "failed", "not offered");
    }
    log_.Warn("scheduled update: the download server does not offer the version yet",
              log::String("version", target->String()));
    return {};
  }
  const std::string failure = updateFailureOf(err);
  // Not reaching the server is temporary only before the mark; once "installing" is stored, the
  // same error settles the schedule as failed.
  if (!started && failure == "unreachable") {
    log_.Warn("scheduled update: the version could not be fetched; trying again",
              log::String("version", target->String()), log::Err(err));
    return {};
  }
  return finish(ctx, tenant, id, "failed", failure);
}

}  // namespace veltrano::app
