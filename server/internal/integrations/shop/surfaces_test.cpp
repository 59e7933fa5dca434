// The shop opener over the real builders: the simulated shop with its catalogue warmed into the
// stored snapshot on the real store, the test-mode wrapping, and the partner binding.
#include "server/internal/integrations/shop/surfaces.h"

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/demopharmacy.h"
#include "server/internal/integrations/shop/testmode.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

namespace fixture = store::postgres::fixture;

// The clock of each opened shop stands still at this moment, so demonstration data built again for
// kAt can be compared with what a shop stored.
const time::Time kAt = time::Date(2026, 3, 10, 12, 0, 0);

class OpenSimulated : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A base SetUp that ends early returns only to this point, so the store is checked before a
    // repository is built on it.
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  }
  Config Simulated(bool testMode) const {
    Config cfg;
    cfg.Forced = Mode::kSimulated;
    cfg.TestMode = testMode;
    // Configs made within one test share snapshots_ and source_, so a second start can find what
    // the first one stored.
    cfg.CatalogSnapshotStore = std::make_shared<foreignsnapshots::BoundShop>(snapshots_, source_);
    return cfg;
  }
  Opened OpenAt(const Config& cfg) const {
    return Open(
        tenant_, [] { return kAt; }, cfg, &surfaces_);
  }

  AdapterSurfaces surfaces_;
  // A fixed digest with the same byte throughout. The test needs it to stay the same between
  // starts, not to match real source data.
  sourceid::Digest source_ = [] {
    sourceid::Digest d{};
    d.fill(0x5e);
    return d;
  }();
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
};

TEST_F(OpenSimulated, WarmsTheCatalogueIntoTheStoredSnapshot) {
  const Config cfg = Simulated(false);
  // Loading succeeds but holds no value. This shows that the snapshot found further down was
  // written by the opening and was not there before.
  auto cold = cfg.CatalogSnapshotStore->LoadCatalogSnapshot(Context(), tenant_);
  ASSERT_TRUE(cold) << cold.error().Text();
  EXPECT_FALSE(cold->has_value());

  Opened o = OpenAt(cfg);
  ASSERT_FALSE(o.Err) << o.Err.Text();
  EXPECT_EQ(o.Mode, Mode::kSimulated);
  ASSERT_NE(o.Adapters, nullptr);
  // With TestMode off the order source is the simulator itself; a wrapper in between would make
  // this cast give null.
  EXPECT_NE(std::dynamic_pointer_cast<Simulator>(o.Adapters->orders), nullptr);
  // The simulator branch of NewAdapters leaves Postage unset, while Range is filled.
  EXPECT_EQ(o.Adapters->Postage(), nullptr);
  EXPECT_NE(o.Adapters->Range(), nullptr);

  auto stored = cfg.CatalogSnapshotStore->LoadCatalogSnapshot(Context(), tenant_);
  ASSERT_TRUE(stored && stored->has_value()) << (stored ? "none stored" : stored.error().Text());
  // Comparing whole product lists shows that the stored copy is the demonstration data for the
  // opener's clock, not just some non-empty list.
  EXPECT_EQ((*stored)->Products, DemoPharmacyAt(kAt).Products);
  auto read = o.Adapters->Catalog().Read(Context(), tenant_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ((*read)->Products().size(), 24u);

  // A second start finds the stored snapshot: the warm-up reads it without a refresh.
  Opened again = OpenAt(cfg);
  ASSERT_FALSE(again.Err) << again.Err.Text();
  auto reread = again.Adapters->Catalog().Read(Context(), tenant_);
  ASSERT_TRUE(reread) << reread.error().Text();
  // Both openings must serve equal products, although the second one has its own adapters and
  // simulator.
  EXPECT_EQ((*reread)->Products(), (*read)->Products());

  // Every shop-backed read of the seed answers.
  auto grams = o.Adapters->Reservations()->ReservedGrams(Context(), tenant_);
  ASSERT_TRUE(grams) << grams.error().Text();
  auto batches = o.Adapters->Batches()->Batches(Context(), tenant_, httpapi::BatchQuery{});
  ASSERT_TRUE(batches) << batches.error().Text();
  EXPECT_FALSE(batches->empty());
}

TEST_F(OpenSimulated, TestModeWrapsTheSimulator) {
  Opened o = OpenAt(Simulated(true));
  ASSERT_FALSE(o.Err) << o.Err.Text();
  ASSERT_NE(o.Adapters, nullptr);
  // The first cast proves that the wrapper is in place, the second that it holds the simulator and
  // not a further wrapper.
  auto wrapped = std::dynamic_pointer_cast<testModeSource>(o.Adapters->orders);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Simulator>(wrapped->src), nullptr);

  const std::string number = "DEMO-ORDER-001-[TEST]";
  StatusWrite w;
  // A settable target is needed here: for others, such as kNew, the wrapper answers with an error
  // instead of a simulated outcome.
  w.To = orders::Status::kInProcess;
  auto written = o.Adapters->orders->SetStatus(Context(), tenant_, number, w);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_TRUE(written->Simulated);
  // The read passes through to the simulator. Still finding "new" after an accepted write shows
  // that the write never got there.
  EXPECT_EQ(o.Adapters->orders->Order(Context(), tenant_, number)->Status, "new");
  auto grams = o.Adapters->Reservations()->ReservedGrams(Context(), tenant_);
  ASSERT_TRUE(grams) << grams.error().Text();
}

// No mode is forced here: the API key and base URL are enough for Open to choose the partner.
TEST(AdapterSurfaces, PartnerBinding) {
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  Config cfg;
  cfg.APIKey = "key";
  cfg.BaseURL = "https://partner.example.com/api/v1";
  AdapterSurfaces surfaces;
  Opened o = Open(
      pharmacy, [] { return kAt; }, cfg, &surfaces);
  ASSERT_FALSE(o.Err) << o.Err.Text();
  ASSERT_NE(o.Adapters, nullptr);
  auto partner = std::dynamic_pointer_cast<Partner>(o.Adapters->orders);
  ASSERT_NE(partner, nullptr);
  // These compare pointers, so one partner object must fill all five roles. Lots and writes stay
  // null because the partner branch does not set them.
  EXPECT_EQ(o.Adapters->office, partner);
  EXPECT_EQ(o.Adapters->Range(), partner);
  EXPECT_EQ(o.Adapters->catalogue, partner);
  EXPECT_EQ(o.Adapters->Postage(), partner);
  EXPECT_EQ(o.Adapters->lots, nullptr);
  EXPECT_EQ(o.Adapters->writes, nullptr);
  partner->Close();

  // Empty parts name neither a partner nor a simulator, and the builder reports an error rather
  // than returning adapters without sources.
  EXPECT_FALSE(surfaces.NewAdapters(AdapterParts{}));
  // The null clock is refused when the simulator is built, so the mistake does not wait for the
  // first read that needs the time.
  auto sim = surfaces.NewSimulator(pharmacy, DemoPharmacy{}, nullptr);
  EXPECT_TRUE(errors::Is(sim.error(), kErrSimulatorNeedsClock));
}

}  // namespace
}  // namespace veltrano::shop
