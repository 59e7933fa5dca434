// How one shop configuration decides between the live partner API, the simulated shop and no shop,
// and what opening the shop builds in each mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog_cache.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/catalog_snapshot.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/catalogue.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/simulator.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrNoSurfaces = errors::New("shop: the shop adapters cannot be built in this server");

enum class Mode : std::uint8_t {
  kNone = 0,  // in Forced: no mode forced
  kOff = 1,
  kPartnerAPI = 2,
  kSimulated = 3,
};

// "off", "partner-api", "simulated"; empty for any other value.
std::string String(Mode m);

// One shop connection of one pharmacy.
struct Config {
  bool SyncDisabled = false;
  shop::Mode Forced =
      shop::Mode::kNone;  // only none, partner-api or simulated; switching off goes through SyncDisabled
  std::string BaseURL;
  std::string APIKey;
  OrderHistoryWindow OrderHistory;
  std::string CatalogPath;
  WriteLandsFunc WriteMayLand;  // may be absent
  PartnerVersion APIVersion;
  RehearsingFunc Rehearsing;  // may be absent
  std::optional<http::Client> HTTP;
  std::shared_ptr<shop::OrderSnapshotStore> OrderSnapshotStore;                 // may be absent
  std::shared_ptr<shop::OfficeCrawlStore> OfficeCrawlStore;                     // may be absent
  std::shared_ptr<const inventory::CatalogSnapshotStore> CatalogSnapshotStore;  // may be absent
  bool TestMode = false;

  // The effective mode: off when switched off; partner-api when forced with a key; simulated when
  // forced; otherwise partner-api exactly when there is a key.
  shop::Mode Mode() const;
};

// ---- What the shop adapters layer offers; it is built apart and plugged in as Surfaces. ----

// The parts the adapters are built from. Exactly one of partner and simulator is set.
struct AdapterParts {
  tenant::ID Pharmacy;
  // partner-api: office order reader, order source, range source, catalogue source, postage endpoint.
  std::shared_ptr<shop::Partner> Partner;
  // simulated: order source, range source, catalogue source, lot source, stock writer.
  std::shared_ptr<shop::Simulator> Simulator;
  // The order source is wrapped in the test-mode source of Pharmacy.
  bool TestMode = false;
  Clock Now;
  time::Duration CatalogTTL = kDefaultCatalogTTL;
  std::shared_ptr<const inventory::CatalogSnapshotStore> CatalogSnapshots;
};

inline const Error kErrLiveStockUnread = errors::New("shop: the live Partner inventory could not be read");

// The catalogue with current partner stock, for goods acceptance; "inventory.unavailable" when the
// source cannot read stock or none could be read.
Result<std::vector<inventory::CatalogProduct>> LiveCatalogueStock(const Context& ctx, const Adapters& adapters,
                                                                  const tenant::ID& pharmacy);

// The builders of the adapters layer.
class Surfaces {
 public:
  virtual ~Surfaces() = default;
  virtual DemoPharmacy DemoPharmacyAt(time::Time at) const = 0;
  virtual Result<std::shared_ptr<shop::Simulator>> NewSimulator(const tenant::ID& pharmacy, DemoPharmacy data,
                                                                Clock now) const = 0;
  virtual Result<std::shared_ptr<Adapters>> NewAdapters(const AdapterParts& parts) const = 0;
};

// What Open gives: the adapters (absent in mode off or when building failed), the effective mode in
// every case, and the error. In the simulated mode a failed catalogue warm-up comes with usable adapters.
struct Opened {
  std::shared_ptr<shop::Adapters> Adapters;
  shop::Mode Mode = shop::Mode::kNone;
  Error Err;
};

// Opens the shop of one pharmacy. The clock is needed in the modes partner-api and simulated.
Opened Open(const tenant::ID& pharmacy, Clock clock, const Config& config, const Surfaces* surfaces);

}  // namespace veltrano::shop
