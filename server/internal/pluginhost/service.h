// The plug-in host service: the registry of plug-ins, the switch that turns them on and off per
// pharmacy, the admission of requests and job runs, and the runner of the plug-ins' background jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/pluginhost/pluginhost.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"

namespace veltrano::pluginhost {

// A job with the plug-in it belongs to.
struct PluginJob {
  std::string Plugin;
  plugin::Job Job;
};

// Names the pharmacy this server works for: (id, true), or found false while none is bound.
using PharmacyFunc = std::function<Result<std::pair<tenant::ID, bool>>(const Context& ctx)>;
// Waits d or until ctx ends: true when d elapsed, false when ctx ended first.
using WaitFunc = std::function<bool(const Context& ctx, time::Duration d)>;

class JobRunner;

// Immutable after New; safe for concurrent use. Nothing is cached: every call reads the switch records.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Result<std::vector<Status>> List(const Context& ctx, const tenant::ID& pharmacy) const;
  // The context carrying the pharmacy, or the plug-in's blocking code.
  Result<Context> Admit(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const;
  // revision: the Revision the caller last saw; by: who switches.
  Result<Status> Switch(const Context& ctx, const tenant::ID& pharmacy, std::string_view id, bool enable,
                        std::int64_t revision, std::string_view by) const;
  // A runner over this service with Recheck 15 s; the default logger when none is given.
  std::shared_ptr<JobRunner> Jobs(std::vector<PluginJob> jobs, PharmacyFunc pharmacy,
                                  std::optional<log::Logger> logger = std::nullopt) const;

  const std::vector<std::shared_ptr<const plugin::Plugin>>& Plugins() const { return plugins_; }

 private:
  friend Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> st,
                                              std::vector<std::shared_ptr<const plugin::Plugin>> plugins,
                                              std::shared_ptr<time::Clock> now);
  Service() = default;

  Result<std::vector<Status>> load(const Context& ctx, store::Documents& docs, const tenant::ID& pharmacy) const;

  std::shared_ptr<store::Store> st_;
  std::vector<std::shared_ptr<const plugin::Plugin>> plugins_;
  std::map<std::string, std::shared_ptr<const plugin::Plugin>, std::less<>> byID_;
  std::shared_ptr<time::Clock> now_;
};

// Start-up only: checks the registry (no gaps, no repeats, requirements present and free of cycles).
Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> st,
                                     std::vector<std::shared_ptr<const plugin::Plugin>> plugins,
                                     std::shared_ptr<time::Clock> now);

// One worker per job, each running its job only while the plug-in is effective for the bound pharmacy.
class JobRunner {
 public:
  JobRunner(std::shared_ptr<const Service> service, std::vector<PluginJob> jobs, PharmacyFunc pharmacy,
            log::Logger logger);
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;
  // Joins the workers; the context given to Start must have ended before.
  ~JobRunner();

  // How often admission is asked again; set before Start.
  time::Duration Recheck = std::chrono::seconds(15);
  // The wall-clock wait unless a test sets its own; set before Start.
  WaitFunc Sleep = nullptr;

  // Starts one worker per job, in order; ctx is the cycle context and ending it ends every worker.
  void Start(const Context& ctx);
  // Returns when every worker has ended.
  void Wait();

 private:
  struct admission {
    Context ctx;
    bool admitted = false;
  };
  admission admit(const Context& ctx, const std::string& id) const;
  void loop(const Context& ctx, const PluginJob& job) const;
  time::Duration run(const Context& admitted, const PluginJob& job) const;
  bool sleep(const Context& ctx, time::Duration d) const;

  std::shared_ptr<const Service> service_;
  std::vector<PluginJob> jobs_;
  PharmacyFunc pharmacy_;
  log::Logger log_;

  std::mutex mu_;
  std::mutex joinMu_;
  std::vector<std::thread> workers_;
};

// Start and Wait over a runner that may be absent.
void Start(JobRunner* runner, const Context& ctx);
void Wait(JobRunner* runner);

}  // namespace veltrano::pluginhost
