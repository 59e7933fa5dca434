// An egress whose budgets never wait, so the tests over a real partner traffic pace nothing.
#pragma once

#include <memory>
#include <string_view>

#include "server/internal/integrations/telemedicine/pacing/pacing.h"

namespace veltrano::app {

class freeEgress final : public telemedicine::pacing::Egress {
  class budget final : public telemedicine::pacing::HostBudget {
   public:
    Error Reserve(const Context&) override { return Error(); }
  };

 public:
  std::shared_ptr<telemedicine::pacing::HostBudget> Gate(std::string_view) override {
    return std::make_shared<budget>();
  }
};

}  // namespace veltrano::app
