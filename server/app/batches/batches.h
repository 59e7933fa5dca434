// The batch shelf as the rest of the server sees it: which of a room's orders released batches cover,
// and the batch-production fulfilment behind the coverage and fulfilment routes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/common/helpers.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/batchproduction/planning.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Stateless; every call reads the batches anew.
class batchProductionPlanner final : public httpapi::BatchProductionPlanner {
 public:
  std::shared_ptr<batchproduction::Shelf> batches;
  batchproduction::Verifiers verifiers;
  std::function<time::Time()> now;
  std::shared_ptr<batchproduction::DeclineReader> declines;

  // The plan of every order by its number; a later order with the same number replaces an earlier one.
  Result<std::map<std::string, stations::BatchProductionPlan>> Plans(
      const Context& ctx, const tenant::ID& pharmacy, const std::vector<stations::Order>& orders) override;
};

// The partner shop's sources of the orders to cover; either may be missing.
struct coverageSources {
  std::shared_ptr<batchproduction::PreviewOrderSource> Preview;
  std::shared_ptr<batchproduction::OrderSource> Source;
};

// None, and no error, without a coverage order source.
Result<std::optional<batchproduction::Fulfilment>> openCoverage(
    std::shared_ptr<batchproduction::Ledger> ledger, std::shared_ptr<batchproduction::BatchRepository> batches,
    std::shared_ptr<weighing::ProtocolRepository> protocols, const coverageSources& coverage,
    const batchproduction::Verifiers& verifiers, std::function<time::Time()> now);

}  // namespace veltrano::app
