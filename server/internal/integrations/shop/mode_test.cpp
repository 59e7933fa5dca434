/*
 * Checks the choice of mode, what Open returns in each mode and the ways through
 * LiveCatalogueStock. fakeSurfaces stands in for the builders: it records what Open passes in and
 * can be told to fail at either build step. The fakeAdapters it returns hold a real catalogue
 * cache that starts cold, count their refreshes and can be filled through Install. fixedStock
 * supplies the stock reading that the last test joins onto cached products.
 */
#include "server/internal/integrations/shop/mode.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::shop {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// The cases follow the order of precedence: switching off beats a forced mode and a key, a forced
// partner-api counts only with a key that is not blank, a forced simulated ignores the key, and
// without a forced mode the key alone decides.
TEST(ConfigMode, EffectiveMode) {
  struct Case {
    bool disabled;
    Mode forced;
    std::string key;
    Mode want;
  };
  for (const auto& c : std::vector<Case>{
           {true, Mode::kPartnerAPI, "key", Mode::kOff},
           {true, Mode::kNone, "", Mode::kOff},
           {false, Mode::kPartnerAPI, " \t ", Mode::kSimulated},
           {false, Mode::kPartnerAPI, " key ", Mode::kPartnerAPI},
           {false, Mode::kSimulated, "key", Mode::kSimulated},
           {false, Mode::kNone, "key", Mode::kPartnerAPI},
           {false, Mode::kNone, "", Mode::kSimulated},
       }) {
    Config cfg;
    cfg.SyncDisabled = c.disabled;
    cfg.Forced = c.forced;
    cfg.APIKey = c.key;
    EXPECT_EQ(cfg.Mode(), c.want) << c.disabled << " " << String(c.forced) << " " << c.key;
  }
  EXPECT_EQ(String(Mode::kNone), "");
  // 9 matches no enumerator, so it passes the whole switch and reaches the empty string at its
  // end.
  EXPECT_EQ(String(static_cast<Mode>(9)), "");
  EXPECT_EQ(String(Mode::kPartnerAPI), "partner-api");
}

// Adapters over a real CatalogCache. Refresh only counts and returns the preset error without
// filling the cache, while RefreshCatalogue really installs the reloaded products, so the two
// counters show which way the code under test took.
class fakeAdapters final : public Adapters {
 public:
  explicit fakeAdapters(Error refreshErr)
      : cache(nullptr, kDefaultCatalogTTL, nullptr), refreshErr(std::move(refreshErr)) {}
  inventory::CatalogCache& Catalog() const override { return cache; }
  Error Refresh(const Context& ctx, const tenant::ID& pharmacy) const override {
    ++refreshes;
    // warmCatalogue calls with a background context, which has no deadline.
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_EQ(pharmacy, kPharmacy);
    return refreshErr;
  }
  const StockReader* Stock() const override { return stock; }
  Error RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) const override {
    ++catalogueRefreshes;
    return Install(ctx, pharmacy, reloaded, reloadedSource);
  }
  // Puts a catalogue of products with the given stock source into the cache.
  Error Install(const Context& ctx, const tenant::ID& pharmacy, const std::vector<inventory::CatalogProduct>& products,
                std::optional<inventory::CatalogueStockSource> source) const {
    // Goes through the cache's own refresh with a loader that builds the catalogue on the spot.
    // StockSource stays null when no source is given, and that is the condition on which
    // LiveCatalogueStock reloads.
    auto r = cache.Refresh(ctx, pharmacy, [&](const Context&, const tenant::ID&) -> Result<inventory::CatalogPtr> {
      auto c = inventory::NewCatalog(products);
      if (!c) return Fail(c.error());
      auto out = std::make_shared<inventory::Catalog>(std::move(*c));
      if (source) out->StockSource = std::make_shared<const inventory::CatalogueStockSource>(*source);
      return inventory::CatalogPtr(out);
    });
    return r.Err;
  }
  // The overridden methods are const, so the cache and the counters they change have to be
  // mutable.
  mutable inventory::CatalogCache cache;
  Error refreshErr;
  mutable int refreshes = 0;
  const StockReader* stock = nullptr;
  std::vector<inventory::CatalogProduct> reloaded;
  std::optional<inventory::CatalogueStockSource> reloadedSource;
  mutable int catalogueRefreshes = 0;
};

