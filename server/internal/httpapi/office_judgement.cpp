/*
 * Decides which office rows a request shows and judges each shown row against the workflow policy
 * and the intake approvals. A first pass drops hidden rows and keeps facts and rooms in vectors
 * parallel to the shown rows. Approvals are then fetched for the whole set in one call, and a
 * second pass joins everything by index into judgements and counters. A failed policy read or
 * approvals call ends the work with its error, so no partial judgement is returned.
 */
#include "server/internal/httpapi/office_judgement.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/stages.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/prescriptions_routes.h"
#include "server/internal/httpapi/room_orders.h"

namespace veltrano::httpapi {

void officeInboxSummary::JsonFields(json::Fields<officeInboxSummary>& f) {
  f.Field("pickupReady", &officeInboxSummary::pickupReady);
  f.Field("total", &officeInboxSummary::total);
  f.Field("approvalRequired", &officeInboxSummary::approvalRequired);
  f.Field("ready", &officeInboxSummary::ready);
  f.Field("stale", &officeInboxSummary::stale);
}

// Shipping is tried first for every channel but pickup. If the shipping list hides such an order,
// it gets no room unless unknownDelivery holds; then it may still land in the pickup room. A
// pickup order never gets the shipping room.
std::string_view officeFulfillmentRoom(const workflow::Policy& policy, const orders::OfficeRow& row,
                                       const workflow::Facts& facts) {
  if (row.Channel != orders::Channel::kPickup) {
    if (policy.Visible(workflow::kListShipping, facts)) return kFulfilmentShipping;
    if (!unknownDelivery(facts)) return {};
  }
  if (policy.Visible(workflow::kListPickup, facts)) return kFulfilmentPickup;
  return {};
}

std::string_view officeFulfillmentRoom(const workflow::Policy& policy, const orders::OfficeRow& row) {
  return officeFulfillmentRoom(policy, row, row.WorkflowFacts());
}

Result<officeJudgement> judgeOffice(const Context& ctx, const tenant::ID& tenant,
                                    const std::vector<orders::OfficeRow>& rows, std::int64_t stale_days,
                                    const OrdersDeps& deps, time::Time now) {
  auto policy = readWorkflow(ctx, tenant, deps.Workflow.get());
  if (!policy.has_value()) return Fail(policy.error());

  officeJudgement out;
  std::vector<workflow::Facts> facts;
  std::vector<std::string_view> rooms;
  out.rows.reserve(rows.size());
  for (const orders::OfficeRow& row : rows) {
    workflow::Facts f = row.WorkflowFacts();
    const std::string_view room = officeFulfillmentRoom(*policy, row, f);
    // A row stays if the inbox list shows it or it has a room, so an order outside the inbox list
    // can still appear. The three pushes below must stay together, as later steps pair them by
    // index.
    if (!policy->Visible(workflow::kListOrderInbox, f) && room.empty()) continue;
    out.rows.push_back(&row);
    facts.push_back(std::move(f));
    rooms.push_back(room);
  }

  std::vector<orders::IntakeApproval> approvals;
  if (!deps.Intake) {
    approvals.resize(out.rows.size());
  } else {
    auto enabled = deps.Intake->Enabled(ctx, tenant);
    if (!enabled.has_value()) return Fail(enabled.error());
    out.intakeApproval = *enabled;
    std::vector<orders::Order> list;
    list.reserve(out.rows.size());
    for (const orders::OfficeRow* row : out.rows) list.push_back(static_cast<const orders::Order&>(*row));
    auto answered = deps.Intake->ApprovalsWith(ctx, tenant, *enabled, *policy, list);
    if (!answered.has_value()) return Fail(answered.error());
    // Approvals are matched to rows by position alone, so a differing count would read past the
    // end or leave answers unused.
    if (answered->size() != out.rows.size()) {
      return Fail(apperr::Internal(
          errors::Errorf("orders: %d intake approvals for %d orders", answered->size(), out.rows.size())));
    }
    approvals = std::move(*answered);
  }

  out.judgements.reserve(out.rows.size());
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    const orders::OfficeRow& row = *out.rows[i];
    officeRowJudgement j;
    j.approval = std::move(approvals[i]);
    j.required = j.approval.Required && !j.approval.Approved;
    j.fulfilment = std::string(rooms[i]);
    // A pending status blocks progress before any evidence is looked at.
    if (row.StatusPending) {
      j.canProgressWithoutIntakeApproval = false;
    } else if (orders::AwaitsEvidence(row.Status)) {
      j.canProgressWithoutIntakeApproval = policy->FulfilmentEvidence(facts[i]);
    } else {
      j.canProgressWithoutIntakeApproval = true;
    }
    j.ready = policy->FillingBlocker(facts[i]).empty() && !j.required;
    j.stale = row.IsStale(now, stale_days);
    j.pickupReady = rooms[i] == kFulfilmentPickup && row.Status == orders::Status::kPickupReady;
    // A row with no other obstacle but an outstanding approval has
    // canProgressWithoutIntakeApproval true and canProgress false.
    j.canProgress = j.canProgressWithoutIntakeApproval && !j.required;
    if (j.pickupReady) ++out.summary.pickupReady;
    if (j.required) ++out.summary.approvalRequired;
    if (j.ready) ++out.summary.ready;
    if (j.stale) ++out.summary.stale;
    out.judgements.push_back(std::move(j));
  }
  // Counts shown rows only: 5 rows read with 2 hidden give a total of 3.
  out.summary.total = static_cast<int>(out.rows.size());
  return out;
}

}  // namespace veltrano::httpapi
