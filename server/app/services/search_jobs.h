// The registry of background order searches and the warning a failed search leaves in the log.
#pragma once

#include <memory>

#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/search_jobs.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr time::Duration kSearchJobTTL = std::chrono::seconds(1800);
inline constexpr int kSearchJobLimit = 20;
inline constexpr std::int64_t kSearchPageLimit = 150;

// The searches with random job ids; a failure is logged through logger when one is given.
std::shared_ptr<orders::SearchJobs> openSearchJobs(std::shared_ptr<time::Clock> clock,
                                                   std::shared_ptr<const log::Logger> logger);

// The warning "order search failed"; nothing without a logger or an error.
void logSearchFailure(const log::Logger* logger, const tenant::ID& tenant, const orders::JobID& job, const Error& err);

}  // namespace veltrano::app
