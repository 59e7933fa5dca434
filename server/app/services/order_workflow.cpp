/*
 * Decides whether an order may be filled, printed, advanced or dispensed, and builds the write
 * options that complete a delivered order. Each admission reads the tenant's policy, tests the
 * order's facts against it and, except for dispensing, may then ask for the intake signature; a
 * refusal by the policy mostly carries a reason made of a prefix and the blocker's name. The
 * completion side goes from the tenant's setting to the shipping room's mail default and, only if
 * a mail is wanted, to a sendable template. Its retry rule and its log entry serve the caller once
 * a completion has failed.
 */
#include "server/app/services/order_workflow.h"

#include <array>

#include <re2/re2.h>

#include "base/text.h"
#include "server/app/common/tables.h"
#include "server/app/integrations/mail_cache.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/stages.h"
#include "server/internal/integrations/telemedicine/entities.h"

namespace veltrano::app {

namespace {

Error unavailable() { return apperr::New("internal.unavailable"); }
apperr::Error precondition() { return apperr::New("resource.precondition_failed"); }

apperr::Error refusal(std::string_view reason, std::string_view status = {}) {
  apperr::ParamMap params{{"reason", std::string(reason)}};
  // The parameter is left out rather than sent empty, so a client sees status only where it
  // explains the refusal.
  if (!status.empty()) params.emplace("status", std::string(status));
  return precondition().WithParams(apperr::MustParams(params));
}

// Manufactured and pickup ready need fulfilment evidence; the rest the filling check.
bool printableUnder(const workflow::Policy& policy, const orders::Order& order, const workflow::Facts& facts) {
  if (order.Status == orders::Status::kManufactured || order.Status == orders::Status::kPickupReady) {
    return policy.FulfilmentEvidence(facts);
  }
  return policy.FillingReady(facts);
}

}  // namespace

Error workflowRefusal(std::string_view reason, std::string_view status) { return refusal(reason, status); }

Result<workflow::Policy> policyWorkflow::policy(const Context& ctx, const tenant::ID& tenant) const {
  // A missing reader refuses the admission instead of falling back to a default policy.
  if (!reader_) return Fail(unavailable());
  return reader_->Workflow(ctx, tenant);
}

Error policyWorkflow::signature(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const {
  if (!intake_) return {};
  return intake_->checkSignature(ctx, tenant, order);
}

Error policyWorkflow::Filling(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const {
  auto p = policy(ctx, tenant);
  if (!p) return p.error();
  workflow::Facts facts = order.WorkflowFacts();
  // Clears the flag in the local copy only; the order keeps its pending state, which advancement
  // still refuses.
  facts.Pending = false;
  if (const std::string_view blocker = p->FillingBlocker(facts); !blocker.empty()) {
    // Status goes along only when it is the cause. A completed order gives reason
    // "filling_status_not_allowed" with status "complete", while a missing prescription gives
    // "filling_prescription_missing" and no status.
    return workflowRefusal("filling_" + std::string(blocker), blocker == "status_not_allowed" ? facts.Status : "");
  }
  Error err = signature(ctx, tenant, order);
  // Only a refused signature gets the new reason, with the original error wrapped inside. Other
  // failures, and the empty error of an approved order, pass through unchanged.
  if (apperr::HasCode(err, "resource.precondition_failed")) {
    return refusal("filling_approval_required").Wrap(err);
  }
  return err;
}

Result<bool> policyWorkflow::Printable(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const {
  auto p = policy(ctx, tenant);
  if (!p) return Fail(p.error());
  // A no from the policy is the value false, whereas a missing signature below comes back as an
  // error. Callers therefore have to look at both. The facts keep their pending flag here, unlike
  // in Filling.
  if (!printableUnder(*p, order, order.WorkflowFacts())) return false;
  if (Error err = signature(ctx, tenant, order)) return Fail(err);
  return true;
}

Error policyWorkflow::WorkingForm(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const {
  auto printable = Printable(ctx, tenant, order);
  if (!printable) return printable.error();
  return *printable ? Error() : precondition();
}

Error policyWorkflow::advancement(const Context& ctx, const tenant::ID& tenant, bool skip, const orders::Order& order) {
  auto p = policy(ctx, tenant);
  if (!p) return p.error();
  // Each refusal names its cause, as the filling and dispensing refusals do, so that the client can say
  // why the status did not move.
  if (order.StatusPending) return refusal("advancement_status_pending");
  // Evidence is asked only in the statuses that AwaitsEvidence names; an order past them goes on
  // to the signature.
  if (orders::AwaitsEvidence(order.Status) && !p->FulfilmentEvidence(order.WorkflowFacts())) {
    return refusal("advancement_evidence_missing");
  }
  // Skip waives the signature alone. The pending and evidence checks above have already been
  // applied.
  if (skip) return {};
  Error err = signature(ctx, tenant, order);
  if (apperr::HasCode(err, "resource.precondition_failed")) {
    return refusal("advancement_approval_required").Wrap(err);
  }
  return err;
}

Error policyWorkflow::dispensing(const Context& ctx, const tenant::ID& tenant, orders::Status target, bool unattended,
                                 const orders::Order& order) {
  auto p = policy(ctx, tenant);
  if (!p) return p.error();
  const workflow::Facts facts = order.WorkflowFacts();
  const std::string_view blocker =
      unattended ? p->UnattendedDispensingBlocker(facts) : p->DispensingBlocker(facts, orders::String(target));
  if (blocker.empty()) return {};
  return workflowRefusal("dispensing_" + std::string(blocker));
}

weighingFilling workingFormCheck(std::shared_ptr<const policyWorkflow> workflow,
                                 std::shared_ptr<orders::Reader> orders) {
  // The closure shares ownership of both objects, so they live as long as the bench holds the
  // check. It tests them for null when called, which turns a missing part into a refusal of the
  // order, not a failure during setup.
  return [workflow = std::move(workflow), orders = std::move(orders)](const Context& ctx, const tenant::ID& tenant,
                                                                      const weighing::Order& o) -> Error {
    if (!workflow || !orders) return unavailable();
    // The bench has its own order number type, so the number crosses over as text and is parsed
    // again; a parse error refuses the order.
    auto number = orders::ParseOrderNumber(o.Number.String());
    if (!number) return number.error();
    auto order = orders->Order(ctx, tenant, *number);
    if (!order) return order.error();
    return workflow->WorkingForm(ctx, tenant, *order);
  };
}

bool sendableTemplate(const customermail::Template& t) {
  // These two limits count bytes, while the minimum of 10 below counts characters. The subject is
  // trimmed before counting and the text is not.
  if (t.Subject.size() > kMaxTemplateSubject || t.Text.size() > kMaxTemplateText) return false;
  if (text::RuneCount(text::TrimSpace(t.Subject)) < 10 || text::RuneCount(t.Text) < 10) return false;
  std::string body = t.Text;
  // Active parts go first, content included; removing the tags first would leave a script's source
  // behind as apparent text. Tags become spaces so that the words around them stay apart.
  RE2::GlobalReplace(&body, mailActivePartsPattern(), "");
  RE2::GlobalReplace(&body, mailTagPattern(), " ");
  // References are decoded after the tags are gone, so an escaped "&lt;b&gt;" counts as text and
  // is not removed as markup. A text of "&nbsp;" alone decodes to blanks and is refused.
  return !text::TrimSpace(telemedicine::unescapeHTML(body)).empty();
}

Result<std::optional<orders::WriteOptions>> shippedCompletionPolicy::FollowDelivery(const Context& ctx,
                                                                                    const tenant::ID& tenant,
                                                                                    const orders::Order& order) {
  if (!deps_.settings || !deps_.rooms) return Fail(unavailable());
  auto [mode, err] = deps_.settings(ctx, tenant);
  if (err) return Fail(err);
  // An empty optional is a successful answer: the order is not to be completed now. Errors are
  // kept for settings, rooms or templates that could not be resolved.
  if (mode != orders::ShippedCompletion::kImmediate) return std::optional<orders::WriteOptions>();
  auto room = deps_.rooms(ctx, tenant, stations::Room::kShipping);
  if (!room) return Fail(room.error());
  stations::MailDefault mail;
  // A room without a "complete" entry keeps the default-constructed mail settings and is not an
  // error.
  if (auto it = room->MailDefaults.find("complete"); it != room->MailDefaults.end()) mail = it->second;
  orders::WriteOptions options;
  options.SendMail = mail.SendMail;
  options.SendBcc = mail.SendBcc;
  // The template is looked up only for a mail that will be sent, so a tenant without any template
  // can still complete orders silently.
  if (mail.SendMail) {
    auto id = completionTemplate(ctx, tenant, order, mail.Templates);
    if (!id) return Fail(id.error());
    options.MailTemplateID = std::move(*id);
  }
  return std::optional<orders::WriteOptions>(std::move(options));
}

Result<std::string> shippedCompletionPolicy::completionTemplate(const Context& ctx, const tenant::ID& tenant,
                                                                const orders::Order& order,
                                                                const std::optional<stations::MailTemplates>& chosen) {
  std::vector<customermail::Template> list;
  if (deps_.templates) {
    auto read = deps_.templates->MailTemplates(ctx, tenant, httpapi::MailTemplateKind::kReservation);
    if (!read) return Fail(read.error());
    list = std::move(*read);
  }
  std::string delivery = order.SourceDeliveryValue();
  // An order without a recognised status may lack its delivery value, so it is read again, but
  // only if a choice by delivery exists. A failed read does not stop the completion: the delivery
  // becomes empty and the choice is made without it.
  const bool unknown = order.Status == orders::Status::kNone || order.Status == orders::Status::kUnrecognized;
  if (unknown && chosen && !chosen->ByDelivery.empty() && deps_.orders) {
    auto fresh = deps_.orders->Order(ctx, tenant, order.Number);
    delivery = fresh ? fresh->SourceDeliveryValue() : std::string();
  }
  const std::string id = stations::TemplateFor(chosen, delivery);
  const customermail::Template* taken = nullptr;
  // A match by identifier wins wherever it stands and ends the search; until then the first
  // template with the completion key is held. For the list C, A, A2, where A and A2 have the key,
  // no identifier gives A and the identifier C gives C.
  for (const customermail::Template& t : list) {
    if (!id.empty() && t.ID == id) {
      taken = &t;
      break;
    }
    if (taken == nullptr && t.Key == kCompletionTemplateKey) taken = &t;
  }
  // Sendability is tested after the choice, so an unsendable chosen template is an error and does
  // not give way to another one.
  if (taken == nullptr || !sendableTemplate(*taken)) return Fail(kErrNoCompletionTemplate);
  return taken->ID;
}

std::optional<time::Duration> shippedCompletionPolicy::RetryAfter(const Error& err, int attempt) {
  static constexpr std::array<time::Duration, 3> kSchedule = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)};
  // Attempts count from 0: attempt 2 waits 4 s and attempt 3 ends the retries. The range check
  // also guards the array index below.
  if (attempt < 0 || attempt >= static_cast<int>(kSchedule.size())) return std::nullopt;
  if (!apperr::HasCode(err, orders::kCodeStatusPending)) return std::nullopt;
  return kSchedule[static_cast<std::size_t>(attempt)];
}

void shippedCompletionPolicy::CompletionMissed(const Context& ctx, const tenant::ID& tenant,
                                               const orders::OrderNumber& number, const Error& err) {
  if (!deps_.log) return;
  deps_.log->Log(ctx, log::Level::Warn, "app: the shipped order was not completed",
                 log::String("tenant", tenant.String()), log::String("order", number.String()), log::Err(err));
}

}  // namespace veltrano::app
