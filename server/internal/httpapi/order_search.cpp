/*
 * Starts order searches that run as jobs, reports their progress and the orders found, and cancels
 * them. A start registers the job with deps.Jobs first and then hands its id to deps.Search; the
 * client polls with that id. A poll takes one snapshot, turns it into answer rows and then
 * replaces each row's ready flag by one that weighs the workflow policy and the intake approvals,
 * matched to the rows by position.
 */
#include "server/internal/httpapi/order_search.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/prescriptions_routes.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void orderSearchRequest::JsonFields(json::Fields<orderSearchRequest>& f) {
  f.Field("minAgeDays", &orderSearchRequest::minAgeDays);
  f.Field("query", &orderSearchRequest::query);
}

void orderSearchStartAnswer::JsonFields(json::Fields<orderSearchStartAnswer>& f) {
  f.Field("jobId", &orderSearchStartAnswer::jobId);
}

void orderSearchProgress::JsonFields(json::Fields<orderSearchProgress>& f) {
  f.Field("page", &orderSearchProgress::page);
  f.Field("maxPages", &orderSearchProgress::maxPages);
  f.Field("collected", &orderSearchProgress::collected);
}

// The flags are written even when false, while a shop, creation time or age that is not set is
// left out.
void orderSearchResultRow::JsonFields(json::Fields<orderSearchResultRow>& f) {
  f.Field("orderNumber", &orderSearchResultRow::orderNumber);
  f.Field("shopId", &orderSearchResultRow::shopId, json::kOmitEmpty);
  f.Field("status", &orderSearchResultRow::status);
  f.Field("createdAt", &orderSearchResultRow::createdAt, json::kOmitEmpty);
  f.Field("ageDays", &orderSearchResultRow::ageDays, json::kOmitEmpty);
  f.Field("channel", &orderSearchResultRow::channel);
  f.Field("paymentSettled", &orderSearchResultRow::paymentSettled);
  f.Field("prescriptionPresent", &orderSearchResultRow::prescriptionPresent);
  f.Field("ready", &orderSearchResultRow::ready);
}

void orderSearchAnswer::JsonFields(json::Fields<orderSearchAnswer>& f) {
  f.Field("state", &orderSearchAnswer::state);
  f.Field("progress", &orderSearchAnswer::progress);
  f.Field("orders", &orderSearchAnswer::orders);
  f.Field("count", &orderSearchAnswer::count);
}

// Takes ready from the order alone; handleOrderSearchPoll overwrites it with the result of policy
// and approval.
orderSearchResultRow orderSearchResultRowOf(time::Time now, const orders::Order& order) {
  orderSearchResultRow row;
  row.orderNumber = order.Number.String();
  row.shopId = order.ShopID;
  row.status = orders::String(order.Status);
  row.createdAt = instantIfSet(order.CreatedAt);
  // An unknown age leaves the member out instead of showing a number that means nothing.
  if (auto [days, known] = order.AgeDays(now); known) row.ageDays = days;
  row.channel = orders::WireString(order.Channel);
  row.paymentSettled = orders::IsSettled(order.Payment);
  row.prescriptionPresent = orders::IsPresent(order.Prescription);
  row.ready = order.IsReady();
  return row;
}

// Rows keep the order of the snapshot, which the poll relies on when it fills ready by index.
orderSearchAnswer orderSearchView(const orders::SearchSnapshot& snapshot, time::Time now) {
  orderSearchAnswer a;
  a.state = orders::String(snapshot.State);
  a.progress = {snapshot.Progress.Page, snapshot.Progress.MaxPages, snapshot.Progress.Collected};
  a.orders.reserve(snapshot.Orders.size());
  for (const orders::Order& o : snapshot.Orders) a.orders.push_back(orderSearchResultRowOf(now, o));
  a.count = static_cast<int>(a.orders.size());
  return a;
}

void handleOrderSearchStart(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  // Both are needed before a job is registered: without Search, nothing here would set the
  // registered job going.
  if (!deps.Jobs || !deps.Search) {
    refuseUnavailable(w);
    return;
  }
  orderSearchRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // A missing query and one of blanks both become an empty string. The trimmed text is copied at
  // once, as it may point into the temporary made by value_or.
  orders::SearchFilter filter{body.minAgeDays, std::string(text::TrimSpace(body.query.value_or("")))};
  auto id = deps.Jobs->Start(pharmacy, filter);
  if (!id.has_value()) {
    response::Error(w, domainfault::Order(id.error()));
    return;
  }
  deps.Search->StartSearch(pharmacy, *id, filter);
  response::JSON(w, 202, orderSearchStartAnswer{*id});
}

void handleOrderSearchPoll(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Jobs) {
    refuseUnavailable(w);
    return;
  }
  auto snapshot = deps.Jobs->Snapshot(pharmacy, r.PathValue("jobId"));
  if (!snapshot) {
    response::Error(w, apperr::New("resource.not_found"));
    return;
  }
  auto policy = readWorkflow(r.Context(), pharmacy, deps.Workflow.get());
  if (!policy.has_value()) {
    response::Error(w, domainfault::Order(policy.error()));
    return;
  }
  orderSearchAnswer answer = orderSearchView(*snapshot, deps.now());
  auto approvals = intakeApprovalsOf(r.Context(), deps.Intake.get(), pharmacy, snapshot->Orders);
  if (!approvals.has_value()) {
    response::Error(w, domainfault::Order(approvals.error()));
    return;
  }
  // Guards the index below: with 2 approvals for 3 orders, i = 2 would read past the end, so a
  // mismatch is answered as an internal error instead.
  if (approvals->size() != snapshot->Orders.size()) {
    response::Error(w, apperr::Internal(errors::Errorf("orders: %d intake approvals for %d orders", approvals->size(),
                                                       snapshot->Orders.size())));
    return;
  }
  // Ready needs the policy's yes and no open approval: Required true with Approved false gives
  // false, while Required false makes Approved irrelevant.
  for (std::size_t i = 0; i < answer.orders.size(); ++i) {
    const orders::IntakeApproval& a = (*approvals)[i];
    answer.orders[i].ready = policy->FillingReady(snapshot->Orders[i].WorkflowFacts()) && !(a.Required && !a.Approved);
  }
  response::JSON(w, 200, answer);
}

// Cancel is tried first and the snapshot is asked for only when that gives false, so cancelling an
// ended job that Jobs still knows answers without content, and an unknown id gets
// resource.not_found.
void handleOrderSearchCancel(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Jobs) {
    refuseUnavailable(w);
    return;
  }
  const std::string id = r.PathValue("jobId");
  // A job that has already ended stays as it is; only an unknown one is refused.
  if (!deps.Jobs->Cancel(pharmacy, id) && !deps.Jobs->Snapshot(pharmacy, id)) {
    response::Error(w, apperr::New("resource.not_found"));
    return;
  }
  response::NoContent(w);
}

}  // namespace veltrano::httpapi
