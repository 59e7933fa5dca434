// The shop opening: where the shop configuration comes from (the setup record or the start-up
// options), the shop pool over it and the seams the integration record hands to the domain.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/integrations/shop/mode.h"

namespace veltrano::app {

// The name the start-up shop API key file is read under.
inline constexpr std::string_view kShopAPIKeyFileName = "VELTRANO_SHOP_API_KEY_FILE";

// Fills the shop fields of rec; forced is the mode the start-up options force, none when unset. Any
// error ends the opening and leaves the shop fields unset.
[[nodiscard]] Error openShop(const Context& ctx, integrations& rec, const integrationOpening& in,
                             std::optional<shop::Mode> forced);

}  // namespace veltrano::app
