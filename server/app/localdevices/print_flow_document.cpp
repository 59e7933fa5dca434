// The local print of one document of an admitted flow, at most once across any crash, and the
// acceptance of the server's receipt for it.
#include "server/app/localdevices/print_flow_document.h"

#include <string>
#include <string_view>

#include "base/defer.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/localdevices/print_flow.h"
#include "server/app/localdevices/print_flow_journal.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {
namespace {

// Brings one document of an admitted flow from its plan to an accepted receipt. document() first
// asks the coordinator for a receipt, then looks for a local print not yet acknowledged, and only
// then fetches the prepared document and drives the printer; this order is what prevents a second
// print. Answers must echo the flow before their content is used. complete() reports a result, and
// acceptReceipt() checks the receipt against the plan and the local state before it acknowledges
// the local print. When the server cannot prepare a document, cancelUnpreparedFlow() closes the
// whole flow.
localPrintResult journalResult(const networkprinting::Result& r) {
  return localPrintResult{r.State, r.Code, r.Message, r.Reason, r.PaperMismatch, r.MediaSelection};
}

// The answer names this flow, its actor and request, and document index of all its plans.
bool identityEcho(const localPrintFlow& flow, std::size_t index, const networkprinting::Answer& a) {
  // The flow must have been through acceptBegin, since the actor compared here includes what that
  // step took over. For index 2 of five plans, the answer must say index 2 and total 5.
  return a.ID == flow.ID && a.Actor == flow.Actor && a.RequestDigest == flow.Digest &&
         a.Index == static_cast<std::int64_t>(index) && a.Total == static_cast<std::int64_t>(flow.Plans.size());
}

// States that only a document this workstation dispatched itself can have.
bool dispatchedState(std::string_view state) {
  // Failed and simulated are left out on purpose: document() also reports those for a document
  // that never went to the printer.
  return state == repository::printing::kStatePrinted || state == repository::printing::kStatePending ||
         state == repository::printing::kStateDeduplicated;
}

// Tests 1 to 9 of a receipt: everything that needs no local state.
bool receiptMatches(const localPrintFlow& flow, std::size_t index, const networkprinting::Answer& a) {
  // The receipt and the result are tested for presence here, because the tests below read both.
  if (!identityEcho(flow, index, a) || a.State != networkprinting::kAnswerCompleted || !a.Receipt || !a.Result) {
    return false;
  }
  const repository::printing::PrintReceipt& receipt = *a.Receipt;
  const repository::printing::PrintCompletion& completion = receipt.Completion;
  const networkprinting::Actor& actor = flow.Actor;
  // The expected ID is computed from the flow and the index, not taken from the answer, so a
  // receipt for a neighbouring document does not match.
  const std::string documentID = networkprinting::DocumentID(flow.ID, static_cast<std::int64_t>(index));
  const repository::printing::PrintAttemptKey key{documentID, actor.DeviceID, actor.Workstation, actor.UserID,
                                                  actor.Generation};
  if (!(receipt.Key == key) || receipt.At.IsZero() || a.DocumentID != documentID) return false;
  // Validate() returns an error, so a true value here means that the result is invalid.
  if (a.DocumentDigest != completion.DocumentDigest || a.Result->Validate()) return false;
  // 64 hex digits are the 32 bytes of a SHA-256, the digest document() computes over the content.
  if (completion.RequestDigest != flow.Digest || !localPrintHex(completion.DocumentDigest, 64)) return false;
  if (completion.State != a.Result->State) return false;
  const printing::Plan& plan = flow.Plans[index];
  const repository::printing::Attempt& attempt = completion.Attempt;
  if (attempt.OrderNumber != plan.Order || attempt.DocType != plan.Doc.String() || attempt.Printer != plan.Printer ||
      attempt.Copies != plan.Copies || attempt.StationID != actor.Workstation) {
    return false;
  }
  // The attempt is OK exactly when the state is printed; a pending or deduplicated document must
  // have it false.
  if (attempt.OK != (completion.State == repository::printing::kStatePrinted)) return false;
  const bool simulated = completion.State == repository::printing::kStateSimulated;
  // A simulated result is exempt because it never goes through the local print journal, whose
  // rules valid() applies.
  if (!simulated && !journalResult(*a.Result).valid()) return false;
  // A log entry must be present for states such as printed, pending or failed, and must be absent
  // for a simulated or deduplicated document. Either mismatch refuses the receipt.
  const bool logged = !simulated && completion.State != repository::printing::kStateDeduplicated;
  if (receipt.Entry.has_value() != logged) return false;
  // The entry is an attempt with further fields. Only the attempt part is compared, and its time
  // must be the receipt's.
  if (receipt.Entry && (!(static_cast<const repository::printing::Attempt&>(*receipt.Entry) == attempt) ||
                        receipt.Entry->At != receipt.At)) {
    return false;
  }
  return true;
}

}  // namespace

