/*
 * Answers the window's device status probe and remembers outcomes, so that most probes need no
 * request to the server. A probe passes the method and parameter checks, then a remembered
 * confirmation, then the pause after a failure, then the slot for a running check, and only then
 * is the session verified. The outcome goes back into the gate as confirmed, ended or failed and
 * decides how the next probes are answered. The gate's state is guarded by its mutex, which
 * recovered expects its callers to hold.
 */
#include "server/app/desktop/device_status.h"

#include <algorithm>
#include <optional>

#include "base/defer.h"
#include "base/log/log.h"
#include "base/sync/sync.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/app/networkclient/local_actor.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {

std::string deviceStatusReason(const Error& err) {
  if (networkclient::TimedOut(err)) return "timeout";
  if (errors::Is(err, networkclient::kErrUnknownRole)) return "unknown-role";
  return "unavailable";
}

time::Time deviceStatusGate::clock() const { return now ? now() : time::Now(); }

bool deviceStatusGate::fresh(std::string_view mark) {
  const std::lock_guard lock(mu_);
  const time::Time at = clock();
  // The end is exclusive: a confirmation made at 0 s still holds at 4.999 s and no longer at 5 s.
  // An empty mark is refused first, since mark_ is itself empty after ended or failed.
  return !mark.empty() && mark == mark_ && at.Before(until_);
}

bool deviceStatusGate::pausing() {
  const std::lock_guard lock(mu_);
  return clock().Before(retryAt_);
}

void deviceStatusGate::confirmed(std::string_view mark, time::Time expiry) {
  const std::lock_guard lock(mu_);
  const time::Time at = clock();
  mark_ = std::string(mark);
  until_ = at.Add(kDeviceStatusFresh);
  if (!expiry.IsZero() && expiry.Before(until_)) until_ = expiry;
  recovered(at);
}

void deviceStatusGate::ended() {
  const std::lock_guard lock(mu_);
  const time::Time at = clock();
  mark_.clear();
  until_ = {};
  recovered(at);
}

void deviceStatusGate::recovered(time::Time at) {
  if (failures_ > 0) {
    log::Info("network: device status recovered", log::Int("failures", failures_),
              log::Duration("duration", at.Sub(since_)));
  }
  retryAt_ = {};
  failures_ = 0;
}

void deviceStatusGate::failed(const Error& err) {
  const std::lock_guard lock(mu_);
  const time::Time at = clock();
  mark_.clear();
  until_ = {};
  const int n = failures_++;
  // The shift is capped before the multiplication, so a long outage cannot overflow it. With n =
  // 0, 1, 2 the pause is 1, 2 and 4 s; from n = 3 on it would be 8 s and is cut to 4 s.
  const auto pause = std::min<time::Duration>(std::chrono::seconds(1) * (1 << std::min(n, 3)), kDeviceStatusMaxPause);
  retryAt_ = at.Add(pause);
  if (n == 0) {
    since_ = reported_ = at;
    log::Warn("network: device status unavailable", log::String("reason", deviceStatusReason(err)));
  } else if (at.Sub(reported_) >= kDeviceStatusReminder) {
    reported_ = at;
    log::Warn("network: device status still unavailable", log::String("reason", deviceStatusReason(err)),
              log::Int("failures", failures_), log::Duration("duration", at.Sub(since_)));
  }
}

void networkDesktopHandler::deviceStatus(http::ResponseWriter& w, http::Request& r) {
  // GET alone: a HEAD is refused too, so the usual "GET, HEAD" would name a method the route refuses.
  if (r.Method != "GET") {
    w.Header().Set("Allow", "GET");
    return response::Error(
        w, apperr::New("request.method_not_allowed").WithParams(apperr::MustParams({{"allowed", "GET"}})));
  }
  w.Header().Set("Cache-Control", "no-store");
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery || !api_)
    return response::Error(w, apperr::New("request.invalid_parameter"));
  // Read before the check: the confirmation is stored under this mark, so a sign-in that replaces
  // the session meanwhile is not covered by it.
  const std::string mark = api_->sessionSnapshot().mark;
  if (statusGate_.fresh(mark)) return response::NoContent(w);
  if (!mark.empty() && statusGate_.pausing()) return response::Quiet(w, apperr::New("internal.unavailable"));
  if (!statusRequests_.TryAcquire()) return response::Quiet(w, apperr::New("internal.unavailable"));
  const sync::SemaphoreGuard slot(statusRequests_, 1);

  auto [check, cancel] = WithTimeout(r.Context(), kDeviceStatusCheck);
  const Defer end_check(cancel);
  networkclient::Handler::verifiedActor v = api_->VerifyLocalActor(check);
  // Declared after the slot and the cancel, so on return the actor is released first, then the
  // context is cancelled and the slot freed last.
  const Defer release([&] {
    if (v.Release) v.Release();
  });
  const Error& err = v.Err;
  if (errors::Is(err, networkclient::kErrLocalSessionEnded)) {
    statusGate_.ended();
    return response::Error(w, apperr::Unauthenticated("auth.required"));
  }
  // This answer and the certificate one below return before the gate is told, so they start no
  // pause and do not count as an outage.
  if (errors::Is(err, networkclient::kErrServerVersion))
    return response::Quiet(w, apperr::New("client.update_required").Wrap(err));
  if (mismatch_ && (errors::Is(err, networkclient::kErrUntrustedCertificate) ||
                    errors::Is(err, networkclient::kErrExpiredCertificate)))
    return response::Error(w, networkDesktopFault(r.Context(), err, mismatch_.get(), 0));
  if (err) {
    // The request's own context is asked, not check: a check that ran out of its 3 s counts as a
    // failure, a caller that hung up does not.
    if (!r.Context().Err()) statusGate_.failed(err);
    return response::Quiet(w, apperr::New("internal.unavailable").Wrap(err));
  }
  statusGate_.confirmed(mark, v.Actor.ExpiresAt);
  response::NoContent(w);
}

}  // namespace veltrano::app
