/*
 * Turns status requests into writes on the order source, each made while the order's hold is
 * taken. The single and bulk routes decode the body, validate the mail part and ask the room
 * workflow whether the target is allowed; parking has a fixed target and skips that question. A
 * single write answers its own error or row, while selections are planned first and then written
 * one after another until the time budget runs short. A failed order in a selection becomes a row
 * with an embedded problem and does not stop the others.
 */
#include "server/internal/httpapi/order_status_writes.h"

#include <algorithm>
#include <optional>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/cachepending.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void singleOrderStatusRequest::JsonFields(json::Fields<singleOrderStatusRequest>& f) {
  f.Field("room", &singleOrderStatusRequest::room);
  f.Field("orderNumber", &singleOrderStatusRequest::orderNumber);
  f.Field("status", &singleOrderStatusRequest::status);
  f.Field("shopId", &singleOrderStatusRequest::shopId);
  // Embedding puts the mail keys on the same level as room and orderNumber, not under a key of
  // their own.
  f.Embed(&singleOrderStatusRequest::mail);
}

void bulkOrderStatusRequest::JsonFields(json::Fields<bulkOrderStatusRequest>& f) {
  f.Field("room", &bulkOrderStatusRequest::room);
  f.Field("orderNumbers", &bulkOrderStatusRequest::orderNumbers);
  f.Field("targetStatus", &bulkOrderStatusRequest::targetStatus);
  f.Field("shopId", &bulkOrderStatusRequest::shopId);
  f.Embed(&bulkOrderStatusRequest::mail);
}

// Neither room nor shopId is declared here, so a park body that carries room is refused at
// decoding.
void parkOrdersRequest::JsonFields(json::Fields<parkOrdersRequest>& f) {
  f.Field("orderNumbers", &parkOrdersRequest::orderNumbers);
  f.Embed(&parkOrdersRequest::mail);
}

// The keys without kOmitEmpty are written even when false, so a row that was never tried still
// shows attempted, updated and changed as false. The rest vanish when empty.
void orderStatusRow::JsonFields(json::Fields<orderStatusRow>& f) {
  f.Field("cachePending", &orderStatusRow::cachePending, json::kOmitEmpty);
  f.Field("orderNumber", &orderStatusRow::orderNumber);
  f.Field("attempted", &orderStatusRow::attempted);
  f.Field("updated", &orderStatusRow::updated);
  f.Field("changed", &orderStatusRow::changed);
  f.Field("status", &orderStatusRow::status, json::kOmitEmpty);
  f.Field("queued", &orderStatusRow::queued, json::kOmitEmpty);
  f.Field("jobId", &orderStatusRow::jobId, json::kOmitEmpty);
  f.Field("viaDashboard", &orderStatusRow::viaDashboard, json::kOmitEmpty);
  f.Field("followedBy", &orderStatusRow::followedBy, json::kOmitEmpty);
  f.Field("followUpError", &orderStatusRow::followUpError, json::kOmitEmpty);
  f.Field("error", &orderStatusRow::error, json::kOmitEmpty);
}

void batchStatusAnswer::JsonFields(json::Fields<batchStatusAnswer>& f) {
  f.Field("results", &batchStatusAnswer::results);
  f.Field("updated", &batchStatusAnswer::updated);
  // Left out when zero, so the key's presence tells the client that the selection was cut short.
  f.Field("notAttempted", &batchStatusAnswer::notAttempted, json::kOmitEmpty);
}

// A named room is the sole candidate; without one, the rooms are tried in the order of
// stations::Rooms(). The first candidate that both offers and enables the target decides, and
// later ones are not read.
Result<bool> workflowStatusAction(const OrdersDeps& deps, const Context& ctx, const tenant::ID& tenant,
                                  std::string_view room, orders::Status target) {
  std::vector<stations::Room> candidates;
  if (room.empty()) {
    candidates = stations::Rooms();
  } else {
    auto named = stations::ParseRoom(room);
    if (!named.has_value()) return Fail(apperr::InvalidParameter("room").Wrap(named.error()));
    candidates.push_back(*named);
  }
  // Placed after the room name is parsed, so an unknown room is refused even without a
  // configuration service. Otherwise every target passes here and the intake approval stays in
  // force.
  if (!deps.RoomConfig) return false;
  for (stations::Room candidate : candidates) {
    // Asked before the configuration is read, which saves the read for a room that could not allow
    // the target anyway.
    if (!stations::OffersStatus(candidate, target)) continue;
    auto config = deps.RoomConfig->Config(ctx, tenant, candidate);
    // A failed read ends the search with an error instead of moving on, even if a later room might
    // have allowed the target.
    if (!config.has_value()) return Fail(stationFault(config.error()));
    if (std::ranges::find(config->Statuses, target) == config->Statuses.end()) continue;
    const bool prints = candidate == stations::Room::kQuickPrint || candidate == stations::Room::kBatchPrint;
    // Skipping needs a room named by the caller, one of the two print rooms, and a configuration
    // that does not require the approval. If an empty room leads the search to quick-print, the
    // answer is still false.
    return !room.empty() && prints && !config->RequireIntakeApproval;
  }
  return Fail(apperr::New("resource.precondition_failed"));
}