networkprinting::Call printFlowCall(std::string_view action, const localPrintFlow& flow, std::size_t index) {
  networkprinting::Call call;
  call.Action = std::string(action);
  call.ID = flow.ID;
  call.Index = static_cast<std::int64_t>(index);
  return call;
}

// The inverse of journalResult. Both fill the fields by position, so their order has to stay the
// same in the two functions.
networkprinting::Result localPrintWireResult(const localPrintResult& r) {
  return networkprinting::Result{r.State, r.Code, r.Message, r.Reason, r.PaperMismatch, r.MediaSelection};
}

// A cancellation concerns the whole flow, so the index must be 0 and the full list of plans must
// match, unlike an answer about one document.
bool printFlowCancelled(const localPrintFlow& flow, const networkprinting::Answer& a) {
  return a.ID == flow.ID && a.Actor == flow.Actor && a.RequestDigest == flow.Digest && a.Index == 0 &&
         a.Total == static_cast<std::int64_t>(flow.Plans.size()) && a.State == networkprinting::kAnswerCancelled &&
         a.Plans == flow.Plans;
}

// The document ID depends only on the flow's ID and the index, so the same document gets the same
// identity after a restart and can be recognised in the local state.
localPrintIdentity printFlowIdentity(const localPrintFlow& flow, std::size_t index, std::string_view documentDigest) {
  const networkprinting::Actor& a = flow.Actor;
  return localPrintIdentity{networkprinting::DocumentID(flow.ID, static_cast<std::int64_t>(index)),
                            a.Tenant,
                            a.DeviceID,
                            a.UserID,
                            a.Generation,
                            a.Workstation,
                            flow.Digest,
                            std::string(documentDigest)};
}