// Builders that keep their inputs for the test to look at. demoAt stays empty until demo data is
// asked for, which shows whether Open got as far as building the simulator.
class fakeSurfaces final : public Surfaces {
 public:
  DemoPharmacy DemoPharmacyAt(time::Time at) const override {
    demoAt = at;
    return {};
  }
  Result<std::shared_ptr<Simulator>> NewSimulator(const tenant::ID& pharmacy, DemoPharmacy, Clock now) const override {
    if (simErr) return Fail(simErr);
    // The simulator is a real one but starts from empty demo data, whatever was passed in.
    return shop::NewSimulator(pharmacy, DemoPharmacy{}, std::move(now));
  }
  Result<std::shared_ptr<Adapters>> NewAdapters(const AdapterParts& p) const override {
    // Recorded before the error check, so the parts can be inspected even when the build is told
    // to fail.
    parts = p;
    if (adaptersErr) return Fail(adaptersErr);
    adapters = std::make_shared<fakeAdapters>(refreshErr);
    return std::shared_ptr<Adapters>(adapters);
  }
  Error simErr, adaptersErr, refreshErr;
  mutable std::optional<time::Time> demoAt;
  mutable AdapterParts parts;
  mutable std::shared_ptr<fakeAdapters> adapters;
};

TEST(Open, Off) {
  Config cfg;
  cfg.SyncDisabled = true;
  cfg.APIKey = "key";
  fakeSurfaces s;
  // Neither the missing clock nor the key matters here, because Open returns before it touches the
  // clock or the surfaces.
  auto o = Open(kPharmacy, nullptr, cfg, &s);
  EXPECT_EQ(o.Mode, Mode::kOff);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.Adapters, nullptr);
  EXPECT_FALSE(s.demoAt);
}

TEST(Open, Simulated) {
  Config cfg;
  cfg.TestMode = true;
  {
    fakeSurfaces s;
    // Without a key or a forced mode the configuration resolves to simulated, and the null clock
    // is then refused before anything is built.
    auto o = Open(kPharmacy, nullptr, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kSimulated);
    EXPECT_TRUE(errors::Is(o.Err, kErrSimulatorNeedsClock)) << o.Err.Text();
    EXPECT_EQ(o.Adapters, nullptr);
  }
  {
    // A cold catalogue is filled by exactly one refresh; a failed refresh still gives the adapters.
    fakeSurfaces s;
    // NewAdapters hands this error to the fake adapters it creates. Their cache is cold, so the
    // warm-up calls Refresh once and gets the error back, while the adapters stay in the result.
    s.refreshErr = errors::New("catalogue down");
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kSimulated);
    EXPECT_TRUE(errors::Is(o.Err, s.refreshErr));
    ASSERT_NE(o.Adapters, nullptr);
    EXPECT_EQ(s.adapters->refreshes, 1);
    EXPECT_EQ(s.demoAt, T0);
    EXPECT_NE(s.parts.Simulator, nullptr);
    EXPECT_EQ(s.parts.Partner, nullptr);
    EXPECT_TRUE(s.parts.TestMode);
    EXPECT_EQ(s.parts.CatalogTTL, kDefaultCatalogTTL);
  }
  {
    fakeSurfaces s;
    // The simulator fails first, so its error comes back and no adapters are asked for.
    s.simErr = errors::New("bad demo");
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kSimulated);
    EXPECT_TRUE(errors::Is(o.Err, s.simErr));
  }
}

TEST(Open, PartnerAPI) {
  Config cfg;
  cfg.APIKey = "key";
  {
    // This URL has no host, so building the partner fails and NewAdapters is never reached.
    cfg.BaseURL = "https:///api/v1";
    fakeSurfaces s;
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kPartnerAPI);
    EXPECT_TRUE(apperr::HasCode(o.Err, "partner.not_configured")) << o.Err.Text();
    EXPECT_EQ(o.Adapters, nullptr);
  }
  {
    cfg.BaseURL = "https://partner.example.com/api/v1";
    fakeSurfaces s;
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kPartnerAPI);
    EXPECT_FALSE(o.Err) << o.Err.Text();
    ASSERT_NE(o.Adapters, nullptr);
    ASSERT_NE(s.parts.Partner, nullptr);
    EXPECT_EQ(s.parts.Partner->Owner(), kPharmacy);
    EXPECT_EQ(s.parts.Simulator, nullptr);
    // The partner mode does no warm-up; the catalogue is left cold after opening.
    EXPECT_EQ(s.adapters->refreshes, 0);
  }
  {
    fakeSurfaces s;
    // The base URL set in the block before still applies, so the partner itself is built and the
    // failure comes from the adapters.
    s.adaptersErr = errors::New("no order source");
    auto o = Open(
        kPharmacy, [] { return T0; }, cfg, &s);
    EXPECT_EQ(o.Mode, Mode::kPartnerAPI);
    EXPECT_TRUE(errors::Is(o.Err, s.adaptersErr));
  }
}

