/*
 * Refuses every self-update with a fixed error and changes nothing.
 */
#include "server/app/update_service.h"

namespace veltrano::app {

Error installAndRelaunch(const std::string&) {
  return errors::New("app: this build cannot replace its own program yet");
}

}  // namespace veltrano::app
