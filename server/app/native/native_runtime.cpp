/*
 * Tracks the requests in flight and stops the server runtime in a fixed order. A wrapped handler
 * counts itself in and out under one mutex, which lets close() refuse newcomers, cancel the rest
 * and wait for zero. The runtime ends its background work before it closes the activity log and
 * the store.
 */
#include "server/app/native/native_runtime.h"

#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {

nativeServerRequests::nativeServerRequests() { std::tie(ctx_, cancel_) = WithCancel(Context()); }

std::shared_ptr<http::Handler> nativeServerRequests::wrap(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    {
      // The check and the count share one lock with close(), so a request is either refused or
      // waited for.
      std::lock_guard lock(mu_);
      if (closed_) return response::Error(w, apperr::New("internal.unavailable"));
      ++active_;
    }
    auto [child, cancel] = WithCancel(r.Context());
    // The tracker's end cancels this request too.
    std::function<bool()> stopWatch = ctx_.AfterFunc(cancel);
    http::Request inner = r.WithContext(child);
    // A destructor does this so that the count also drops when the handler throws. It drops last,
    // once the watch and the child context are finished with.
    struct finish {
      nativeServerRequests& t;
      CancelFunc& cancel;
      std::function<bool()>& stopWatch;
      ~finish() {
        stopWatch();
        cancel();
        std::lock_guard lock(t.mu_);
        if (--t.active_ == 0) t.idle_.notify_all();
      }
    } done{*this, cancel, stopWatch};
    next->ServeHTTP(w, inner);
  });
}

void nativeServerRequests::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cancel_();
  idle_.wait(lock, [this] { return active_ == 0; });
}

void serverRuntime::StopBackground() {
  std::call_once(backgroundOnce_, [this] {
    // Comes first, since the waits below would otherwise last until the cycles end by themselves.
    if (stop) stop();
    if (analyticsJobs) analyticsJobs();
    for (const Wait* cycle : {&warm, &retention, &backups, &updates, &freshness, &reservations, &writes, &logos,
                              &analyticsDetails, &accountRoster, &serverReports, &serverSchedule, &sharedLogs}) {
      if (*cycle) (*cycle)();
    }
    if (pluginJobs) pluginJobs();
    if (feedWatch) feedWatch();
    for (const auto& after : afterBackground)
      if (after) after();
  });
}

Error serverRuntime::Close() {
  std::call_once(closeOnce_, [this] {
    StopBackground();
    Error activityErr = activity ? activity->Close() : Error();
    Error storeErr = store ? store->Close() : Error();
    // Kept so that later calls return the same result. A failing activity log does not keep the
    // store from closing.
    closeErr_ = errors::Join({activityErr, storeErr});
    if (abandonedCalls) abandonedCalls();
  });
  return closeErr_;
}

std::shared_ptr<http::Handler> unavailableHandler() {
  return http::MakeHandler(
      [](http::ResponseWriter& w, http::Request&) { response::Error(w, apperr::New("internal.unavailable")); });
}

Result<std::vector<std::string>> serverRuntime::OnlineClients(const Context& ctx) const {
  // An error and not an empty list, so that the caller can tell unknown from nobody online.
  if (!clients) return Fail(kErrOnlineClientsUnavailable);
  auto listed = clients->List(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<std::string> names;
  for (const auto& c : *listed)
    if (c.presence == "online" && !c.revokedAt) names.push_back(c.name);
  return names;
}

}  // namespace veltrano::app
