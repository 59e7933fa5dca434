// Waiting of a submitter for the first outcome of its write.
#include "server/internal/domain/zeredivawrites/service.h"

namespace veltrano::zeredivawrites {

namespace {

// A run has ended: settled, or back in the queue after an attempt. A job retried by a person or
// requeued has no attempts again and keeps its waiters waiting.
bool ranOnce(const Job& job) { return Settled(job.State) || (job.Attempts > 0 && job.State != State::Running); }

}  // namespace

veltrano::Result<Job> Service::SubmitAndWait(const Context& ctx, const tenant::ID& t, const Spec& spec) {
  auto got = submit(ctx, t, spec);
  if (!got) return Fail(got.error());
  Job job = std::move(got->job);
  if (job.State == State::Running) {
    if (!Waits(ctx)) return job;
    return await(ctx, t, std::move(job));
  }
  const zeredivawrites::Settings settings = settingsFor(ctx, t);
  if (got->behind || job.State != State::Queued || !settings.SendImmediately) return job;

  auto signal = std::make_shared<sync::Mailbox<bool>>();
  startImmediately(t, job.ID, signal, settings);
  if (!Waits(ctx)) return job;
  auto started = signal->Receive(ctx);
  if (!started) return job;
  if (*started) return await(ctx, t, std::move(job));
  // Not started here: a pass may have taken it meanwhile.
  auto again = opts_.Store->Get(ctx, t, job.ID);
  if (!again) return job;
  if (again->State == State::Running) return await(ctx, t, std::move(*again));
  return std::move(*again);
}

std::pair<std::optional<Job>, Error> Service::Write(const Context& ctx, const tenant::ID& t, const Spec& spec) {
  auto job = SubmitAndWait(ctx, t, spec);
  if (!job) return {std::nullopt, job.error()};
  Error err = Settle(*job);
  return {std::move(*job), std::move(err)};
}

veltrano::Result<Job> Service::await(const Context& ctx, const tenant::ID& t, Job job) {
  for (;;) {
    // Registered before the read, so that a change between the read and the wait is not missed.
    const sync::Event signal = watch(job.ID);
    auto read = opts_.Store->Get(ctx, t, job.ID);
    if (!read) {
      unwatch(job.ID, signal);
      if (ctx.Done()) return job;
      return Fail(read.error());
    }
    job = std::move(*read);
    if (ranOnce(job)) {
      unwatch(job.ID, signal);
      return job;
    }
    if (signal.Wait(ctx)) {
      unwatch(job.ID, signal);
      return job;
    }
  }
}

}  // namespace veltrano::zeredivawrites
