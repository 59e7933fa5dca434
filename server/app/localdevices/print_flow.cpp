// The workstation's print service: begin or resume a flow at the coordinator, print what remains, and
// turn the finished flow into the outcome of the request.
#include "server/app/localdevices/print_flow.h"

#include <utility>

#include "base/defer.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/rand.h"
#include "base/secret.h"
#include "server/app/localdevices/print_flow_settlement.h"
#include "server/internal/apperr/registry.h"

namespace veltrano::app {
namespace {

// Takes a print request through one path under one lock: a call is built and digested, the stored
// flow is answered again, resumed or replaced, and the remaining documents are printed in plan
// order. run() drives that path, with storedFlowFor, beginFlow, acceptBegin and printRemaining as
// its stages. A flow is changed on a clone and saved together with the version it follows, so
// memory and journal move in step and a flow cut short keeps its results. The free functions at
// the end turn the flow, or the error that stopped it, into the caller's answer. A thin adapter
// offers the same requests to the HTTP routes.
bool finished(const std::optional<localPrintFlow>& flow) { return !flow || !flow->FinishedAt.IsZero(); }

// The printing error a result stands for.
printing::Error resultFault(const networkprinting::Result& r) {
  printing::Error e(r.Code);
  e.Reason = r.Reason;
  e.PaperMismatch = r.PaperMismatch;
  e.MediaSelection = r.MediaSelection;
  return e;
}

// The terminal code of a begin the coordinator refused: the printing error's code, else the application
// code, else "internal.unavailable"; a code outside the error table could never be journaled.
std::string refusalCode(const Error& err) {
  std::string code = "internal.unavailable";
  // The printing error is looked for first, so its code wins when the error could also be read as
  // an application error.
  if (const auto* p = errors::As<printing::Error>(err)) {
    code = p->Code;
  } else if (auto app = apperr::From(err)) {
    code = app->Code();
  }
  return apperr::StatusFor(code) ? code : "internal.unavailable";
}

// Orders finished among the flow's results: a result whose plan is the last, or whose next plan is of
// another order.
std::int64_t finishedOrders(const localPrintFlow& flow) {
  // Plans of one order must be adjacent, and there may be no more results than plans. With plans
  // for orders A, A, B, one result gives 0, two give 1 because the next plan is B's, and three
  // give 2.
  std::int64_t done = 0;
  for (std::size_t k = 0; k < flow.Results.size(); ++k) {
    // The test for the last plan has to come first, because there is no plan k + 1 to read there.
    if (k + 1 == flow.Plans.size() || flow.Plans[k + 1].Order != flow.Plans[k].Order) ++done;
  }
  return done;
}

// singleFlowOutcome can return a filled outcome together with an error. A Result holds one or the
// other, so the error wins and the outcome beside it is dropped.
Result<printing::Outcome> answered(std::pair<printing::Outcome, Error> single) {
  if (single.second) return Fail(single.second);
  return single.first;
}

// Holds nothing but the shared pointer; the flow lock and the progress board belong to the object
// behind it, so several adapters over one object still print one flow at a time.
class localPrintService final : public httpapi::LocalPrintService {
 public:
  explicit localPrintService(std::shared_ptr<networkDesktopPrinting> printing) : printing_(std::move(printing)) {}
  Result<printing::Outcome> Do(const Context& ctx, const tenant::ID& pharmacy, const printing::Request& request,
                               const printing::Intent& intent) override {
    return answered(printing_->Do(ctx, pharmacy, request, intent));
  }
  Result<printing::Document> Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& key,
                                      const printing::Intent& intent) override {
    return printing_->Specimen(ctx, pharmacy, key, intent);
  }
  Result<printing::BatchRun> Batch(const Context& ctx, const tenant::ID& pharmacy,
                                   const printing::BatchRequest& request, const printing::Intent& intent) override {
    return printing_->Batch(ctx, pharmacy, request, intent);
  }
  std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID& pharmacy, const std::string& run) override {
    return printing_->BatchProgress(pharmacy, run);
  }
  Result<printing::Outcome> Reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& entry,
                                    const printing::Intent& intent) override {
    return answered(printing_->Reprint(ctx, pharmacy, entry, intent));
  }
  Result<printing::Outcome> ProductTypeDocument(const Context& ctx, const tenant::ID& pharmacy,
                                                const products::Key& key, products::DocumentKind document,
                                                const stations::StationID& station,
                                                const printing::Intent& intent) override {
    // The key is passed on as its text form, which ends up as the "key" string of the call's
    // product JSON.
    return answered(printing_->ProductTypeDocument(ctx, pharmacy, key.String(), document, station, intent));
  }

 private:
  std::shared_ptr<networkDesktopPrinting> printing_;
};

}  // namespace

