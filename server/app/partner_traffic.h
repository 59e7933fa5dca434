// The one partner traffic of the process: every HTTP client that talks to the partner platform is made
// through it, so that its requests are paced per host, writes pass only from the write queue and the
// dashboard's site login is added.
#pragma once

#include <memory>

#include "base/http/client.h"

namespace veltrano::app {

class zeredivaTraffic {
 public:
  virtual ~zeredivaTraffic() = default;
  // A client over base (a default client when none) whose requests take this traffic's way.
  virtual std::shared_ptr<http::Client> client(std::shared_ptr<http::Client> base) = 0;
};

}  // namespace veltrano::app
