/*
 * Answers the HTTP requests for checking, confirming, rejecting and assigning prescriptions. The
 * handlers pass a request through a chain of gates: the needed service and the session's pharmacy,
 * the body, for the actions also the pharmacy's workflow policy, and then the domain call. A gate
 * that fails has already written the answer, so the handler must return at once. Errors of the
 * domain calls go through one mapping, while failures of single prescriptions travel inside a 200
 * answer. Registration bundles the dependencies into one constant object that the routes share.
 */
#include "server/internal/httpapi/prescriptions_routes.h"

#include <functional>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/cachepending.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void prescriptionIDsRequest::JsonFields(json::Fields<prescriptionIDsRequest>& f) {
  f.Field("prescriptionIds", &prescriptionIDsRequest::prescriptionIds);
}

void prescriptionConfirmRequest::JsonFields(json::Fields<prescriptionConfirmRequest>& f) {
  f.Field("prescriptionIds", &prescriptionConfirmRequest::prescriptionIds);
  f.Embed(&prescriptionConfirmRequest::mail);
  f.Field("acceptUnknownStock", &prescriptionConfirmRequest::acceptUnknownStock);
}

void prescriptionStatusRequest::JsonFields(json::Fields<prescriptionStatusRequest>& f) {
  f.Embed(&prescriptionStatusRequest::mail);
  f.Field("prescriptionIds", &prescriptionStatusRequest::prescriptionIds);
  f.Field("status", &prescriptionStatusRequest::status);
}

void prescriptionItemVerdictView::JsonFields(json::Fields<prescriptionItemVerdictView>& f) {
  f.Field("position", &prescriptionItemVerdictView::position);
  f.Field("name", &prescriptionItemVerdictView::name);
  f.Field("catalogId", &prescriptionItemVerdictView::catalogId, json::kOmitEmpty);
  f.Field("available", &prescriptionItemVerdictView::available);
  f.Field("reason", &prescriptionItemVerdictView::reason);
  f.Field("requestedGrams", &prescriptionItemVerdictView::requestedGrams);
  f.Field("availableGrams", &prescriptionItemVerdictView::availableGrams);
}

void prescriptionCheckRowView::JsonFields(json::Fields<prescriptionCheckRowView>& f) {
  f.Field("prescriptionId", &prescriptionCheckRowView::prescriptionId);
  f.Field("found", &prescriptionCheckRowView::found);
  f.Field("reason", &prescriptionCheckRowView::reason, json::kOmitEmpty);
  f.Field("items", &prescriptionCheckRowView::items);
}

void prescriptionCheckView::JsonFields(json::Fields<prescriptionCheckView>& f) {
  f.Field("results", &prescriptionCheckView::results);
}

// The fields marked kOmitEmpty are dropped when they hold nothing, so a client has to read a
// missing "queued" or "simulated" as false. The unmarked ones are written in each result, even
// when the reason is empty.
void prescriptionOutcomeView::JsonFields(json::Fields<prescriptionOutcomeView>& f) {
  f.Field("prescriptionId", &prescriptionOutcomeView::prescriptionId);
  f.Field("ok", &prescriptionOutcomeView::ok);
  f.Field("status", &prescriptionOutcomeView::status);
  f.Field("reason", &prescriptionOutcomeView::reason);
  f.Field("simulated", &prescriptionOutcomeView::simulated, json::kOmitEmpty);
  f.Field("queued", &prescriptionOutcomeView::queued, json::kOmitEmpty);
  f.Field("jobId", &prescriptionOutcomeView::jobId, json::kOmitEmpty);
  f.Field("unknownStockCatalogIds", &prescriptionOutcomeView::unknownStockCatalogIds, json::kOmitEmpty);
}

void prescriptionOutcomesView::JsonFields(json::Fields<prescriptionOutcomesView>& f) {
  f.Field("confirmed", &prescriptionOutcomesView::confirmed);
  f.Field("results", &prescriptionOutcomesView::results);
}

void prescriptionAssignmentRequest::JsonFields(json::Fields<prescriptionAssignmentRequest>& f) {
  f.Embed(&prescriptionAssignmentRequest::selection);
  f.Field("version", &prescriptionAssignmentRequest::version);
}

void queuedAssignmentView::JsonFields(json::Fields<queuedAssignmentView>& f) {
  f.Field("jobId", &queuedAssignmentView::jobId);
  f.Field("queued", &queuedAssignmentView::queued);
}

