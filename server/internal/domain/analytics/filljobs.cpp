/*
 * Runs a caller-supplied fill on background tasks and keeps the progress per pharmacy. Submit
 * checks the days and, under mu_, joins them to the running job's pending list or starts a task;
 * run takes pending in passes, calls the fill with mu_ free, and books the result. A job ends when
 * a pass fails or leaves nothing pending. Close cancels the shared context first and then waits
 * for the tasks.
 */
#include "server/internal/domain/analytics/filljobs.h"

#include <utility>

#include "base/panic.h"
#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {

FillJobs::FillJobs(const Context& parent, time::Duration timeout, HistoryFill fill, sync::TaskRunner::PanicHook onPanic)
    : timeout_(timeout), fill_(std::move(fill)), tasks_(Context(), std::move(onPanic)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

FillJobs::~FillJobs() { Close(); }

std::shared_ptr<FillJobs> NewFillJobs(const Context& parent, time::Duration timeout, HistoryFill fill,
                                      sync::TaskRunner::PanicHook onPanic) {
  return std::make_shared<FillJobs>(parent, timeout, std::move(fill), std::move(onPanic));
}

void CloseFillJobs(const std::shared_ptr<FillJobs>& jobs) {
  if (jobs) jobs->Close();
}

Result<FillJobSnapshot> FillJobs::Submit(const tenant::ID& pharmacy, const std::vector<DayKey>& requested) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return Fail(err);
  const std::vector<DayKey> days = detail::uniqueSortedDays(requested);
  if (days.empty() || days.size() > kMaxHistoryJobDays) return Fail(kErrInvalidHistoryRange);

  std::lock_guard lock(mu_);
  if (closed_ || ctx_.Done() || !fill_ || timeout_ < time::Duration(1)) return Fail(kErrHistoryJobsUnavailable);

  std::shared_ptr<fillJob> job;
  auto it = jobs_.find(pharmacy);
  const bool running = it != jobs_.end() && it->second->status.State == kJobRunning;
  if (running) {
    job = it->second;
  } else {
    job = std::make_shared<fillJob>();
    job->status.State = std::string(kJobRunning);
  }

  std::vector<DayKey> fresh;
  for (const DayKey& d : days) {
    if (!job->seen.contains(d)) fresh.push_back(d);
  }
  // Checked before anything is changed, so a refused submission leaves the job as it was: 100 days
  // seen and 90 fresh make 190, over the limit of 180.
  if (job->seen.size() + fresh.size() > kMaxHistoryJobDays) return Fail(kErrHistoryRangeExceedsLimit);
  for (const DayKey& d : fresh) {
    job->seen.insert(d);
    job->pending.push_back(d);
  }
  job->status.Total = static_cast<std::int64_t>(job->seen.size());
  touch(*job);

  if (!running) {
    // The task takes mu_ before it reads the job, so it starts only after this submission is done.
    if (!tasks_.Go([this, job, pharmacy] { run(job, pharmacy); })) return Fail(kErrHistoryJobsUnavailable);
    // Stored only once the task was accepted; a refused start leaves the pharmacy's previous job
    // readable.
    jobs_[pharmacy] = job;
  }
  return job->status;
}

std::pair<FillJobSnapshot, bool> FillJobs::Snapshot(const tenant::ID& pharmacy) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(pharmacy);
  if (it == jobs_.end()) return {FillJobSnapshot{}, false};
  return {it->second->status, true};
}

void FillJobs::run(const std::shared_ptr<fillJob>& job, const tenant::ID& pharmacy) {
  // One time limit covers all passes; days that join late do not extend it.
  auto [ctx, cancel] = WithTimeout(ctx_, timeout_);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  for (;;) {
    std::vector<DayKey> batch;
    {
      std::lock_guard lock(mu_);
      // Each submission appends its own sorted run, so the joined list is sorted again.
      batch = detail::uniqueSortedDays(job->pending);
      job->pending.clear();
    }

    FillResult result;
    try {
      result = fill_(ctx, pharmacy, batch);
    } catch (...) {
      // A job left running would swallow every later submission of the pharmacy: fail it, then let the
      // task's guard report the panic.
      const Recovered recovered = RecoverCurrent();
      {
        std::lock_guard lock(mu_);
        touch(*job);
        job->status.State = std::string(kJobFailed);
        job->status.Err = errors::Errorf("%w: %s", kErrHistoryFillPanicked, recovered.text);
      }
      throw;
    }

    std::unordered_set<DayKey> returned;
    // A set, so a day returned twice counts once and days outside the batch add nothing to got.
    for (const DayRollup& r : result.Rollups) returned.insert(r.Day);
    std::int64_t got = 0;
    for (const DayKey& d : batch) got += returned.contains(d) ? 1 : 0;
    veltrano::Error err = result.Err;
    if (!err && got != static_cast<std::int64_t>(batch.size())) err = kErrHistoryFillOmittedDays;

    std::lock_guard lock(mu_);
    // Counted even when the pass failed, so a failed job still shows the days it got.
    job->status.Completed += got;
    touch(*job);
    if (err) {
      job->status.State = std::string(kJobFailed);
      job->status.Err = err;
      return;
    }
    // Tested and closed under the same lock as Submit: a day either lands here in time for another
    // pass or finds the job finished and starts a new one.
    if (job->pending.empty()) {
      job->status.State = std::string(kJobCompleted);
      return;
    }
  }
}

void FillJobs::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
  }
  // Outside the lock: a task takes mu_ to finish.
  tasks_.Close();
}

}  // namespace veltrano::analytics
