/*
 * Opens the shop on hand-built records and checks which fields get wired for each source of
 * configuration. The fixture keeps the settings, the inputs and the setup repository; a test sets
 * what it needs, builds a record over the same repository and then opens the shop on it. The
 * opening takes the repository from the fixture and not from the record, so the two have to agree.
 * One test follows the write hook, one runs a table of ownership cases and one walks through the
 * start-up options.
 */
#include "server/app/integrations/shop_opening.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/app/common/setupfake_test.h"
#include "server/app/cycles/analytics_history.h"
#include "server/app/integrations/setup_connection.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/integrations/shop_seams.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/integrations/shop/surfaces.h"

namespace veltrano::app {
namespace {

const tenant::ID kNorth = tenant::MustParse("apotheke-nord");

struct ShopOpening : ::testing::Test {
  shop::AdapterSurfaces surfaces;
  config::Integrations settings;
  integrationInputs inputs;
  std::filesystem::path dir;

  void SetUp() override {
    inputs.clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 10, 12, 0, 0));
    // The directory carries the running test's name, so tests of this fixture running side by side
    // do not remove each other's key files.
    dir = std::filesystem::temp_directory_path() /
          ("shop-opening-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string keyFile(std::string_view content) {
    const auto path = dir / "shop.key";
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is handed to the opening.
    std::ofstream(path) << content;
    // This replaces the whole mode, so group and others lose access whatever the process's file
    // mask had left them.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
  }

  // A record as the integrations opening builds it before the shop opener runs.
  integrations record(bool native, std::shared_ptr<setup::Repository> repo) {
    integrations rec;
    rec.pharmacy = kNorth;
    rec.identity = std::make_shared<installationIdentitySource>(native, repo, nullptr, nullptr);
    setupConnectionParts parts;
    parts.repo = repo;
    parts.identity = rec.identity;
    rec.setup = std::make_shared<setupConnectionRecord>(std::move(parts));
    // The pool refuses a bind without a source key function, so the record must carry one even
    // though no test here compares fingerprints.
    rec.sourceKey = [](const Context&, const tenant::ID&) -> Result<crypto::DerivedKey> {
      return crypto::DerivedKey();
    };
    return rec;
  }
  Error open(integrations& rec, bool ownsShop, std::optional<shop::Mode> forced) {
    inputs.setup = nullptr;
    // Records made by the fixture pass this cast, so the input becomes the fixture's repository,
    // or null when a test set none.
    if (auto conn = std::dynamic_pointer_cast<setupConnectionRecord>(rec.setup)) inputs.setup = setupRepo;
    const integrationOpening opening{settings, inputs, ownsShop, false, &surfaces};
    return openShop(Context(), rec, opening, forced);
  }
  std::shared_ptr<setup::Repository> setupRepo;
};

// A write queue whose only job, a status write on order 1001, finished an hour before now.
class settledLongAgo final : public zeredivawrites::Store {
 public:
  Result<zeredivawrites::Job> Get(const Context&, const tenant::ID&, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<zeredivawrites::Job> Insert(const Context&, const tenant::ID&, const zeredivawrites::Job&) override {
    return Fail(errors::New("unused"));
  }
  // Nothing is pending, so the finished job in the recent list is the only one this store ever
  // reports.
  Result<std::vector<zeredivawrites::Job>> Pending(const Context&, const tenant::ID&) override {
    return std::vector<zeredivawrites::Job>{};
  }
  Result<std::vector<zeredivawrites::Job>> Recent(const Context&, const tenant::ID&, int) override {
    zeredivawrites::Job done;
    done.ID = "job-1";
    done.Kind = zeredivawrites::kOrderStatus;
    done.Subject = "1001";
    done.State = zeredivawrites::State::Done;
    done.FinishedAt = kNow.Add(-std::chrono::hours(1));
    return std::vector<zeredivawrites::Job>{done};
  }
  Result<zeredivawrites::Job> Save(const Context&, const tenant::ID&, const zeredivawrites::Job&) override {
    return Fail(errors::New("unused"));
  }
  // The same instant as the fixture's clock, noon, which puts the end of the finished job at
  // 11:00.
  static inline const time::Time kNow = time::Date(2026, 3, 10, 12, 0, 0);
};

// The pool asks the write queue whether a partner write may still land; without a queue one always may.
TEST_F(ShopOpening, TheWriteQueueTellsThePoolWhetherAWriteMayStillLand) {
  setupRepo = std::make_shared<fakeSetup>();
  // A native record takes the setup path, where the pool is built without opening adapters, so the
  // fake repository needs no shop settings for this test.
  auto queued = record(true, setupRepo);
  zeredivawrites::Options o;
  o.Store = std::make_shared<settledLongAgo>();
  o.Now = [] { return settledLongAgo::kNow; };
  queued.writes = zeredivawrites::New(std::move(o));
  ASSERT_FALSE(open(queued, false, std::nullopt));
  auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(queued.shopPool);
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->writeLands(Context(), kNorth, "1001").value()) << "its write settled long ago";
  // Order 1002 has no job in the store. The two answers differ only by order number, which shows
  // that the hook passes the number through to the queue.
  EXPECT_TRUE(pool->writeLands(Context(), kNorth, "1002").value());

