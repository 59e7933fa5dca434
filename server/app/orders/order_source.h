// The server's one order source, composed in layers around the shop integrations' order source so
// that every status write, from a route or a cycle, is queued, admitted, followed by the completion of
// a shipped order, and routed to the partner API or, with a customer mail, to the dashboard.
#pragma once

#include <memory>

#include "base/log/log.h"
#include "server/app/orders/intake_approvals.h"
#include "server/app/writes/writes_orders.h"
#include "server/internal/domain/orders/completion.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/zeredivawrites/service.h"

namespace veltrano::app {

// Reads from the order source; writes take the status route.
class interimSource final : public orders::Source {
 public:
  interimSource(std::shared_ptr<orders::Source> source, std::shared_ptr<orders::StatusRoute> writer)
      : source_(std::move(source)), writer_(std::move(writer)) {}

  Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) override;
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                                    const orders::Query& query) override;
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;

 private:
  std::shared_ptr<orders::Source> source_;
  std::shared_ptr<orders::StatusRoute> writer_;
};

struct orderSourceInputs {
  std::shared_ptr<orders::Source> orders{};           // the integrations' order source; may be absent
  std::shared_ptr<orders::Writer> dashboardWriter{};  // the coordinated order writer; may be absent
  std::shared_ptr<zeredivawrites::Service> queue{};   // may be absent
  std::shared_ptr<orderIntakeApprovals> intake{};     // may be absent
  std::shared_ptr<orderWorkflow> workflow{};          // over the workflow settings and the same approvals
  std::shared_ptr<orders::ShippedCompletionPolicy> completion{};
  orders::ReleaseGuard releaseGuard{};
  fulfilledHook fulfilled{};  // unset without a Defektur fulfilment
  log::Logger logger = log::Default();
};

// The composed source, or none without an order source (then no executor is registered).
std::shared_ptr<orders::Source> orderSourceOf(const orderSourceInputs& in);

}  // namespace veltrano::app
