/*
 * Opens the registry of order searches with a callback that turns a failed search into a log
 * warning.
 */
#include "server/app/services/search_jobs.h"

#include <string>
#include <utility>

#include "server/app/common/helpers.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

void logSearchFailure(const log::Logger* logger, const tenant::ID& tenant, const orders::JobID& job, const Error& err) {
  if (logger == nullptr || !err) return;
  // An error that holds no apperr::Error has no code to report and is logged as "unclassified".
  const auto* app = errors::As<apperr::Error>(err);
  logger->Warn("order search failed", log::String("code", app != nullptr ? app->Code() : std::string("unclassified")),
               log::String("tenant", tenant.String()), log::String("jobId", job), log::String("cause", err.Text()));
}

std::shared_ptr<orders::SearchJobs> openSearchJobs(std::shared_ptr<time::Clock> clock,
                                                   std::shared_ptr<const log::Logger> logger) {
  // The callback shares ownership of the logger and so keeps it alive; a null logger reaches
  // logSearchFailure as null and logs nothing.
  return orders::NewSearchJobs(
      std::move(clock), [] { return mintIdentifier(); }, kSearchJobTTL, kSearchJobLimit, kSearchPageLimit,
      [logger = std::move(logger)](const tenant::ID& tenant, const orders::JobID& job, const Error& err) {
        logSearchFailure(logger.get(), tenant, job, err);
      });
}

}  // namespace veltrano::app