  // This record has no queue, so no hook is set and the same order 1001 now gets true.
  auto bare = record(true, setupRepo);
  ASSERT_FALSE(open(bare, false, std::nullopt));
  auto plain = std::dynamic_pointer_cast<pharmacyShopPool>(bare.shopPool);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->writeLands(Context(), kNorth, "1001").value());
  queued.writes->Close();
}

// Whether the setup record owns the shop: only then is the pool asked per pharmacy (and partner-api).
TEST_F(ShopOpening, ModeTable) {
  struct Case {
    const char* name;
    bool native, repo, owns;
    bool setupOwned;
  };
  const Case cases[] = {
      {"native", true, false, false, true},
      {"native with options", true, true, false, true},
      {"setup repository and ownership", false, true, true, true},
      {"setup repository, options given", false, true, false, false},
      {"ownership without repository", false, false, true, false},
  };
  for (const Case& c : cases) {
    setupRepo = c.repo ? std::make_shared<fakeSetup>() : nullptr;
    auto rec = record(c.native, setupRepo);
    // Each row forces the simulated mode. A row that still ends in partner mode can only have come
    // through the setup path, which does not look at the forced mode.
    Error err = open(rec, c.owns, shop::Mode::kSimulated);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    ASSERT_TRUE(rec.shopPool) << c.name;
    // Both paths record the partner version's value as text, also when the shop is simulated.
    EXPECT_EQ(rec.shopVersion, "0") << c.name;
    if (c.setupOwned) {
      // Whatever the start-up options force, the setup record's shop is the partner's.
      EXPECT_EQ(rec.shopMode, shop::Mode::kPartnerAPI) << c.name;
      EXPECT_TRUE(rec.rangeSource && rec.officeCache && rec.ranges) << c.name;
      EXPECT_FALSE(rec.batches || rec.stock) << c.name;
    } else {
      EXPECT_EQ(rec.shopMode, shop::Mode::kSimulated) << c.name;
      EXPECT_FALSE(rec.rangeSource || rec.officeCache) << c.name;
      EXPECT_TRUE(rec.batches && rec.stock) << c.name;
      // For a simulated start-up shop the ranges are the seams object itself. A range adapter in
      // between would make the cast give null and the comparison fail.
      EXPECT_EQ(std::dynamic_pointer_cast<shopSeams>(rec.ranges), rec.orders) << c.name;
    }
    EXPECT_TRUE(rec.orders && rec.office && rec.rooms && rec.reservations && rec.snapshot && rec.orderCache &&
                rec.orderDetails && rec.details && rec.catalogue && rec.shipments && rec.coverage &&
                rec.coveragePreview)
        << c.name;
  }
}

// The blocks share the fixture's settings and change them in turn, so their order matters: the key
// file and address set first still hold for the unbound and the forced record.
TEST_F(ShopOpening, StartUpOptions) {
  // A key file makes the partner's shop live; the pool's ranges become the installation's.
  settings.Shop.APIKeyFile = keyFile("key-1\n");
  settings.Shop.BaseURL = "https://partner.example/api/v1";
  auto live = record(false, nullptr);
  Error err = open(live, false, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(live.shopMode, shop::Mode::kPartnerAPI);
  EXPECT_TRUE(std::dynamic_pointer_cast<poolRanges>(live.rangeSource));
  EXPECT_TRUE(live.officeCache);
  EXPECT_FALSE(live.batches || live.stock);

  // A live shop needs its pharmacy.
  auto unbound = record(false, nullptr);
  // With an empty ID, partner mode is refused before a pool exists, so the opening returns before
  // any shop field is written.
  unbound.pharmacy = tenant::ID();
  err = open(unbound, false, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("VELTRANO_PHARMACY"), std::string::npos) << err.Text();
  EXPECT_FALSE(unbound.shopPool || unbound.orders);

  // The forced mode wins over the key.
  auto forced = record(false, nullptr);
  ASSERT_FALSE(open(forced, false, shop::Mode::kSimulated));
  EXPECT_EQ(forced.shopMode, shop::Mode::kSimulated);

  // A missing key file ends the opening, naming the setting; nothing is wired.
  settings.Shop.APIKeyFile = (dir / "missing.key").string();
  auto missing = record(false, nullptr);
  err = open(missing, false, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("VELTRANO_SHOP_API_KEY_FILE"), std::string::npos) << err.Text();
  EXPECT_FALSE(missing.shopPool || missing.orders);

  // A blank name gives no key: no pool, nothing wired, the shop off.
  settings.Shop.APIKeyFile = "";
  settings.Shop.Disabled = true;
  auto off = record(false, nullptr);
  ASSERT_FALSE(open(off, false, std::nullopt));
  EXPECT_FALSE(off.shopPool || off.orders || off.rangeSource);
  // Being off is not an error: the mode is recorded although there is no pool.
  EXPECT_EQ(off.shopMode, shop::Mode::kOff);
}

}  // namespace
}  // namespace veltrano::app
