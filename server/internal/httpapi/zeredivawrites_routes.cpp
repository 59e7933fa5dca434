/*
 * Serves the list of pending write jobs and the retry and discard decisions on a single job. Each
 * request first passes beginZeredivaWrites, which settles the tenant and makes sure there is a
 * queue. The list then goes through zeredivaWritesAnswerOf, which adds the allowance figures, and
 * a decision goes through answerZeredivaWriteDecision, which maps queue errors to API errors. Both
 * turn jobs into views with zeredivaWriteViewOf, which reads the job's stored JSON leniently, so a
 * value that cannot be decoded costs a detail of the view and not the answer.
 */
#include "server/internal/httpapi/zeredivawrites_routes.h"

#include <chrono>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// The members of a job's base and expected values that the views read.
struct jobValue {
  // Optional members keep a missing key apart from an empty value: a note of "" is a note that was
  // cleared, while no note means the job says nothing about it.
  std::optional<std::string> status;
  std::optional<std::string> note;
  std::optional<bool> known;
  static void JsonFields(json::Fields<jobValue>& f) {
    f.Field("status", &jobValue::status);
    f.Field("note", &jobValue::note);
    f.Field("known", &jobValue::known);
  }
};

// A missing order number stays an empty string, which zeredivaWriteChangeOf treats as no
// assignment to show.
struct assignmentSelection {
  std::string orderNumber;
  static void JsonFields(json::Fields<assignmentSelection>& f) {
    f.Field("orderNumber", &assignmentSelection::orderNumber);
  }
};

struct assignmentRequest {
  std::optional<assignmentSelection> selection;
  static void JsonFields(json::Fields<assignmentRequest>& f) { f.Field("selection", &assignmentRequest::selection); }
};

// A value that does not decode reads as empty.
template <class T>
T decodeOrEmpty(const json::RawMessage& raw) {
  // On a decoding error a fresh value is returned instead of out, which may already hold some of
  // the fields read before the failure.
  T out;
  if (raw.empty()) return out;
  if (Error err = json::Unmarshal(raw.text, out)) return T{};
  return out;
}

// The workstation's name is preferred and its id stands in when the name is empty: name "" with id
// "ws-2" shows "ws-2". The braces fill the view by position, so reordering its fields would mix up
// the values.
zeredivaWriteActorView actorViewOf(const zeredivawrites::Actor& a) {
  return {a.UserName, a.Workstation.empty() ? a.WorkstationID : a.Workstation, a.DeviceID, a.Source};
}

// No pending count is passed, so the list answer goes out without that key.
void handleZeredivaWrites(http::ResponseWriter& w, http::Request& r, ZeredivaWriteQueue* queue) {
  auto [pharmacy, ok] = beginZeredivaWrites(w, r, queue);
  if (!ok) return;
  auto jobs = queue->Pending(r.Context(), pharmacy);
  if (!jobs.has_value()) {
    response::Error(w, jobs.error());
    return;
  }
  response::JSON(w, 200, zeredivaWritesAnswerOf(r.Context(), *queue, pharmacy, *jobs, std::nullopt));
}

// The actor handed to the queue comes from the request's context and not from its body, so a
// caller cannot name somebody else there.
void handleZeredivaWriteDecision(http::ResponseWriter& w, http::Request& r, ZeredivaWriteQueue* queue,
                                 const zeredivaWriteDecision& decide) {
  auto [pharmacy, ok] = beginZeredivaWrites(w, r, queue);
  if (!ok) return;
  answerZeredivaWriteDecision(w, r, *queue, pharmacy, decide, WriteActor(r.Context()));
}

}  // namespace

void zeredivaWriteActorView::JsonFields(json::Fields<zeredivaWriteActorView>& f) {
  f.Field("userName", &zeredivaWriteActorView::userName, json::kOmitEmpty);
  f.Field("workstation", &zeredivaWriteActorView::workstation, json::kOmitEmpty);
  f.Field("deviceId", &zeredivaWriteActorView::deviceId, json::kOmitEmpty);
  f.Field("source", &zeredivaWriteActorView::source, json::kOmitEmpty);
}

// The new value is written even when empty, so clearing a note still shows as a change. The old
// value is left out when it is not known.
void zeredivaWriteChange::JsonFields(json::Fields<zeredivaWriteChange>& f) {
  f.Field("field", &zeredivaWriteChange::field);
  f.Field("before", &zeredivaWriteChange::before, json::kOmitEmpty);
  f.Field("after", &zeredivaWriteChange::after);
}

void zeredivaWriteProblemView::JsonFields(json::Fields<zeredivaWriteProblemView>& f) {
  f.Field("code", &zeredivaWriteProblemView::code);
  f.Field("params", &zeredivaWriteProblemView::params, json::kOmitEmpty);
  f.Field("at", &zeredivaWriteProblemView::at);
}

