/*
 * Files a weighing record and, if the request carries a completion, changes the order's status
 * while the "filling" hold on that order is in place. recordCompleted picks the path: with a
 * completion it wraps the filing in a callback for completeAfter, otherwise it checks for another
 * holder and files directly. completeAfter checks its input before taking the hold, then runs the
 * callback and completeStatus inside it. A failed filing ends the attempt with an error, while a
 * refused status change travels in the outcome beside the filed record. completionTiming collects
 * the moments along the way and is logged before the result is judged.
 */
#include "server/internal/httpapi/weighingcompletion.h"

#include <vector>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/cachepending.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/order_status_writes.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

// A zero lockAcquired means the locked step never ran, so only the preparation and total times can
// be given. The protocol time is what remains of the locked time after the status write: lock at 2
// s, end at 9 s and a status write of 3 s give 4 s. In a rehearsal status stays zero and the whole
// locked time counts as protocol.
void completionTiming::log(const Context& ctx, http::ResponseWriter& w, const mailRequest& mail) const {
  const time::Time now = time::Now();
  std::vector<log::Attr> attrs;
  attrs.push_back(log::String("requestId", w.Header().Get("X-Request-Id")));
  attrs.push_back(log::Bool("mail", mail.sendMail.value_or(false) || mail.sendBcc.value_or(false)));
  attrs.push_back(log::Duration("prepare", completionStart.Sub(requestStart)));
  attrs.push_back(log::Duration("total", now.Sub(requestStart)));
  if (!lockAcquired.IsZero()) {
    attrs.push_back(log::Duration("orderLock", lockAcquired.Sub(completionStart)));
    attrs.push_back(log::Duration("status", status));
    if (!end.IsZero()) attrs.push_back(log::Duration("protocol", end.Sub(lockAcquired) - status));
  }
  for (log::Attr& a : stages->Attrs()) attrs.push_back(std::move(a));
  log::Default().LogAttrs(ctx, log::Level::Info, "filling: completion timed", std::move(attrs));
}

// The dependency answers whether deviations block, so its result is inverted: blocked gives false.
// A failed lookup is passed on as an error and not read as either answer.
Result<bool> allowDeviation(const WeighingDeps& deps, const Context& ctx, const tenant::ID& tenant) {
  if (!deps.BlockStatusOnDeviation) return false;
  auto blocked = deps.BlockStatusOnDeviation(ctx, tenant);
  if (!blocked.has_value()) return Fail(blocked.error());
  return !*blocked;
}

weighingStatusOutcome completeStatus(const WeighingDeps& deps, http::ResponseWriter& w, const Context& ctx,
                                     const tenant::ID& tenant, const orders::OrderNumber& number, orders::Status status,
                                     const weighing::Record& record, bool deviation_permitted,
                                     bool skip_intake_approval, const weighingCompletionRequest& completion) {
  weighingStatusOutcome out;
  // Checked before any write is prepared, so a record that does not allow the change never reaches
  // the order.
  if (Error refused = weighing::CheckStatusChange(deviation_permitted, record)) {
    out.Refusal = weighingFault(refused);
    return out;
  }
  const orders::StatusWrite part = completion.mail.orderWrite("");
  orders::WriteOptions options;
  options.SendMail = part.SendMail;
  options.SendBcc = part.SendBcc;
  options.MailTemplateID = part.MailTemplateID;
  options.MailSubject = part.MailSubject;
  options.MailText = part.MailText;
  // The guard repeats the check above for the order write. It captures the flag and the record by
  // value, so it does not depend on this call's arguments still being alive when it runs.
  options.ReleaseGuard = [deviation_permitted, record](const Context&, const tenant::ID&,
                                                       const orders::OrderNumber&) -> Error {
    return weighingFault(weighing::CheckStatusChange(deviation_permitted, record));
  };
  options.RequireRelease = true;
  options.SkipIntakeApproval = skip_intake_approval;
  auto changed = orders::ChangeStatus(ctx, tenant, *deps.Orders->Source, number, status, options);
  if (!changed.has_value()) {
    out.Refusal = domainfault::Order(changed.error());
    return out;
  }
  // Marked ahead of the queued branch, so the response carries it for queued and finished writes
  // alike.
  if (changed->CachePending) markCachePending(w);
  // A queued write is no refusal: the job id is handed back and the status is not confirmed here.
  if (changed->Queued) {
    out.QueuedJob = changed->JobID;
    return out;
  }
  // Success needs both the updated flag and the requested status read back; anything else becomes
  // a refusal, even though ChangeStatus itself reported no error.
  if (changed->Updated && changed->Status == status) return out;
  out.Refusal = apperr::New("order.status_unconfirmed");
  return out;
}

