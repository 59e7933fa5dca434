// Per-host budgets of the requests the server sends to the partner: two starts to one host lie a
// minimum gap apart, whichever integration sends them.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::telemedicine::pacing {

// The start slots of one host.
class HostBudget {
 public:
  virtual ~HostBudget() = default;
  // Waits for the host's next start slot; the context's error when it ends first.
  [[nodiscard]] virtual Error Reserve(const Context& ctx) = 0;
};

// The budgets of every host, made on first use.
class Egress {
 public:
  virtual ~Egress() = default;
  virtual std::shared_ptr<HostBudget> Gate(std::string_view host) = 0;
};

}  // namespace veltrano::telemedicine::pacing