// Leaves RequireRelease and SkipIntakeApproval at their defaults; writeOptionsForRoom sets them.
orders::WriteOptions writeOptionsFor(const OrdersDeps& deps, const orders::StatusWrite& write) {
  orders::WriteOptions o;
  o.ShopID = write.ShopID;
  o.SendMail = write.SendMail;
  o.SendBcc = write.SendBcc;
  o.MailTemplateID = write.MailTemplateID;
  o.MailSubject = write.MailSubject;
  o.MailText = write.MailText;
  o.ReleaseGuard = deps.ReleaseGuard;
  return o;
}

// The returned function keeps a reference to deps, so deps must outlive it. The room is reduced to
// a bool beforehand, so the view's text need not live as long.
statusOptionsFunc writeOptionsForRoom(const OrdersDeps& deps, std::string_view room, bool skip_intake_approval) {
  const bool filling = room == "filling";
  return [&deps, filling, skip_intake_approval](const orders::StatusWrite& write) {
    orders::WriteOptions o = writeOptionsFor(deps, write);
    o.RequireRelease = filling;
    o.SkipIntakeApproval = skip_intake_approval;
    return o;
  };
}

bool handsOverWithoutWaiting(std::string_view room) { return room == "shipping" || room == "pickup"; }

// A request with 60 seconds left gets a context that ends after 58. The caller has to invoke the
// returned cancel function on both paths.
std::pair<Context, CancelFunc> withinStatusAnswerReserve(const Context& ctx) {
  if (auto deadline = ctx.Deadline()) return WithDeadline(ctx, *deadline - kStatusAnswerReserve);
  return WithCancel(ctx);
}

// Expects the reserve context, not the request's own. With 18 seconds of budget about 16 remain
// before the reserve, more than 15, and a write may start; with 17 seconds it is 15 at best, and
// the strict comparison refuses.
bool roomForAnotherStatusWrite(const Context& ctx) {
  if (ctx.Done()) return false;
  auto deadline = ctx.Deadline();
  if (!deadline) return true;
  return *deadline - Clock::now() > kStatusWriteRoom;
}

json::RawMessage orderProblemOf(const Error& err) {
  auto text = response::MarshalProblem(response::Describe(domainfault::Order(err)));
  if (!text.has_value()) {
    log::Error("httpapi: encoding an order problem failed", log::Err(text.error()));
    // A fixed literal cannot fail to encode. An empty value would be dropped from the row by
    // kOmitEmpty and make the failed order look as if it had no problem.
    return json::RawMessage(R"({"code":"internal.error"})");
  }
  return json::RawMessage(std::move(*text));
}

namespace {

// The wire name of a status that has one among the twelve; empty otherwise.
std::string knownStatusWord(orders::Status s) { return orders::IsKnown(s) ? orders::String(s) : std::string(); }

// Marked as attempted to keep it apart from rows the budget never reached; updated and changed
// stay false.
orderStatusRow failedRow(const orders::OrderNumber& number, const Error& err) {
  orderStatusRow row;
  row.orderNumber = number.String();
  row.attempted = true;
  row.error = orderProblemOf(err);
  return row;
}

}  // namespace

orderStatusRow statusRowOf(const orders::OrderNumber& number, const orders::StatusResult& result) {
  orderStatusRow row;
  row.cachePending = result.CachePending;
  row.orderNumber = number.String();
  row.attempted = true;
  row.updated = result.Updated;
  row.changed = result.Changed;
  // A status outside the known ones becomes an empty string, and the key then disappears from the
  // JSON instead of showing an odd word.
  row.status = knownStatusWord(result.Status);
  row.queued = result.Queued;
  row.jobId = result.JobID;
  row.viaDashboard = result.ViaDashboard;
  row.followedBy = knownStatusWord(result.FollowedBy);
  // A failed follow-up does not touch updated: the main write stands and the row carries both
  // facts.
  if (result.FollowUpErr) row.followUpError = orderProblemOf(result.FollowUpErr);
  return row;
}