std::shared_ptr<httpapi::LocalPrintService> localPrintServiceOf(std::shared_ptr<networkDesktopPrinting> printing) {
  return std::make_shared<localPrintService>(std::move(printing));
}

// A null clock, the default in the header, selects the system clock. The clock matters here
// because now() stamps the end of a printed flow with it.
networkDesktopPrinting::networkDesktopPrinting(std::shared_ptr<desktopPrintServer> api,
                                               std::shared_ptr<networkLocalHardware> hardware,
                                               std::shared_ptr<time::Clock> clock)
    : api_(std::move(api)),
      hardware_(std::move(hardware)),
      progress_(printing::NewRunBoard()),
      clock_(clock ? std::move(clock) : time::SystemClock()) {}

// ---- The print requests ----

std::pair<printing::Outcome, Error> networkDesktopPrinting::single(const Context& ctx, const tenant::ID& tenant,
                                                                   const printing::Intent& intent,
                                                                   networkprinting::Call call) {
  // run() fills in the action, the profile and the ID itself, so the callers of this helper set
  // only the kind and the fields that belong to it.
  auto [flow, err] = run(ctx, tenant, intent, std::move(call));
  return singleFlowOutcome(flow, err);
}

std::pair<printing::Outcome, Error> networkDesktopPrinting::Do(const Context& ctx, const tenant::ID& tenant,
                                                               const printing::Request& request,
                                                               const printing::Intent& intent) {
  networkprinting::Call call;
  call.Kind = std::string(networkprinting::kKindSingle);
  call.Request = request;
  return single(ctx, tenant, intent, std::move(call));
}

std::pair<printing::Outcome, Error> networkDesktopPrinting::Reprint(const Context& ctx, const tenant::ID& tenant,
                                                                    const std::string& entry,
                                                                    const printing::Intent& intent) {
  networkprinting::Call call;
  call.Kind = std::string(networkprinting::kKindReprint);
  call.ReprintID = entry;
  // run() reads the intent only to decide the delivery, so the printer chosen for the reprint has
  // to be copied into the call to reach the coordinator.
  call.ReprintPrinter = intent.ReprintPrinter;
  return single(ctx, tenant, intent, std::move(call));
}

std::pair<printing::Outcome, Error> networkDesktopPrinting::ProductTypeDocument(
    const Context& ctx, const tenant::ID& tenant, const std::string& product, products::DocumentKind kind,
    const stations::StationID&, const printing::Intent& intent) {
  networkprinting::Call call;
  call.Kind = std::string(networkprinting::kKindProduct);
  // Both values go through json::Quoted, so a quote or backslash in the product key cannot break
  // the object. A key abc gives {"key":"abc","document":...}.
  call.Product = json::RawMessage("{\"key\":" + json::Quoted(product) +
                                  ",\"document\":" + json::Quoted(products::String(kind)) + "}");
  return single(ctx, tenant, intent, std::move(call));
}

Result<printing::BatchRun> networkDesktopPrinting::Batch(const Context& ctx, const tenant::ID& tenant,
                                                         const printing::BatchRequest& request,
                                                         const printing::Intent& intent) {
  networkprinting::Call call;
  call.Kind = std::string(networkprinting::kKindBatch);
  call.Batch = request;
  auto [flow, err] = run(ctx, tenant, intent, std::move(call));
  // The error here concerns the flow as a whole. Documents that failed are reported inside the
  // run, whereas singleFlowOutcome returns a failed document as an error.
  return batchFlowOutcome(flow, err);
}

