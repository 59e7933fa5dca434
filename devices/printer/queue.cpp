/*
 * Wraps a printer in a queue that tries a job at once and, when the refusal can be waited out,
 * repeats it on a background thread. Submit records the job under the queue's own id, retry
 * updates that record through waiting and finish, and Job reads it back or asks the inner printer
 * once that has given an id. The mutex mu_ guards the records, the id map and the idle event,
 * while workerMu_ guards the thread count that Close and the destructor wait on.
 */
#include "devices/printer/queue.h"

#include <thread>

#include "base/format.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

// Errors that leave open whether the job arrived are ruled out first, since one error can match
// several causes and a repeat could print twice. Anything not listed, offline included, is final.
bool canWaitOut(const Error& err) {
  if (errors::Is(err, kErrMaybeSent)) return false;
  if (errors::Is(err, kErrAnswerLost)) return false;
  if (errors::Is(err, kErrOutOfPaper)) return true;
  if (errors::Is(err, kErrStopped)) return true;
  return false;
}

namespace {

std::string attemptsReason(std::int64_t attempt) { return "attempts-" + std::to_string(attempt); }

}  // namespace

Queue::Queue(std::shared_ptr<Printer> inner) : inner_(std::move(inner)) {
  auto [life, stop] = WithCancel(Context::Background());
  life_ = life;
  stop_ = stop;
  // No task runs yet, so Idle on a fresh queue must return at once.
  idle_.Set();
}

Result<std::shared_ptr<Queue>> Queue::New(std::shared_ptr<Printer> inner,
                                          const std::vector<queueAdjustment>& adjustments) {
  if (!inner) return Fail(errors::Errorf("%w: a queue needs a printer to hand jobs to", kErrInvalidDescriptor));
  std::shared_ptr<Queue> q(new Queue(std::move(inner)));
  // Adjustments run before the caller gets the queue, so they cannot compete with a retry task.
  for (const auto& adjust : adjustments) adjust(*q);
  return q;
}

Result<std::shared_ptr<Queue>> NewQueue(std::shared_ptr<Printer> inner,
                                        const std::vector<queueAdjustment>& adjustments) {
  return Queue::New(std::move(inner), adjustments);
}

Queue::~Queue() {
  // The retry tasks use this object: they must have ended before it goes.
  stop_();
  std::unique_lock lock(workerMu_);
  workerDone_.wait(lock, [this] { return workers_ == 0; });
}

Error Queue::Close() {
  // Later calls return the first result. The inner printer is closed after the last retry has
  // ended, because retry still submits to it.
  std::call_once(closed_, [this] {
    stop_();
    {
      std::unique_lock lock(workerMu_);
      workerDone_.wait(lock, [this] { return workers_ == 0; });
    }
    closeErr_ = inner_->Close();
  });
  return closeErr_;
}

std::vector<std::string> Queue::waitingReasons(std::int64_t attempt) const {
  return {attempt >= warnAfter ? "job-queued-for-retry-warning" : "job-queued-for-retry", attemptsReason(attempt)};
}

JobStatus Queue::remember(JobStatus status, std::int64_t attempts, const std::string& lastError,
                          const std::string& innerID) {
  std::lock_guard lock(mu_);
  ++nextID_;
  status.ID = "q" + std::to_string(nextID_);
  status.Attempts = attempts == 0 ? 1 : attempts;
  status.LastError = lastError;
  if (!innerID.empty()) handed_[status.ID] = innerID;
  // A record pushed out of the store takes its inner id with it, so the map cannot outgrow the
  // records.
  if (auto evicted = jobs_.add(status.ID, status)) handed_.erase(*evicted);
  return status;
}

void Queue::finish(const std::string& id, JobState state, std::int64_t attempts, const std::string& lastError,
                   const JobStatus& given) {
  std::lock_guard lock(mu_);
  const JobStatus* current = jobs_.find(id);
  // The record may have been evicted while the job was retried; returning here also keeps its id
  // out of handed_.
  if (current == nullptr) return;
  JobStatus s = *current;
  s.State = state;
  s.Attempts = attempts;
  s.LastError = lastError;
  s.Reasons = given.Reasons;
  s.Message = given.Message;
  if (s.Reasons.empty()) s.Reasons = {attemptsReason(attempts)};
  if (!given.ID.empty()) handed_[id] = given.ID;
  jobs_.set(id, std::move(s));
}

