// The way of use of an order position: taken by mouth or inhaled, and whether it counts as an extract.
// The pharmacy's extract product types state the route; the product's name decides where they do not.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "server/app/documents/sources.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The application route by product-type key, for keys that only extract types with one route hold.
using extractRoutes = std::map<std::string, batchproduction::Route, std::less<>>;

// None without a source, or (with a warning) when the product types cannot be read.
std::optional<extractRoutes> extractRoutesOf(const Context& ctx, const productTypeSource* products,
                                             const tenant::ID& pharmacy);

struct wayOfUse {
  bool TakenByMouth = false;
  bool Extract = false;
};

wayOfUse wayOfUseOf(const Context& ctx, std::string_view productName, weighing::Kind kind,
                    const std::optional<extractRoutes>& routes);

}  // namespace veltrano::app