Result<printing::Document> networkDesktopPrinting::Specimen(const Context&, const tenant::ID&, const std::string&,
                                                            const printing::Intent&) {
  // Refused at once, without the lock or the journal, so the answer does not wait for a flow that
  // is printing.
  return Fail(printing::Error(printing::kCodeMethodNotAllowed));
}

std::pair<printing::RunProgress, bool> networkDesktopPrinting::BatchProgress(const tenant::ID& tenant,
                                                                             const std::string& run) const {
  return progress_->Progress(tenant, run);
}

// ---- The flow ----

std::pair<std::optional<localPrintFlow>, Error> networkDesktopPrinting::run(const Context& ctx,
                                                                            const tenant::ID& tenant,
                                                                            const printing::Intent& intent,
                                                                            networkprinting::Call call) {
  using out = std::pair<std::optional<localPrintFlow>, Error>;
  // Decided before anything else: a delivery other than printing is turned away without waiting
  // for the lock or touching the journal.
  auto delivery = printing::DecideDelivery(intent);
  if (!delivery) return out{std::nullopt, delivery.error()};
  if (*delivery != printing::Delivery::kPrint) {
    return out{std::nullopt, printing::Error(printing::kCodeMethodNotAllowed)};
  }
  auto actor = api_->VerifiedLocalActor(ctx);
  if (!actor) return out{std::nullopt, actor.error()};
  // The tenant of the request must be the one the verified actor belongs to, and the actor must
  // come from a known device; otherwise the request is forbidden.
  if (actor->Principal.Tenant != tenant || actor->DeviceID.empty()) {
    return out{std::nullopt, apperr::Forbidden("authz.forbidden")};
  }
  // One flow at a time; a request waits as long as its own context lasts.
  if (Error err = mu.LockContext(ctx)) return out{std::nullopt, err};
  // Created only after the lock was obtained, so a wait that failed does not release a lock it
  // never held. From here on, each return releases it.
  const Defer unlock([&] { mu.Unlock(); });
  // The device must still be paired and the user signed in now that the flow really starts.
  if (auto again = api_->VerifiedLocalActor(ctx); !again) return out{std::nullopt, again.error()};
  auto profile = hardware_->PrintProfile(ctx, tenant, actor->Workstation);
  if (!profile) return out{std::nullopt, profile.error()};
  // Action and profile are set before the digest is taken. The ID is emptied so that the same
  // request made twice gives the same fingerprint, although each new flow gets a random ID.
  call.Action = std::string(networkprinting::kActionBegin);
  call.Profile = *profile;
  call.ID.clear();
  auto fingerprint = networkprinting::DigestBegin(call);
  if (!fingerprint) return out{std::nullopt, fingerprint.error()};
  // The last field, the generation, stays empty because only the coordinator can supply it;
  // acceptBegin takes it over from the answer.
  const networkprinting::Actor beginActor{tenant.String(), actor->DeviceID, actor->Workstation.String(), actor->UserID,
                                          ""};

  auto stored = storedFlowFor(ctx, *fingerprint, beginActor, call);
  if (!stored) return out{std::nullopt, stored.error()};
  localPrintFlow flow;
  networkprinting::Call send;
  // finished() is also true when nothing is stored, so *stored can be empty in this branch and is
  // handed on as an optional.
  if (finished(*stored)) {
    // A repeated click gets the first outcome instead of a second print.
    if (answeredJustNow(*stored, *fingerprint, beginActor)) {
      // An empty code means the flow ran to its end, since printRemaining sets only the finishing
      // time. A flow closed by a refusal or a cancellation carries a code, and the repeated
      // request gets that same error again.
      const std::string& code = (*stored)->TerminalCode;
      return out{*stored, code.empty() ? Error() : Error(apperr::New(code))};
    }
    auto begun = beginFlow(ctx, *stored, *fingerprint, beginActor, std::move(call));
    if (!begun) return out{std::nullopt, begun.error()};
    flow = std::move(begun->first);
    send = std::move(begun->second);
  } else {
    // The stored flow goes on with its own ID, digest, plans and results, so printing continues
    // after the last journaled result instead of at the first document.
    auto resumed = resumedBegin(**stored, *fingerprint, beginActor, call);
    if (!resumed) return out{std::nullopt, resumed.error()};
    flow = **stored;
    send = std::move(*resumed);
  }

  auto answer = exchange(ctx, send);
  if (!answer) return out{std::nullopt, refusedBegin(ctx, flow, answer.error())};
  // Later steps must use the admitted flow, not flow: it holds the actor with its generation and
  // the plans, and the answers for each document are compared with both.
  auto admitted = acceptBegin(ctx, flow, beginActor, *answer);
  if (!admitted) return out{std::nullopt, admitted.error()};
  // The server gave the flow up before anything was prepared.
  if (answer->State == networkprinting::kAnswerCancelled) {
    // The cancellation is checked against the flow's actor and plans, so it needs the flow as
    // acceptBegin left it.
    return out{std::nullopt, cancelUnpreparedFlow(ctx, *admitted)};
  }
  printing::RunBoard::Finish leave = [] {};
  // send is read here, not call, because call has been moved from when a new flow was begun.
  if (send.Batch) {
    leave = progress_->Begin(tenant, send.Batch->RunID, static_cast<std::int64_t>(send.Batch->Orders.size()));
  }
  // Declared after the unlock guard and therefore run before it: the batch leaves the progress
  // board while the flow lock is still held, whether printing succeeded or failed.
  const Defer off([&] {
    if (leave) leave();
  });
  auto done = printRemaining(ctx, tenant, std::move(*admitted), send);
  // The journaled flow stays unfinished with the results it has, so the next request finds it in
  // storedFlowFor and resumes or settles it.
  if (!done) return out{std::nullopt, done.error()};
  return out{std::move(*done), Error()};
}

