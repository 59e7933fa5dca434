/*
 * Defines seedDemonstration with the signature of the real seeding, but writes nothing and reports
 * success.
 */
#include "server/app/compose/domains.h"

namespace veltrano::app {

Error seedDemonstration(const Context&, std::shared_ptr<setup::Repository>, std::shared_ptr<store::Store>,
                        std::shared_ptr<time::Clock>, std::optional<time::Zone>, const log::Logger*,
                        const builtDomains&) {
  return {};
}

}  // namespace veltrano::app
