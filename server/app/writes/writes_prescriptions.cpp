/*
 * Turns two partner writes, a status decision and an order link, into queue jobs and runs those
 * jobs. The queue classes marshal the call into a Spec, submit it and read the finished job's
 * result data back into the domain's answer. The executors decode that same request JSON, call the
 * wrapped source or service and turn its answer or error into an outcome. The JSON records are
 * thus a contract between both halves, so a field change must suit writer and reader alike.
 * Failures pass through the verdict functions, from the assignment's sentinels to the connector's
 * reports to the common verdict.
 */
#include "server/app/writes/writes_prescriptions.h"

#include <utility>

#include "server/app/prescriptions/assignment.h"
#include "server/app/writes/writes_queue.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/integrations/telemedicine/upstream.h"

namespace veltrano::app {

namespace {

using zeredivawrites::Outcome;

// Goes into the job's Expect: a confirmation is stored there as {"status":"confirmed"}. The
// assignment job records no such expectation.
struct statusExpectation {
  prescriptions::Status status;
  static void JsonFields(json::Fields<statusExpectation>& f) { f.Field("status", &statusExpectation::status); }
};

// The application's refusal while the shop connection rehearses; it wraps the unavailable sentinel,
// so it must be told apart before that one.
bool rehearsalRefusal(const Error& err) {
  // Built once from the format and sentinel named here, since the refusal has no sentinel of its
  // own and is recognised by its full text. The walk is needed because an outer error that adds a
  // prefix would no longer have that exact text.
  static const std::string refusal = errors::Errorf(kRehearsalRefusal, prescriptions::kErrAssignmentUnavailable).Text();
  return errors::Walk(err, [](const Error& e) {
    return e.Text() == refusal && errors::Is(e, prescriptions::kErrAssignmentUnavailable);
  });
}

}  // namespace

void prescriptionStatusResult::JsonFields(json::Fields<prescriptionStatusResult>& f) {
  f.Field("cachePending", &prescriptionStatusResult::CachePending, json::kOmitEmpty);
  f.Field("updated", &prescriptionStatusResult::Updated);
  f.Field("status", &prescriptionStatusResult::Status);
}

void assignmentRequest::JsonFields(json::Fields<assignmentRequest>& f) {
  f.Field("selection", &assignmentRequest::Selection);
  f.Field("version", &assignmentRequest::Version);
}

Result<prescriptions::StatusUpdateResult> prescriptionStatusQueue::UpdatePrescriptionStatus(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::StatusUpdate& update) {
  auto request = json::Marshal(update);
  // Both marshal failures return before anything is submitted, so they leave no job behind.
  if (!request) return Fail(apperr::Internal(request.error()));
  auto expect = json::Marshal(statusExpectation{update.Status});
  if (!expect) return Fail(apperr::Internal(expect.error()));
  zeredivawrites::Spec spec;
  spec.Kind = zeredivawrites::kPrescriptionStatus;
  spec.Subject = update.PrescriptionID;
  spec.Request = json::RawMessage(std::move(*request));
  spec.Expect = json::RawMessage(std::move(*expect));
  auto job = submitWrite(ctx, *writes_, pharmacy, std::move(spec));
  if (!job) return Fail(job.error());
  prescriptionStatusResult answered;
  // The job has already been answered here, so unreadable result data is not reported as a failed
  // write: the caller gets a default value with Updated false.
  if (json::Unmarshal(job->Result.text, answered)) return prescriptions::StatusUpdateResult{};
  // The initialiser is positional and starts with two booleans, so swapping CachePending and
  // Updated would still compile.
  return prescriptions::StatusUpdateResult{answered.CachePending, answered.Updated, answered.Status};
}

zeredivawrites::Result prescriptionStatusExecutor::Run(const Context& ctx, const tenant::ID& pharmacy,
                                                       const zeredivawrites::Job& job,
                                                       const zeredivawrites::ConflictPolicy&) {
  prescriptions::StatusUpdate update;
  if (Error err = json::Unmarshal(job.Request.text, update)) return undecodable(err);
  // An earlier attempt may have reached the partner: a person decides before anything is sent again.
  if (job.Uncertain) return writeResult(Outcome::Failed, apperr::New("order.status_unconfirmed"));
  // The flag is not part of the stored request; it comes from the job at run time. Only a job that
  // a person has checked may take over a pending write, and such a job gets here only once it no
  // longer counts as uncertain.
  update.TakeOverPending = job.PersonChecked;
  auto answer = source_->UpdatePrescriptionStatus(ctx, pharmacy, update);
  if (!answer) return prescriptionVerdict(answer.error());
  // An answer without an error is not enough: asked for "confirmed" and answered "canceled", or
  // answered with Updated false, the write counts as uncertain. The next run then stops at the
  // check above instead of sending again.
  if (!answer->Updated || answer->Status != update.Status) {
    return writeResult(Outcome::Uncertain, apperr::New("order.status_unconfirmed"));
  }
  return doneWith(prescriptionStatusResult{answer->CachePending, true, answer->Status});
}

std::shared_ptr<prescriptions::StatusWriter> queuedPrescriptionStatuses(std::shared_ptr<zeredivawrites::Service> writes,
                                                                        std::shared_ptr<prescriptions::Source> source) {
  if (!writes || !source) return nullptr;
  // Registration must come before the return below, which moves writes away and leaves the local
  // pointer empty.
  writes->Register(zeredivawrites::kPrescriptionStatus,
                   std::make_shared<prescriptionStatusExecutor>(std::move(source)));
  return std::make_shared<prescriptionStatusQueue>(std::move(writes));
}

Result<prescriptions::AssignmentPreview> assignmentQueue::Preview(const Context& ctx, const tenant::ID& pharmacy,
                                                                  const prescriptions::AssignmentSelection& selection) {
  return inner_->Preview(ctx, pharmacy, selection);
}

Result<prescriptions::AssignmentState> assignmentQueue::Assign(const Context& ctx, const tenant::ID& pharmacy,
                                                               const prescriptions::AssignmentSelection& selection,
                                                               std::string_view version) {
  // Without this branch, an assignment made while a job runs would submit a further job and wait
  // for it from inside the first.
  if (zeredivawrites::Admitted(ctx)) return inner_->Assign(ctx, pharmacy, selection, version);
  // The caller's version is copied into the request, because the job may run after the view's text
  // is gone.
  auto request = json::Marshal(assignmentRequest{selection, std::string(version)});
  if (!request) return Fail(apperr::Internal(request.error()));
  zeredivawrites::Spec spec;
  spec.Kind = zeredivawrites::kPrescriptionAssignment;
  spec.Subject = selection.PrescriptionID;
  spec.Request = json::RawMessage(std::move(*request));
  auto job = submitWrite(ctx, *writes_, pharmacy, std::move(spec));
  if (!job) return Fail(job.error());
  prescriptions::AssignmentState state;
  if (json::Unmarshal(job->Result.text, state)) return prescriptions::AssignmentState{};
  return state;
}

zeredivawrites::Result assignmentExecutor::Run(const Context& ctx, const tenant::ID& pharmacy,
                                               const zeredivawrites::Job& job,
                                               const zeredivawrites::ConflictPolicy& policy) {
  assignmentRequest request;
  if (Error err = json::Unmarshal(job.Request.text, request)) return undecodable(err);
  const prescriptions::AssignmentSelection& selection = request.Selection;
  std::string version = request.Version;
  const bool overwrite = policy == zeredivawrites::kOverwrite;
  if (overwrite || job.Uncertain) {
    auto preview = inner_->Preview(ctx, pharmacy, selection);
    // A failed preview ends the run before Assign, so this run sends no link.
    if (!preview) return assignmentVerdict(preview.error());
    const prescriptions::AssignmentState& now = preview->State;
    // Both records must name each other. With order "1001" linked on the prescription but no
    // prescription on the order, the link is only half there and the run goes on to Assign.
    if (job.Uncertain && now.LinkedOrderNumber == selection.OrderNumber &&
        now.OrderPrescriptionID == selection.PrescriptionID) {
      return doneWith(now);  // the earlier attempt landed
    }
    // With a recorded "v-recorded" and a preview at "v-current", a preview without a reason sends
    // "v-current". A preview that gives a reason keeps "v-recorded", so overwriting does not push
    // past the objection.
    if (overwrite && preview->Reason.empty()) version = preview->Version;
  }
  auto state = inner_->Assign(ctx, pharmacy, selection, version);
  if (!state) {
    // The link stands although the order was not refreshed afterwards.
    if (apperr::HasCode(state.error(), "resource.precondition_failed")) {
      // The code alone does not prove that the link stands. Only a standingAssignment with a
      // filled prescription ID does; otherwise the error goes to the verdict.
      if (const auto* standing = errors::As<standingAssignment>(state.error());
          standing != nullptr && !standing->State.PrescriptionID.empty()) {
        return doneWith(standing->State);
      }
    }
    return assignmentVerdict(state.error());
  }
  return doneWith(*state);
}

std::shared_ptr<httpapi::PrescriptionAssignment> queuedAssignments(
    std::shared_ptr<zeredivawrites::Service> writes, std::shared_ptr<httpapi::PrescriptionAssignment> service) {
  if (!writes || !service) return service;
  // The executor holds the inner service, not the queue built below, so a running job does not
  // pass through the queue again. The pointer is copied here because the next line moves it.
  writes->Register(zeredivawrites::kPrescriptionAssignment, std::make_shared<assignmentExecutor>(service));
  return std::make_shared<assignmentQueue>(std::move(service), std::move(writes));
}

// A refused status transition fails as unsent. A null error passes both checks and is left to
// writeVerdict.
zeredivawrites::Result prescriptionVerdict(const Error& err) {
  if (err && apperr::HasCode(err, "order.status_transition_invalid")) return failedUnsent(err);
  // An unexplained failure of the dashboard may have come after the write.
  if (err && !apperr::From(err) && !provablyNotSent(err) && !errors::Is(err, telemedicine::kErrRateLimited)) {
    // The page breaking with an uncoded error ends here as Uncertain, while the same error marked
    // as not sent goes on to writeVerdict and becomes a Retry. Wrapping keeps the cause findable.
    return writeResult(Outcome::Uncertain, apperr::New("partner.unexpected_response").Wrap(err));
  }
  return writeVerdict(err);
}

zeredivawrites::Result assignmentVerdict(const Error& err) {
  // The sentinels are looked up in err, but the outcomes carry the mapped fault, so the job's
  // problem has the prescription code. The last line passes on the fault as well, so an error that
  // gained a code by the mapping is not treated as unexplained.
  const Error fault = domainfault::Prescription(err);
  if (rehearsalRefusal(err)) return writeResult(Outcome::Failed, fault);
  if (errors::Is(err, prescriptions::kErrAssignmentUnavailable)) return writeResult(Outcome::Retry, fault);
  if (errors::Is(err, prescriptions::kErrAssignmentChanged)) return writeResult(Outcome::Conflict, fault);
  if (errors::Is(err, prescriptions::kErrAssignmentNotConfirmed)) return writeResult(Outcome::Uncertain, fault);
  return prescriptionVerdict(fault);
}

}  // namespace veltrano::app
