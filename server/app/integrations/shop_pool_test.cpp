/*
 * Checks how the pool turns a pharmacy's shop configuration into one held set of adapters, and
 * when it replaces that set. A keyed fingerprint of the configuration decides: an equal
 * fingerprint returns the same adapter pointer, a different one leads to a rebuild. The ShopPool
 * tests run on a fake clock with a counting adapter builder and an editable configuration map, so
 * each test changes an entry and binds again. The ShopPoolStore tests add a database-backed
 * snapshot store and follow a bound shop into the weighing bench and the prescription assignment.
 */
#include "server/app/integrations/shop_pool.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/integrations/shop_surfaces_test.h"
#include "server/app/prescriptions/assignment_fakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/demopharmacy.h"
#include "server/internal/integrations/shop/surfaces.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// Gives 32 consecutive byte values, so testKey(0) holds 0 to 31 and testKey(7) holds 7 to 38.
// Different starting values always give different keys.
std::string testKey(char first) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(first + i));
  return key;
}

// Vectors from an independent HMAC-SHA256 over the length-framed kind and eight fields.
TEST(ShopConfigFingerprint, KeyedDigestOfTheEightFields) {
  shop::Config live;
  live.BaseURL = "https://partner.example";
  live.APIKey = "key-1";
  live.CatalogPath = "/catalog";
  live.OrderHistory.days = 90;
  // Only the forced mode is set here, so this vector covers the other fields at their defaults.
  shop::Config simulated;
  simulated.Forced = shop::Mode::kSimulated;

  const std::string key = testKey(0);
  EXPECT_EQ(sourceid::Hex(shopConfigFingerprint(key, live)),
            "26a967e7fd5c24bbdf1d77a823a472f939ec8695876b1ea8b8a97aace09e2a0c");
  EXPECT_EQ(sourceid::Hex(shopConfigFingerprint(key, simulated)),
            "81f1ab3537551feb7e34a14dc484b1367767e65508b2cbb817d84734762ee54f");
  // The same configuration under another key has another digest. Fingerprints can therefore be
  // compared only when they were made with the same key.
  EXPECT_EQ(sourceid::Hex(shopConfigFingerprint(testKey(1), live)),
            "24d41ec49971434c39bc1a36c204f4d92943f2a4cc2ee98d967519d4c4eb6130");

  // Nothing else enters it.
  shop::Config hooked = live;
  // Both fields change before the one comparison, so equality shows that neither the flag nor the
  // hook influences the digest.
  hooked.TestMode = true;
  hooked.Rehearsing = [](const Context&, const tenant::ID&) -> Result<bool> { return true; };
  EXPECT_EQ(shopConfigFingerprint(key, hooked), shopConfigFingerprint(key, live));
  // The counterpart: the API key does count, so exchanging it is enough to give the shop a new
  // identity.
  shop::Config rekeyed = live;
  rekeyed.APIKey = "key-2";
  EXPECT_NE(shopConfigFingerprint(key, rekeyed), shopConfigFingerprint(key, live));
}

const tenant::ID kNorth = tenant::MustParse("apotheke-nord");
const tenant::ID kSouth = tenant::MustParse("apotheke-sued");
const tenant::ID kStaging = *tenant::ParseStored(servermanagement::kStagingTenant);
// One instant for the fake clocks and for the demo pharmacy, so an order number picked from the
// demo data also exists in the simulated shop that the pool builds.
const time::Time kAt = time::Date(2026, 3, 10, 12, 0, 0);

// The real builders, counting how often adapters are built.
class countingSurfaces final : public forwardingSurfaces {
 public:
  // Counts before forwarding, so an attempt that fails inside the real builder would be counted
  // too. An unchanged count therefore means that the builder was not reached at all.
  Result<std::shared_ptr<shop::Adapters>> NewAdapters(const shop::AdapterParts& parts) const override {
    ++built;
    return forwardingSurfaces::NewAdapters(parts);
  }
  // Mutable because NewAdapters is const, and atomic because one test binds from four threads.
  mutable std::atomic<int> built{0};
};

// Hands out the bytes of testKey(7) whatever the tenant, so a test can recompute the identity the
// pool should report. The copy needs a DerivedKey with room for 32 bytes.
telemedicine::SourceKeyFunc fixedSourceKey() {
  return [](const Context&, const tenant::ID&) -> Result<crypto::DerivedKey> {
    crypto::DerivedKey key;
    const std::string bytes = testKey(7);
    std::copy(bytes.begin(), bytes.end(), key.MutableBytes().begin());
    return key;
  };
}

