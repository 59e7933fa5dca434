// What runs behind an activated server's handlers: the request tracker that the window and the
// workstations share, and the server runtime with its ordered stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "server/app/native/native_quit.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// Admits requests until closed; closing cancels the requests in flight and waits for them, without a
// time limit, so every handler must end when its context ends.
class nativeServerRequests {
 public:
  nativeServerRequests();
  nativeServerRequests(const nativeServerRequests&) = delete;
  nativeServerRequests& operator=(const nativeServerRequests&) = delete;

  std::shared_ptr<http::Handler> wrap(std::shared_ptr<http::Handler> next);
  void close();
  // Ends every request in flight and every later one at once, without refusing admission.
  void cancel() { cancel_(); }
  const Context& context() const { return ctx_; }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::int64_t active_ = 0;
  Context ctx_;
  CancelFunc cancel_;
};

// A part of the runtime that closes with a result.
class runtimeCloser {
 public:
  virtual ~runtimeCloser() = default;
  [[nodiscard]] virtual Error Close() = 0;
};

// The runtime behind the application handler (the server runtime, or the recovery maintenance).
class nativeRuntime {
 public:
  virtual ~nativeRuntime() = default;
  [[nodiscard]] virtual Error Close() = 0;
  virtual std::shared_ptr<http::Handler> NetworkHandler() const { return nullptr; }
  virtual Result<std::vector<std::string>> OnlineClients(const Context&) const {
    return Fail(kErrOnlineClientsUnavailable);
  }
};

// Built and filled by the composition root. Every cycle entry waits for its cycle to end; empty ones
// are skipped.
class serverRuntime final : public nativeRuntime {
 public:
  using Wait = std::function<void()>;

  std::shared_ptr<store::Store> store;
  std::shared_ptr<runtimeCloser> activity;
  std::shared_ptr<http::Handler> network;
  Wait warm, retention, backups, updates;
  Wait freshness, reservations, writes, logos, analyticsDetails, accountRoster, serverReports, serverSchedule,
      sharedLogs;
  // Waits until every plug-in job has ended.
  Wait pluginJobs;
  // Waits for the feed watch, which reads the tracker and the store.
  Wait feedWatch;
  // Run once the background has ended: the order-search runner's shutdown, then the shop clients' close.
  std::vector<std::function<void()>> afterBackground;
  // Waits, within its own limit, for device calls given up on; run once after the store closed.
  std::function<void()> abandonedCalls;
  // Closes the analytics fill jobs.
  std::function<void()> analyticsJobs;
  // Cancels the cycle context.
  std::function<void()> stop;

  serverRuntime() = default;
  serverRuntime(const serverRuntime&) = delete;
  serverRuntime& operator=(const serverRuntime&) = delete;

  // Lists the paired workstations; none without a client list.
  std::shared_ptr<servermanagement::Clients> clients;

  std::shared_ptr<http::Handler> NetworkHandler() const override { return network; }
  // The names of the workstations that are online and not revoked, in the list's order.
  Result<std::vector<std::string>> OnlineClients(const Context& ctx) const override;
  // Once: the cycle context, the fill jobs, then every cycle and plug-in job in their order.
  void StopBackground();
  // Once: StopBackground, the activity log, the store last; the two close errors joined.
  [[nodiscard]] Error Close() override;

 private:
  std::once_flag backgroundOnce_;
  std::once_flag closeOnce_;
  Error closeErr_;
};

// A handler answering every request with "internal.unavailable".
std::shared_ptr<http::Handler> unavailableHandler();

}  // namespace veltrano::app
