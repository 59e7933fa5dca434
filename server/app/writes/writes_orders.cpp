/*
 * Turns order status changes and cancellations into jobs on the partner write queue and carries
 * those jobs out. On the submitting side, queuedOrderSource and cancelQueue store the request, the
 * status seen as base and the status expected. On the running side, the executors decode the
 * request, check the base against a fresh read and call the orders domain, whose answer becomes
 * the job's outcome. statusResultOf translates a finished or waiting job back into the result the
 * caller expects. Calls whose context the queue has already admitted bypass it, so a running job
 * does not queue itself again.
 */
#include "server/app/writes/writes_orders.h"

#include <utility>

#include "server/app/orders/intake_approvals.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/json.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::app {

namespace {

using zeredivawrites::Outcome;

// The {"status": ...} of a job's base and expectation.
struct statusState {
  // Empty means that the status is not known; the conflict checks are then skipped.
  std::string Status;
  static void JsonFields(json::Fields<statusState>& f) { f.Field("status", &statusState::Status); }
};

zeredivawrites::Result outcomeOf(Outcome o, Error err = {}, json::RawMessage data = {}) {
  zeredivawrites::Result r;
  r.Outcome = o;
  r.Err = std::move(err);
  r.Data = std::move(data);
  return r;
}

// The cause stays wrapped in the error, while the code seen from outside is the general internal
// one.
zeredivawrites::Result failedInternal(const Error& cause) {
  return outcomeOf(Outcome::Failed, apperr::New(std::string(orders::kCodeInternal)).Wrap(cause));
}

Result<json::RawMessage> stateOf(std::string status) {
  auto text = json::Marshal(statusState{std::move(status)});
  if (!text) return Fail(text.error());
  return json::RawMessage(std::move(*text));
}

// An error that carries no application error is reported under the internal code, so the result is
// a usable code in either case.
std::string codeOf(const Error& err) {
  if (auto e = apperr::From(err)) return e->Code();
  return std::string(orders::kCodeInternal);
}

// One of the twelve statuses, by its wire name.
std::optional<orders::Status> knownStatus(std::string_view text) {
  // A name that parses but is not a known status counts as absent as well, so callers have a
  // single case to handle.
  auto s = orders::ParseStatus(text);
  if (!s || !orders::IsKnown(*s)) return std::nullopt;
  return *s;
}

Error statusUnknown(std::string_view text) {
  orders::OrderError e(orders::kCodeStatusUnknown);
  e.Value = std::string(text);
  return e.ToError();
}

zeredivawrites::Result doneWith(const orderStatusResult& result, bool simulated = false) {
  auto data = json::Marshal(result);
  if (!data) return failedInternal(data.error());
  zeredivawrites::Result r = outcomeOf(Outcome::Done, {}, json::RawMessage(std::move(*data)));
  r.Simulated = simulated;
  return r;
}

// A resend ends at once, sending nothing.
zeredivawrites::Result resendEnded(orders::Status target) {
  // Updated without Changed reads as a success that altered nothing when statusResultOf decodes
  // it.
  orderStatusResult r;
  r.Updated = true;
  r.Status = orders::String(target);
  return doneWith(r);
}

// Declared ahead because orderCancelExecutor::Run calls it before its definition in the later
// unnamed namespace.
zeredivawrites::Result cancelRun(const Context& ctx, const tenant::ID& tenant, const zeredivawrites::Job& job,
                                 const zeredivawrites::ConflictPolicy& policy, const orders::CancelDeps& deps,
                                 orders::Reader* reader);

}  // namespace

