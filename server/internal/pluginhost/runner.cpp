// The plug-in job runner: a worker per job, a watcher per pass that cancels the pass once the plug-in
// stops being effective, and a panic that ends only its own worker.
#include <algorithm>
#include <exception>

#include "base/defer.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/sync/sync.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/pluginhost/service.h"

namespace veltrano::pluginhost {

JobRunner::JobRunner(std::shared_ptr<const Service> service, std::vector<PluginJob> jobs, PharmacyFunc pharmacy,
                     log::Logger logger)
    : service_(std::move(service)), jobs_(std::move(jobs)), pharmacy_(std::move(pharmacy)), log_(std::move(logger)) {}

JobRunner::~JobRunner() { Wait(); }

bool JobRunner::sleep(const Context& ctx, time::Duration d) const {
  if (Sleep) return Sleep(ctx, d);
  if (ctx.Done()) return false;
  return sync::WaitAny(ctx, std::max(d, time::Duration::zero()), {}).kind == sync::WaitResult::Kind::Timeout;
}

JobRunner::admission JobRunner::admit(const Context& ctx, const std::string& id) const {
  if (ctx.Done()) return {};
  Result<std::pair<tenant::ID, bool>> bound =
      pharmacy_ ? pharmacy_(ctx) : Result<std::pair<tenant::ID, bool>>(std::pair<tenant::ID, bool>{});
  if (!bound) {
    log_.Warn("plugin job could not resolve the pharmacy", log::String("plugin", id), log::Err(bound.error()));
    return {};
  }
  if (!bound->second) return {};
  auto admitted = service_->Admit(ctx, bound->first, id);
  if (admitted) return {*admitted, true};
  const Error& err = admitted.error();
  const auto api = apperr::From(err);
  // Switched off or blocked by a requirement is the expected answer; only a fault is worth a line, and
  // a read cut short by the end of the context is none.
  const bool unexpected = (!api || api->Status() >= 500) && !ctx.Done();
  if (unexpected) {
    log_.Warn("plugin job could not tell whether its plugin is effective", log::String("plugin", id), log::Err(err));
  }
  return {};
}

time::Duration JobRunner::run(const Context& admitted, const PluginJob& job) const {
  auto [jobCtx, cancel] = WithCancel(admitted);
  std::exception_ptr watcherFault;
  std::thread watcher([&, jobCtx = jobCtx, cancel = cancel] {
    try {
      while (sleep(jobCtx, Recheck)) {
        if (!admit(jobCtx, job.Plugin).admitted) {
          cancel();
          return;
        }
      }
    } catch (...) {
      watcherFault = std::current_exception();
      cancel();
    }
  });
  time::Duration wait{};
  {
    const Defer stop([&] {
      cancel();
      watcher.join();
    });
    wait = job.Job.Run(jobCtx);
  }
  // A panic of the watcher (the admission or the host) ends this worker as well.
  if (watcherFault) std::rethrow_exception(watcherFault);
  return wait;
}

void JobRunner::loop(const Context& ctx, const PluginJob& job) const {
  try {
    for (;;) {
      time::Duration wait = Recheck;
      if (admission a = admit(ctx, job.Plugin); a.admitted) {
        const time::Duration d = run(a.ctx, job);
        wait = std::max(d, std::min<time::Duration>(Recheck, std::chrono::seconds(1)));
      }
      if (!sleep(ctx, wait)) return;
    }
  } catch (...) {
    const Recovered r = RecoverCurrent();
    log_.Error("plugin job panicked and was stopped", log::String("plugin", job.Plugin),
               log::String("job", job.Job.Name),
               log::String("error", Sprintf("plugin %s job %s: %v", job.Plugin, job.Job.Name, r.text)),
               log::String("stack", r.stack.empty() ? CaptureStack() : r.stack));
  }
}

void JobRunner::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  for (const PluginJob& job : jobs_) {
    workers_.emplace_back([this, ctx, &job] { loop(ctx, job); });
  }
}

void JobRunner::Wait() {
  // A second Wait waits for the first one's joins too.
  std::lock_guard joining(joinMu_);
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    running.swap(workers_);
  }
  for (std::thread& t : running) t.join();
}

void Start(JobRunner* runner, const Context& ctx) {
  if (runner) runner->Start(ctx);
}

void Wait(JobRunner* runner) {
  if (runner) runner->Wait();
}

}  // namespace veltrano::pluginhost