Result<localPrintFlowResult> networkDesktopPrinting::document(const Context& ctx, const localPrintFlow& flow,
                                                              std::size_t index) {
  if (index >= flow.Plans.size()) return Fail(networkprinting::errOutcomeConflict);
  // Asked before the local state and the printer, because a receipt settles the document whatever
  // happened here.
  auto receipt = exchange(ctx, printFlowCall(networkprinting::kActionReceipt, flow, index));
  if (!receipt) return Fail(receipt.error());
  if (!identityEcho(flow, index, *receipt)) return Fail(networkprinting::errOutcomeConflict);
  // Completed earlier, for example just before a crash: nothing is printed.
  if (receipt->Receipt) return acceptReceipt(ctx, flow, index, *receipt);

  auto state = hardware_->localPrintState(ctx);
  if (!state) return Fail(state.error());
  // An acknowledged state has been reported and does not hold up the next document.
  if (*state && !(*state)->Acknowledged) {
    const app::localPrintState& s = **state;
    // Printed here, but the outcome never reached the server.
    if (s.Identity == printFlowIdentity(flow, index, s.Identity.DocumentDigest) && s.Result) {
      // The comparison above uses the stored digest on both sides, as the server's is not known
      // yet. acceptReceipt compares it with the digest in the receipt.
      return complete(ctx, flow, index, localPrintWireResult(*s.Result));
    }
    // The pending print is another document's, or has no result to report. Printing now could
    // leave its outcome unsettled or put the same document on paper twice.
    return Fail(kErrLocalPrintUnreceipted);
  }

  auto next = exchange(ctx, printFlowCall(networkprinting::kActionNext, flow, index));
  if (!next) return Fail(next.error());
  printing::DeviceJob job;
  // Covers each return below. The bytes are in next until they are moved into job, so both places
  // are wiped; the guard is declared after both and runs while they still exist.
  const Defer wipe([&] {
    if (next->Prepared) secret::Wipe(next->Prepared->Document.Bytes.data(), next->Prepared->Document.Bytes.size());
    secret::Wipe(job.Document.Bytes.data(), job.Document.Bytes.size());
  });
  if (!identityEcho(flow, index, *next)) return Fail(networkprinting::errOutcomeConflict);
  // This answer can also bring a receipt; the document is then complete and must not go to the
  // printer.
  if (next->Receipt) return acceptReceipt(ctx, flow, index, *next);
  if (next->State == networkprinting::kAnswerUncertain || next->State == networkprinting::kAnswerCancelled) {
    // Closes the flow, not just this document: the documents after it are not tried either.
    return Fail(cancelUnpreparedFlow(ctx, flow));
  }
  const printing::Plan& plan = flow.Plans[index];
  // The prepared document must carry the very plan that was journaled, so the printer, copies and
  // paper used below are those the flow was admitted with.
  if (next->State != networkprinting::kAnswerPrepared || !next->Prepared || !(next->Prepared->Plan == plan) ||
      next->Prepared->Request.Order != plan.Order || next->Prepared->Request.Doc != plan.Doc ||
      next->DocumentID != networkprinting::DocumentID(flow.ID, static_cast<std::int64_t>(index))) {
    return Fail(printing::Error(printing::kCodeAgentUnreachable));
  }
  const std::vector<std::uint8_t>& bytes = next->Prepared->Document.Bytes;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked over the received bytes before they are used, and before they are moved into the job
  // below, after which this view must not be read.
  if (networkprinting::sha256Hex(content) != next->DocumentDigest) return Fail(networkprinting::errOutcomeConflict);
  if (next->Prepared->Simulated) {
    // Reported without driving the printer or recording a local print.
    networkprinting::Result simulated;
    simulated.State = std::string(networkprinting::kResultSimulated);
    return complete(ctx, flow, index, simulated);
  }
  // The device must still be paired when the printer is driven.
  if (auto actor = api_->VerifiedLocalActor(ctx); !actor) return Fail(actor.error());
  auto tenant = networksetup::ParseServerTenant(flow.Actor.Tenant);
  if (!tenant) return Fail(tenant.error());
  // A printer name that is empty or only blanks gives a failed result with its own code. It is
  // reported like any other result, so the flow gets a receipt and goes on to the next document.
  if (text::TrimSpace(plan.Printer).empty()) {
    networkprinting::Result unconfigured;
    unconfigured.State = std::string(networkprinting::kResultFailed);
    unconfigured.Code = std::string(printing::kCodeAgentNotConfigured);
    return complete(ctx, flow, index, unconfigured);
  }
  job.DeviceMedia = plan.DeviceMedia;
  job.Tenant = *tenant;
  job.Printer = plan.Printer;
  job.Copies = plan.Copies;
  job.Paper = plan.Paper;
  job.Scale = plan.Scale;
  job.Orientation = plan.Orientation;
  job.Document.Name = next->Prepared->Document.Name;
  job.Document.Format = next->Prepared->Document.Format;
  job.Document.Bytes = std::move(next->Prepared->Document.Bytes);
  // The identity carries the digest just checked, so a later attempt can tell from the local state
  // which content was dispatched.
  auto [printed, err] = hardware_->dispatchLocalPrint(ctx, printFlowIdentity(flow, index, next->DocumentDigest), job);
  // Whatever the dispatch recorded stays for a later attempt.
  if (err) return Fail(err);
  return complete(ctx, flow, index, localPrintWireResult(printed));
}