// A stock reader that reports 7 g of p1 on every call, or fails while err is set.
class fixedStock final : public StockReader {
 public:
  Result<PartnerInventory> Inventory(const Context&, const tenant::ID&, const PartnerInventoryQuery&) const override {
    if (err) return Fail(err);
    return PartnerInventory{12, true, T0, {{1, "flower", "p1", 7, "g"}}};
  }
  Error err;
};

// A flower product without any stock set, so that stock seen later in a result must have come from
// a join or a reload.
inventory::CatalogProduct Flower(std::string id) {
  inventory::CatalogProduct p;
  p.ID = id;
  p.Name = "Flower " + id;
  p.Kind = inventory::Kind::kFlower;
  p.PartnerPharmacyID = "12";
  return p;
}

// Covers adapters without a stock reader, a cold cache, the join onto a cached catalogue and the
// reload of one without a stock source.
TEST(LiveCatalogueStock, Paths) {
  const Context ctx = Context::Background();
  auto unavailable = [](const Result<std::vector<inventory::CatalogProduct>>& r) {
    return !r && apperr::HasCode(r.error(), "inventory.unavailable") && errors::Is(r.error(), kErrLiveStockUnread);
  };
  fixedStock stock;
  {
    fakeAdapters simulated{Error()};
    // Stock() is null here, which ends the call before the cache is read; otherwise the cold cache
    // would give a different error code.
    EXPECT_TRUE(unavailable(LiveCatalogueStock(ctx, simulated, kPharmacy)));
  }
  {
    fakeAdapters a{Error()};
    a.stock = &stock;
    auto cold = LiveCatalogueStock(ctx, a, kPharmacy);
    ASSERT_FALSE(cold);
    // The error of the cache read comes through as it is and is not turned into
    // inventory.unavailable.
    EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold")) << cold.error().Text();
  }
  {
    // A cached catalogue with a stock source gets the live stock joined in now, not stored.
    fakeAdapters a{Error()};
    a.stock = &stock;
    ASSERT_FALSE(a.Install(ctx, kPharmacy, {Flower("p1")}, inventory::CatalogueStockSource{"partial", T0, 0, 1, 0}));
    auto live = LiveCatalogueStock(ctx, a, kPharmacy);
    ASSERT_TRUE(live) << live.error().Text();
    // The 7 g from fixedStock appear as 7000 in StockAvailable.
    EXPECT_EQ((*live)[0].StockAvailable.Int(), 7000);
    EXPECT_FALSE((**a.cache.Read(ctx, kPharmacy)).Products()[0].StockKnown);
    EXPECT_EQ(a.catalogueRefreshes, 0);
    // With the reader failing, the caller gets inventory.unavailable rather than products without
    // stock.
    stock.err = errors::New("inventory down");
    EXPECT_TRUE(unavailable(LiveCatalogueStock(ctx, a, kPharmacy)));
    // The reader is shared with the next block, so its error has to be cleared.
    stock.err = Error();
  }
  {
    // Without a stock source the catalogue is reloaded once; a reload without stock is unavailable.
    fakeAdapters a{Error()};
    a.stock = &stock;
    ASSERT_FALSE(a.Install(ctx, kPharmacy, {Flower("p1")}, std::nullopt));
    auto withStock = Flower("p1");
    withStock.StockAvailable = inventory::Grams(3000);
    withStock.StockKnown = true;
    a.reloaded = {withStock};
    a.reloadedSource = inventory::CatalogueStockSource{"ready", T0, 1, 0, 0};
    auto live = LiveCatalogueStock(ctx, a, kPharmacy);
    ASSERT_TRUE(live) << live.error().Text();
    // 3000 is the figure from the reloaded catalogue. A join would have given the 7000 of
    // fixedStock, so this shows that reloaded products are not joined a second time.
    EXPECT_EQ((*live)[0].StockAvailable.Int(), 3000);
    EXPECT_EQ(a.catalogueRefreshes, 1);

    // Puts back a catalogue without a stock source, as the reload above had replaced it with one
    // that has a source and the next call would otherwise join instead of reloading.
    ASSERT_FALSE(a.Install(ctx, kPharmacy, {Flower("p1")}, std::nullopt));
    a.reloadedSource = inventory::CatalogueStockSource{"unavailable", T0, 0, 0, 0};
    EXPECT_TRUE(unavailable(LiveCatalogueStock(ctx, a, kPharmacy)));
  }
}

}  // namespace
}  // namespace veltrano::shop