// Number and target are written even when empty; the rest is left out when empty, so a plain
// status change gives a short request, and a missing field decodes to its default.
void orderStatusRequest::JsonFields(json::Fields<orderStatusRequest>& f) {
  f.Field("number", &orderStatusRequest::Number);
  f.Field("to", &orderStatusRequest::To);
  f.Field("shopId", &orderStatusRequest::ShopID, json::kOmitEmpty);
  f.Field("sendMail", &orderStatusRequest::SendMail, json::kOmitEmpty);
  f.Field("sendBcc", &orderStatusRequest::SendBcc, json::kOmitEmpty);
  f.Field("mailTemplateId", &orderStatusRequest::MailTemplateID, json::kOmitEmpty);
  f.Field("mailSubject", &orderStatusRequest::MailSubject, json::kOmitEmpty);
  f.Field("mailText", &orderStatusRequest::MailText, json::kOmitEmpty);
  f.Field("mailValues", &orderStatusRequest::MailValues, json::kOmitEmpty);
  f.Field("requireRelease", &orderStatusRequest::RequireRelease, json::kOmitEmpty);
  f.Field("skipIntakeApproval", &orderStatusRequest::SkipIntakeApproval, json::kOmitEmpty);
  f.Field("unattended", &orderStatusRequest::Unattended, json::kOmitEmpty);
  f.Field("resend", &orderStatusRequest::Resend, json::kOmitEmpty);
}

// "changed" is written even when false, so a stored result states plainly that the order already
// had the status.
void orderStatusResult::JsonFields(json::Fields<orderStatusResult>& f) {
  f.Field("updated", &orderStatusResult::Updated);
  f.Field("status", &orderStatusResult::Status);
  f.Field("changed", &orderStatusResult::Changed);
  f.Field("viaDashboard", &orderStatusResult::ViaDashboard, json::kOmitEmpty);
  f.Field("cachePending", &orderStatusResult::CachePending, json::kOmitEmpty);
  f.Field("followedBy", &orderStatusResult::FollowedBy, json::kOmitEmpty);
  f.Field("followUpError", &orderStatusResult::FollowUpError, json::kOmitEmpty);
  f.Field("refused", &orderStatusResult::Refused, json::kOmitEmpty);
  f.Field("refusedParams", &orderStatusResult::RefusedParams, json::kOmitEmpty);
}

void orderCancelRequest::JsonFields(json::Fields<orderCancelRequest>& f) {
  f.Field("number", &orderCancelRequest::Number);
  f.Field("shopId", &orderCancelRequest::ShopID, json::kOmitEmpty);
  f.Field("sendMail", &orderCancelRequest::SendMail, json::kOmitEmpty);
  f.Field("sendBcc", &orderCancelRequest::SendBcc, json::kOmitEmpty);
  f.Field("mailTemplateId", &orderCancelRequest::MailTemplateID, json::kOmitEmpty);
  f.Field("mailSubject", &orderCancelRequest::MailSubject, json::kOmitEmpty);
  f.Field("mailText", &orderCancelRequest::MailText, json::kOmitEmpty);
}

// Maps a job to what a direct status write would have answered. Done gives the stored result,
// Failed and Conflict give the job's error, and any other state gives a success marked Queued with
// the job's ID, so callers must check Queued before they take the status as set.
Result<orders::StatusResult> statusResultOf(orders::Status target, const zeredivawrites::Job& job) {
  using zeredivawrites::State;
  orders::StatusResult out;
  out.Status = target;
  switch (job.State) {
    case State::Done: {
      orderStatusResult data;
      // The state Done is proof enough that the write went through. A result that is missing or
      // cannot be decoded is therefore read as updated and changed, not as an error.
      if (job.Result.empty() || json::Unmarshal(job.Result.text, data)) {
        out.Updated = true;
        out.Changed = true;
        return out;
      }
      // A refused resend is stored as done with a refusal code. Here it turns back into an error,
      // so the caller still learns why no mail went out.
      if (!data.Refused.empty()) {
        // The problem of a job reads back code and parameters alike.
        zeredivawrites::Job refused;
        refused.Problem = zeredivawrites::Problem{data.Refused, data.RefusedParams, {}};
        return Fail(refused.Err());
      }
      out.CachePending = data.CachePending;
      out.Updated = data.Updated;
      out.Changed = data.Changed;
      out.ViaDashboard = data.ViaDashboard;
      // If there was no follow-up, the name is absent and FollowedBy keeps its default.
      if (auto followed = knownStatus(data.FollowedBy)) out.FollowedBy = *followed;
      // Only the code was stored, so the error is rebuilt from it without its original cause. It
      // accompanies a successful result and does not replace it.
      if (!data.FollowUpError.empty()) out.FollowUpErr = apperr::New(data.FollowUpError);
      return out;
    }
    case State::Failed:
    case State::Conflict: return Fail(job.Err());
    default:
      out.Queued = true;
      out.JobID = job.ID;
      return out;
  }
}