Result<localPrintFlowResult> networkDesktopPrinting::complete(const Context& ctx, const localPrintFlow& flow,
                                                              std::size_t index,
                                                              const networkprinting::Result& result) {
  networkprinting::Call call = printFlowCall(networkprinting::kActionComplete, flow, index);
  call.Result = result;
  auto answer = exchange(ctx, call);
  if (!answer) return Fail(answer.error());
  // The server must repeat the reported result unchanged; a different one means it holds another
  // outcome for this document.
  if (!identityEcho(flow, index, *answer) || !answer->Result || !(*answer->Result == result)) {
    return Fail(networkprinting::errOutcomeConflict);
  }
  return acceptReceipt(ctx, flow, index, *answer);
}

Result<localPrintFlowResult> networkDesktopPrinting::acceptReceipt(const Context& ctx, const localPrintFlow& flow,
                                                                   std::size_t index,
                                                                   const networkprinting::Answer& answer) {
  // The index is tested first because receiptMatches reads the plan at that position.
  if (index >= flow.Plans.size() || !receiptMatches(flow, index, answer)) {
    return Fail(networkprinting::errOutcomeConflict);
  }
  const repository::printing::PrintCompletion& completion = answer.Receipt->Completion;
  auto state = hardware_->localPrintState(ctx);
  if (!state) return Fail(state.error());
  if (*state && (*state)->Identity.ID == answer.Receipt->Key.ID) {
    const app::localPrintState& s = **state;
    // A local print of this document must agree with the receipt in full: same identity including
    // the content digest, a recorded result, and the same result.
    if (!(s.Identity == printFlowIdentity(flow, index, completion.DocumentDigest)) || !s.Result ||
        !(localPrintWireResult(*s.Result) == *answer.Result)) {
      return Fail(networkprinting::errOutcomeConflict);
    }
    // From now on other documents may be printed.
    if (!s.Acknowledged) {
      // Done only after the checks above, and before the flow's result is saved. If that save is
      // lost, the next attempt gets the receipt again, finds the state acknowledged and passes.
      if (Error err = hardware_->acknowledgeLocalPrint(ctx, s)) return Fail(err);
    }
  } else if (dispatchedState(completion.State)) {
    // Without a local record, a printed, pending or deduplicated document cannot have come from
    // here. A failed one can, for instance when its plan named no printer, and is accepted.
    return Fail(networkprinting::errOutcomeConflict);
  }
  return localPrintFlowResult{flow.Plans[index], *answer.Result,
                              completion.State == repository::printing::kStateSimulated};
}

Error networkDesktopPrinting::cancelUnpreparedFlow(const Context& ctx, const localPrintFlow& flow) {
  auto state = hardware_->localPrintState(ctx);
  if (!state) return state.error();
  // The outcome of a local print must still be reported: the flow stays as it is.
  if (*state && !(*state)->Acknowledged) return kErrLocalPrintUnreceipted;
  // The server must confirm the cancellation before the flow is closed locally; if the exchange
  // fails, the flow stays open.
  auto answer = exchange(ctx, printFlowCall(networkprinting::kActionCancel, flow));
  if (!answer) return answer.error();
  if (!printFlowCancelled(flow, *answer)) return networkprinting::errOutcomeConflict;
  if (Error err = finishPrintFlow(ctx, flow, "internal.unavailable")) return err;
  // Even a successful cancellation returns an error, since the request was not printed. The code
  // is the one just journaled, so a repeat answered from the journal has the same code.
  return apperr::New("internal.unavailable").Wrap(kErrServerGaveUpPreparation);
}

}  // namespace veltrano::app