shop::Config simulatedConfig() {
  shop::Config cfg;
  cfg.Forced = shop::Mode::kSimulated;
  return cfg;
}

// Everything but the API key is fixed, so two results with different keys differ in exactly one
// fingerprinted field.
shop::Config partnerConfig(std::string key) {
  shop::Config cfg;
  cfg.Forced = shop::Mode::kPartnerAPI;
  cfg.BaseURL = "https://partner.example/api/v1";
  cfg.APIKey = std::move(key);
  return cfg;
}

struct ShopPool : ::testing::Test {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kAt);
  countingSurfaces surfaces;
  // What the configuration lookup answers for each pharmacy, as a value or an error. Tests edit it
  // between binds to imitate a changed setup. It has no lock, so it must not be edited while other
  // threads bind.
  std::map<tenant::ID, Result<shop::Config>> configs;
  // Number of configuration lookups. It shows whether a bind was refused before or after its
  // configuration was asked for.
  std::atomic<int> asked{0};

  // Each call makes new inputs around the same clock and the same counter, so builds add up over
  // all pools of one test. The surfaces are passed as a bare pointer into the fixture, which must
  // outlive the pool's use of them.
  shopPoolInputs inputs() {
    shopPoolInputs in;
    in.clock = clock;
    in.surfaces = &surfaces;
    in.sourceKey = fixedSourceKey();
    return in;
  }
  std::shared_ptr<pharmacyShopPool> setupPool() {
    // The lookup captures the fixture and reads the map afresh on every call. A pharmacy without
    // an entry gets "setup.incomplete" instead of a default configuration.
    return newSetupShopPool(inputs(), [this](const Context&, const tenant::ID& p) -> Result<shop::Config> {
      ++asked;
      auto it = configs.find(p);
      if (it == configs.end()) return Fail(apperr::New("setup.incomplete"));
      return it->second;
    });
  }
};

// Returns an empty text both for an error of another type and for one without a cause. An empty
// result is thus conclusive only next to a check of the error code.
std::string causeText(const Error& err) {
  const auto* app = errors::As<apperr::Error>(err);
  return app != nullptr && app->Cause() ? app->Cause().Text() : "";
}

TEST_F(ShopPool, SetupPoolOwnerAndRefusals) {
  auto pool = setupPool();
  configs[kStaging] = simulatedConfig();
  configs[kNorth] = simulatedConfig();
  configs[kSouth] = simulatedConfig();

  // An empty tenant is refused before its configuration is looked up, which is why the lookup
  // count stays at 0.
  auto empty = pool->bind(Context(), tenant::ID());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(apperr::HasCode(empty.error(), "tenant.unknown"));
  EXPECT_EQ(asked, 0);

  // The staging scope takes no owner; the first pharmacy does, for good.
  ASSERT_TRUE(pool->bind(Context(), kStaging));
  auto north = pool->bind(Context(), kNorth);
  ASSERT_TRUE(north) << north.error().Text();
  EXPECT_EQ(north->mode, shop::Mode::kSimulated);
  // The second pharmacy has a valid configuration of its own, so the refusal can only come from
  // the pool already having an owner.
  auto south = pool->bind(Context(), kSouth);
  ASSERT_FALSE(south);
  EXPECT_TRUE(apperr::HasCode(south.error(), "internal.unavailable"));
  EXPECT_EQ(causeText(south.error()), "app: this installation has no shop for pharmacy apotheke-sued");
  auto again = pool->bind(Context(), kNorth);
  ASSERT_TRUE(again);
  // Comparing pointers, not contents, proves that the held adapters were reused and not rebuilt
  // alike.
  EXPECT_EQ(again->adapters, north->adapters);

  // The configuration's errors pass unchanged; a shop switched off is unavailable without cause. None of
  // them drops what the pool holds.
  configs[kNorth] = Fail(apperr::New("authz.forbidden"));
  EXPECT_TRUE(apperr::HasCode(pool->bind(Context(), kNorth).error(), "authz.forbidden"));
  shop::Config off = simulatedConfig();
  off.SyncDisabled = true;
  configs[kNorth] = off;
  auto offBind = pool->bind(Context(), kNorth);
  ASSERT_FALSE(offBind);
  EXPECT_TRUE(apperr::HasCode(offBind.error(), "internal.unavailable"));
  EXPECT_EQ(causeText(offBind.error()), "");
  configs[kNorth] = simulatedConfig();
  // After two refusals the restored configuration has its old fingerprint again, and the very
  // first adapters come back.
  EXPECT_EQ(pool->bind(Context(), kNorth)->adapters, north->adapters);

  EXPECT_TRUE(*pool->writeLands(Context(), kNorth, "1001"));
  EXPECT_FALSE(*pool->rehearsing(Context(), kNorth));
}

