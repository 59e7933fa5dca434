#include "server/app/shop_pool.h"

#include <string>

namespace veltrano::app {

namespace {
// The cache epoch of the partner API version the adapters speak.
constexpr std::string_view kShopCacheEpoch = "1.11";
}  // namespace

sourceid::Digest shopConfigFingerprint(std::string_view key, const shop::Config& config) {
  const std::string effective = shop::String(config.Mode());
  const std::string forced = shop::String(config.Forced);
  const std::string days = std::to_string(config.OrderHistory.Days());
  return sourceid::Sum(key, "shop",
                       {effective, config.SyncDisabled ? "true" : "false", forced, config.BaseURL, config.APIKey,
                        config.CatalogPath, kShopCacheEpoch, days});
}

}  // namespace veltrano::app
