// Acceptance of submissions against the open jobs of their line, and a person's decisions on held jobs.
#include <chrono>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/service.h"

namespace veltrano::zeredivawrites {

namespace {

// A done prescription status counts as confirmed for this long after it finished.
constexpr auto kConfirmedFor = std::chrono::hours(1);

// The job is in the submission's line: same subject, same family.
bool concerns(const Job& job, const Spec& spec) {
  return job.Subject == spec.Subject && job.Kind.sharesSubjectWith(spec.Kind);
}

// The submission writes what the job writes. An empty request is never the same write as anything.
bool sameWrite(const Spec& spec, const Job& job) {
  if (spec.Kind == kPrescriptionStatus && !spec.Expect.empty()) return job.Expect == spec.Expect;
  return !spec.Request.empty() && job.Request == spec.Request;
}

// The raw members as the stored form holds them, so that byte comparisons with stored jobs hold.
Error compacted(Spec& spec) {
  for (json::RawMessage* raw : {&spec.Request, &spec.Base, &spec.Expect}) {
    auto compact = CompactRaw(raw->text);
    if (!compact) return apperr::New("request.invalid_parameter").Wrap(compact.error());
    raw->text = std::move(*compact);
  }
  return Error();
}

}  // namespace

veltrano::Result<Job> Service::Submit(const Context& ctx, const tenant::ID& t, const Spec& spec) {
  auto got = submit(ctx, t, spec);
  if (!got) return Fail(got.error());
  return std::move(got->job);
}

veltrano::Result<Service::accepted> Service::submit(const Context& ctx, const tenant::ID& t, const Spec& given) {
  if (!given.Kind.Valid() || given.Subject.empty()) return Fail(apperr::New("request.invalid_parameter"));
  Spec spec = given;
  if (Error err = compacted(spec)) return Fail(err);
  if (!executorOf(spec.Kind)) return Fail(errors::Errorf("%w: %s", kErrNoExecutor, spec.Kind.String()));

  std::vector<Job> superseded;
  veltrano::Result<accepted> got;
  {
    auto l = laneOf(t);
    std::lock_guard lock(l->mu);
    got = accept(ctx, t, *l, superseded, spec);
  }
  // Stored as discarded whatever became of the rest of the acceptance.
  for (const Job& j : superseded) {
    record(ctx, t, j);
    notify(j.ID);
  }
  if (!got) return Fail(got.error());
  publish(t, spec.Kind);
  return got;
}

veltrano::Result<Service::accepted> Service::accept(const Context& ctx, const tenant::ID& t, lane& l,
                                                    std::vector<Job>& superseded, const Spec& spec) {
  if (!l.recovered) {
    if (Error err = recover(ctx, t, l)) return Fail(err);
  }
  auto open = opts_.Store->Pending(ctx, t);
  if (!open) return Fail(open.error());

  const time::Time at = now();
  std::erase_if(l.confirmed, [&](const auto& entry) { return at - entry.second.FinishedAt >= kConfirmedFor; });
  if (spec.Kind == kPrescriptionStatus) {
    auto it = l.confirmed.find(recentKey(spec.Subject, spec.Expect));
    if (it != l.confirmed.end()) return accepted{it->second, false};
  }

  const std::string_view field = spec.Kind.field();
  const Job* lastKept = nullptr;
  const Job* sameField = nullptr;
  int preceded = 0;
  for (Job& job : *open) {
    if (!concerns(job, spec)) continue;
    const bool bothStatus = job.Kind == kPrescriptionStatus && spec.Kind == kPrescriptionStatus;
    const bool same = sameWrite(spec, job);

    // A status decision that never reached the partner gives way to a different one.
    if (bothStatus && job.ProvablyUnsent() && !same) {
      Job retired = job;
      retired.State = State::Discarded;
      retired.FinishedAt = at;
      retired.Resolver = spec.Actor;
      auto stored = opts_.Store->Save(ctx, t, retired);
      if (!stored) return Fail(stored.error());
      superseded.push_back(std::move(*stored));
      continue;
    }

    const bool behind = lastKept != nullptr;
    if (behind) ++preceded;
    if (job.Kind == spec.Kind && !Held(job.State) && same) return accepted{job, behind};
    if (bothStatus && Held(job.State) && same) {
      if (!mayRequeue(ctx, t, job)) return accepted{job, behind};
      Job requeued = job;
      requeued.State = State::Queued;
      requeued.Attempts = 0;
      requeued.Request = spec.Request;
      requeued.Actor = spec.Actor;
      requeued.Requeues += 1;
      auto stored = opts_.Store->Save(ctx, t, requeued);
      if (!stored) return Fail(stored.error());
      return accepted{std::move(*stored), behind};
    }
    lastKept = &job;
    if (job.Kind.field() == field) sameField = &job;
  }

  // A note that has not gone out yet takes the new text instead of queueing a second note.
  if (lastKept != nullptr && spec.Kind == kInternalNote && lastKept->Kind == kInternalNote &&
      lastKept->State == State::Queued && lastKept->Attempts == 0 && !lastKept->Force && !lastKept->Resolver) {
    Job note = *lastKept;
    note.Request = spec.Request;
    note.Expect = spec.Expect;
    note.Actor = spec.Actor;
    auto stored = opts_.Store->Save(ctx, t, note);
    if (!stored) return Fail(stored.error());
    return accepted{std::move(*stored), preceded > 0};
  }

  auto id = opts_.NewID(at);
  if (!id) return Fail(id.error());
  Job job;
  job.ID = std::move(*id);
  job.Kind = spec.Kind;
  job.Subject = spec.Subject;
  job.Request = spec.Request;
  job.Base = spec.Base;
  job.Expect = spec.Expect;
  job.Actor = spec.Actor;
  job.State = State::Queued;
  job.AcceptedAt = at;
  // Starts from the state the earlier write of the same field leaves behind.
  if (sameField != nullptr && !sameField->Expect.empty() && !field.empty()) job.Base = sameField->Expect;
  auto stored = opts_.Store->Insert(ctx, t, job);
  if (!stored) return Fail(stored.error());
  return accepted{std::move(*stored), lastKept != nullptr};
}

bool Service::mayRequeue(const Context& ctx, const tenant::ID& t, const Job& job) {
  return job.ProvablyUnsent() && job.Requeues < settingsFor(ctx, t).MaxAttempts;
}

veltrano::Result<Job> Service::Retry(const Context& ctx, const tenant::ID& t, std::string_view id, const Actor& actor) {
  return resolve(
      ctx, t, id, actor,
      [](Job& job) -> Error {
        const State s = job.State;
        if (s != State::Failed && s != State::Conflict && s != State::Unconfirmed && s != State::Retrying) {
          return kErrNotHeld;
        }
        // After a conflict the person has seen the partner's state: the next run overwrites it.
        job.Force = job.Force || s == State::Conflict;
        if (job.Kind == kPrescriptionStatus) {
          job.PersonChecked =
              job.PersonChecked || job.Uncertain || (job.Problem && job.Problem->Code == "order.status_pending");
          job.Uncertain = false;
        }
        job.State = State::Queued;
        job.Attempts = 0;
        return Error();
      },
      false);
}

veltrano::Result<Job> Service::Discard(const Context& ctx, const tenant::ID& t, std::string_view id,
                                       const Actor& actor) {
  return resolve(
      ctx, t, id, actor,
      [this](Job& job) -> Error {
        if (Finished(job.State) || job.State == State::Running) return kErrNotHeld;
        job.State = State::Discarded;
        job.FinishedAt = now();
        return Error();
      },
      true);
}

veltrano::Result<Job> Service::resolve(const Context& ctx, const tenant::ID& t, std::string_view id, const Actor& actor,
                                       const decision& rule, bool rebase) {
  Job stored;
  {
    auto l = laneOf(t);
    std::lock_guard lock(l->mu);
    auto job = opts_.Store->Get(ctx, t, id);
    if (!job) return Fail(job.error());
    if (Error err = rule(*job)) return Fail(err);
    job->Resolver = actor;
    auto saved = opts_.Store->Save(ctx, t, *job);
    if (!saved) return Fail(saved.error());
    stored = std::move(*saved);
    if (rebase) rebaseAfter(ctx, t, stored);
  }
  if (Settled(stored.State)) record(ctx, t, stored);
  publish(t, stored.Kind);
  notify(stored.ID);
  return stored;
}

void Service::rebaseAfter(const Context& ctx, const tenant::ID& t, const Job& discarded) {
  const std::string_view field = discarded.Kind.field();
  if (field.empty() || discarded.Expect.empty()) return;
  auto open = opts_.Store->Pending(ctx, t);
  if (!open) return;
  for (Job& job : *open) {
    if (job.Subject != discarded.Subject || job.Kind.field() != field || job.ID <= discarded.ID) continue;
    // The later write assumed the state the dropped one would have produced: it starts from what the
    // dropped one started from instead.
    if (job.Base == discarded.Expect) {
      job.Base = discarded.Base;
      auto saved = opts_.Store->Save(ctx, t, job);
      if (!saved) {
        log_.Warn("zerediva writes: a later job could not be rebased", log::String("job", job.ID),
                  log::Err(saved.error()));
      }
    }
    return;
  }
}

}  // namespace veltrano::zeredivawrites
