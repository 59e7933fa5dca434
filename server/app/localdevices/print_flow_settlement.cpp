// What a stored print flow means for a new print request: a repetition answered from the journal, the
// same request resumed, another request's unfinished flow settled, an earlier version's flow retired.
#include "server/app/localdevices/print_flow_settlement.h"

#include <set>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/log/log.h"
#include "server/app/localdevices/print_flow.h"
#include "server/app/localdevices/print_flow_document.h"
#include "server/app/localdevices/print_flow_journal.h"

namespace veltrano::app {
namespace {

// The user is left out on purpose, so a colleague at the same workstation can resume a flow.
// answeredJustNow adds the user check itself.
bool sameWorkstation(const networkprinting::Actor& a, const networkprinting::Actor& b) {
  return a.Tenant == b.Tenant && a.DeviceID == b.DeviceID && a.Workstation == b.Workstation;
}

std::optional<networkprinting::Call> storedBegin(const localPrintFlow& flow) {
  networkprinting::Call call;
  // Unmarshal returns an error, so empty text and text that does not decode under the strict
  // options and the size limit both end as nullopt.
  if (flow.Begin.empty() || json::Unmarshal(flow.Begin, call, json::DecodeOptions::Strict(kMaxLocalPrintBeginBytes))) {
    return std::nullopt;
  }
  return call;
}

Error pending() { return printing::Error(printing::kCodePending); }

}  // namespace

bool legacySealedPrintFlow(const localPrintFlow& flow) {
  std::optional<networkprinting::Call> call = storedBegin(flow);
  // An unreadable begin text gives false, not true, so such a flow does not count as legacy;
  // resumedBegin reports the coordinator as unavailable for it.
  return call && !currentBeginDigests(flow, *call);
}

Result<networkprinting::Call> resumedBegin(const localPrintFlow& flow, std::string_view fingerprint,
                                           const networkprinting::Actor& actor, const networkprinting::Call&) {
  // Another workstation's flow blocks printing until its own actor resumes or settles it.
  if (!sameWorkstation(flow.Actor, actor) || flow.Fingerprint != fingerprint) return Fail(pending());
  // The stored call is returned instead of the new one, so the resumed request keeps the ID the
  // flow was begun with.
  std::optional<networkprinting::Call> call = storedBegin(flow);
  if (!call) return Fail(networkprinting::errCoordinatorUnavailable);
  return *call;
}

bool touchesUnfinished(const localPrintFlow& flow, const networkprinting::Call& call) {
  // Equal flags mean that both or neither of request and batch are set, and then the documents
  // wanted cannot be told. The doubtful cases count as touching, because a wrong "no" could print
  // a document twice.
  if (call.Request.has_value() == call.Batch.has_value()) return true;
  // Reprints and product documents are not described by the order and type pairs compared below.
  if (!call.ReprintID.empty() || !call.Product.empty()) return true;
  // Without plans it is unknown which documents the flow stands for.
  if (flow.Plans.empty()) return true;
  std::set<std::pair<std::string, documents::Type>> pairs;
  if (call.Request) {
    pairs.emplace(call.Request->Order, call.Request->Doc);
  } else {
    for (const std::string& order : call.Batch->Orders) {
      // A batch asks for every document type of every order: orders B-1 and A-3 with two types
      // give four pairs.
      for (const printing::BatchDocument& doc : call.Batch->Documents) pairs.emplace(order, doc.Doc);
    }
  }
  // Results follow the order of the plans, so their count is the index of the first plan without
  // one. With three plans and one result, plans 1 and 2 are checked.
  for (std::size_t i = flow.Results.size(); i < flow.Plans.size(); ++i) {
    if (pairs.contains({flow.Plans[i].Order, flow.Plans[i].Doc})) return true;
  }
  return false;
}

bool networkDesktopPrinting::answeredJustNow(const std::optional<localPrintFlow>& stored, std::string_view fingerprint,
                                             const networkprinting::Actor& actor) const {
  // Unlike a resumption, a repetition is the same user's.
  return stored && sameWorkstation(stored->Actor, actor) && stored->Actor.UserID == actor.UserID &&
         stored->Fingerprint == fingerprint && !stored->FinishedAt.IsZero() &&
         now().Sub(stored->FinishedAt) < kPrintFlowRepeatWindow;
}

Result<localPrintFlow> networkDesktopPrinting::retireLegacyPrintFlow(const Context& ctx, const localPrintFlow& flow) {
  auto state = hardware_->localPrintState(ctx);
  if (!state) return Fail(state.error());
  // An outcome that still waits for its receipt must be reported first; ending the flow now would
  // cut it off from its plan.
  if (*state && !(*state)->Acknowledged) return Fail(kErrLocalPrintUnreceipted);
  std::optional<localPrintFlow> retired = cloneLocalPrintFlow(flow);
  if (!retired) return Fail(networkprinting::errCoordinatorUnavailable);
  retired->TerminalCode = "internal.unavailable";
  retired->FinishedAt = now();
  // The passed flow is the expected value of the swap, so it must be the one the slot holds now.
  // The coordinator is not contacted.
  if (Error err = hardware_->savePrintFlow(ctx, flow, *retired)) return Fail(err);
  log::Warn("print: retired an unfinished print flow sealed by an earlier version",
            log::Int("documents", static_cast<std::int64_t>(flow.Plans.size())),
            log::Int("completed", static_cast<std::int64_t>(flow.Results.size())));
  return *retired;
}

Result<std::optional<localPrintFlow>> networkDesktopPrinting::settleForOtherRequest(const Context& ctx,
                                                                                    const localPrintFlow& stored,
                                                                                    const networkprinting::Call& call) {
  // Printing the new request now could print a document of the old flow a second time.
  if (touchesUnfinished(stored, call)) return Fail(pending());
  auto state = hardware_->localPrintState(ctx);
  // From here to the end of the flow each failure is reported as print.pending, so the new request
  // stays blocked and the steps already journaled remain.
  if (!state) return Fail(pending());
  localPrintFlow flow = stored;
  if (*state && !(*state)->Acknowledged) {
    // The outcome of the local print is reported before the rest is cancelled.
    const app::localPrintState& s = **state;
    // The unreceipted print must belong to the first plan without a result, and its outcome must
    // be known.
    const std::size_t i = flow.Results.size();
    if (i >= flow.Plans.size() || !s.Result) return Fail(pending());
    // The document digest is taken from the local state itself, so this comparison is about the
    // other parts of the identity.
    if (!(s.Identity == printFlowIdentity(flow, i, s.Identity.DocumentDigest))) return Fail(pending());
    auto accepted = complete(ctx, flow, i, localPrintWireResult(*s.Result));
    if (!accepted) return Fail(pending());
    std::optional<localPrintFlow> appended = cloneLocalPrintFlow(flow);
    if (!appended) return Fail(pending());
    appended->Results.push_back(std::move(*accepted));
    // The accepted result is journaled before the cancellation. If the cancellation then fails, a
    // later attempt finds the result in the flow.
    if (hardware_->savePrintFlow(ctx, flow, *appended)) return Fail(pending());
    // The local flow must again equal the slot, because finishPrintFlow uses it as the expected
    // value of its swap.
    flow = std::move(*appended);
  }
  // With a result for every plan nothing is left to cancel, and the flow is just finished.
  if (!flow.Plans.empty() && flow.Results.size() < flow.Plans.size()) {
    auto answer = exchange(ctx, printFlowCall(networkprinting::kActionCancel, flow));
    if (!answer || !printFlowCancelled(flow, *answer)) return Fail(pending());
  }
  if (finishPrintFlow(ctx, flow, printing::kCodePending)) return Fail(pending());
  log::Warn("print: closed an unclear print flow for another request",
            log::Int("documents", static_cast<std::int64_t>(flow.Plans.size())),
            log::Int("completed", static_cast<std::int64_t>(flow.Results.size())));
  // The flow is read back from the journal, so the caller gets the finished form with its terminal
  // code and end time, which the local variable lacks.
  return hardware_->printFlow(ctx);
}

}  // namespace veltrano::app
