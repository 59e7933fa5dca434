// The domain wiring: from the open store, the clock, the pharmacy's time zone and the foreign systems,
// the collaborators of every API area, and the demonstration's seed data over them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/setup/repository.h"
#include "server/internal/store/store.h"

namespace veltrano::printing {
class Service;
}

namespace veltrano::app {

// The area records and the shared parts the composition starts or completes later.
struct builtDomains {
  httpapi::DomainDeps deps;
  // Its journal catch-up starts with the background.
  std::shared_ptr<repository::weighing::Repository> weighing;
};

// Every area record over the store and the foreign systems, completing `foreign` on its way; on any
// error the record is empty.
Result<builtDomains> buildDomains(std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock,
                                  std::optional<time::Zone> zone, std::shared_ptr<integrations> foreign,
                                  const log::Logger* logger);

// The order-lock ("order-lock:") and print-lease ("print-lease:") registries over the store; both with
// the lock lifetimes of 300 s and 120 s and lease ids from mintLeaseID.
std::pair<std::shared_ptr<stations::LockRegistry>, std::shared_ptr<stations::LockRegistry>> lockRegistries(
    std::shared_ptr<store::Store> store);

// The newest protocol record of a weighing order.
using latestProtocolFunc =
    std::function<Result<weighing::Record>(const Context& ctx, const tenant::ID& tenant, const weighing::OrderNumber&)>;
// No objection for a number that is no weighing order number or an order without protocol record;
// else the record's status-change check, deviations forgiven unless the pharmacy blocks on them.
orders::ReleaseGuard releaseGuardOver(latestProtocolFunc latest, httpapi::TenantFlag blockOnDeviation);

// The print routes' record over the print service; empty without one.
httpapi::PrintDeps printRecordOf(std::shared_ptr<const printing::Service> service, const integrations& foreign,
                                 std::shared_ptr<httpapi::LabelArtworkSource> artwork);

// Seeds a demonstration installation once; logs its own outcome. The composition goes on either way.
Error seedDemonstration(const Context& ctx, std::shared_ptr<setup::Repository> setup,
                        std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock,
                        std::optional<time::Zone> zone, const log::Logger* logger, const builtDomains& domains);

}  // namespace veltrano::app
