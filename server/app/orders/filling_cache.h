// The filling lots of a dashboard installation, kept as one stored list per flower and extract product
// under the dashboard login they were read with: filling requests are answered from the stored lists
// only, and a background warm pass refreshes them in rounds, never-fetched and online products first,
// resuming where a pass that ran out of time stopped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/integrations/ui_snapshots.h"
#include "server/app/orders/filling_sources.h"
#include "server/internal/domain/inventory/catalog_product.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"

namespace veltrano::app {

// A round older than this is replaced by a fresh one.
inline constexpr time::Duration kFillingRoundLimit = std::chrono::seconds(7200);
// The refresh interval when none is configured.
inline constexpr time::Duration kFillingDefaultInterval = std::chrono::seconds(600);
// The data refresh's time limit for its "filling-lots" stage.
inline constexpr time::Duration kFillingStageLimit = std::chrono::seconds(90);

// One stored lot row: a batch row under its field names.
struct fillingLotRow {
  std::string Charge;
  std::string Slug;
  std::string Name;
  std::string Expiry;
  inventory::Grams InitialGrams;
  inventory::Grams SoldGrams;
  bool StockKnown = false;
  inventory::PricePerGram EKPricePerGram;

  static fillingLotRow of(const inventory::Batch& b);
  inventory::Batch batch() const;
  static void JsonFields(json::Fields<fillingLotRow>& f);
};

// The stored lot list of one product; rows absent (or null) counts as nothing stored.
struct fillingProductSnapshot {
  std::optional<std::vector<fillingLotRow>> rows;
  time::Time fetchedAt;
  static void JsonFields(json::Fields<fillingProductSnapshot>& f);
};

// The source digest of a product's stored lot list under a dashboard login's scope digest.
sourceid::Digest fillingLotIdentity(std::string_view key, const sourceid::Digest& scope,
                                    const inventory::CatalogProduct& product);

// A pharmacy under one dashboard login.
struct fillingWarmupScope {
  tenant::ID owner;
  sourceid::Digest source{};
  friend auto operator<=>(const fillingWarmupScope&, const fillingWarmupScope&) = default;
};

// The stored time of each product's lot list, by lot key.
using fillingHeldTimes = std::map<std::string, time::Time>;

// The products in refresh order: never-held online before never-held offline, then the earlier held
// time first (none counting as earliest); ties keep their order.
std::vector<inventory::CatalogProduct> lotRefreshOrder(std::vector<inventory::CatalogProduct> products,
                                                       const fillingHeldTimes& held);
// The list with its leading never-held run and the rest each rotated to begin at the continuation key.
std::vector<inventory::CatalogProduct> continueProducts(std::vector<inventory::CatalogProduct> products,
                                                        const fillingHeldTimes& held,
                                                        const std::optional<std::string>& cursor);

// The products of a round: due, the second lap, and how many are not due.
struct fillingRound {
  std::vector<inventory::CatalogProduct> due;
  std::vector<inventory::CatalogProduct> secondLap;
  std::int64_t notDue = 0;
};
fillingRound roundProducts(const std::vector<inventory::CatalogProduct>& products, const fillingHeldTimes& held,
                           time::Time roundStart, time::Time threshold);

struct fillingCacheOptions {
  std::shared_ptr<dashboardFilling> source;                  // its catalogue adapter and lot source
  uiSnapshotLogin login;                                     // the dashboard login and the source key
  std::shared_ptr<const foreignsnapshots::Store> snapshots;  // may be absent
  std::shared_ptr<time::Clock> clock;
  std::function<time::Duration()> interval;  // may be empty
  std::optional<log::Logger> logger;
};

class cachedFilling final : public httpapi::FillingSource,
                            public uiCacheFreshness,
                            public std::enable_shared_from_this<cachedFilling> {
 public:
  explicit cachedFilling(fillingCacheOptions options);

  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;
  // It never contacts the partner on a read.
  std::shared_ptr<httpapi::FillingSource> LocalFilling() override { return shared_from_this(); }
  // One warm pass per pharmacy at a time; a second caller shares the running one's result.
  [[nodiscard]] Error Refresh(const Context& ctx, const tenant::ID& pharmacy);
  // The callers waiting for the pharmacy's running pass.
  std::size_t joinedRefreshes(const tenant::ID& pharmacy) const { return flight_.Waiting(pharmacy); }
  // Fetched only when every flower and extract product holds a lot list of the current login; cold
  // without a catalogue or store.
  Result<analytics::FreshnessInput> CacheFreshness(const Context& ctx, const tenant::ID& pharmacy) override;

  const std::shared_ptr<dashboardFilling>& live() const { return opts_.source; }

 private:
  [[nodiscard]] Error refresh(const Context& ctx, const tenant::ID& pharmacy);
  fillingHeldTimes heldTimes(const Context& ctx, const tenant::ID& pharmacy, std::string_view key,
                             const sourceid::Digest& scope, const std::vector<inventory::CatalogProduct>& products);
  time::Time takeRound(const fillingWarmupScope& scope, time::Time now);
  void keepRound(const fillingWarmupScope& scope, time::Time start, bool closed);
  std::optional<std::string> cursorOf(const fillingWarmupScope& scope);
  void rememberNext(const fillingWarmupScope& scope, std::optional<std::string> key);

  fillingCacheOptions opts_;
  log::Logger log_;
  singleflight::Group<tenant::ID, std::monostate> flight_;
  std::mutex cursorMu_;
  std::map<fillingWarmupScope, std::string> cursor_;  // guarded by cursorMu_
  std::map<fillingWarmupScope, time::Time> rounds_;   // guarded by cursorMu_
};

// The cache in place of a live dashboard source, alone or as the live side of the setup source, when a
// snapshot store exists and the provider is "zerediva-interim"; the source unchanged otherwise.
std::shared_ptr<httpapi::FillingSource> wireFillingCache(std::shared_ptr<httpapi::FillingSource> filling,
                                                         std::string_view provider, fillingCacheOptions options);

// The "filling-lots" stage of the data refresh: the warm pass of the pharmacy's cached source, through
// the setup source's choice; a source without one is skipped.
[[nodiscard]] Error refreshFillingLots(const Context& ctx, const std::shared_ptr<httpapi::FillingSource>& filling,
                                       const tenant::ID& pharmacy);

}  // namespace veltrano::app
