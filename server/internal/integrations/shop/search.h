// The background order search: older orders of the pharmacy whose number or customer name holds a
// text, among the order snapshots the source holds, run as a search job of the orders domain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/search_jobs.h"
#include "server/internal/integrations/shop/budget.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// How long one search may run, whatever the request that started it does.
inline constexpr time::Duration kSearchLimit = std::chrono::seconds(600);

class Search {
 public:
  // src may be absent; jobs and runner must outlive every search started.
  Search(std::shared_ptr<orderSnapshotSource> src, orders::SearchJobs* jobs, Clock now, sync::TaskRunner* runner)
      : src(std::move(src)), jobs(jobs), now(std::move(now)), runner(runner) {}

  // Runs the scan as a task of the runner and returns at once; the job ends done or failed.
  void StartSearch(const tenant::ID& tenant, std::string_view jobID, const orders::SearchFilter& filter) const;
  // The orders created strictly before now − minAgeDays days whose number or name holds query, one
  // status after the other with a progress report after each.
  Result<std::vector<orders::Order>> scan(const Context& ctx, const tenant::ID& tenant, const std::string& jobID,
                                          std::int64_t minAgeDays, std::string_view query) const;

  std::shared_ptr<orderSnapshotSource> src;
  orders::SearchJobs* jobs;
  Clock now;
  sync::TaskRunner* runner;
};

// Whether query is empty or found in the lower-cased number or customer name; query is lower case.
bool matches(std::string_view query, const shop::Order& o);

}  // namespace veltrano::shop