// ---- the submitting side ----

Result<orders::Order> queuedOrderSource::Order(const Context& ctx, const tenant::ID& tenant,
                                               const orders::OrderNumber& number) {
  return source_->Order(ctx, tenant, number);
}

Result<std::vector<orders::Order>> queuedOrderSource::OrdersByStatus(const Context& ctx, const tenant::ID& tenant,
                                                                     orders::Status status,
                                                                     const orders::Query& query) {
  return source_->OrdersByStatus(ctx, tenant, status, query);
}

// Outside a job the order is read first, because its present status becomes the base for the later
// conflict check. A failed read therefore ends the call before anything is queued.
Result<orders::StatusResult> queuedOrderSource::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                          const orders::OrderNumber& number, orders::Status target,
                                                          const orders::WriteOptions& options) {
  if (zeredivawrites::Admitted(ctx)) return source_->SetStatus(ctx, tenant, number, target, options);
  auto order = source_->Order(ctx, tenant, number);
  if (!order) return Fail(order.error());
  return SetStatusFromOrder(ctx, tenant, target, *order, options);
}

Result<orders::StatusResult> queuedOrderSource::SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant,
                                                                   orders::Status target, const orders::Order& order,
                                                                   const orders::WriteOptions& options) {
  if (zeredivawrites::Admitted(ctx)) return orders::WriteFrom(ctx, tenant, *source_, target, order, options);
  // Sources that can judge a change in advance do so before it is queued, so a refusal reaches the
  // caller directly and leaves no job behind. Sources without statusAdmission skip this step.
  if (auto* admission = dynamic_cast<statusAdmission*>(source_.get())) {
    if (Error e = admission->admitStatus(ctx, tenant, target, order, options)) return Fail(e);
  }
  // A resend does not compare its base when it runs, so it is refused while a status job for the
  // same order is still pending. Jobs of other kinds or for other orders do not block it.
  if (options.Resend) {
    auto pending = queue_->Pending(ctx, tenant);
    if (!pending) return Fail(pending.error());
    for (const zeredivawrites::Job& job : *pending) {
      if (job.Kind == zeredivawrites::kOrderStatus && job.Subject == order.Number.String()) {
        orders::OrderError e(orders::kCodeStatusPending);
        e.Value = order.Number.String();
        return Fail(e.ToError());
      }
    }
  }
  // Copies the options that can be stored as data. The release guard is not among them; the
  // executor sets its own from its dependencies when the job runs.
  orderStatusRequest req;
  req.Number = order.Number.String();
  req.To = orders::String(target);
  req.ShopID = options.ShopID;
  req.SendMail = options.SendMail;
  req.SendBcc = options.SendBcc;
  req.MailTemplateID = options.MailTemplateID;
  req.MailSubject = options.MailSubject;
  req.MailText = options.MailText;
  req.MailValues = options.MailValues;
  req.RequireRelease = options.RequireRelease;
  req.SkipIntakeApproval = options.SkipIntakeApproval;
  req.Unattended = options.Unattended;
  req.Resend = options.Resend;
  auto request = json::Marshal(req);
  // The base is the status of the order as handed in, which may be older than the partner's; the
  // executor finds the difference with its own read.
  auto base = stateOf(orders::String(order.Status));
  auto expect = stateOf(orders::String(target));
  if (!request || !base || !expect) return Fail(apperr::New(std::string(orders::kCodeInternal)));
  zeredivawrites::Spec spec;
  spec.Kind = zeredivawrites::kOrderStatus;
  spec.Subject = order.Number.String();
  spec.Request = json::RawMessage(std::move(*request));
  spec.Base = std::move(*base);
  spec.Expect = std::move(*expect);
  // The executor looks at the actor again: a job whose source is "plugin" is run as unattended.
  spec.Actor = httpapi::WriteActor(ctx);
  // The job may come back unfinished after the wait. That is no error here, since statusResultOf
  // reports it as queued.
  auto job = queue_->SubmitAndWait(ctx, tenant, spec);
  if (!job) return Fail(job.error());
  return statusResultOf(target, *job);
}