weighingFiling completeAfter(const WeighingDeps& deps, http::ResponseWriter& w, const http::Request& r,
                             const tenant::ID& tenant, std::string_view order_number,
                             const weighingCompletionRequest& completion, bool deviation_permitted, time::Time start,
                             const weighingRecordSource& source) {
  weighingFiling out;
  if (!deps.Orders || !deps.Orders->Source) {
    out.err = apperr::New("internal.unavailable");
    return out;
  }
  // Mail options, status, workflow step and order number are all settled before the hold, so input
  // that fails here leaves nothing filed.
  if ((out.err = completion.mail.validate())) return out;
  auto status = orders::ParseStatus(completion.status);
  if (!status.has_value()) {
    out.err = domainfault::Order(status.error());
    return out;
  }
  auto skip = workflowStatusAction(*deps.Orders, r.Context(), tenant, "filling", *status);
  if (!skip.has_value()) {
    out.err = skip.error();
    return out;
  }
  auto number = orders::ParseOrderNumber(order_number);
  if (!number.has_value()) {
    out.err = domainfault::Order(number.error());
    return out;
  }

  completionTiming timed;
  timed.requestStart = start;
  timed.completionStart = time::Now();
  // Filled only inside the callback. It keeps its own copy because the source's result is gone
  // once the callback returns.
  std::optional<weighing::Record> filed;
  // The callback's return value speaks for the filing alone. A source error is returned, while a
  // refused status change is kept in out.status and the callback still succeeds, since the record
  // is already filed.
  auto [held, err] = holdOrder(*deps.Orders, r, tenant, *number, "filling", [&](const Context& locked) -> Error {
    timed.lockAcquired = time::Now();
    const Context ctx = timing::Track(orders::DeferCacheRefresh(orders::ReuseReads(locked)), timed.stages);
    auto got = source(ctx);
    if (!got.has_value()) {
      timed.end = time::Now();
      return got.error();
    }
    const auto& [rehearsal, record] = *got;
    filed = record;
    // A rehearsal still returns its record but leaves the order's status untouched.
    if (!rehearsal) {
      // The filed record must not be left with a half-done status write when the caller goes away.
      auto [detached, stop] = WithTimeout(WithoutCancel(ctx), kCompletionStatusLimit);
      const auto began = Clock::now();
      out.status = completeStatus(deps, w, zeredivawrites::WithoutWaiting(detached), tenant, *number, *status, record,
                                  deviation_permitted, *skip, completion);
      timed.status = Clock::now() - began;
      stop();
      if (out.status.Refusal) {
        log::Warn("filling: protocol saved, status not changed", log::String("order", number->String()),
                  log::String("status", completion.status), log::String("error", out.status.Refusal.Text()));
      }
    }
    timed.end = time::Now();
    return Error();
  });
  // Logged ahead of the checks below, so failed and refused attempts leave a timing line too.
  timed.log(r.Context(), w, completion.mail);
  // A fresh value is returned on failure, so no half-filled status or record goes out with the
  // error.
  if (err) return weighingFiling{{}, {}, err};
  if (!held.Held())
    return weighingFiling{{}, {}, orderLockFault(number->String(), held.Refused, held.HeldBy, held.Since)};
  if (filed) out.record = std::move(*filed);
  return out;
}

weighingFiling recordCompleted(const WeighingDeps& deps, http::ResponseWriter& w, const http::Request& r,
                               const tenant::ID& tenant, const std::optional<weighingCompletionRequest>& completion,
                               bool deviation_permitted, const weighing::RecordRequest& request, time::Time start) {
  // deviation_permitted matters only on this path, because the plain filing below changes no
  // status.
  if (completion) {
    return completeAfter(deps, w, r, tenant, request.Order.String(), *completion, deviation_permitted, start,
                         [&](const Context& ctx) -> Result<std::pair<bool, weighing::Record>> {
                           auto record = deps.Service->Record(ctx, tenant, request);
                           if (!record.has_value()) return Fail(record.error());
                           return std::pair{request.Rehearsal, std::move(*record)};
                         });
  }
  weighingFiling out;
  // An order text that is empty or does not parse skips the hold check and still goes to the
  // service, which decides on the request itself.
  if (deps.Orders && !request.Order.String().empty()) {
    if (auto number = orders::ParseOrderNumber(request.Order.String()); number.has_value()) {
      if ((out.err = refuseHeldElsewhere(*deps.Orders, r, tenant, *number))) return out;
    }
  }
  auto record = deps.Service->Record(r.Context(), tenant, request);
  if (!record.has_value()) {
    out.err = record.error();
    return out;
  }
  out.record = std::move(*record);
  return out;
}

}  // namespace veltrano::httpapi