Result<std::optional<localPrintFlow>> networkDesktopPrinting::storedFlowFor(const Context& ctx,
                                                                            std::string_view fingerprint,
                                                                            const networkprinting::Actor& actor,
                                                                            const networkprinting::Call& call) {
  auto stored = hardware_->printFlow(ctx);
  if (!stored) return Fail(stored.error());
  std::optional<localPrintFlow> flow = std::move(*stored);
  // A legacy flow is retired before the comparison below, which then works on whatever the
  // retirement left. Reading *flow is valid because a missing flow counts as finished.
  if (!finished(flow) && legacySealedPrintFlow(*flow)) {
    auto retired = retireLegacyPrintFlow(ctx, *flow);
    if (!retired) return Fail(retired.error());
    flow = std::move(*retired);
  }
  // The user is not compared: an unfinished flow of one user is also settled when another user at
  // the same workstation asks for something else. With an equal fingerprint, or with another
  // tenant, device or workstation, the flow is returned unfinished and resumedBegin decides.
  if (!finished(flow) && flow->Actor.Tenant == actor.Tenant && flow->Actor.DeviceID == actor.DeviceID &&
      flow->Actor.Workstation == actor.Workstation && flow->Fingerprint != fingerprint) {
    return settleForOtherRequest(ctx, *flow, call);
  }
  return flow;
}