// An empty error means no objection, which is also the answer for a source without an admission
// check of its own.
Error queuedOrderSource::admitUnattended(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                         const orders::Order& order) {
  if (auto* admission = dynamic_cast<statusAdmission*>(source_.get())) {
    return admission->admitUnattended(ctx, tenant, target, order);
  }
  return {};
}

// ---- the conflict view ----

Result<orders::Order> conflictCheckedOrders::Order(const Context& ctx, const tenant::ID& tenant,
                                                   const orders::OrderNumber& number) {
  auto order = source_->Order(ctx, tenant, number);
  if (!order) return order;
  // Kept before the conflict check, so lastRead also has the order when this call answers with a
  // conflict.
  last_ = *order;
  const std::string current = orders::String(order->Status);
  // A conflict needs a known base, a status that differs from both base and target, and the policy
  // to refresh first. With base A and target C, finding B is a conflict, while finding A or C is
  // not: A is unchanged, and C is already the goal.
  if (!base_.empty() && current != base_ && order->Status != target_ && policy_ == zeredivawrites::kRefreshFirst) {
    return Fail(kErrStatusConflict);
  }
  return order;
}

Result<std::vector<orders::Order>> conflictCheckedOrders::OrdersByStatus(const Context& ctx, const tenant::ID& tenant,
                                                                         orders::Status status,
                                                                         const orders::Query& query) {
  return source_->OrdersByStatus(ctx, tenant, status, query);
}

Result<orders::StatusResult> conflictCheckedOrders::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                              const orders::OrderNumber& number, orders::Status target,
                                                              const orders::WriteOptions& options) {
  return source_->SetStatus(ctx, tenant, number, target, options);
}

Result<orders::StatusResult> conflictCheckedOrders::SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant,
                                                                       orders::Status target,
                                                                       const orders::Order& order,
                                                                       const orders::WriteOptions& options) {
  // Passes on the wrapped source instead of this view, so a read made during the write would not
  // go through the conflict check above.
  return orders::WriteFrom(ctx, tenant, *source_, target, order, options);
}

// ---- the status executor ----

