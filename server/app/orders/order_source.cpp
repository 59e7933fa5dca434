/*
 * Builds the order source from the inside out: the status route, the completion of shipped orders,
 * the intake guard and last the queue. A status write meets these layers in the reverse order. At
 * the bottom, interimSource sends reads to the order source and writes to the route.
 */
#include "server/app/orders/order_source.h"

#include <utility>

namespace veltrano::app {

Result<orders::Order> interimSource::Order(const Context& ctx, const tenant::ID& tenant,
                                           const orders::OrderNumber& number) {
  return source_->Order(ctx, tenant, number);
}

Result<std::vector<orders::Order>> interimSource::OrdersByStatus(const Context& ctx, const tenant::ID& tenant,
                                                                 orders::Status status, const orders::Query& query) {
  return source_->OrdersByStatus(ctx, tenant, status, query);
}

Result<orders::StatusResult> interimSource::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                      const orders::OrderNumber& number, orders::Status target,
                                                      const orders::WriteOptions& options) {
  return writer_->SetStatus(ctx, tenant, number, target, options);
}

std::shared_ptr<orders::Source> orderSourceOf(const orderSourceInputs& in) {
  if (!in.orders) return nullptr;
  // The same order source serves the reads here and is also handed to the status route.
  auto routed = std::make_shared<interimSource>(in.orders, orders::NewStatusRoute(in.orders, in.dashboardWriter));
  std::shared_ptr<orders::Source> completing = routed;
  // Stays empty without a completion policy; the guard then wraps the plain routed source.
  orders::LandedCompletion landed;
  if (in.completion) {
    completing = orders::CompleteShipped(routed, in.completion);
    // A completion of its own, so that a landed delivery is completed below the guard.
    landed = orders::CompleteLanded(orders::CompleteShipped(routed, in.completion), in.completion);
  }
  auto guarded = std::make_shared<intakeOrderSource>(completing, in.intake, in.workflow);
  // The executor gets the landed completion separately, because the source it is given already has
  // the guard on top.
  orderStatusExecutor::Deps deps;
  deps.releaseGuard = in.releaseGuard;
  deps.completeLanded = std::move(landed);
  deps.fulfilled = in.fulfilled;
  deps.logger = in.logger;
  return queuedOrders(in.queue, guarded, std::move(deps));
}

}  // namespace veltrano::app