// Follows the build count through the changes: 1 after the first key, still 1 after the TestMode
// switch, 2 after the second key, and still 2 after the broken address.
TEST_F(ShopPool, RebuildsOnlyForAFingerprintedChange) {
  auto pool = setupPool();
  configs[kNorth] = partnerConfig("key-1");
  auto first = pool->bind(Context(), kNorth);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->mode, shop::Mode::kPartnerAPI);
  // The identity is recomputed outside the pool from the fixed source key, which pins both the key
  // and the configuration the pool uses.
  EXPECT_EQ(first->identity, shopConfigFingerprint(testKey(7), partnerConfig("key-1")));

  // TestMode does not enter the fingerprint: the same adapters.
  shop::Config rehearsing = partnerConfig("key-1");
  rehearsing.TestMode = true;
  configs[kNorth] = rehearsing;
  EXPECT_EQ(pool->bind(Context(), kNorth)->adapters, first->adapters);
  EXPECT_EQ(surfaces.built, 1);

  // A new key builds new adapters.
  configs[kNorth] = partnerConfig("key-2");
  auto rekeyed = pool->bind(Context(), kNorth);
  ASSERT_TRUE(rekeyed);
  EXPECT_NE(rekeyed->adapters, first->adapters);
  EXPECT_NE(rekeyed->identity, first->identity);

  // A rebuild that fails (plain http to a remote host) keeps the previous adapters and fingerprint.
  shop::Config broken = partnerConfig("key-3");
  // The API key differs as well, so the fingerprint is new and the pool has to attempt a rebuild.
  // The build count stays at 2 because this bind fails before it reaches NewAdapters.
  broken.BaseURL = "http://partner.example/api/v1";
  configs[kNorth] = broken;
  EXPECT_FALSE(pool->bind(Context(), kNorth));
  configs[kNorth] = partnerConfig("key-2");
  EXPECT_EQ(pool->bind(Context(), kNorth)->adapters, rekeyed->adapters);
  EXPECT_EQ(surfaces.built, 2);
}

TEST_F(ShopPool, ConcurrentFirstBindsBuildOnce) {
  auto pool = setupPool();
  configs[kNorth] = partnerConfig("key-1");
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own slot.
  std::vector<std::shared_ptr<shop::Adapters>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&pool, &slot] {
      auto b = pool->bind(Context(), kNorth);
      if (b) slot = b->adapters;
    });
  }
  // All threads must have ended before the slots are read, as nothing else orders those writes
  // before the comparison.
  for (auto& t : threads) t.join();
  EXPECT_EQ(surfaces.built, 1);
  for (const auto& a : got) EXPECT_EQ(a, got.front());
}

TEST_F(ShopPool, FixedConfigurationPools) {
  // A shop that is switched off is not an error: err stays empty while the pool is null. A caller
  // has to look at the mode or the pool as well as at err.
  auto off = newShopPool(kNorth, inputs(), [] {
    shop::Config c;
    c.SyncDisabled = true;
    return c;
  }());
  EXPECT_EQ(off.pool, nullptr);
  EXPECT_EQ(off.mode, shop::Mode::kOff);
  EXPECT_FALSE(off.err);

  // The mode is reported even though opening failed, so a caller can still tell which kind of shop
  // was asked for.
  auto keyless = newShopPool(tenant::ID(), inputs(), partnerConfig("key-1"));
  EXPECT_EQ(keyless.pool, nullptr);
  EXPECT_EQ(keyless.mode, shop::Mode::kPartnerAPI);
  EXPECT_EQ(keyless.err.Text(),
            "app: the live shop needs the pharmacy its Partner API key belongs to (VELTRANO_PHARMACY); a key is "
            "issued per pharmacy and there is no shared one");

  // Opened at once and never again; another pharmacy has no shop here.
  auto live = newShopPool(kNorth, inputs(), partnerConfig("key-1"));
  ASSERT_FALSE(live.err) << live.err.Text();
  // The two earlier attempts built nothing, so this is the first build counted. The later binds
  // have to leave the count at 1.
  EXPECT_EQ(surfaces.built, 1);
  EXPECT_EQ(live.pool->bind(Context(), kNorth)->adapters, *live.pool->adapters(kNorth));
  EXPECT_EQ(surfaces.built, 1);
  EXPECT_TRUE(apperr::HasCode(live.pool->bind(Context(), kSouth).error(), "internal.unavailable"));

  // A simulated shop without pharmacy serves every pharmacy its own shop.
  auto shared = newShopPool(tenant::ID(), inputs(), simulatedConfig());
  ASSERT_FALSE(shared.err) << shared.err.Text();
  auto north = shared.pool->bind(Context(), kNorth);
  auto south = shared.pool->bind(Context(), kSouth);
  ASSERT_TRUE(north && south);
  EXPECT_NE(north->adapters, south->adapters);

  // Without the adapters layer every open fails.
  shopPoolInputs bare = inputs();
  // With a pharmacy given, the shop is opened during construction, so the absent layer already
  // shows in err and not only at the first bind.
  bare.surfaces = nullptr;
  auto none = newShopPool(kNorth, bare, simulatedConfig());
  EXPECT_TRUE(errors::Is(none.err, shop::kErrNoSurfaces));
}