zeredivawrites::Result orderStatusExecutor::Run(const Context& ctx, const tenant::ID& tenant,
                                                const zeredivawrites::Job& job,
                                                const zeredivawrites::ConflictPolicy& policy) {
  // The request is decoded and its number and target are checked before the source is touched, so
  // a malformed job ends without a read or a write.
  orderStatusRequest req;
  if (Error e = json::Unmarshal(job.Request.text, req)) return failedInternal(e);
  auto number = orders::ParseOrderNumber(req.Number);
  if (!number) return writeVerdict(domainfault::Order(number.error()));
  const std::optional<orders::Status> target = knownStatus(req.To);
  if (!target) return outcomeOf(Outcome::Failed, domainfault::Order(statusUnknown(req.To)));

  statusState base;
  // A decoding error is ignored on purpose: the base stays empty, and the write runs without a
  // conflict check.
  if (!job.Base.empty()) (void)json::Unmarshal(job.Base.text, base);
  if (req.Resend) {
    // An earlier attempt of an uncertain resend may already have sent the mail. Ending here risks
    // a missing mail instead of a second one.
    if (job.Uncertain) return resendEnded(*target);
    // A resend repeats the mail for a status and does not depend on what the order was before, so
    // the empty base turns off the conflict check.
    base.Status.clear();
  }
  // After an uncertain attempt the status may already be set at the partner; the marked context
  // passes this on to the status change.
  Context run = job.Uncertain ? orders::LandingChecked(ctx) : ctx;
  const bool unattended = req.Unattended || job.Actor.Source == "plugin";

  orders::WriteOptions opts;
  opts.ShopID = req.ShopID;
  opts.SendMail = req.SendMail;
  opts.SendBcc = req.SendBcc;
  opts.MailTemplateID = req.MailTemplateID;
  opts.MailSubject = req.MailSubject;
  opts.MailText = req.MailText;
  opts.MailValues = req.MailValues;
  // Taken from the executor's dependencies, as the stored request cannot carry a callable.
  opts.ReleaseGuard = deps_.releaseGuard;
  opts.RequireRelease = req.RequireRelease;
  opts.SkipIntakeApproval = req.SkipIntakeApproval;
  opts.Unattended = unattended;
  opts.Resend = req.Resend;

  // The view belongs to this run alone: it holds this job's base and target and remembers the last
  // order read, which the landing step below needs.
  conflictCheckedOrders view(deps_.source, base.Status, *target, policy);
  auto changed = orders::ChangeStatus(run, tenant, view, *number, *target, opts);
  if (!changed) {
    // The conflict is recognised by its sentinel before the error is mapped to a domain fault,
    // because it needs an outcome of its own and not the general verdict.
    if (errors::Is(changed.error(), kErrStatusConflict)) {
      return outcomeOf(Outcome::Conflict, apperr::Conflict("resource.conflict").Wrap(changed.error()));
    }
    const Error fault = domainfault::Order(changed.error());
    zeredivawrites::Result verdict = writeVerdict(fault);
    // A refused resend ends as done with the refusal in its data, so it does not remain as a
    // failed job. An uncertain verdict is not converted and is returned below.
    if (req.Resend && verdict.Outcome == Outcome::Failed) {
      deps_.logger.Warn("zerediva writes: a resend was refused and ends without a mail", log::String("job", job.ID),
                        log::String("error", fault.Text()));
      orderStatusResult refused;
      refused.Updated = true;
      refused.Status = orders::String(*target);
      refused.Refused = codeOf(fault);
      // Parameters are optional: if there are none, or they cannot be marshalled, the refusal is
      // stored with its code alone.
      if (auto e = apperr::From(fault); e && !e->Params().empty()) {
        if (auto params = apperr::MarshalParams(e->Params())) refused.RefusedParams = json::RawMessage(*params);
      }
      return doneWith(refused);
    }
    // The stored problem keeps only the code; the cause is for the log.
    if (verdict.Outcome == Outcome::Failed || verdict.Outcome == Outcome::Uncertain) {
      deps_.logger.Warn("zerediva writes: a status write did not go through", log::String("job", job.ID),
                        log::String("outcome", verdict.Outcome == Outcome::Failed ? "failed" : "uncertain"),
                        log::String("error", changed.error().Text()));
    }
    return verdict;
  }
  orders::StatusResult result = *changed;
  // The call reported no error but did not confirm the status either, so the job counts as
  // uncertain and not as failed.
  if (!result.Updated) {
    return outcomeOf(Outcome::Uncertain, apperr::New(std::string(orders::kCodeStatusUnconfirmed)));
  }
  // An uncertain job that finds the status already set, with nothing changed by this run, is taken
  // to have landed in an earlier attempt. If this run made the change, Changed is true and landed
  // is false; a simulated write does not count as landed.
  const bool landed = job.Uncertain && !result.Changed && !result.Simulated;
  if (landed && *target == orders::Status::kDelivered && deps_.completeLanded) {
    // Uses the order the view last read. If there was none, a blank order is used, and the number
    // is set either way so that the follow-up knows which order it is for.
    orders::Order order = view.lastRead().value_or(orders::Order{});
    order.Number = *number;
    const orders::StatusResult followed = deps_.completeLanded(run, tenant, req.ShopID, order);
    result.FollowedBy = followed.FollowedBy;
    result.FollowUpErr = followed.FollowUpErr;
    // Either step may have left the caches behind, so one pending flag is enough to keep the
    // result marked.
    result.CachePending = result.CachePending || followed.CachePending;
  }
  // Reports fulfilment if this run changed the status or an earlier attempt landed. Setting an
  // order to delivered again in a job that was not uncertain gives Changed false and landed false,
  // so nothing is reported twice.
  if ((*target == orders::Status::kDelivered || *target == orders::Status::kComplete) && (result.Changed || landed) &&
      !result.Simulated && deps_.fulfilled) {
    deps_.fulfilled(run, tenant, *number);
  }
  orderStatusResult data;
  data.Updated = result.Updated;
  data.Status = orders::String(result.Status);
  data.Changed = result.Changed;
  data.ViaDashboard = result.ViaDashboard;
  data.CachePending = result.CachePending;
  // Without a follow-up the name stays empty and is left out of the stored JSON.
  if (orders::IsKnown(result.FollowedBy)) data.FollowedBy = orders::String(result.FollowedBy);
  // A failed follow-up does not fail the job, because the requested status itself is set. Its code
  // travels in the result, and statusResultOf makes an error of it again.
  if (result.FollowUpErr) data.FollowUpError = codeOf(domainfault::Order(result.FollowUpErr));
  return doneWith(data, result.Simulated);
}

