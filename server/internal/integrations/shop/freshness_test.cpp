/*
 * Follows fetch times from the snapshot stores through Partner and Adapters to the freshness
 * inputs. The fixture seeds an in-memory store with a chosen number of status lists and an
 * optional detail snapshot, then builds a client over it; small fakes stand for an order source
 * without caches, a catalogue and a failing catalogue store. The clock is fixed and each seeded
 * time is distinct, so a time in the result can be traced to the piece it came from.
 */
#include "server/internal/integrations/shop/freshness.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using orders::Status;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// Later than all list times, which run from 0 to 11 seconds after kCacheT0, so the detail time
// cannot be mistaken for one of them.
const time::Time kDetailsAt = kCacheT0 + 30s;

// Lists and reads nothing; no cached reads.
class bareSource final : public OrderSource {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(kErrOrderNotKnown);
  }
  Result<std::vector<shop::Order>> OrdersByStatus(const Context&, const tenant::ID&, Status,
                                                  const ListQuery&) const override {
    return std::vector<shop::Order>{};
  }
  Result<StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view,
                                  const StatusWrite&) const override {
    return StatusOutcome{};
  }
};

class oneProduct final : public CatalogueSource {
 public:
  Result<std::vector<inventory::CatalogProduct>> Products(const Context&, const tenant::ID&) const override {
    inventory::CatalogProduct p;
    p.ID = "p1";
    p.Name = "Blüte A [TEST]";
    p.Kind = inventory::Kind::kFlower;
    return std::vector<inventory::CatalogProduct>{p};
  }
};

// Every method fails with the same public error, so a test can look for exactly that one inside a
// joined error.
class brokenCatalogStore final : public inventory::CatalogSnapshotStore {
 public:
  Result<std::optional<inventory::CatalogSnapshot>> LoadCatalogSnapshot(const Context&,
                                                                        const tenant::ID&) const override {
    return Fail(err);
  }
  Error ReplaceCatalogSnapshot(const Context&, const tenant::ID&, const inventory::CatalogSnapshot&) const override {
    return err;
  }
  Error DeleteCatalogSnapshot(const Context&, const tenant::ID&) const override { return err; }
  Error err = errors::New("catalogue store: broken");
};

class Freshness : public ::testing::Test {
 protected:
  // A client whose store holds the first listed statuses (each fetched a second apart) and details.
  std::shared_ptr<Partner> partner(std::size_t listed, std::optional<OrderDetailSnapshot> details) {
    // A new store for each call keeps the cases of a table apart. The fixture holds on to it so
    // that a test can make it fail after the client is built.
    store_ = std::make_shared<memorySnapshots>();
    const auto all = orders::AllStatuses();
    // The caller must not ask for more lists than there are statuses, since the index is not
    // checked. The lists are empty: only their fetch times matter here.
    for (std::size_t i = 0; i < listed; ++i)
      store_->putList(kPharmacy, OrderStatusSnapshot{all[i], std::vector<Order>{},
                                                     kCacheT0 + std::chrono::seconds(static_cast<int>(i))});
    if (details) store_->putDetails(kPharmacy, std::move(*details));
    PartnerSettings s = shoptest::StandInSettings(standin_, kPharmacy, kCacheT0);
    s.Snapshots = store_;
    return *NewPartner(std::move(s));
  }

  shoptest::StandIn standin_;
  std::shared_ptr<memorySnapshots> store_;
};

// The flag after the time marks the reservations as complete; no queue is pending.
OrderDetailSnapshot complete() {
  return OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, kDetailsAt, true, std::nullopt};
}
// Has the same fetch time as the complete snapshot, so a result without it shows that an
// unfinished queue does not count as a fetched detail piece.
OrderDetailSnapshot queueOnly() {
  return OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, kDetailsAt, false,
                             ReservationQueueSnapshot{std::vector<Order>{cachedOrder("Q1")}, kDetailsAt, false}};
}

// Leaving out the catalogue also leaves out the inventory input. The fixed clock makes kCacheT0
// the fetch time of a catalogue loaded through these adapters.
Adapters over(std::shared_ptr<OrderSource> src, std::shared_ptr<CatalogueSource> cat = nullptr,
              std::shared_ptr<const inventory::CatalogSnapshotStore> store = nullptr) {
  AdaptersInputs in;
  in.Orders = std::move(src);
  in.Catalogue = std::move(cat);
  in.CatalogSnapshots = std::move(store);
  in.Now = [] { return kCacheT0; };
  return *NewAdapters(std::move(in));
}