void Queue::waiting(const std::string& id, std::int64_t attempts, const std::string& lastError) {
  std::lock_guard lock(mu_);
  const JobStatus* current = jobs_.find(id);
  if (current == nullptr) return;
  JobStatus s = *current;
  s.State = JobState::kPending;
  s.Attempts = attempts;
  s.Reasons = waitingReasons(attempts);
  s.LastError = lastError;
  jobs_.set(id, std::move(s));
}

void Queue::taskBegins() {
  {
    std::lock_guard lock(mu_);
    if (active_ == 0) idle_ = sync::Event();
    ++active_;
  }
  std::lock_guard lock(workerMu_);
  ++workers_;
}

void Queue::taskEnds() {
  {
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.Set();
  }
  std::lock_guard lock(workerMu_);
  --workers_;
  // Notified under the lock, so that a waiting destructor cannot go on and destroy the condition
  // variable during the call.
  workerDone_.notify_all();
}

Result<JobStatus> Queue::Submit(const Context& ctx, const printer::Job& job) {
  if (Error err = job.Validate()) return Fail(err);
  auto accepted = inner_->Submit(ctx, job);
  if (accepted) {
    const std::string innerID = accepted->ID;
    return remember(*accepted, 1, "", innerID);
  }
  const Error err = accepted.error();
  if (!canWaitOut(err)) return Fail(err);
  JobStatus pending;
  pending.State = JobState::kPending;
  pending.Reasons = waitingReasons(1);
  JobStatus recorded = remember(pending, 1, err.Text(), "");
  if (maxAttempts < 2) {
    finish(recorded.ID, JobState::kAborted, 1, err.Text(), JobStatus{});
    std::lock_guard lock(mu_);
    return *jobs_.find(recorded.ID);
  }
  // Counted before the thread starts, so an Idle or Close right after Submit already sees the
  // task.
  taskBegins();
  try {
    // The thread outlives this call and therefore owns copies of the job and the error; it uses
    // life_ instead of ctx, which may end with the caller.
    std::thread([this, id = recorded.ID, job, err] { retry(id, job, err); }).detach();
  } catch (const std::system_error&) {
    // No thread for the retries: the job stays recorded, aborted with the refusal.
    taskEnds();
    finish(recorded.ID, JobState::kAborted, 1, err.Text(), JobStatus{});
  }
  return recorded;
}

void Queue::retry(const std::string& id, const printer::Job& job, Error first) {
  Error last = std::move(first);
  bool ended = false;
  // Submit made attempt 1. With maxAttempts 3 this tries 2 and 3, sleeping before each, and then
  // aborts the record with 3 attempts.
  for (std::int64_t attempt = 2; attempt <= maxAttempts; ++attempt) {
    if (sleep(life_, interval) || life_.Done()) {
      ended = true;
      break;
    }
    auto accepted = inner_->Submit(life_, job);
    if (accepted) {
      finish(id, accepted->State, attempt, "", *accepted);
      ended = true;
      break;
    }
    last = accepted.error();
    if (!canWaitOut(last)) {
      finish(id, JobState::kAborted, attempt, last.Text(), JobStatus{});
      ended = true;
      break;
    }
    waiting(id, attempt, last.Text());
  }
  if (!ended) finish(id, JobState::kAborted, maxAttempts, last.Text(), JobStatus{});
  // Comes after finish, so whoever Idle wakes finds the final record.
  taskEnds();
}

Result<JobStatus> Queue::Job(const Context& ctx, const std::string& id) {
  JobStatus record;
  std::string innerID;
  {
    std::lock_guard lock(mu_);
    const JobStatus* r = jobs_.find(id);
    if (r == nullptr) return Fail(errors::Errorf("%w: no job %q in the queue", kErrNotSupported, id));
    record = *r;
    if (auto it = handed_.find(id); it != handed_.end()) innerID = it->second;
  }
  // The lock is released by now, so a slow printer does not hold up the queue. State and reasons
  // come from the printer, while id, attempts and last error stay the queue's.
  if (innerID.empty()) return record;
  auto inner = inner_->Job(ctx, innerID);
  if (!inner) return Fail(inner.error());
  inner->ID = record.ID;
  inner->Attempts = record.Attempts;
  inner->LastError = record.LastError;
  return inner;
}

Error Queue::Idle(const Context& ctx) {
  sync::Event idle;
  {
    std::lock_guard lock(mu_);
    // Read under the lock because taskBegins replaces the event; the wait runs without it, since
    // taskEnds needs mu_ to set the event.
    idle = idle_;
  }
  return idle.Wait(ctx);
}

}  // namespace veltrano::devices::printer