Result<std::pair<localPrintFlow, networkprinting::Call>> networkDesktopPrinting::beginFlow(
    const Context& ctx, const std::optional<localPrintFlow>& stored, std::string_view fingerprint,
    const networkprinting::Actor& actor, networkprinting::Call call) {
  auto id = rand::HexToken(16);
  if (!id) return Fail(id.error());
  call.ID = std::move(*id);
  // Taken after the ID was set, unlike the fingerprint that run() computed with an empty ID.
  auto digest = networkprinting::DigestBegin(call);
  if (!digest) return Fail(digest.error());
  auto text = json::Marshal(call);
  if (!text) return Fail(text.error());
  // The serialized call is wiped on each return from here, including a failed save. The guard is
  // declared after the text, so it runs before the text is destroyed.
  secret::WipeOnExit wipe(*text);
  localPrintFlow flow;
  flow.ID = call.ID;
  flow.Actor = actor;
  flow.Begin = *text;
  // Two digests are kept for two purposes: the fingerprint recognises the same request when it is
  // made again, and the digest ties the coordinator's answers to this one flow through their
  // RequestDigest.
  flow.Fingerprint = std::string(fingerprint);
  flow.Digest = std::move(*digest);
  // Nothing is sent before the flow is journaled.
  if (Error err = hardware_->savePrintFlow(ctx, stored, flow)) return Fail(err);
  return std::pair{std::move(flow), std::move(call)};
}

Error networkDesktopPrinting::refusedBegin(const Context& ctx, const localPrintFlow& flow, const Error& err) {
  // An admitted flow stays open to be resumed.
  if (!flow.Plans.empty()) return err;
  // Without plans no document can have been printed, so the flow is closed under the refusal's
  // code and a later request can begin a new one. If closing fails, that error is returned in
  // place of the refusal.
  if (Error finish = finishPrintFlow(ctx, flow, refusalCode(err))) return finish;
  return err;
}

Result<localPrintFlow> networkDesktopPrinting::acceptBegin(const Context& ctx, const localPrintFlow& flow,
                                                           const networkprinting::Actor& actor,
                                                           const networkprinting::Answer& answer) {
  // A resumed flow stays the flow of the user who began it.
  const networkprinting::Actor& a = answer.Actor;
  // Tenant, device and workstation are compared with the present request, the user with the stored
  // flow. A first answer may bring any generation that is not empty; a resumed flow must get the
  // one it already has. The total must be within range and equal the number of plans, so a total
  // of 3 with two plans is refused.
  const bool answers = a.Tenant == actor.Tenant && a.DeviceID == actor.DeviceID && a.Workstation == actor.Workstation &&
                       a.UserID == flow.Actor.UserID && answer.ID == flow.ID && answer.RequestDigest == flow.Digest &&
                       !a.Generation.empty() &&
                       (flow.Actor.Generation.empty() || a.Generation == flow.Actor.Generation) && answer.Total >= 1 &&
                       answer.Total <= networkprinting::kMaxDocuments &&
                       answer.Total == static_cast<std::int64_t>(answer.Plans.size());
  if (!answers) return Fail(networkprinting::errOutcomeConflict);
  // The change is made on a clone because savePrintFlow needs the unchanged flow as the version
  // being replaced.
  std::optional<localPrintFlow> admitted = cloneLocalPrintFlow(flow);
  if (!admitted) return Fail(networkprinting::errCoordinatorUnavailable);
  admitted->Actor = a;
  // Results belong to plans by position, so a resumed flow whose plans differ from the journaled
  // ones is refused rather than matched to the wrong documents.
  if (!admitted->Plans.empty() && !(admitted->Plans == answer.Plans)) return Fail(networkprinting::errOutcomeConflict);
  admitted->Plans = answer.Plans;
  // The plans are journaled before the first document is handled. From then on, refusedBegin
  // leaves the flow open when a begin fails.
  if (Error err = hardware_->savePrintFlow(ctx, flow, *admitted)) return Fail(err);
  return *admitted;
}

