/*
 * Follows a delivered write with a completing one. CompletingSource passes reads and writes to the
 * wrapped source and, after a real change to delivered, calls Complete, which asks the policy for
 * options and then writes until it succeeds, the policy gives up or the deadline comes too near.
 * CompleteLanded runs the same Complete for a delivered write that was carried out elsewhere. Both
 * record a failure in FollowUpErr and tell the policy once.
 */
#include "server/internal/domain/orders/completion.h"

#include <utility>

namespace veltrano::orders {

std::string String(ShippedCompletion c) { return c == ShippedCompletion::kImmediate ? "immediate" : "manual"; }

ShippedCompletion ParseShippedCompletion(std::string_view text) {
  return text == "immediate" ? ShippedCompletion::kImmediate : ShippedCompletion::kManual;
}

namespace {

// Whether the context leaves the reserve plus wait before its deadline; always without one.
bool TimeLeft(const Context& ctx, time::Duration wait) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return true;
  // With 15.5 s left a try without a wait may start, but a wait of 1 s would need 16 s and is
  // refused. Exactly the reserve is enough.
  return *deadline - Clock::now() >= kCompletionReserve + wait;
}

// Writes 7 through the wrapped source and amends result; the error is the follow-up's.
Error Complete(const Context& ctx, const tenant::ID& tenant, Source& source, ShippedCompletionPolicy& policy,
               const Order& order, const std::string& shop_id, StatusResult& result) {
  // Asked once, before the loop, so each retry uses the same options.
  Result<std::optional<WriteOptions>> follow = policy.FollowDelivery(ctx, tenant, order);
  if (!follow) return follow.error();
  // No options means no completion is wanted: an empty error leaves the result as it was and
  // nothing is reported as missed.
  if (!follow->has_value()) return Error();
  WriteOptions options = std::move(**follow);
  // Shop and starting status come from the delivered write and replace whatever the policy put
  // there.
  options.ShopID = shop_id;
  options.From = Status::kDelivered;

  for (int attempt = 0;; ++attempt) {
    if (!TimeLeft(ctx, time::Duration::zero())) return kErrNoTimeLeft;
    Result<StatusResult> written = source.SetStatus(ctx, tenant, order.Number, Status::kComplete, options);
    if (written) {
      // An answer without Updated is not retried; it ends as an error even though the call itself
      // succeeded.
      if (!written->Updated) return OrderError(kCodeStatusUnconfirmed).ToError();
      result.FollowedBy = Status::kComplete;
      // Combined with the earlier value, so a flag set by the delivered write or by a failed
      // attempt is not lost.
      result.CachePending = result.CachePending || written->CachePending;
      result.ViaDashboard = result.ViaDashboard || written->ViaDashboard;
      return Error();
    }
    // Stays set even when a later attempt succeeds.
    result.CachePending = true;
    const std::optional<time::Duration> delay = policy.RetryAfter(written.error(), attempt);
    // The wait is started only if the reserve would still be left after it.
    if (!delay || !TimeLeft(ctx, *delay)) return written.error();
    // When the context ends during the wait, the caller gets the write's error, which says why the
    // completion failed, not the context's.
    if (ctx.WaitFor(*delay)) return written.error();
  }
}

class CompletingSource final : public Source, public FromOrderWriter {
 public:
  CompletingSource(std::shared_ptr<Source> source, std::shared_ptr<ShippedCompletionPolicy> policy)
      : source_(std::move(source)), policy_(std::move(policy)) {}

  Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number) override {
    return source_->Order(ctx, tenant, number);
  }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, Status status,
                                                    const Query& query) override {
    return source_->OrdersByStatus(ctx, tenant, status, query);
  }

  Result<StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number, Status target,
                                 const WriteOptions& options) override {
    // Only the number is known here, so the policy sees an order whose other fields have their
    // defaults. SetStatusFromOrder hands it the caller's order.
    orders::Order order;
    order.Number = number;
    return SetStatusFromOrder(ctx, tenant, target, order, options);
  }

  Result<StatusResult> SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant, Status target,
                                          const orders::Order& order, const WriteOptions& options) override {
    Result<StatusResult> written = source_->SetStatus(ctx, tenant, order.Number, target, options);
    // Re-reporting an order that was delivered already does not complete it.
    if (!written || target != Status::kDelivered || !written->Updated || !written->Changed) return written;
    // Amends the delivered result in place; on failure it is still returned as a success.
    if (Error err = Complete(ctx, tenant, *source_, *policy_, order, options.ShopID, *written)) {
      written->FollowUpErr = err;
      policy_->CompletionMissed(ctx, tenant, order.Number, err);
    }
    return written;
  }

 private:
  const std::shared_ptr<Source> source_;
  const std::shared_ptr<ShippedCompletionPolicy> policy_;
};

}  // namespace

std::shared_ptr<Source> CompleteShipped(std::shared_ptr<Source> source,
                                        std::shared_ptr<ShippedCompletionPolicy> policy) {
  return std::make_shared<CompletingSource>(std::move(source), std::move(policy));
}

LandedCompletion CompleteLanded(std::shared_ptr<Source> source, std::shared_ptr<ShippedCompletionPolicy> policy) {
  return [source = std::move(source), policy = std::move(policy)](const Context& ctx, const tenant::ID& tenant,
                                                                  const std::string& shop_id, const Order& order) {
    // Built afresh because the landed write's own result is not passed in. Changed keeps its
    // default, and the order's status is not checked.
    StatusResult result;
    result.Updated = true;
    result.Status = Status::kDelivered;
    if (Error err = Complete(ctx, tenant, *source, *policy, order, shop_id, result)) {
      result.FollowUpErr = err;
      policy->CompletionMissed(ctx, tenant, order.Number, err);
    }
    return result;
  };
}

}  // namespace veltrano::orders