TEST_F(Freshness, FetchTimesOfTheCaches) {
  struct Case {
    std::string name;
    std::size_t listed;
    std::optional<OrderDetailSnapshot> details;
    std::size_t wantTimes;
  };
  // With eleven lists the answer is empty although a complete detail snapshot is stored: one cold
  // list makes all orders count as never fetched.
  const std::vector<Case> cases = {
      {"twelve lists and a complete snapshot", 12, complete(), 13},
      {"twelve lists and a queue only", 12, queueOnly(), 12},
      {"twelve lists, no snapshot", 12, std::nullopt, 12},
      {"eleven lists", 11, complete(), 0},
      {"nothing cached", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto p = partner(c.listed, c.details);
    auto times = p->FetchTimes(Context(), kPharmacy);
    ASSERT_TRUE(times) << c.name << ": " << times.error().Text();
    ASSERT_EQ(times->size(), c.wantTimes) << c.name;
    if (c.wantTimes == 0) continue;
    // Sorted first, so the test does not depend on the order in which the lists report their
    // times.
    std::vector<time::Time> lists(times->begin(), times->begin() + 12);
    std::sort(lists.begin(), lists.end());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(lists[i], kCacheT0 + std::chrono::seconds(i)) << c.name;
    if (c.wantTimes == 13) {
      // Only the position of the detail time is fixed: it is appended after the lists.
      EXPECT_EQ(times->back(), kDetailsAt) << c.name;
    }
  }
  // Another pharmacy gets an error, not the empty answer of a cold cache.
  EXPECT_TRUE(apperr::HasCode(
      partner(12, complete())->FetchTimes(Context(), tenant::MustParse("apotheke-sued")).error(), "tenant.unknown"));
}

TEST_F(Freshness, InputsOfTheAdapters) {
  auto p = partner(12, complete());
  EXPECT_EQ(p->CacheWindow(), kDefaultListTTL);

  auto [inputs, err] = over(p).Freshness(Context(), kPharmacy);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(inputs.size(), 1u) << "no catalogue source: orders only";
  EXPECT_EQ(inputs[0].Name, "orders");
  EXPECT_EQ(inputs[0].Input.CacheWindow, kDefaultListTTL);
  EXPECT_EQ(inputs[0].Input.FetchedAt.size(), 13u);
  // The shop adapters fill in only the window and the times; these two fields keep their defaults.
  EXPECT_FALSE(inputs[0].Input.SyncSwitchedOff);
  EXPECT_TRUE(inputs[0].Input.NextFetchAt.IsZero());

  // The bare source offers no cached reads, so its window is zero and there is no error. The
  // inventory window is known even before the first load.
  auto [bare, bareErr] =
      over(std::make_shared<bareSource>(), std::make_shared<oneProduct>()).Freshness(Context(), kPharmacy);
  EXPECT_FALSE(bareErr) << bareErr.Text();
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].Name, "orders");
  EXPECT_EQ(bare[0].Input.CacheWindow, time::Duration::zero());
  EXPECT_TRUE(bare[0].Input.FetchedAt.empty());
  EXPECT_EQ(bare[1].Name, "inventory");
  EXPECT_EQ(bare[1].Input.CacheWindow, kDefaultCatalogTTL);
  EXPECT_TRUE(bare[1].Input.FetchedAt.empty()) << "the catalogue was never loaded";

  const Adapters loaded = over(std::make_shared<bareSource>(), std::make_shared<oneProduct>());
  // The refresh has to go through the same adapters that are asked afterwards, because no
  // catalogue snapshot store is given here. A false result means no error.
  ASSERT_FALSE(loaded.RefreshCatalogue(Context(), kPharmacy));
  auto [after, afterErr] = loaded.Freshness(Context(), kPharmacy);
  EXPECT_FALSE(afterErr) << afterErr.Text();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Input.FetchedAt, std::vector<time::Time>{kCacheT0});
}

TEST_F(Freshness, FailuresComeWithTheInputs) {
  auto p = partner(12, complete());
  const Error listBroken = errors::New("store: list broken");
  // One failing list out of twelve is enough: the fetch times of the other eleven are dropped as
  // well, but the window stays.
  store_->failing = {Status::kManufactured};
  store_->loadErr = listBroken;
  auto catalogStore = std::make_shared<brokenCatalogStore>();
  auto [inputs, err] = over(p, std::make_shared<oneProduct>(), catalogStore).Freshness(Context(), kPharmacy);
  ASSERT_TRUE(err);
  // Both failures must be found in the one joined error, so the orders failure neither hides the
  // catalogue's nor stops it from being asked.
  EXPECT_TRUE(errors::Is(err, listBroken)) << err.Text();
  EXPECT_TRUE(errors::Is(err, catalogStore->err)) << err.Text();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].Input.CacheWindow, kDefaultListTTL);
  EXPECT_TRUE(inputs[0].Input.FetchedAt.empty());
  EXPECT_EQ(inputs[1].Name, "inventory");
  EXPECT_TRUE(inputs[1].Input.FetchedAt.empty());
}

}  // namespace
}  // namespace veltrano::shop