// ---- cancellations ----

Error cancelQueue::QueueCancel(const Context& ctx, const tenant::ID& tenant, const orders::CancelTarget& target,
                               const orders::CancelOptions& options) {
  // The request is filled by position, so the order of its fields in the struct matters here: a
  // new field in the middle would shift the mail options that follow.
  orderCancelRequest req{target.Number.String(), target.ShopID,       options.SendMail, options.SendBcc,
                         options.MailTemplateID, options.MailSubject, options.MailText};
  auto request = json::Marshal(req);
  auto expect = stateOf(orders::String(orders::Status::kCanceled));
  if (!request || !expect) return apperr::New(std::string(orders::kCodeInternal));
  zeredivawrites::Spec spec;
  spec.Kind = zeredivawrites::kOrderCancel;
  spec.Subject = target.Number.String();
  spec.Request = json::RawMessage(std::move(*request));
  spec.Expect = std::move(*expect);
  // With a reader, the present status becomes the base, and a failed read refuses the cancellation
  // before it is queued. Without a reader the job has no base, and the run cannot detect a
  // conflict.
  if (reader_) {
    auto order = reader_->Order(ctx, tenant, target.Number);
    if (!order) return order.error();
    auto base = stateOf(orders::String(order->Status));
    if (!base) return apperr::New(std::string(orders::kCodeInternal));
    spec.Base = std::move(*base);
  }
  spec.Actor = httpapi::WriteActor(ctx);
  // Only the error is passed on; the job itself, the first half of the pair, is not given to the
  // caller.
  return queue_->Write(ctx, tenant, spec).second;
}

// The executor works on its own copy of the dependencies with Queue and Hold cleared. It carries
// out the cancellation itself, and a queue left in place would offer CancelOne a way to submit it
// again.
orderCancelExecutor::orderCancelExecutor(orders::CancelDeps deps, std::shared_ptr<orders::Reader> reader)
    : deps_(std::move(deps)), reader_(std::move(reader)) {
  deps_.Queue = nullptr;
  deps_.Hold = nullptr;
}

