/*
 * Runs a dashboard order write either directly or through the shop adapters bound to the tenant.
 * Both mutation methods refuse an empty callback first and then ask gate, which answers with an
 * error, with a null pointer that means run directly, or with the adapters that take over the
 * call. The order writer sits one level higher: it wraps another writer's SetStatus in a callback
 * and hands that to the coordinator it was given.
 */
#include "server/app/services/mutations.h"

#include <optional>
#include <utility>

namespace veltrano::app {

Result<std::shared_ptr<shop::Adapters>> dashboardOrderMutations::gate(const Context& ctx,
                                                                      const tenant::ID& tenant) const {
  // The pool is not asked at all here, so a failing test-mode lookup cannot stop a dry run.
  if (!pool_ || dryRun_) return std::shared_ptr<shop::Adapters>();
  auto test = pool_->testMode(ctx, tenant);
  if (!test) return Fail(test.error());
  if (*test) return std::shared_ptr<shop::Adapters>();
  auto adapters = pool_->boundAdapters(ctx, tenant);
  if (!adapters) return Fail(adapters.error());
  // Null has to become an error at this point, because the callers read a null pointer as leave to
  // skip the gate.
  if (!*adapters) return Fail(errors::New("app: the shop pool bound no adapters"));
  return *adapters;
}

Error dashboardOrderMutations::MutateOrders(const Context& ctx, const tenant::ID& tenant,
                                            const orders::MutationWork& work) {
  if (!work) return kErrMissingMutation;
  auto adapters = gate(ctx, tenant);
  if (!adapters) return adapters.error();
  if (!*adapters) return work(ctx);
  return (*adapters)->MutateOrders(ctx, tenant, work);
}

Result<orders::StatusResult> dashboardOrderMutations::MutateOrderStatus(const Context& ctx, const tenant::ID& tenant,
                                                                        const orders::OrderNumber& number,
                                                                        orders::Status from, orders::Status to,
                                                                        const orders::StatusMutationWork& work) {
  if (!work) return Fail(kErrMissingMutation);
  auto adapters = gate(ctx, tenant);
  if (!adapters) return Fail(adapters.error());
  if (!*adapters) return work(ctx);
  return (*adapters)->MutateOrderStatus(ctx, tenant, number, from, to, work);
}

Result<orders::StatusResult> coordinatedOrderWriter::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                               const orders::OrderNumber& number, orders::Status target,
                                                               const orders::WriteOptions& options) {
  if (!writer_) return Fail(kErrMissingMutation);
  if (!mutations_) return writer_->SetStatus(ctx, tenant, number, target, options);
  // The per-order route is preferred because it also carries the order number and both statuses,
  // which MutateOrders has no parameters for.
  if (auto* status = dynamic_cast<orders::OrderStatusMutationCoordinator*>(mutations_.get())) {
    return status->MutateOrderStatus(ctx, tenant, number, options.From, target, [&](const Context& c) {
      return writer_->SetStatus(c, tenant, number, target, options);
    });
  }
  // MutateOrders returns only an Error, so the result leaves the callback through this captured
  // variable. That relies on the coordinator finishing the work before it returns.
  orders::StatusResult kept;
  Error err = mutations_->MutateOrders(ctx, tenant, [&](const Context& c) -> Error {
    auto r = writer_->SetStatus(c, tenant, number, target, options);
    if (!r) return r.error();
    kept = *r;
    return {};
  });
  if (err) return Fail(err);
  return kept;
}

}  // namespace veltrano::app
