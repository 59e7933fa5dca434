// The two loops that drive the update service without an administrator: the daily check that also
// keeps the running version's release in the store, and the pass that carries out a schedule from
// the account service's signed report answers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/updates/update_service.h"
#include "server/internal/updateschedule/updateschedule.h"

namespace veltrano::app {

struct updateCycleOptions {
  std::shared_ptr<updateService> Service;  // may be none
  timerFactory Timer;                      // realTimer when empty
  std::optional<log::Logger> Log;
};

class updateCycle {
 public:
  explicit updateCycle(updateCycleOptions options);
  ~updateCycle();
  updateCycle(const updateCycle&) = delete;
  updateCycle& operator=(const updateCycle&) = delete;

  // Runs the loop on a thread of its own: a pass now, then every 24 hours, until ctx ends.
  void start(const Context& ctx);
  // Blocks until the loop has ended.
  void wait();
  void once(const Context& ctx);

 private:
  void loop(const Context& ctx);

  updateCycleOptions opt_;
  log::Logger log_;
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

// The scheduled-update pass and the server report's schedule sink.
class scheduledUpdates {
 public:
  // ready: whether the server window has registered its quit function.
  scheduledUpdates(std::shared_ptr<updateschedule::Store> store, std::shared_ptr<scheduledInstaller> updates,
                   std::string running, std::shared_ptr<time::Clock> now, std::function<bool()> ready,
                   std::optional<log::Logger> logger = std::nullopt);

  // The server report cycle's calls.
  void Asked() { asked_ = true; }
  Result<accountwire::ServerUpdateState> State(const Context& ctx, const tenant::ID& tenant);
  Error Receive(const Context& ctx, const tenant::ID& tenant, const accountwire::SignedServerReportResponse& answer);

  // One pass of the scheduled-update cycle for the pharmacy.
  Error run(const Context& ctx, const tenant::ID& tenant);

 private:
  Result<std::optional<updateschedule::Held>> refresh(const Context& ctx, const tenant::ID& tenant);
  void show(const std::optional<updateschedule::Held>& held);
  Error finish(const Context& ctx, const tenant::ID& tenant, const std::string& id, std::string_view phase,
               std::string_view message);

  std::shared_ptr<updateschedule::Store> store_;
  std::shared_ptr<scheduledInstaller> updates_;
  std::string running_;
  std::shared_ptr<time::Clock> now_;
  std::function<bool()> ready_;
  log::Logger log_;
  std::atomic<bool> asked_{false};
  std::mutex shown_;
  std::atomic<bool> installing_{false};
  time::Time unoffered_;
  std::string unoffered_id_;
};

}  // namespace veltrano::app