namespace {

constexpr std::string_view kOverrideMessage =
    "prescriptions: confirmation attempted despite unknown Partner stock (pharmacist override)";

// Divides as floating point to keep fractions of a gram: 1250 mg become 1.25, where integer
// division would give 1.
double gramsOf(prescriptions::Weight w) { return static_cast<double>(w.Milligrams()) / 1000.0; }

// The service's absence, then the session's pharmacy; false when answered.
std::pair<tenant::ID, bool> prescriptionTenant(http::ResponseWriter& w, const http::Request& r, bool available) {
  // The service is checked before the session, so its absence is answered whatever the login
  // state. Handlers rely on this gate when they later dereference the inbox or the assignment
  // without a null check of their own.
  if (!available) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return sessionTenantOrUnknown(w, r);
}

// Answers 200 even when single prescriptions failed; the client has to look at each result. The
// confirmed counter needs both OK and the status "confirmed": with one confirmed, one failed and
// one successfully canceled prescription it reads 1, while results holds 3 entries in the order of
// the outcomes.
void answerOutcomes(http::ResponseWriter& w, const std::vector<prescriptions::Outcome>& outcomes) {
  prescriptionOutcomesView view;
  for (const prescriptions::Outcome& o : outcomes) {
    if (o.OK && o.Status.String() == prescriptions::kStatusConfirmed.String()) ++view.confirmed;
    // The values are matched to the view's members by position. Simulated and Queued are
    // neighbours used as flags, so a reordering of the view's members could swap them without a
    // compile error.
    view.results.push_back(
        {o.PrescriptionID, o.OK, o.Status.String(), o.Reason.String(), o.Simulated, o.Queued, o.JobID, o.UnknownStock});
  }
  // Runs before the JSON answer, because a mark on the response could come too late once status
  // and body are written.
  markCachePendingIfAny(w, outcomes, [](const prescriptions::Outcome& o) { return o.CachePending; });
  response::JSON(w, 200, view);
}

// The default fills sendMail and sendBcc separately, and only where the request leaves them out.
// Confirming passes true and a status change passes false, so a confirmation that sends just
// sendMail=false gets the policy {false, true}: no mail, but the BCC flag still set.
prescriptions::MailOptions mailOptionsOf(const mailRequest& m, bool by_default) {
  prescriptions::MailOptions mail;
  mail.Policy = prescriptions::MailPolicy{m.sendMail.value_or(by_default), m.sendBcc.value_or(by_default)};
  mail.TemplateID = m.mailTemplateId;
  mail.Subject = m.mailSubject;
  mail.Text = m.mailText;
  return mail;
}

bool validMail(http::ResponseWriter& w, const mailRequest& m) {
  if (Error err = m.validate()) {
    response::Error(w, err);
    return false;
  }
  return true;
}

}  // namespace

// The defaults stand in only for a reader that is not configured. A reader that fails passes its
// error on, so a pharmacy's own policy is not silently replaced by the defaults.
Result<workflow::Policy> readWorkflow(const Context& ctx, const tenant::ID& tenant, WorkflowReader* reader) {
  if (reader == nullptr) return workflow::Defaults();
  return reader->Workflow(ctx, tenant);
}

// Returns true only when the policy could be read and permits the action; a failed read blocks the
// action too. The policy is read anew on each call, so a changed setting counts from the next
// request. After false the response is already written and the caller must not write another.
bool workflowAction(http::ResponseWriter& w, const http::Request& r, const PrescriptionsDeps& deps,
                    const tenant::ID& tenant, std::string_view action) {
  auto policy = readWorkflow(r.Context(), tenant, deps.Workflow.get());
  if (!policy.has_value()) {
    response::Error(w, domainfault::PrescriptionKeepingChain(policy.error()));
    return false;
  }
  if (!policy->PrescriptionAction(action)) {
    response::Error(w, apperr::New("resource.precondition_failed"));
    return false;
  }
  return true;
}

