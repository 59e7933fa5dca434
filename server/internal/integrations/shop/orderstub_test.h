// For tests of the port adapters: an order source whose listings are empty and whose status writes
// change nothing (a test answers Order itself), and the adapters over a source.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/ports.h"

namespace veltrano::shop::test {

class orderStub : public OrderSource {
 public:
  Result<std::vector<shop::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                  const ListQuery&) const override {
    return std::vector<shop::Order>{};
  }
  Result<StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view,
                                  const StatusWrite&) const override {
    return StatusOutcome{};
  }
};

// The adapters over src with a fixed clock; the other inputs as given.
inline Adapters adaptersOver(std::shared_ptr<OrderSource> src, AdaptersInputs in = {}) {
  in.Orders = std::move(src);
  in.Now = [] { return time::Date(2026, 3, 4, 10, 0, 0); };
  auto a = NewAdapters(std::move(in));
  EXPECT_TRUE(a) << a.error().Text();
  return *a;
}

}  // namespace veltrano::shop::test
