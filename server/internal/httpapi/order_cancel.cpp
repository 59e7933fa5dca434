/*
 * Cancels a selection of orders for one request and answers with a row per outcome.
 * handleOrderCancel checks the whole body first, then hands the targets to orders::CancelOrders
 * together with the Sleep and Hold hooks from cancelDepsFor. Both hooks consult the reserve
 * context to decide whether the run ends, skips a pause or refuses an order. The hooks refer to
 * the request and the dependencies, so both must outlive the run.
 */
#include "server/internal/httpapi/order_cancel.h"

#include <functional>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/order_status_writes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void cancelEntry::JsonFields(json::Fields<cancelEntry>& f) {
  f.Field("orderNumber", &cancelEntry::orderNumber);
  f.Field("shopId", &cancelEntry::shopId);
}

void bulkCancelRequest::JsonFields(json::Fields<bulkCancelRequest>& f) {
  f.Field("entries", &bulkCancelRequest::entries);
  // Embedding puts the mail fields beside "entries" in the body, not in an object of their own.
  f.Embed(&bulkCancelRequest::mail);
}

void cancelRow::JsonFields(json::Fields<cancelRow>& f) {
  f.Field("orderNumber", &cancelRow::orderNumber);
  f.Field("cancelled", &cancelRow::cancelled);
  // A plain success shows just the number and "cancelled"; the latter is written even when false.
  f.Field("queued", &cancelRow::queued, json::kOmitEmpty);
  f.Field("jobId", &cancelRow::jobId, json::kOmitEmpty);
  f.Field("error", &cancelRow::error, json::kOmitEmpty);
}

void bulkCancelAnswer::JsonFields(json::Fields<bulkCancelAnswer>& f) {
  f.Field("results", &bulkCancelAnswer::results);
  f.Field("cancelled", &bulkCancelAnswer::cancelled);
}

Error cancelPause(const Context& ctx, time::Duration span) {
  if (ctx.WaitFor(span)) return ctx.Err();
  return Error();
}

orders::CancelDeps cancelDepsFor(const OrdersDeps& deps, const http::Request& r, const tenant::ID& tenant,
                                 const Context& reserve) {
  // A copy, so that this request's hooks never reach the shared configuration.
  orders::CancelDeps out = deps.Cancel;
  std::function<Error(const Context&, time::Duration)> pause = out.Sleep;
  if (!pause) pause = cancelPause;
  out.Sleep = [pause = std::move(pause), reserve](const Context&, time::Duration span) -> Error {
    // An ended reserve is an error and stops the run, whereas too little time is reported as
    // success, so the run goes on and Hold gives each remaining order its own timeout row.
    if (reserve.Done()) return reserve.Err();
    // The next hold refuses anyway: no reason to pace a cancellation that will not be sent.
    if (!roomForAnotherStatusWrite(reserve)) return Error();
    return pause(reserve, span);
  };
  // deps and r are captured by reference, tenant and reserve by value.
  out.Hold = [&deps, &r, tenant, reserve](const Context& ctx, const orders::OrderNumber& number,
                                          const orders::MutationWork& work) -> Error {
    // Checked before the hold is taken, so an order that will not be sent is not locked either.
    if (!roomForAnotherStatusWrite(reserve)) return apperr::New("internal.timeout");
    const http::Request scoped = r.WithContext(ctx);
    auto [outcome, err] = holdOrder(deps, scoped, tenant, number, "cancel", work);
    if (err) return err;
    // A refused hold is no error of holdOrder itself; it becomes one here so that the work counts
    // as not done.
    if (!outcome.Held()) return orderLockFault(number.String(), outcome.Refused, outcome.HeldBy, outcome.Since);
    return Error();
  };
  return out;
}

bulkCancelAnswer cancelAnswerOf(const std::vector<orders::CancelOutcome>& outcomes, int cancelled) {
  bulkCancelAnswer a;
  a.cancelled = cancelled;
  a.results.reserve(outcomes.size());
  for (const orders::CancelOutcome& o : outcomes) {
    cancelRow row;
    row.orderNumber = o.Number.String();
    row.cancelled = o.Cancelled;
    row.queued = o.Queued;
    row.jobId = o.JobID;
    if (o.Err) row.error = orderProblemOf(o.Err);
    a.results.push_back(std::move(row));
  }
  return a;
}

void handleOrderCancel(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  bulkCancelRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  if (Error err = req.mail.validate()) return response::Error(w, err);
  orders::BulkCancelRequest request;
  // One unreadable number refuses the whole request, while nothing has been cancelled yet.
  for (const cancelEntry& entry : req.entries) {
    auto number = orders::ParseOrderNumber(entry.orderNumber);
    if (!number.has_value()) return response::Error(w, domainfault::Order(number.error()));
    request.Targets.push_back(orders::CancelTarget{std::move(*number), entry.shopId});
  }
  const orders::StatusWrite part = req.mail.orderWrite("");
  request.SendMail = part.SendMail;
  request.SendBcc = part.SendBcc;
  request.MailTemplateID = part.MailTemplateID;
  request.MailSubject = part.MailSubject;
  request.MailText = part.MailText;

  auto [reserve, cancel] = withinStatusAnswerReserve(r.Context());
  auto [result, err] = orders::CancelOrders(r.Context(), pharmacy, cancelDepsFor(deps, r, pharmacy, reserve), request);
  // Released only after the run, because the hooks still use reserve until then.
  cancel();
  // Once there are outcomes the error is dropped and the rows are sent with 200, so the client
  // learns which orders were already cancelled.
  if (err && result.Outcomes.empty()) return response::Error(w, domainfault::Order(err));
  response::JSON(w, 200, cancelAnswerOf(result.Outcomes, result.Cancelled));
}

}  // namespace veltrano::httpapi