// Returns one row per write in the order of writes, whether it succeeded, failed or was not tried.
statusWritesOutcome applyStatusWrites(const Context& ctx, const tenant::ID& tenant, orders::Source& source,
                                      const std::vector<orders::StatusWrite>& writes, const statusHoldFunc& hold,
                                      const statusOptionsFunc& options) {
  auto [reserve, cancel] = withinStatusAnswerReserve(ctx);
  statusWritesOutcome out;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const orders::StatusWrite& write = writes[i];
    // Checked before each write, never during one. The first refusal ends the loop, since the
    // remaining time can only shrink. Stopping at index 1 of 3 adds rows for indexes 1 and 2 and
    // sets notAttempted to 2.
    if (!roomForAnotherStatusWrite(reserve)) {
      for (std::size_t k = i; k < writes.size(); ++k) {
        orderStatusRow row;
        row.orderNumber = writes[k].Number.String();
        out.rows.push_back(std::move(row));
      }
      out.notAttempted = static_cast<int>(writes.size() - i);
      break;
    }
    // The hold hands back just its outcome and an error, so the callback passes the write's result
    // out through this variable. It stays empty if the callback never ran or failed.
    std::optional<orders::StatusResult> result;
    auto [outcome, err] = hold(reserve, write.Number, [&](const Context& held) -> Error {
      auto changed = orders::ChangeStatus(held, tenant, source, write.Number, write.Target, options(write));
      if (!changed.has_value()) return changed.error();
      result = std::move(*changed);
      return Error();
    });
    // A refused hold arrives without an error, so it is turned into a lock fault here and takes
    // the same path as a failed write.
    if (!err && !outcome.Held())
      err = orderLockFault(write.Number.String(), outcome.Refused, outcome.HeldBy, outcome.Since);
    // Having neither an error nor a result still has to produce a row, hence the internal error as
    // a fallback before result is dereferenced.
    if (err || !result) {
      out.rows.push_back(failedRow(write.Number, err ? err : apperr::Internal()));
      continue;
    }
    orderStatusRow row = statusRowOf(write.Number, *result);
    if (row.updated) ++out.updated;
    out.rows.push_back(std::move(row));
  }
  // Reached after a full run and after the early break alike, so the reserve context is released
  // either way.
  cancel();
  return out;
}

void handleOrderStatus(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Source) return refuseUnavailable(w);
  singleOrderStatusRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  if (Error err = req.mail.validate()) return response::Error(w, err);
  auto number = orders::ParseOrderNumber(req.orderNumber);
  if (!number.has_value()) return response::Error(w, domainfault::Order(number.error()));
  auto target = orders::ParseStatus(req.status);
  if (!target.has_value()) return response::Error(w, domainfault::Order(target.error()));
  // The workflow is asked before the hold, so a change the room does not allow never takes the
  // order's lock.
  auto skip = workflowStatusAction(deps, r.Context(), pharmacy, req.room, *target);
  if (!skip.has_value()) return response::Error(w, skip.error());

  // The options function is built and called at once; deps is needed only within this statement,
  // and the callback below uses the finished options.
  const orders::WriteOptions options = writeOptionsForRoom(deps, req.room, *skip)(req.mail.orderWrite(req.shopId));
  const bool detached = handsOverWithoutWaiting(req.room);
  std::optional<orders::StatusResult> result;
  auto [outcome, err] = holdOrder(deps, r, pharmacy, *number, "status", [&](const Context& held) -> Error {
    Context ctx = held;
    // Starts as a no-op so that stop can be called below whether or not the write was detached.
    CancelFunc stop = [] {};
    if (detached) {
      // The queue takes the write without waiting for the partner; a client that hangs up does not end it.
      std::tie(ctx, stop) = WithTimeout(WithoutCancel(held), kDetachedStatusWriteLimit);
      // Set after the new context is made, so the mark is on the context that ChangeStatus
      // receives.
      ctx = zeredivawrites::WithoutWaiting(ctx);
    }
    auto changed = orders::ChangeStatus(ctx, pharmacy, *deps.Source, *number, *target, options);
    // Called before the result is examined, so the timeout is released on failure too.
    stop();
    if (!changed.has_value()) return changed.error();
    result = std::move(*changed);
    return Error();
  });
  if (err) return response::Error(w, domainfault::Order(err));
  // A hold refused by another holder comes back without an error, so it needs this separate check
  // and is answered with the holder's details.
  if (!outcome.Held() || !result) {
    return response::Error(w, orderLockFault(number->String(), outcome.Refused, outcome.HeldBy, outcome.Since));
  }
  // Marks a response header, which has to happen before the body is written.
  if (result->CachePending) markCachePending(w);
  response::JSON(w, 200, statusRowOf(*number, *result));
}