// Yields one row per check, in the order of the checks. A prescription that was not found keeps
// its row, with found false and the reason, so the client can match the answer to the ids it sent.
std::vector<prescriptionCheckRowView> prescriptionCheckRows(
    const std::vector<prescriptions::PrescriptionCheck>& checks) {
  std::vector<prescriptionCheckRowView> rows;
  rows.reserve(checks.size());
  for (const prescriptions::PrescriptionCheck& c : checks) {
    prescriptionCheckRowView row{c.PrescriptionID, c.Found, c.Reason.String(), {}};
    for (const prescriptions::ItemVerdict& v : c.Items) {
      // Filled by position as well: the requested weight must stay ahead of the available one,
      // since both are doubles and a swap would compile.
      row.items.push_back(
          {v.Position, v.Name, v.CatalogID, v.OK, v.Reason.String(), gramsOf(v.Requested), gramsOf(v.Available)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Leaves a trace of each outcome that went ahead with unknown stock, and skips those with no such
// catalog ids. Failed attempts are logged too, which is why the message speaks of an attempt.
// Without a session the user id is logged as empty text rather than dropping the entry.
void logUnknownStockOverrides(const http::Request& r, const PrescriptionsDeps& deps, const tenant::ID& tenant,
                              const std::vector<prescriptions::Outcome>& outcomes) {
  const log::Logger logger = deps.Log ? *deps.Log : log::Default();
  auto session = SessionFrom(r.Context());
  const std::string user = session ? session->Subject : "";
  for (const prescriptions::Outcome& o : outcomes) {
    if (o.UnknownStock.empty()) continue;
    // Queued is tested first, so an outcome that is both queued and OK is logged as "queued" and
    // not as already confirmed.
    const char* outcome = o.Queued ? "queued" : o.OK ? "confirmed" : "failed";
    logger.Info(kOverrideMessage, log::String("userId", user), log::String("tenant", tenant.String()),
                log::String("prescriptionId", o.PrescriptionID), log::Any("catalogIds", o.UnknownStock),
                log::String("outcome", outcome), log::String("reason", o.Reason.String()),
                log::Bool("queued", o.Queued));
  }
}

// Asks for no workflow action, unlike the other handlers here: it only reports stock verdicts, so
// the check works even where the policy forbids accepting.
void handlePrescriptionAvailability(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps) {
  auto [pharmacy, ok] = prescriptionTenant(w, r, deps.Inbox != nullptr);
  if (!ok) return;
  prescriptionIDsRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto checks = deps.Inbox->Check(r.Context(), pharmacy, body.prescriptionIds);
  if (!checks.has_value()) {
    response::Error(w, domainfault::PrescriptionKeepingChain(checks.error()));
    return;
  }
  response::JSON(w, 200, prescriptionCheckView{prescriptionCheckRows(*checks)});
}

void handlePrescriptionConfirm(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps) {
  auto [pharmacy, ok] = prescriptionTenant(w, r, deps.Inbox != nullptr);
  if (!ok) return;
  prescriptionConfirmRequest body;
  if (!response::DecodeJSON(w, r, body) || !validMail(w, body.mail)) return;
  // Comes after the body checks, so a malformed request is answered without reading the policy,
  // and before the inbox call, so a forbidden confirmation changes nothing.
  if (!workflowAction(w, r, deps, pharmacy, "accept")) return;
  prescriptions::ConfirmOptions options{mailOptionsOf(body.mail, true), body.acceptUnknownStock};
  auto outcomes = deps.Inbox->Confirm(r.Context(), pharmacy, body.prescriptionIds, options);
  if (!outcomes.has_value()) {
    response::Error(w, domainfault::PrescriptionKeepingChain(outcomes.error()));
    return;
  }
  // Reached only when the call as a whole succeeded. It runs before the answer is written, and
  // outcomes that failed one by one are still among those logged.
  logUnknownStockOverrides(r, deps, pharmacy, *outcomes);
  answerOutcomes(w, *outcomes);
}

void handlePrescriptionStatus(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps) {
  auto [pharmacy, ok] = prescriptionTenant(w, r, deps.Inbox != nullptr);
  if (!ok) return;
  prescriptionStatusRequest body;
  if (!response::DecodeJSON(w, r, body) || !validMail(w, body.mail)) return;
  const prescriptions::Status status(body.status);
  // Refuses a status that may not be written before the policy or the inbox is asked, naming the
  // parameter in the fault.
  if (!status.Writable()) {
    response::Error(w, apperr::InvalidParameter("status"));
    return;
  }
  // The "reject" action guards each writable status on this route, not just a cancellation. A
  // pharmacy whose policy lacks it cannot set any status here.
  if (!workflowAction(w, r, deps, pharmacy, "reject")) return;
  auto outcomes =
      deps.Inbox->SetStatus(r.Context(), pharmacy, body.prescriptionIds, status, mailOptionsOf(body.mail, false));
  if (!outcomes.has_value()) {
    response::Error(w, domainfault::PrescriptionKeepingChain(outcomes.error()));
    return;
  }
  logUnknownStockOverrides(r, deps, pharmacy, *outcomes);
  answerOutcomes(w, *outcomes);
}

void handlePrescriptionAssignmentPreview(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps) {
  auto [pharmacy, ok] = prescriptionTenant(w, r, deps.Assignment != nullptr);
  if (!ok) return;
  prescriptions::AssignmentSelection selection;
  if (!response::DecodeJSON(w, r, selection)) return;
  // The preview needs the same "assign" action as the assignment itself, so nobody is shown a
  // preview of a step the policy would then refuse.
  if (!workflowAction(w, r, deps, pharmacy, "assign")) return;
  auto preview = deps.Assignment->Preview(r.Context(), pharmacy, selection);
  if (!preview.has_value()) {
    response::Error(w, domainfault::PrescriptionKeepingChain(preview.error()));
    return;
  }
  response::JSON(w, 200, *preview);
}

void handlePrescriptionAssignment(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps) {
  auto [pharmacy, ok] = prescriptionTenant(w, r, deps.Assignment != nullptr);
  if (!ok) return;
  prescriptionAssignmentRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  if (!workflowAction(w, r, deps, pharmacy, "assign")) return;
  // The hold check needs both the order dependencies and an order number in the request; without
  // either, the assignment goes ahead unchecked by this step.
  if (deps.Orders && !body.selection.OrderNumber.empty()) {
    // A number the order domain refuses is the assignment's to report.
    if (auto number = orders::ParseOrderNumber(body.selection.OrderNumber); number.has_value()) {
      // Has to precede Assign: a refusal here ends the request before anything is assigned or
      // queued.
      if (Error err = refuseHeldElsewhere(*deps.Orders, r, pharmacy, *number)) {
        response::Error(w, err);
        return;
      }
    }
  }
  auto state = deps.Assignment->Assign(r.Context(), pharmacy, body.selection, body.version);
  if (!state.has_value()) {
    // A queued write arrives through the error side of the result although it is no failure. It
    // must be picked out before the general mapping, or the client would get a fault instead of a
    // 200 with the job id and queued set to true.
    if (const auto* queued = errors::As<zeredivawrites::Queued>(state.error())) {
      response::JSON(w, 200, queuedAssignmentView{queued->JobID, true});
      return;
    }
    response::Error(w, domainfault::PrescriptionKeepingChain(state.error()));
    return;
  }
  response::JSON(w, 200, *state);
}

// Registers the routes whatever is null. A missing inbox or assignment shows only when a request
// arrives and its handler answers that the service is unavailable; a missing workflow reader means
// the default policy, and missing order dependencies skip the hold check.
void RegisterPrescriptions(recordingMux& mux, std::shared_ptr<ZeredivaWriteQueue> writes,
                           std::shared_ptr<WorkflowReader> workflow, std::shared_ptr<PrescriptionAssignment> assignment,
                           std::shared_ptr<const OrdersDeps> orders, std::shared_ptr<PrescriptionInbox> inbox,
                           std::optional<log::Logger> log) {
  // Filled by position, so the arguments must follow the member order of PrescriptionsDeps.
  auto deps = std::make_shared<const PrescriptionsDeps>(PrescriptionsDeps{std::move(writes), std::move(workflow),
                                                                          std::move(assignment), std::move(orders),
                                                                          std::move(inbox), std::move(log)});
  using handler = void (*)(http::ResponseWriter&, http::Request&, const PrescriptionsDeps&);
  const std::pair<const char*, handler> routes[] = {
      {"GET /api/v1/prescriptions", handlePrescriptionList},
      {"POST /api/v1/prescriptions/availability", handlePrescriptionAvailability},
      {"POST /api/v1/prescriptions/confirm", handlePrescriptionConfirm},
      {"POST /api/v1/prescriptions/status", handlePrescriptionStatus},
      {"POST /api/v1/prescriptions/assignment-preview", handlePrescriptionAssignmentPreview},
      {"PUT /api/v1/prescriptions/assignment", handlePrescriptionAssignment},
  };
  for (const auto& [pattern, h] : routes) {
    // Captures the shared pointer by value, which keeps the dependencies alive after this function
    // returns. The handler pointer is copied too, because the routes array is a local that ends
    // with the call.
    mux.HandleFunc(pattern, [deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *deps); });
  }
}

}  // namespace veltrano::httpapi