// The simulated and mine flags are dropped when false, so a client has to read a missing key as
// false. The same goes for the optional parts such as change, problem and resolver: absent means
// there is none.
void zeredivaWriteView::JsonFields(json::Fields<zeredivaWriteView>& f) {
  f.Field("id", &zeredivaWriteView::id);
  f.Field("kind", &zeredivaWriteView::kind);
  f.Field("subject", &zeredivaWriteView::subject);
  f.Field("state", &zeredivaWriteView::state);
  f.Field("attempts", &zeredivaWriteView::attempts);
  f.Field("target", &zeredivaWriteView::target, json::kOmitEmpty);
  f.Field("change", &zeredivaWriteView::change, json::kOmitEmpty);
  f.Field("problem", &zeredivaWriteView::problem, json::kOmitEmpty);
  f.Field("actor", &zeredivaWriteView::actor);
  f.Field("resolver", &zeredivaWriteView::resolver, json::kOmitEmpty);
  f.Field("acceptedAt", &zeredivaWriteView::acceptedAt);
  f.Field("startedAt", &zeredivaWriteView::startedAt, json::kOmitEmpty);
  f.Field("finishedAt", &zeredivaWriteView::finishedAt, json::kOmitEmpty);
  f.Field("simulated", &zeredivaWriteView::simulated, json::kOmitEmpty);
  f.Field("mine", &zeredivaWriteView::mine, json::kOmitEmpty);
}

// The counts are written even at zero, since zero used is a real answer, while the two moments
// appear only when set.
void zeredivaWriteLimitView::JsonFields(json::Fields<zeredivaWriteLimitView>& f) {
  f.Field("heldUntil", &zeredivaWriteLimitView::heldUntil, json::kOmitEmpty);
  f.Field("used", &zeredivaWriteLimitView::used);
  f.Field("size", &zeredivaWriteLimitView::size);
  f.Field("intervalSeconds", &zeredivaWriteLimitView::intervalSeconds);
  f.Field("nextFreeAt", &zeredivaWriteLimitView::nextFreeAt, json::kOmitEmpty);
}

void zeredivaWritesAnswer::JsonFields(json::Fields<zeredivaWritesAnswer>& f) {
  f.Field("jobs", &zeredivaWritesAnswer::jobs);
  f.Field("limit", &zeredivaWritesAnswer::limit);
  f.Field("pending", &zeredivaWritesAnswer::pending, json::kOmitEmpty);
}

// Each handler holds its own share of the queue, which keeps the raw pointer it passes on valid.
// The queue may be null: the routes are registered all the same and each request is then refused
// as unavailable. The decisions are captured by value, so the handlers carry copies of them.
void RegisterZeredivaWrites(recordingMux& mux, std::shared_ptr<ZeredivaWriteQueue> queue) {
  mux.HandleFunc("GET /api/v1/zerediva-writes",
                 [queue](http::ResponseWriter& w, http::Request& r) { handleZeredivaWrites(w, r, queue.get()); });
  const zeredivaWriteDecision& retry = zeredivaWriteRetryDecision();
  const zeredivaWriteDecision& discard = zeredivaWriteDiscardDecision();
  mux.HandleFunc("POST /api/v1/zerediva-writes/{jobId}/retry",
                 [queue, retry](http::ResponseWriter& w, http::Request& r) {
                   handleZeredivaWriteDecision(w, r, queue.get(), retry);
                 });
  mux.HandleFunc("POST /api/v1/zerediva-writes/{jobId}/discard",
                 [queue, discard](http::ResponseWriter& w, http::Request& r) {
                   handleZeredivaWriteDecision(w, r, queue.get(), discard);
                 });
}

// The function-local static is built once, on first use, and lives until the program ends, so the
// returned reference may be kept.
const zeredivaWriteDecision& zeredivaWriteRetryDecision() {
  static const zeredivaWriteDecision retry = [](ZeredivaWriteQueue& q, const Context& ctx, const tenant::ID& t,
                                                std::string_view id,
                                                const zeredivawrites::Actor& a) { return q.Retry(ctx, t, id, a); };
  return retry;
}

const zeredivaWriteDecision& zeredivaWriteDiscardDecision() {
  static const zeredivaWriteDecision discard = [](ZeredivaWriteQueue& q, const Context& ctx, const tenant::ID& t,
                                                  std::string_view id,
                                                  const zeredivawrites::Actor& a) { return q.Discard(ctx, t, id, a); };
  return discard;
}

// When the flag is false the handlers return without writing anything more, so a refusal has to be
// written by then. The tenant is settled before the queue is looked at, so a request without one
// gets that refusal even if there is no queue.
std::pair<tenant::ID, bool> beginZeredivaWrites(http::ResponseWriter& w, const http::Request& r,
                                                const ZeredivaWriteQueue* queue) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return {pharmacy, false};
  if (!queue) {
    refuseUnavailable(w);
    return {pharmacy, false};
  }
  return {pharmacy, true};
}