Result<localPrintFlow> networkDesktopPrinting::printRemaining(const Context& ctx, const tenant::ID& tenant,
                                                              localPrintFlow flow, const networkprinting::Call& call) {
  // The number of results is also the index of the next document: with two results for five plans,
  // printing goes on at index 2. This holds because exactly one result is appended per round.
  while (flow.Results.size() < flow.Plans.size()) {
    // Checked again for each document, since a long batch can outlast the pairing or the sign-in
    // it started with.
    if (auto actor = api_->VerifiedLocalActor(ctx); !actor) return Fail(actor.error());
    const std::size_t i = flow.Results.size();
    auto result = document(ctx, flow, i);
    if (!result) return Fail(result.error());
    std::optional<localPrintFlow> next = cloneLocalPrintFlow(flow);
    if (!next) return Fail(networkprinting::errCoordinatorUnavailable);
    next->Results.push_back(std::move(*result));
    // If this save fails or the process stops before it, the document is handled again next time.
    // document() asks for a receipt first, so one already completed is taken over without
    // printing.
    if (Error err = hardware_->savePrintFlow(ctx, flow, *next)) return Fail(err);
    // Progress moves only after the result is journaled, so the board does not run ahead of what a
    // resumed flow would know.
    if (call.Batch) progress_->Advance(tenant, call.Batch->RunID, finishedOrders(*next), next->Plans[i].Order);
    flow = std::move(*next);
  }
  // A flow interrupted after its last result skips the loop and only gets its finishing time here.
  // No terminal code is set, which marks it as run to the end.
  std::optional<localPrintFlow> done = cloneLocalPrintFlow(flow);
  if (!done) return Fail(networkprinting::errCoordinatorUnavailable);
  done->FinishedAt = now();
  if (Error err = hardware_->savePrintFlow(ctx, flow, *done)) return Fail(err);
  return *done;
}

// ---- Outcomes ----

std::pair<printing::Outcome, Error> singleFlowOutcome(const std::optional<localPrintFlow>& flow, const Error& err) {
  if (err) return {printing::Outcome{}, err};
  // A single flow must have exactly one result; none or several cannot be expressed as one
  // outcome.
  if (!flow || flow->Results.size() != 1) return {printing::Outcome{}, networkprinting::errCoordinatorUnavailable};
  const localPrintFlowResult& r = flow->Results[0];
  printing::Outcome o;
  o.Delivery = printing::Delivery::kPrint;
  o.Plan = r.Plan;
  // The state has one value, so at most one of these three flags is true. A failed or uncertain
  // document leaves all three false and is told apart by the error below.
  o.Printed = r.Result.State == networkprinting::kResultPrinted;
  o.Pending = r.Result.State == networkprinting::kResultPending;
  o.Deduplicated = r.Result.State == networkprinting::kResultDeduplicated;
  o.Simulated = r.Simulated;
  if (r.Result.State == networkprinting::kResultFailed || r.Result.State == networkprinting::kResultUncertain) {
    return {o, resultFault(r.Result)};
  }
  return {o, Error()};
}

Result<printing::BatchRun> batchFlowOutcome(const std::optional<localPrintFlow>& flow, const Error& err) {
  if (err) return Fail(err);
  printing::BatchRun run;
  if (!flow) return run;
  for (const localPrintFlowResult& r : flow->Results) {
    // A new order starts whenever the order changes from one result to the next. Results for A, A,
    // B give two entries, while A, B, A would give three, so this relies on the plans keeping an
    // order together.
    if (run.Orders.empty() || run.Orders.back().Order != r.Plan.Order) {
      printing::OrderOutcome order;
      order.Order = r.Plan.Order;
      run.Orders.push_back(std::move(order));
    }
    const std::string& state = r.Result.State;
    printing::DocumentOutcome d;
    d.Doc = r.Plan.Doc;
    d.Copies = r.Plan.Copies;
    // OK is wider than Printed: a deduplicated or simulated document is OK without having been
    // printed, and a printed one that carries a code is OK but not counted as Printed. A pending
    // one is neither.
    d.OK = state == networkprinting::kResultPrinted || state == networkprinting::kResultDeduplicated || r.Simulated;
    d.Printed = state == networkprinting::kResultPrinted && r.Result.Code.empty() && !r.Simulated;
    d.Code = r.Result.Code;
    if (!r.Result.Code.empty()) d.Fault = resultFault(r.Result);
    run.Orders.back().Documents.push_back(std::move(d));
    // One simulated document is enough to mark the whole run as simulated.
    run.Simulated = run.Simulated || r.Simulated;
  }
  // Computed last, because it needs the orders with all their documents.
  run.Summary = printing::SummariseBatch(run.Orders);
  return run;
}

}  // namespace veltrano::app