zeredivawrites::Result orderCancelExecutor::Run(const Context& ctx, const tenant::ID& tenant,
                                                const zeredivawrites::Job& job,
                                                const zeredivawrites::ConflictPolicy& policy) {
  return cancelRun(ctx, tenant, job, policy, deps_, reader_.get());
}

namespace {

// Carries out one cancellation job. With a reader it first compares the order's present status
// with the goal and the base; without one it goes straight to the cancellation.
zeredivawrites::Result cancelRun(const Context& ctx, const tenant::ID& tenant, const zeredivawrites::Job& job,
                                 const zeredivawrites::ConflictPolicy& policy, const orders::CancelDeps& deps,
                                 orders::Reader* reader) {
  orderCancelRequest req;
  if (Error e = json::Unmarshal(job.Request.text, req)) return failedInternal(e);
  auto number = orders::ParseOrderNumber(req.Number);
  if (!number) return writeVerdict(domainfault::Order(number.error()));
  if (reader) {
    auto order = reader->Order(ctx, tenant, *number);
    if (!order) return writeVerdict(domainfault::Order(order.error()));
    // Tested before the base, because an order that has since been cancelled differs from its base
    // too and would otherwise end as a conflict. The job is done without a second cancellation or
    // mail.
    if (order->Status == orders::Status::kCanceled) return outcomeOf(Outcome::Done);
    statusState base;
    if (!job.Base.empty()) (void)json::Unmarshal(job.Base.text, base);
    // An empty base, from a job submitted without a reader or with unreadable data, does not count
    // as a difference. Under a policy other than refreshing first, the cancellation goes ahead
    // despite a changed status.
    if (!base.Status.empty() && base.Status != orders::String(order->Status) &&
        policy == zeredivawrites::kRefreshFirst) {
      return outcomeOf(Outcome::Conflict, apperr::Conflict("resource.conflict"));
    }
  }
  orders::CancelOptions opts{req.SendMail, req.SendBcc, req.MailTemplateID, req.MailSubject, req.MailText};
  // CancelOne answers with an error value, and an empty one becomes the verdict of a successful
  // write.
  return writeVerdict(domainfault::Order(orders::CancelOne(ctx, tenant, *number, req.ShopID, deps, opts)));
}

}  // namespace

// Returns the dependencies unchanged if there is no queue or nothing that can cancel. Otherwise
// the executor gets its copy before Queue is set, and the caller gets the version that queues.
// Both sides share one reader, so base and present status come from the same place.
orders::CancelDeps queuedCancellations(const std::shared_ptr<zeredivawrites::Service>& queue, orders::CancelDeps deps,
                                       std::shared_ptr<orders::Reader> reader) {
  if (!queue || !deps.Canceller) return deps;
  queue->Register(zeredivawrites::kOrderCancel, std::make_shared<orderCancelExecutor>(deps, reader));
  deps.Queue = std::make_shared<cancelQueue>(queue, std::move(reader));
  return deps;
}

// Without a source there is nothing to wrap, and without a queue the source is returned as it is
// and writes directly.
std::shared_ptr<orders::Source> queuedOrders(const std::shared_ptr<zeredivawrites::Service>& queue,
                                             std::shared_ptr<orders::Source> source, orderStatusExecutor::Deps deps) {
  if (!source) return nullptr;
  if (!queue) return source;
  // The executor works on the plain source, the same one the returned wrapper reads from. It is
  // copied here because the pointer is moved into the wrapper at the end, after the executor has
  // been registered for the jobs the wrapper will submit.
  deps.source = source;
  queue->Register(zeredivawrites::kOrderStatus, std::make_shared<orderStatusExecutor>(std::move(deps)));
  return std::make_shared<queuedOrderSource>(std::move(source), queue);
}

}  // namespace veltrano::app
