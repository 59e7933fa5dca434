// The dashboard's order writes under the shop's order mutation gate: every status write and
// cancellation that goes through the partner dashboard waits its turn with the shop's own writes,
// except in a demonstration and in a dry run.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline const Error kErrMissingMutation = errors::New("app: dashboard order mutation callback is missing");

class dashboardOrderMutations final : public orders::OrderMutationCoordinator,
                                      public orders::OrderStatusMutationCoordinator {
 public:
  dashboardOrderMutations(std::shared_ptr<app::shopPool> pool, bool dryRun) : pool_(std::move(pool)), dryRun_(dryRun) {}

  [[nodiscard]] Error MutateOrders(const Context& ctx, const tenant::ID& tenant,
                                   const orders::MutationWork& work) override;
  Result<orders::StatusResult> MutateOrderStatus(const Context& ctx, const tenant::ID& tenant,
                                                 const orders::OrderNumber& number, orders::Status from,
                                                 orders::Status to, const orders::StatusMutationWork& work) override;

 private:
  // The bound adapters when the work must pass the gate; none when it runs directly.
  Result<std::shared_ptr<shop::Adapters>> gate(const Context& ctx, const tenant::ID& tenant) const;

  std::shared_ptr<app::shopPool> pool_;
  bool dryRun_;
};

// The interim writer's status writes through the mutation coordinator.
class coordinatedOrderWriter final : public orders::Writer {
 public:
  coordinatedOrderWriter(std::shared_ptr<orders::Writer> writer,
                         std::shared_ptr<orders::OrderMutationCoordinator> mutations)
      : writer_(std::move(writer)), mutations_(std::move(mutations)) {}

  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;

 private:
  std::shared_ptr<orders::Writer> writer_;
  std::shared_ptr<orders::OrderMutationCoordinator> mutations_;
};

}  // namespace veltrano::app
