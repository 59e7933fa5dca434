/*
 * Answers every buildDomains call with the same error, whatever its arguments, so a caller gets no
 * record.
 */
#include "server/app/compose/domains.h"

namespace veltrano::app {

Result<builtDomains> buildDomains(std::shared_ptr<store::Store>, std::shared_ptr<time::Clock>,
                                  std::optional<time::Zone>, std::shared_ptr<integrations>, const log::Logger*) {
  return Fail(errors::New("app: the domain wiring is not built yet"));
}

}  // namespace veltrano::app