// Closing reaches the current and the replaced partner client: neither starts background work again.
TEST_F(ShopPool, CloseEndsEveryPartnerClientOnce) {
  auto pool = setupPool();
  configs[kNorth] = partnerConfig("key-1");
  // This result keeps the first adapters within reach after the pool has replaced them, so the
  // test can inspect the old client later.
  auto first = pool->bind(Context(), kNorth);
  configs[kNorth] = partnerConfig("key-2");
  auto second = pool->bind(Context(), kNorth);
  ASSERT_TRUE(first && second);
  // In partner mode the order source is the partner client itself. The cast gives access to its
  // task runner, and a null result would stop the test at the check below.
  auto replaced = std::dynamic_pointer_cast<shop::Partner>(first->adapters->orders);
  auto current = std::dynamic_pointer_cast<shop::Partner>(second->adapters->orders);
  ASSERT_TRUE(replaced && current);
  std::atomic<int> ran{0};
  // Proves that the runner accepts work before the close, so the later refusal can be put down to
  // Close. Waiting here makes the count exactly 1 before the pool closes.
  ASSERT_TRUE(current->tasks->runner.Go([&ran] { ++ran; }));
  current->tasks->runner.Wait();

  pool->Close();
  for (const auto& client : {replaced, current}) {
    EXPECT_TRUE(client->tasks->runner.context().Done());
    EXPECT_FALSE(client->tasks->runner.Go([&ran] { ++ran; }));
  }
  // One task ran before the close, and neither of the two offered afterwards did.
  EXPECT_EQ(ran, 1);
  pool->Close();  // nothing left to close
}

class ShopPoolStore : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base set-up can leave store_ empty, and then there is nothing to build a snapshot store
    // on.
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  }
  shopPoolInputs inputs() {
    shopPoolInputs in;
    in.clock = std::make_shared<time::FakeClock>(kAt);
    in.surfaces = &surfaces_;
    in.sourceKey = fixedSourceKey();
    // Unlike the inputs of ShopPool, these carry a snapshot store, so what a bound shop stores can
    // be read back under its identity.
    in.snapshots = snapshots_;
    return in;
  }
  shop::AdapterSurfaces surfaces_;
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
};

// The stores handed to the shop are bound to the fingerprint: a changed configuration reads none of
// the snapshots stored under the old one.
TEST_F(ShopPoolStore, ChangedFingerprintReadsNoOldSnapshot) {
  shop::Config cfg = simulatedConfig();
  // The configuration is captured by reference, so an edit of cfg further down is what the next
  // bind sees.
  auto pool =
      newSetupShopPool(inputs(), [&cfg](const Context&, const tenant::ID&) { return Result<shop::Config>(cfg); });
  auto first = pool->bind(Context(), tenant_);
  ASSERT_TRUE(first) << first.error().Text();
  // Read under the first identity, the snapshot is there, which shows that it was stored under
  // that fingerprint.
  auto stored = snapshots_->BindShop(first->identity).LoadCatalogSnapshot(Context(), tenant_);
  ASSERT_TRUE(stored && stored->has_value());

  cfg.CatalogPath = "/catalogue/v2";
  const sourceid::Digest changed = shopConfigFingerprint(testKey(7), cfg);
  // This read must come before the second bind. Binding can store a catalog under the new
  // identity, as the first bind did under the old one, and the cold read would then prove nothing.
  auto cold = snapshots_->BindShop(changed).LoadCatalogSnapshot(Context(), tenant_);
  ASSERT_TRUE(cold);
  EXPECT_FALSE(cold->has_value());
  auto second = pool->bind(Context(), tenant_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->identity, changed);
  EXPECT_NE(second->adapters, first->adapters);
}

