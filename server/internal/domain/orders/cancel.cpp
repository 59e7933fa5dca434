/*
 * Cancels orders singly or in bulk, choosing for each run how it is queued, locked and coordinated
 * with other changes. CancelOrders prepares the targets and mail options, then works through
 * CancelSingle, which applies the station's hold and either queues the order or passes it to
 * CancelDirect. CancelOne enters at CancelDirect. CancelRoute is a Canceller that can stand at the
 * end of this path and picks the channel by whether a mail is wanted.
 */
#include "server/internal/domain/orders/cancel.h"

#include "server/internal/domain/zeredivawrites/job.h"

namespace veltrano::orders {

namespace {

// The coordinated or plain cancellation of one order.
Error CancelDirect(const Context& ctx, const tenant::ID& tenant, const CancelDeps& deps, const CancelTarget& target,
                   const CancelOptions& options) {
  // The two coordinator interfaces are unrelated, so the cast asks the object itself; it gives
  // null when there is no coordinator or it lacks the per-order one.
  if (auto* per_order = dynamic_cast<OrderStatusMutationCoordinator*>(deps.Mutations.get())) {
    // The current status is not known here.
    Result<StatusResult> mutated =
        per_order->MutateOrderStatus(ctx, tenant, target.Number, Status::kNone, Status::kCanceled,
                                     [&](const Context& inner) -> Result<StatusResult> {
                                       if (Error err = deps.Canceller->CancelOrder(inner, tenant, target, options))
                                         return Fail(std::move(err));
                                       StatusResult cancelled;
                                       cancelled.Updated = true;
                                       cancelled.Changed = true;
                                       cancelled.Status = Status::kCanceled;
                                       return cancelled;
                                     });
    // Callers need just success or the error, so the status result is dropped.
    return mutated ? Error() : mutated.error();
  }
  return deps.Canceller->CancelOrder(ctx, tenant, target, options);
}

Error CancelSingle(const Context& ctx, const tenant::ID& tenant, const CancelDeps& deps, const CancelTarget& target,
                   const CancelOptions& options) {
  auto steps = [&](const Context& inner) -> Error {
    // With a queue present CancelDirect is skipped, and with it the per-order coordination.
    if (deps.Queue) return deps.Queue->QueueCancel(inner, tenant, target, options);
    return CancelDirect(inner, tenant, deps, target, options);
  };
  // The hold encloses queueing as well as direct cancelling. steps refers to local variables, so
  // it must run before Hold returns.
  if (deps.Hold) return deps.Hold(ctx, target.Number, steps);
  return steps(ctx);
}

}  // namespace

std::pair<BulkCancelResult, Error> CancelOrders(const Context& ctx, const tenant::ID& tenant, const CancelDeps& deps,
                                                const BulkCancelRequest& request) {
  BulkCancelResult result;
  if (Error err = tenant.Validate()) return {result, std::move(err)};
  if (!deps.Canceller) return {result, OrderError(kCodeCancelUnsupported).ToError()};
  auto targets = uniqueByNumber(request.Targets, [](const CancelTarget& t) -> const OrderNumber& { return t.Number; });
  // Ends the request before any order is touched.
  if (!targets) return {result, targets.error()};

  CancelOptions options{
      .SendMail = request.SendMail,
      .SendBcc = request.SendBcc,
      .MailTemplateID = request.MailTemplateID,
      .MailSubject = request.MailSubject,
      .MailText = request.MailText,
  };
  // Without a mail flag, leftover template or text fields are not passed on to the queue or
  // canceller.
  if (!options.Mails()) {
    options.MailTemplateID.clear();
    options.MailSubject.reset();
    options.MailText.reset();
  }

  auto work = [&](const Context& inner) -> Error {
    for (std::size_t i = 0; i < targets->size(); ++i) {
      const CancelTarget& target = (*targets)[i];
      // Paced towards the platform; the queue paces by itself.
      if (i > 0 && deps.Sleep && !deps.Queue) {
        // A failed wait, such as an ended context, stops the run; earlier outcomes are already in
        // result.
        if (Error err = deps.Sleep(inner, kCancelPause)) return err;
      }
      CancelOutcome outcome;
      outcome.Number = target.Number;
      Error err = CancelSingle(inner, tenant, deps, target, options);
      // The queue reports an accepted job as an error value, so it has to be told apart before err
      // is read as a failure.
      if (auto [job, queued] = zeredivawrites::QueuedJob(err); queued) {
        outcome.Queued = true;
        outcome.JobID = std::move(job);
      } else {
        // Must be read before err is moved away on the next line.
        outcome.Cancelled = !err;
        outcome.Err = std::move(err);
      }
      if (outcome.Cancelled) ++result.Cancelled;
      result.Outcomes.push_back(std::move(outcome));
    }
    // Failures of single orders are found in their outcomes, not in this error.
    return Error();
  };

  Error err;
  if (dynamic_cast<OrderStatusMutationCoordinator*>(deps.Mutations.get()) != nullptr) {
    // CancelDirect coordinates each order here, so the run is not wrapped as a whole.
    err = work(ctx);
  } else if (deps.Mutations) {
    // One gate spans the whole run, pauses included. work appends to result, so running it twice
    // would record each order twice.
    err = deps.Mutations->MutateOrders(ctx, tenant, work);
  } else if (deps.Invalidator) {
    // The cache is dropped before the first cancellation; if that fails, nothing is cancelled and
    // the result is empty.
    if (Error invalid = deps.Invalidator->InvalidateOrders(ctx, tenant)) return {BulkCancelResult{}, invalid};
    err = work(ctx);
  } else {
    err = work(ctx);
  }
  return {std::move(result), std::move(err)};
}

Error CancelOne(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number, const std::string& shop_id,
                const CancelDeps& deps, const CancelOptions& options) {
  if (!deps.Canceller) return OrderError(kCodeCancelUnsupported).ToError();
  // Going through CancelSingle could place a job that the queue is already executing in the queue
  // again.
  return CancelDirect(ctx, tenant, deps, CancelTarget{number, shop_id}, options);
}

std::shared_ptr<CancelRoute> NewCancelRoute(std::shared_ptr<Canceller> authorised,
                                            std::shared_ptr<Canceller> dashboard) {
  // The constructor is private and make_shared could not reach it; this friend function can.
  return std::shared_ptr<CancelRoute>(new CancelRoute(std::move(authorised), std::move(dashboard)));
}

Error CancelRoute::CancelOrder(const Context& ctx, const tenant::ID& tenant, const CancelTarget& target,
                               const CancelOptions& options) {
  if (Error err = tenant.Validate()) return err;
  if (!options.Mails()) {
    if (!authorised_) return OrderError(kCodeCancelUnsupported).ToError();
    return authorised_->CancelOrder(ctx, tenant, target, options);
  }
  // There is no fallback to the other channel, so a requested mail is not silently lost.
  if (!dashboard_) return OrderError(kCodeMailUnsupported).ToError();
  return dashboard_->CancelOrder(ctx, tenant, target, options);
}

}  // namespace veltrano::orders
