/*
 * Checks which analytics dependencies are built for a given integrations record, and that they
 * behave as wired. The tests fill a record by hand, pass it through analyticsDeps with the shared
 * inputs and then look at which parts are null or call the ones that are set. A fake pool with a
 * switchable demo flag stands for the shop, so no partner connection is needed.
 */
#include "server/app/areas/analytics.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/app/orders/office_cache.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-zahlen");

// The demo flag is public so that a test can flip it after the dependencies are built.
// boundAdapters fails, which is enough here because no test asks for the crawl progress.
class flagPool final : public shopPool {
 public:
  bool demo = false;
  Result<bool> testMode(const Context&, const tenant::ID&) override { return demo; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    return Fail(errors::New("flagPool: not bound"));
  }
  void Close() override {}
};

// Its answer is empty because only the identity of the object matters: the table test compares
// pointers.
class givenReservations final : public httpapi::AnalyticsReservationProgress {
 public:
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context&,
                                                                            const tenant::ID&) override {
    return std::optional<analytics::ReservationProgress>{};
  }
};

// Rollups, catalogue, settings, staff and logger stay unset, so tests built on these inputs also
// cover their absence.
analyticsInputs inputs() {
  analyticsInputs in;
  in.reservations = std::make_shared<givenReservations>();
  in.clock = std::make_shared<time::FakeClock>();
  in.zone = time::Zone::UTC();
  return in;
}

TEST(AnalyticsDeps, WhatThePoolAndTheShopModeBring) {
  struct row {
    std::string name;
    shop::Mode mode;
    bool pool;
    bool freshness, refresh, reservations, coverage, fullRefresh;
  };
  // kNone leaves freshness and refresh null, while kOff already brings both. A pool adds
  // reservations and coverage in each mode listed with one, but the full refresh also needs
  // kPartnerAPI or kSimulated: kOff with a pool gives true, true, false in the last three columns.
  const row rows[] = {
      {"no shop", shop::Mode::kNone, false, false, false, false, false, false},
      {"shop off, no pool", shop::Mode::kOff, false, true, true, false, false, false},
      {"partner api, no pool", shop::Mode::kPartnerAPI, false, true, true, false, false, false},
      {"shop off with a pool", shop::Mode::kOff, true, true, true, true, true, false},
      {"partner api with a pool", shop::Mode::kPartnerAPI, true, true, true, true, true, true},
      {"simulated with a pool", shop::Mode::kSimulated, true, true, true, true, true, true},
  };
  for (const row& c : rows) {
    auto rec = std::make_shared<integrations>();
    rec->shopMode = c.mode;
    if (c.pool) rec->shopPool = std::make_shared<flagPool>();
    // Kept in a variable, since the reservations pointer is compared with the one in deps below; a
    // second inputs() call would create a different object.
    const analyticsInputs in = inputs();
    const httpapi::AnalyticsDeps deps = analyticsDeps(rec, in);
    EXPECT_EQ(deps.Freshness != nullptr, c.freshness) << c.name;
    EXPECT_EQ(deps.Refresh != nullptr, c.refresh) << c.name;
    // Reservations are supplied in every row, so a null here shows that they were dropped for want
    // of a pool.
    EXPECT_EQ(deps.Reservations, c.reservations ? in.reservations : nullptr) << c.name;
    EXPECT_EQ(deps.Coverage != nullptr, c.coverage) << c.name;
    EXPECT_EQ(deps.FullRefresh != nullptr, c.fullRefresh) << c.name;
    EXPECT_EQ(deps.RefreshTimeout, std::chrono::seconds(360)) << c.name;
    EXPECT_FALSE(deps.ManagementReportsOnly || deps.ManagementRefreshOnly) << c.name;
    EXPECT_FALSE(deps.Progress || deps.FillJobs || deps.Deadlines || deps.Password) << "the composition's: " << c.name;
    EXPECT_FALSE(deps.OrderSync) << "no persistent office cache: " << c.name;
    EXPECT_TRUE(deps.Health && deps.HistoryProgress && deps.Mode && deps.Now) << c.name;
  }
}

TEST(AnalyticsDeps, NoHistorySourceAnswersNoProgressAndTheModeFollowsTheShop) {
  auto rec = std::make_shared<integrations>();
  rec->shopMode = shop::Mode::kPartnerAPI;
  auto pool = std::make_shared<flagPool>();
  rec->shopPool = pool;
  const httpapi::AnalyticsDeps deps = analyticsDeps(rec, inputs());
  auto progress = deps.HistoryProgress->HistoryProgress(Context(), kPharmacy);
  ASSERT_TRUE(progress) << progress.error().Text();
  EXPECT_EQ(progress->Total, 0);
  EXPECT_EQ(progress->Completed, 0);
  EXPECT_FALSE(deps.RangeOrders) << "no order ranges in the record";
  EXPECT_FALSE(deps.StaffAdmin || deps.StaffPrivacy) << "no settings";

  auto mode = deps.Mode(Context(), kPharmacy);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, analytics::Mode::kPartnerAPI);
  // Changed after analyticsDeps has run: the new answer proves that Mode asks the pool at each
  // call and keeps no earlier result.
  pool->demo = true;
  mode = deps.Mode(Context(), kPharmacy);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, analytics::Mode::kDemo) << "the demonstration's orders";
  rec->shopMode = shop::Mode::kSimulated;
  // Cleared again so that the flag cannot explain the kDemo below; it has to come from the
  // simulated shop mode alone.
  pool->demo = false;
  mode = deps.Mode(Context(), kPharmacy);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, analytics::Mode::kDemo);
}

TEST(AnalyticsDeps, TheOrderSyncStateOnlyOverThePersistentOfficeCache) {
  auto rec = std::make_shared<integrations>();
  rec->shopMode = shop::Mode::kPartnerAPI;
  rec->shopPool = std::make_shared<flagPool>();
  EXPECT_FALSE(analyticsDeps(rec, inputs()).OrderSync);
  rec->office = std::make_shared<persistentOfficeCache>(officeCacheOptions{});
  // Builds the dependencies anew, because OrderSync is chosen once during the build and a later
  // change of rec->office would not reach an existing result.
  EXPECT_TRUE(analyticsDeps(rec, inputs()).OrderSync);
}

TEST(AnalyticsDeps, TheRoutesReadTheHealthTheManualRefreshRecords) {
  auto rec = std::make_shared<integrations>();
  rec->shopMode = shop::Mode::kOff;
  const httpapi::AnalyticsDeps deps = analyticsDeps(rec, inputs());
  ASSERT_TRUE(deps.Refresh && deps.Health);
  auto before = deps.Health->Snapshot(kPharmacy);
  ASSERT_TRUE(before);
  // The starting state has to be pinned down first, or the inequality at the end could hold
  // without the refresh having recorded a thing.
  EXPECT_EQ(before->State, analytics::ConnectionState::kUnknown);
  // An Error converts to true on failure, so ASSERT_FALSE demands a successful refresh, here with
  // the shop off and no pool.
  ASSERT_FALSE(deps.Refresh->Refresh(Context(), kPharmacy));
  auto after = deps.Health->Snapshot(kPharmacy);
  ASSERT_TRUE(after);
  EXPECT_NE(after->State, analytics::ConnectionState::kUnknown) << "the refresh's outcome is what the routes show";
}

}  // namespace
}  // namespace veltrano::app
