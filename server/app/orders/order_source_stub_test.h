// An order source for the app tests that knows no order, lists none and writes nothing; tests derive
// from it to add the capabilities they need.
#pragma once

#include <string_view>
#include <vector>

#include "server/internal/integrations/shop/ports.h"

namespace veltrano::app {

class stubOrderSource : public shop::OrderSource {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(shop::kErrOrderNotKnown);
  }
  Result<std::vector<shop::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                  const shop::ListQuery&) const override {
    return std::vector<shop::Order>{};
  }
  Result<shop::StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view,
                                        const shop::StatusWrite&) const override {
    return Fail(errors::New("not written here"));
  }
};

}  // namespace veltrano::app
