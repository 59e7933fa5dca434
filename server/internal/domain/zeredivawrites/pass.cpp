// The queue pass, the immediate start and the run of one job to its stored outcome.
#include <chrono>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/json.h"
#include "server/internal/domain/zeredivawrites/service.h"

namespace veltrano::zeredivawrites {

namespace {

// Bounds one executor run, and also the context of an immediate start.
constexpr auto kRunLimit = std::chrono::seconds(120);
// The pause after rate limiting is the interval less this.
constexpr auto kThrottleSlack = std::chrono::seconds(5);
// Open jobs not written for this long are written again, so that retention keeps them.
constexpr auto kKeepAliveAge = std::chrono::hours(24 * 7);

// Gives the sending lock back on every way out.
class SendingHold {
 public:
  // The mutex must already be locked: this class only unlocks it.
  explicit SendingHold(contextlock::Mutex& m) : m_(m) {}
  SendingHold(const SendingHold&) = delete;
  SendingHold& operator=(const SendingHold&) = delete;
  ~SendingHold() { m_.Unlock(); }

 private:
  contextlock::Mutex& m_;
};

// A running, failed or conflicting job is open but may not start, and it holds back the later jobs
// of its line.
bool pickable(State s) { return s == State::Queued || s == State::Retrying || s == State::Unconfirmed; }

// The first open job of each line, when it may run.
std::vector<const Job*> dueOf(const std::vector<Job>& open) {
  // The pointers lead into the caller's list, which must not change while they are used.
  std::vector<const Job*> due;
  std::set<std::string> seen;
  for (const Job& j : open) {
    if (Finished(j.State)) continue;
    // The first open job takes the line even when it may not run. With a failed job and then a
    // queued one for "order:1001", neither is due. Finished jobs were skipped before this and take
    // no line.
    if (!seen.insert(j.subjectKey()).second) continue;
    if (pickable(j.State)) due.push_back(&j);
  }
  return due;
}

Problem problemOf(const Error& err, time::Time at) {
  auto app = apperr::From(err);
  // An error without an application error in it is reported as "internal.error", with the cause
  // wrapped.
  const apperr::Error e = app ? *app : apperr::New("internal.error").Wrap(err);
  Problem p;
  p.Code = e.Code();
  p.At = at;
  if (!e.Params().empty()) {
    if (auto params = apperr::MarshalParams(e.Params())) p.Params = json::RawMessage(*params);
  }
  return p;
}

Problem problemOfCode(std::string code, time::Time at) { return Problem{std::move(code), {}, at}; }

}  // namespace

// Holds the lane's sending lock for the whole pass, so a second pass or an immediate start cannot
// send beside it. Each turn picks and starts one job in nextDue, then runs it in finish. The pass
// ends without an error when nothing can start or the partner throttles, and with the context's
// error when it is cancelled.
Error Service::Pass(const Context& ctx, const tenant::ID& t) {
  auto l = laneOf(t);
  if (Error err = l->sending.LockContext(ctx)) return err;
  SendingHold hold(l->sending);
  const time::Time passStart = now();
  std::set<std::string> ran;
  while (!ctx.Done()) {
    auto next = nextDue(ctx, t, *l, ran);
    if (!next) return next.error();
    if (!next->job) return Error();
    // A retrying job may be picked again at once, so without this note one pass could use up all
    // its attempts. The key must be taken before the job is moved away below.
    ran.insert(next->job->subjectKey());
    if (finish(ctx, t, *l, passStart, next->settings, std::move(*next->job))) return Error();
  }
  return ctx.Err();
}

// Reads the open jobs anew on each call, so a job accepted during the pass is seen too. A result
// without a job covers an empty queue, a pause, a spent allowance, no due line and a start that
// could not be saved.
veltrano::Result<Service::picked> Service::nextDue(const Context& ctx, const tenant::ID& t, lane& l,
                                                   const std::set<std::string>& ran) {
  std::lock_guard lock(l.mu);
  // Recovery comes first, because a job left as running by an interrupted run would block its
  // line.
  if (!l.recovered) {
    if (Error err = recover(ctx, t, l)) return Fail(err);
  }
  auto open = opts_.Store->Pending(ctx, t);
  if (!open) return Fail(open.error());
  picked out;
  if (open->empty()) return out;
  keepAlive(ctx, t, *open);
  const time::Time at = now();
  out.settings = settingsFor(ctx, t);
  if (l.throttledUntil.After(at) || l.allowance.room(at, out.settings) == 0) return out;
  for (const Job* j : dueOf(*open)) {
    if (ran.contains(j->subjectKey())) continue;
    out.job = begin(ctx, t, l, *j);
    return out;
  }
  return out;
}

// Saves the job as running, with this attempt counted, before anything is sent. If the process
// stops during the run, the store shows it and recover can act. The caller holds the lane's mutex.
std::optional<Job> Service::begin(const Context& ctx, const tenant::ID& t, lane& l, Job job) {
  const time::Time at = now();
  job.State = State::Running;
  job.StartedAt = at;
  job.Attempts += 1;
  auto saved = opts_.Store->Save(ctx, t, job);
  if (!saved) {
    log_.Error("zerediva writes: a job could not be started", log::String("job", job.ID), log::Err(saved.error()));
    notify(job.ID);
    return std::nullopt;
  }
  // Spent only after the save, so a start that failed costs no allowance.
  l.allowance.spend(at);
  return std::move(*saved);
}

// Runs the job without the lane's mutex, then applies and stores the outcome under it, and tells
// others after releasing it. The caller holds the sending lock. True means the partner throttled
// and sending should stop.
bool Service::finish(const Context& ctx, const tenant::ID& t, lane& l, time::Time reference,
                     const zeredivawrites::Settings& settings, Job job) {
  // Cancelling the pass must not cut off a write under way or the storing of its outcome; the run
  // limit still applies.
  const Context kept = WithoutCancel(ctx);
  zeredivawrites::Result result;
  {
    auto [run_ctx, cancel] = WithTimeout(withAdmission(kept, job.ID), kRunLimit);
    // A forced job overwrites, whatever the settings say.
    const ConflictPolicy& policy = job.Force ? kOverwrite : settings.ConflictPolicy;
    result = execute(run_ctx, t, job, policy);
    cancel();
  }

  std::optional<Job> stored;
  {
    std::lock_guard lock(l.mu);
    const time::Time at = now();
    apply(job, result, settings, at);
    if (result.Throttled) {
      const time::Duration pause = settings.Interval - kThrottleSlack;
      // The pause counts from the start of the pass. With an interval of 60 seconds it is 55: a
      // refusal 20 seconds in pauses until second 55. A refusal at second 70 is past that, so the
      // pause runs from there to second 125.
      time::Time until = reference + pause;
      if (!until.After(at)) until = at + pause;
      l.throttledUntil = until;
    } else {
      // A run that was not throttled ends an earlier pause.
      l.throttledUntil = time::Time();
    }
    stored = store(kept, t, l, job);
    if (stored && stored->State == State::Done && stored->Kind == kPrescriptionStatus) {
      l.confirmed[recentKey(stored->Subject, stored->Expect)] = *stored;
    }
  }

  // Told even when the outcome could not be stored: the run did reach it at the partner.
  const Job& told = stored ? *stored : job;
  if (Settled(told.State)) record(kept, t, told);
  publish(t, told.Kind);
  notify(told.ID);
  return result.Throttled;
}

zeredivawrites::Result Service::execute(const Context& run_ctx, const tenant::ID& t, const Job& job,
                                        const ConflictPolicy& policy) {
  auto executor = executorOf(job.Kind);
  // Without an executor nothing is sent, so the job fails at once instead of being retried.
  if (!executor) {
    zeredivawrites::Result r;
    r.Outcome = Outcome::Failed;
    r.Err = apperr::New("internal.unavailable");
    return r;
  }
  try {
    return executor->Run(run_ctx, t, job, policy);
  } catch (...) {
    // The write may have gone out before the fault.
    const Recovered rec = RecoverCurrent();
    log_.Error("zerediva writes: an executor panicked", log::String("job", job.ID), log::String("panic", rec.text));
    zeredivawrites::Result r;
    // Uncertain rather than failed, so the job becomes unconfirmed and is tried again while
    // attempts remain.
    r.Outcome = Outcome::Uncertain;
    r.Err = apperr::New("internal.error");
    return r;
  }
}

json::RawMessage Service::resultData(const Job& job, const json::RawMessage& data) {
  // Compacted as the stored form writes it; data that is no JSON could never be stored at all.
  auto compact = CompactRaw(data.text);
  if (compact) return json::RawMessage(std::move(*compact));
  log_.Warn("zerediva writes: an executor reported data that is not JSON", log::String("job", job.ID),
            log::Err(compact.error()));
  return json::RawMessage();
}

// Moves the job from running to the state its outcome calls for, in memory only; store writes it.
void Service::apply(Job& job, const zeredivawrites::Result& result, const zeredivawrites::Settings& settings,
                    time::Time at) {
  job.Problem.reset();
  if (result.Err) job.Problem = problemOf(result.Err, at);
  // A retry counts as unsent even when the executor did not say so.
  job.NeverSent = result.Outcome == Outcome::Retry ? true : result.Unsent;
  // begin has already counted this run: with a limit of 5, the fourth run may still be retried and
  // the fifth may not.
  const bool exhausted = job.Attempts >= settings.MaxAttempts;
  switch (result.Outcome) {
    case Outcome::Done:
      job.State = State::Done;
      job.FinishedAt = at;
      job.Result = resultData(job, result.Data);
      job.Simulated = result.Simulated;
      job.Uncertain = false;
      job.Problem.reset();
      break;
    case Outcome::Retry: job.State = exhausted ? State::Failed : State::Retrying; break;
    case Outcome::Uncertain:
      job.State = exhausted ? State::Failed : State::Unconfirmed;
      // Later failures leave this set; only a run that ends as done clears it.
      job.Uncertain = true;
      if (!job.Problem) job.Problem = problemOfCode("order.status_unconfirmed", at);
      break;
    case Outcome::Conflict:
      job.State = State::Conflict;
      job.Result = resultData(job, result.Data);
      break;
    default: job.State = State::Failed; break;
  }
  // A failed job always carries a problem, so that its caller gets a code.
  if (job.State == State::Failed && !job.Problem) job.Problem = problemOfCode("internal.error", at);
}

// Tries to save twice: once as the job stands, and once on the version the store holds now.
std::optional<Job> Service::store(const Context& ctx, const tenant::ID& t, lane& l, Job& job) {
  auto saved = opts_.Store->Save(ctx, t, job);
  if (saved) return std::move(*saved);
  Error err = saved.error();
  // The outcome wins over whatever changed the job while it ran.
  if (auto current = opts_.Store->Get(ctx, t, job.ID)) {
    // Only the version is taken over, so the other members of the stored copy are replaced by the
    // outcome.
    job.Version = current->Version;
    saved = opts_.Store->Save(ctx, t, job);
    if (saved) return std::move(*saved);
    err = saved.error();
  } else {
    err = errors::Join({err, current.error()});
  }
  log_.Error("zerediva writes: the outcome of a job could not be stored", log::String("job", job.ID),
             log::String("state", ToString(job.State)), log::Err(err));
  // The store still holds the job as running: the next acceptance or pass recovers it.
  l.recovered = false;
  return std::nullopt;
}

// A job still marked as running was interrupted and may have reached the partner, so it becomes
// unconfirmed, not queued. A failed save leaves the lane unrecovered; the next call starts over
// and skips the jobs already changed. The caller holds the lane's mutex.
Error Service::recover(const Context& ctx, const tenant::ID& t, lane& l) {
  auto open = opts_.Store->Pending(ctx, t);
  if (!open) return open.error();
  for (Job& j : *open) {
    if (j.State != State::Running) continue;
    j.State = State::Unconfirmed;
    j.Uncertain = true;
    j.Problem = problemOfCode("order.status_unconfirmed", now());
    auto saved = opts_.Store->Save(ctx, t, j);
    if (!saved) return saved.error();
    notify(j.ID);
  }
  l.recovered = true;
  return Error();
}

void Service::keepAlive(const Context& ctx, const tenant::ID& t, std::vector<Job>& open) {
  const time::Time at = now();
  for (Job& j : open) {
    // A running job is left alone, since its outcome will be saved on the copy that begin
    // returned. An age of exactly seven days is written again.
    if (j.UpdatedAt.IsZero() || j.State == State::Running || at - j.UpdatedAt < kKeepAliveAge) continue;
    auto saved = opts_.Store->Save(ctx, t, j);
    if (!saved) {
      log_.Warn("zerediva writes: an open job could not be kept", log::String("job", j.ID), log::Err(saved.error()));
      continue;
    }
    // The caller's list gets the saved copy, so a job picked from it starts from what the store
    // now holds.
    j = std::move(*saved);
  }
}

// Makes the same checks of pause and allowance as a pass, then reads the job afresh, since it may
// have changed after its submission. Only a queued job that has never run is taken; others are
// left to a pass.
std::optional<Job> Service::claim(const Context& ctx, const tenant::ID& t, lane& l, const std::string& id,
                                  const zeredivawrites::Settings& settings, time::Time reference) {
  std::lock_guard lock(l.mu);
  if (l.allowance.room(reference, settings) == 0 || l.throttledUntil.After(reference)) return std::nullopt;
  auto job = opts_.Store->Get(ctx, t, id);
  if (!job || job->State != State::Queued || job->Attempts > 0) return std::nullopt;
  return begin(ctx, t, l, std::move(*job));
}

void Service::startNow(const tenant::ID& t, const std::string& id, const std::shared_ptr<sync::Mailbox<bool>>& signal,
                       const zeredivawrites::Settings& settings) {
  auto [ctx, cancel] = WithTimeout(Context(), kRunLimit);
  auto l = laneOf(t);
  // Does not wait for the lock: while another sender has the lane, the job stays queued and the
  // signal says false.
  if (!l->sending.TryLock()) {
    signal->TrySend(false);
    cancel();
    return;
  }
  SendingHold hold(l->sending);
  const time::Time reference = now();
  std::optional<Job> claimed = claim(ctx, t, *l, id, settings, reference);
  // Sent before the run, so the receiver learns whether the job started, not how it ended.
  signal->TrySend(claimed.has_value());
  if (claimed) finish(ctx, t, *l, reference, settings, std::move(*claimed));
  cancel();
}

void Service::startImmediately(const tenant::ID& t, const std::string& id,
                               const std::shared_ptr<sync::Mailbox<bool>>& signal,
                               const zeredivawrites::Settings& settings) {
  // The task captures copies, because it may run after this call has returned; the shared pointer
  // keeps the mailbox alive until then.
  const bool started = runner_.Go([this, t, id, signal, settings] { startNow(t, id, signal, settings); });
  // If the runner takes no task, startNow never runs, and without this the receiver would get no
  // answer.
  if (!started) signal->TrySend(false);
}

}  // namespace veltrano::zeredivawrites