// The weighing bench over the real pool reads the bound simulated shop's order, admitted by the
// filling check.
TEST_F(ShopPoolStore, WeighingBenchReadsTheBoundShop) {
  auto opened = newShopPool(tenant_, inputs(), simulatedConfig());
  ASSERT_FALSE(opened.err) << opened.err.Text();
  const std::string number = shop::DemoPharmacyAt(kAt).Orders.front().Number;
  // An empty error admits the order. The filling check returns this variable by reference capture,
  // so setting it later turns the same check into a refusal.
  Error refusal;
  weighingIntegrations in;
  in.Shop = std::make_shared<weighingPool>(opened.pool);
  in.Filling = [&refusal](const Context&, const tenant::ID&, const weighing::Order&) { return refusal; };
  // The capture copies in.Shop at this point, so the shop has to be assigned before this line.
  in.LocalOrders = [shop = in.Shop](const weighingFilling& filling) -> std::shared_ptr<weighing::OrderSource> {
    return std::make_shared<weighingOrders>(shop, filling);
  };
  auto bench = openBench(store_, in, std::make_shared<time::FakeClock>(kAt));
  ASSERT_TRUE(bench) << bench.error().Text();
  EXPECT_TRUE(bench->service);

  // The dependencies are built a second time from the same inputs, so the order source can be
  // called directly and not through the opened service.
  const weighing::Deps deps = benchDeps(in);
  auto order = deps.Orders->Order(Context(), tenant_, *weighing::ParseOrderNumber(number));
  ASSERT_TRUE(order) << order.error().Text();
  EXPECT_EQ(order->Number.String(), number);
  EXPECT_FALSE(order->Items.empty());

  refusal = apperr::New("resource.precondition_failed");
  // The same number that was admitted before is now refused, so the filling check is asked again
  // on the second read.
  auto refused = deps.Orders->Order(Context(), tenant_, *weighing::ParseOrderNumber(number));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "resource.precondition_failed"));
}

// An assignment over the real pool and a bound partner shop refreshes the linked order from what the
// interim transport reads afresh; the order reaches the store's order observer.
TEST_F(ShopPoolStore, AssignmentRefreshesTheLinkedOrderThroughTheAdapters) {
  // Stands in for the interim transport: it returns a confirmed order under whatever number is
  // asked for and counts the reads, so the test can tell a fresh read from a cached one.
  class readingInterim final : public assignmentInterim {
   public:
    bool DryRun() const override { return false; }
    Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) override {
      ++reads;
      shop::Order o;
      o.Number = std::string(number);
      o.Status = "confirmed";
      return o;
    }
    int reads = 0;
  };
  std::vector<std::string> observed;
  // Registered before the assignment runs, so the refresh cannot pass unnoticed. The empty error
  // it returns reports success.
  snapshots_->OnOrderChange([&observed](const Context&, const tenant::ID&, const shop::Order& o) {
    observed.push_back(o.Number);
    return Error();
  });
  auto opened = newShopPool(tenant_, inputs(), partnerConfig("key-1"));
  ASSERT_FALSE(opened.err) << opened.err.Text();

  assignmentfakes::fixture f;
  auto interim = std::make_shared<readingInterim>();
  auto assignment = newPrescriptionAssignment(
      false, prescriptions::AssignmentService{f.source, f.lease}, f.cache, interim,
      std::make_shared<assignmentPool>(opened.pool), [](const Context&, const tenant::ID&) { return Result<int>(21); },
      [](const Context&, const tenant::ID&) { return Result<bool>(false); });
  ASSERT_NE(assignment, nullptr);
  auto preview = assignment->Preview(Context(), tenant_, assignmentfakes::kSelection);
  ASSERT_TRUE(preview) << preview.error().Text();
  // The version from the preview is handed back, tying the assignment to the state that was
  // previewed.
  auto state = assignment->Assign(Context(), tenant_, assignmentfakes::kSelection, preview->Version);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(interim->reads, 1);
  EXPECT_EQ(observed, (std::vector<std::string>{assignmentfakes::kSelection.OrderNumber}));
  // The fixture's own cache stays untouched: the refresh went through the bound shop's adapters,
  // whose store notified the observer.
  EXPECT_TRUE(f.cache->refreshed.empty());
  opened.pool->Close();
}

}  // namespace
}  // namespace veltrano::app
