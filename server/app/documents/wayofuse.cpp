/*
 * Decides how an order position is used, in two steps. extractRoutesOf condenses a pharmacy's
 * product types into a map from key to route, and wayOfUseOf looks a product up in it, falling
 * back to the product's name when the map or the entry is absent. Both build the key with an empty
 * first argument, which must stay the same or lookups would miss.
 */
#include "server/app/documents/wayofuse.h"

#include <set>

#include "base/log/log.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/products/products.h"

namespace veltrano::app {

std::optional<extractRoutes> extractRoutesOf(const Context& ctx, const productTypeSource* products,
                                             const tenant::ID& pharmacy) {
  if (products == nullptr) return std::nullopt;
  auto types = products->List(ctx, pharmacy);
  if (!types) {
    log::Default().Log(ctx, log::Level::Warn,
                       "app: the product types could not be read; an order's label and protocol take the way of "
                       "use from the product's name",
                       log::Err(types.error()));
    return std::nullopt;
  }
  extractRoutes routes;
  std::set<std::string, std::less<>> conflicting;
  for (const auto& type : *types) {
    auto key = products::KeyOf("", type.ProductName);
    if (!key) continue;
    if (!type.Profile.IsExtract()) {
      conflicting.insert(key->String());
      continue;
    }
    auto [at, fresh] = routes.emplace(key->String(), type.Profile.ApplicationRoute);
    // A repeated key with the same route is harmless; a different route makes it ambiguous.
    if (!fresh && at->second != type.Profile.ApplicationRoute) conflicting.insert(key->String());
  }
  // Erased only after the loop, since a later type could otherwise add a conflicting key again.
  for (const auto& key : conflicting) routes.erase(key);
  return routes;
}

wayOfUse wayOfUseOf(const Context& ctx, std::string_view productName, weighing::Kind kind,
                    const std::optional<extractRoutes>& routes) {
  const bool byName = inventory::TakenByMouth(productName);
  if (routes) {
    if (auto key = products::KeyOf("", productName)) {
      if (auto at = routes->find(key->String()); at != routes->end()) {
        // Any route other than kPeroral counts as not taken by mouth.
        const bool peroral = at->second == batchproduction::Route::kPeroral;
        if (byName && !peroral) {
          log::Default().Log(ctx, log::Level::Warn,
                             "app: a product type states inhalation for a product whose name says it is taken by "
                             "mouth; the order's label and protocol follow the product type",
                             log::String("product", std::string(productName)));
        }
        return {.TakenByMouth = peroral, .Extract = true};
      }
    }
  }
  // The name makes an extract only of an unknown kind; another stated kind stays a non-extract.
  return {.TakenByMouth = byName,
          .Extract = kind == weighing::Kind::kExtract || (kind == weighing::Kind::kUnknown && byName)};
}

}  // namespace veltrano::app
