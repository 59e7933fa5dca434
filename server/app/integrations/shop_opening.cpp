/*
 * Decides where the shop configuration comes from, builds the matching pool and fills the shop
 * fields of the integration record. A shop owned by the setup record gets a pool that asks that
 * record afresh when binding; otherwise one fixed configuration is made from the start-up options.
 * Both paths end in the same wiring, which puts one seams object behind most fields. The record's
 * traffic, source key and write queue must be set beforehand, since they are read here once.
 */
#include "server/app/integrations/shop_opening.h"

#include <memory>
#include <string>
#include <utility>

#include "server/app/common/secrets.h"
#include "server/app/cycles/analytics_history.h"
#include "server/app/integrations/setup_connection.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/integrations/shop_seams.h"
#include "server/app/orders/office_cache.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/analyticsadapters.h"
#include "server/internal/integrations/shop/productionadapters.h"

namespace veltrano::app {
namespace {

// A native installation needs only the setup connection; another one needs both the setup
// repository and the ownership flag. With the repository but the flag false, the start-up options
// decide.
bool setupOwned(const integrations& rec, const integrationOpening& in) {
  if (!rec.setup) return false;
  if (rec.identity && rec.identity->native()) return true;
  return in.inputs.setup != nullptr && in.setupOwnsShop;
}

void wire(integrations& rec, const std::shared_ptr<pharmacyShopPool>& pool, bool owned) {
  auto seams = std::make_shared<shopSeams>(pool);
  const bool simulated = rec.shopMode == shop::Mode::kSimulated;
  rec.shopPool = pool;
  rec.orders = seams;
  rec.office = seams;
  rec.rooms = seams;
  rec.reservations = seams;
  rec.snapshot = seams;
  rec.orderCache = seams;
  rec.orderDetails = seams;
  rec.details = seams;
  rec.catalogue = seams;
  rec.shipments = seams;
  if (owned || rec.shopMode == shop::Mode::kPartnerAPI) rec.officeCache = seams;
  rec.coverage = std::make_shared<batchProductionOrders>(pool);
  rec.coveragePreview = std::make_shared<shop::localBatchProductionAdapter>(seams);
  auto ranges = std::make_shared<poolRanges>(pool);
  if (owned || !simulated) rec.rangeSource = ranges;
  // Only a simulated shop from the start-up options serves batches and stock from the seams; other
  // shops get neither here and answer ranges through an adapter over the pool's ranges.
  if (!owned && simulated) {
    rec.ranges = seams;
    rec.batches = seams;
    rec.stock = seams;
  } else {
    rec.ranges = std::make_shared<shop::RangeAdapter>(std::make_shared<localDetailRanges>(ranges, seams));
  }
  // The hook holds its own share of the queue. Without a queue it stays empty and the pool answers
  // true.
  if (rec.writes) {
    pool->setMayLand([writes = rec.writes](const Context& c, const tenant::ID& p, const std::string& number) {
      return writes->MayLand(c, p, number);
    });
  }
}

}  // namespace

Error openShop(const Context& ctx, integrations& rec, const integrationOpening& in, std::optional<shop::Mode> forced) {
  (void)ctx;
  shopPoolInputs inputs;
  inputs.clock = in.inputs.clock;
  inputs.snapshots = std::dynamic_pointer_cast<foreignsnapshots::Store>(in.inputs.snapshots);
  inputs.traffic = rec.traffic;
  inputs.surfaces = in.surfaces;
  inputs.sourceKey = rec.sourceKey;

  if (setupOwned(rec, in)) {
    auto connection = std::dynamic_pointer_cast<setupConnectionRecord>(rec.setup);
    if (!connection)
      return apperr::New("internal.unavailable").Wrap(errors::New("app: the setup connection has no shop"));
    auto pool = newSetupShopPool(std::move(inputs), [connection](const Context& c, const tenant::ID& pharmacy) {
      auto cfg = connection->Shop(c, pharmacy);
      if (cfg) cfg->APIVersion = shop::PartnerVersion();
      return cfg;
    });
    rec.shopMode = shop::Mode::kPartnerAPI;
    rec.shopVersion = std::to_string(shop::PartnerVersion().Value());
    wire(rec, pool, true);
    return Error();
  }

  const config::ShopConfig& options = in.settings.Shop;
  // The key is read before the mode is worked out, so a read error ends the opening even when
  // simulated mode is forced.
  auto key = readSecretFile(options.APIKeyFile, kShopAPIKeyFileName);
  if (!key) return key.error();
  shop::Config cfg;
  cfg.SyncDisabled = options.Disabled;
  cfg.Forced = forced.value_or(shop::Mode::kNone);
  cfg.BaseURL = options.BaseURL;
  cfg.APIKey = std::move(*key);
  cfg.CatalogPath = options.CatalogPath;
  cfg.APIVersion = shop::PartnerVersion();
  auto opened = newShopPool(rec.pharmacy, std::move(inputs), std::move(cfg));
  if (opened.err) return opened.err;
  rec.shopMode = opened.mode;
  rec.shopVersion = std::to_string(shop::PartnerVersion().Value());
  // No error and no pool means the shop is off: the mode is recorded, the seams stay unset.
  if (!opened.pool) return Error();
  wire(rec, opened.pool, false);
  return Error();
}

}  // namespace veltrano::app