zeredivaWritesAnswer zeredivaWritesAnswerOf(const Context& ctx, ZeredivaWriteQueue& queue, const tenant::ID& tenant,
                                            const std::vector<zeredivawrites::Job>& jobs,
                                            std::optional<std::int64_t> pending) {
  zeredivaWritesAnswer out;
  out.jobs.reserve(jobs.size());
  for (const auto& job : jobs) out.jobs.push_back(zeredivaWriteViewOf(ctx, job));
  const zeredivawrites::Allowance allowance = queue.Allowance(ctx, tenant);
  out.limit.size = allowance.Size;
  out.limit.used = allowance.Used;
  // The cast cuts off fractions: an interval of 1500 ms is reported as 1 second.
  out.limit.intervalSeconds = std::chrono::duration_cast<std::chrono::seconds>(allowance.Interval).count();
  out.limit.nextFreeAt = instantIfSet(allowance.NextFreeAt);
  // The throttle moment is set only while the queue says the tenant is held, so its absence means
  // no hold.
  if (auto [until, held] = queue.ThrottledUntil(tenant); held) out.limit.heldUntil = instantIfSet(until);
  out.pending = pending;
  return out;
}

// An unknown job becomes a not-found answer and a job that is not held a conflict; other errors
// pass through as they are. Wrapping keeps the queue's own error as the cause. On success the
// answer shows the job that the decision returned.
void answerZeredivaWriteDecision(http::ResponseWriter& w, http::Request& r, ZeredivaWriteQueue& queue,
                                 const tenant::ID& tenant, const zeredivaWriteDecision& decide,
                                 const zeredivawrites::Actor& actor) {
  auto job = decide(queue, r.Context(), tenant, r.PathValue("jobId"), actor);
  if (!job.has_value()) {
    if (errors::Is(job.error(), zeredivawrites::kErrJobNotFound)) {
      response::Error(w, apperr::New("resource.not_found").Wrap(job.error()));
    } else if (errors::Is(job.error(), zeredivawrites::kErrNotHeld)) {
      response::Error(w, apperr::New("resource.conflict").Wrap(job.error()));
    } else {
      response::Error(w, job.error());
    }
    return;
  }
  response::JSON(w, 200, zeredivaWriteViewOf(r.Context(), *job));
}

zeredivaWriteView zeredivaWriteViewOf(const Context& ctx, const zeredivawrites::Job& job) {
  zeredivaWriteView v;
  v.id = job.ID;
  v.kind = job.Kind.String();
  v.subject = job.Subject;
  v.state = zeredivawrites::ToString(job.State);
  v.attempts = job.Attempts;
  v.target = zeredivaWriteTarget(job);
  v.change = zeredivaWriteChangeOf(job);
  if (job.Problem)
    v.problem = zeredivaWriteProblemView{job.Problem->Code, job.Problem->Params, response::Instant(job.Problem->At)};
  v.actor = actorViewOf(job.Actor);
  if (job.Resolver) v.resolver = actorViewOf(*job.Resolver);
  v.acceptedAt = response::Instant(job.AcceptedAt);
  // A job that has not started or finished has no such moment, so these two stay unset, while the
  // accepted time is always converted.
  v.startedAt = instantIfSet(job.StartedAt);
  v.finishedAt = instantIfSet(job.FinishedAt);
  v.simulated = job.Simulated;
  const std::string device = deviceIDFrom(ctx);
  // Without the first test, a request with no device id would match a job that was also stored
  // without one, and strangers' jobs would show as the caller's own.
  v.mine = !device.empty() && device == job.Actor.DeviceID;
  return v;
}

// The first matching branch wins: the note for a note job, then an expected status for a job of
// whichever kind, then the order of an assignment. A note job without an expected note falls
// through to the status test. For example, base status "open" and expected status "done" give
// before "open" and after "done". With nothing to show the result is empty.
std::optional<zeredivaWriteChange> zeredivaWriteChangeOf(const zeredivawrites::Job& job) {
  const auto base = decodeOrEmpty<jobValue>(job.Base);
  const auto expect = decodeOrEmpty<jobValue>(job.Expect);
  if (job.Kind == zeredivawrites::kInternalNote && expect.note) {
    zeredivaWriteChange c{"note", std::nullopt, *expect.note};
    // A base marked as known but without a note gives an empty old value, meaning there was no
    // note. An unknown base leaves the old value unset, so the view does not claim the note was
    // empty.
    if (base.known.value_or(false)) c.before = base.note.value_or("");
    return c;
  }
  if (expect.status) {
    zeredivaWriteChange c{"status", std::nullopt, *expect.status};
    if (base.status && !base.status->empty()) c.before = *base.status;
    return c;
  }
  // The order number is taken from the request itself, as the expected value held no status to
  // show. No old value is given for an assignment.
  if (job.Kind == zeredivawrites::kPrescriptionAssignment) {
    const auto request = decodeOrEmpty<assignmentRequest>(job.Request);
    if (request.selection && !request.selection->orderNumber.empty())
      return zeredivaWriteChange{"order", std::nullopt, request.selection->orderNumber};
  }
  return std::nullopt;
}

// The target is the status the job is meant to reach. Note jobs, and jobs whose expected value is
// missing, unreadable or without a status, give an empty string, which the view leaves out.
std::string zeredivaWriteTarget(const zeredivawrites::Job& job) {
  if (job.Kind == zeredivawrites::kInternalNote) return "";
  return decodeOrEmpty<jobValue>(job.Expect).status.value_or("");
}

}  // namespace veltrano::httpapi