namespace {

// The common tail of the selection routes: parse, plan, write within the budget, answer.
void writeBatchStatus(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps, const tenant::ID& pharmacy,
                      const std::vector<std::string>& texts, bool skip_intake_approval, orders::BulkStatusRequest plan,
                      std::string_view room) {
  // The whole selection is parsed before anything is written, so one malformed number refuses the
  // request and leaves the other orders untouched.
  for (const std::string& text : texts) {
    auto number = orders::ParseOrderNumber(text);
    if (!number.has_value()) return response::Error(w, domainfault::Order(number.error()));
    plan.Numbers.push_back(std::move(*number));
  }
  auto writes = plan.Plan();
  if (!writes.has_value()) return response::Error(w, domainfault::Order(writes.error()));
  // Captures by reference, which holds because applyStatusWrites finishes with it before this
  // function returns.
  const statusHoldFunc hold = [&](const Context& ctx, const orders::OrderNumber& number,
                                  const stations::HoldWork& write) {
    // The hold takes a request, so the reserve context is attached to a derived one. Passing r
    // itself would let the write run on the full deadline and eat into the time kept for the
    // answer.
    const http::Request scoped = r.WithContext(ctx);
    return holdOrder(deps, scoped, pharmacy, number, "bulk-status", write);
  };
  statusWritesOutcome out = applyStatusWrites(r.Context(), pharmacy, *deps.Source, *writes, hold,
                                              writeOptionsForRoom(deps, room, skip_intake_approval));
  // Has to come before the next statement, which moves the rows away and writes the body.
  markCachePendingIfAny(w, out.rows, [](const orderStatusRow& row) { return row.cachePending; });
  response::JSON(w, 200, batchStatusAnswer{std::move(out.rows), out.updated, out.notAttempted});
}

// Uses the same orderWrite conversion as the single route, so mail fields mean the same in both.
// Numbers stay empty until writeBatchStatus fills them.
orders::BulkStatusRequest planTemplate(const mailRequest& mail, std::string shop_id, orders::Status target) {
  const orders::StatusWrite part = mail.orderWrite(std::move(shop_id));
  orders::BulkStatusRequest plan;
  plan.Target = target;
  plan.ShopID = part.ShopID;
  plan.SendMail = part.SendMail;
  plan.SendBcc = part.SendBcc;
  plan.MailTemplateID = part.MailTemplateID;
  plan.MailSubject = part.MailSubject;
  plan.MailText = part.MailText;
  return plan;
}

}  // namespace

void handleOrderBulkStatus(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Source) return refuseUnavailable(w);
  bulkOrderStatusRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  if (Error err = req.mail.validate()) return response::Error(w, err);
  auto target = orders::ParseStatus(req.targetStatus);
  if (!target.has_value()) return response::Error(w, domainfault::Order(target.error()));
  // Asked once, because the whole selection shares one room and one target; the answer then
  // applies to every order in it.
  auto skip = workflowStatusAction(deps, r.Context(), pharmacy, req.room, *target);
  if (!skip.has_value()) return response::Error(w, skip.error());
  writeBatchStatus(w, r, deps, pharmacy, req.orderNumbers, *skip, planTemplate(req.mail, req.shopId, *target),
                   req.room);
}

void handleOrderPark(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Source) return refuseUnavailable(w);
  parkOrdersRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  if (Error err = req.mail.validate()) return response::Error(w, err);
  // Passing false and an empty room means that parking neither skips the intake approval nor asks
  // for the filling room's release.
  writeBatchStatus(w, r, deps, pharmacy, req.orderNumbers, false,
                   planTemplate(req.mail, "", orders::Status::kOnHoldOther), "");
}

}  // namespace veltrano::httpapi
