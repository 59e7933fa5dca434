#include "server/app/cycles/freshness_cycle.h"

#include <atomic>

#include <gtest/gtest.h>

#include "server/app/accounts/account_roster.h"
#include "server/app/common/tables.h"
#include "server/app/cycles/refresh_monitor.h"
#include "server/app/integrations/integrations.h"
#include "server/app/orders/office_cache.h"
#include "server/app/orders/order_source_stub_test.h"
#include "server/app/orders/prescription_stub_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/freshness.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/repository/settings/testing.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kWest = tenant::MustParse("apotheke-west");
const time::Time kAt = time::Date(2026, 3, 2, 9, 0, 0);

std::shared_ptr<const installationPharmacies> servedBy(const tenant::ID& pharmacy) {
  auto p = std::make_shared<installationPharmacies>();
  p->configured = pharmacy;
  return p;
}

std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : err.Text();
}

// Cached order reads; a full refresh only in the archive variant.
class cachedOrders : public stubOrderSource, public shop::CachedReads {
 public:
  time::Duration CacheWindow() const override { return 120s; }
  Result<std::vector<time::Time>> FetchTimes(const Context&, const tenant::ID&) const override {
    return std::vector<time::Time>{kAt};
  }
};

class archiveOrders final : public cachedOrders, public shop::fullArchiveRefresher {
 public:
  Result<shop::OrderRefreshReport> RefreshOrdersWithin(const Context&, const tenant::ID&,
                                                       shop::OrderHistoryWindow) const override {
    ++refreshes;
    if (fail) return Fail(fail);
    return shop::OrderRefreshReport{};
  }
  mutable int refreshes = 0;
  Error fail;
};

class fakePool final : public shopPool {
 public:
  std::shared_ptr<shop::OrderSource> source = std::make_shared<cachedOrders>();
  Error bindError;
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    if (bindError) return Fail(bindError);
    shop::AdaptersInputs in;
    in.Orders = source;
    in.Now = [] { return kAt; };
    auto built = shop::NewAdapters(std::move(in));
    if (!built) return Fail(built.error());
    return std::make_shared<shop::Adapters>(std::move(*built));
  }
  void Close() override {}
};

// A prescription source that tells its fetch times.
class fakeTelemedicine final : public stubPrescriptions, public telemedicineFreshness {
 public:
  Result<std::vector<time::Time>> PrescriptionFetchTimes(const Context&, const tenant::ID&) override {
    if (rxError) return Fail(rxError);
    return std::vector<time::Time>{kAt - 1min};
  }
  Result<std::vector<time::Time>> CatalogueFetchTimes(const Context&, const tenant::ID&) override {
    if (catalogueError) return Fail(catalogueError);
    return std::vector<time::Time>{kAt - 2min};
  }
  time::Duration CacheWindow() const override { return 120s; }
  time::Duration CatalogueCacheWindow() const override { return 300s; }
  Error rxError, catalogueError;
};

std::vector<std::string> names(const std::vector<analytics::NamedFreshnessInput>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.Name);
  return out;
}

struct partsFixture : ::testing::Test {
  std::shared_ptr<fakePool> pool = std::make_shared<fakePool>();
  std::shared_ptr<fakeTelemedicine> rx = std::make_shared<fakeTelemedicine>();
  std::shared_ptr<freshnessParts> parts() {
    auto p = std::make_shared<freshnessParts>();
    p->pool = pool;
    p->mode = shop::Mode::kPartnerAPI;
    p->rxSource = rx;
    p->office = [](const Context&, const tenant::ID&) -> Result<std::vector<time::Time>> {
      return std::vector<time::Time>{kAt - 3min};
    };
    p->uiParts = [](const Context&, const tenant::ID&) -> Result<std::vector<analytics::NamedFreshnessInput>> {
      return std::vector<analytics::NamedFreshnessInput>{{"filling-lots", {}}, {"mail-templates", {}}};
    };
    return p;
  }
};

TEST_F(partsFixture, PartsInTheirOrderAndWhatDropsOrFailsThem) {
  auto all = parts()->Parts(Context(), kWest).value();
  EXPECT_EQ(names(all), (std::vector<std::string>{"orders", "order-inbox", "prescriptions", "telemedicine-catalogue",
                                                  "filling-lots", "mail-templates"}));
  EXPECT_EQ(all[1].Input.CacheWindow, staleWarningDefault);
  EXPECT_EQ(all[1].Input.FetchedAt, std::vector<time::Time>{kAt - 3min});
  EXPECT_EQ(all[2].Input.CacheWindow, 120s);
  EXPECT_EQ(all[3].Input.CacheWindow, 300s);
  EXPECT_EQ(all[3].Input.FetchedAt, std::vector<time::Time>{kAt - 2min});

  auto off = parts();
  off->mode = shop::Mode::kOff;
  pool->bindError = errors::New("never bound");
  auto only = off->Parts(Context(), kWest).value();
  ASSERT_EQ(names(only), std::vector<std::string>{"orders"});
  EXPECT_TRUE(only[0].Input.SyncSwitchedOff);
  EXPECT_EQ(parts()->Parts(Context(), kWest).error().Text(), "never bound");
  pool->bindError = Error();

  rx->rxError = telemedicine::kErrNotConfigured;
  EXPECT_EQ(names(parts()->Parts(Context(), kWest).value()),
            (std::vector<std::string>{"orders", "order-inbox", "filling-lots", "mail-templates"}))
      << "no telemedicine configuration drops only its two parts";

  rx->rxError = errors::New("prescriptions unreadable");
  rx->catalogueError = errors::New("catalogue unreadable");
  auto [inputs, joined] = telemedicineWindows(Context(), rx.get(), kWest);
  EXPECT_TRUE(errors::Is(joined, rx->rxError));
  EXPECT_TRUE(errors::Is(joined, rx->catalogueError));
  EXPECT_TRUE(errors::Is(parts()->Parts(Context(), kWest).error(), rx->catalogueError));
  EXPECT_FALSE(telemedicineWindows(Context(), nullptr, kWest).second) << "a source without fetch times";

  rx->rxError = rx->catalogueError = Error();
  auto failingUI = parts();
  failingUI->uiParts = [](const Context&, const tenant::ID&) -> Result<std::vector<analytics::NamedFreshnessInput>> {
    return Fail(errors::New("snapshot store down"));
  };
  EXPECT_EQ(failingUI->Parts(Context(), kWest).error().Text(), "snapshot store down");
}

TEST_F(partsFixture, TheCycleWindowAndNextPassReachOnlyWindowedPartsWithSyncOn) {
  class fixed final : public httpapi::AnalyticsFreshness {
   public:
    Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context&, const tenant::ID&) override {
      analytics::FreshnessInput windowed{.CacheWindow = staleWarningDefault, .FetchedAt = {kAt}};
      analytics::FreshnessInput live{};
      analytics::FreshnessInput off{.SyncSwitchedOff = true, .CacheWindow = staleWarningDefault};
      return std::vector<analytics::NamedFreshnessInput>{{"a", windowed}, {"live", live}, {"off", off}};
    }
  };
  const time::Duration cycleWindow = 2 * 300s + time::Duration(1);  // a 300 s cycle
  scheduledFreshness scheduled(
      std::make_shared<fixed>(), [](const tenant::ID&) { return std::optional<time::Time>(kAt + 5min); },
      [&] { return cycleWindow; });
  auto got = scheduled.Parts(Context(), kWest).value();
  EXPECT_EQ(got[0].Input.CacheWindow, 600s + time::Duration(1));
  EXPECT_EQ(got[0].Input.NextFetchAt, kAt + 5min);
  EXPECT_EQ(got[1].Input.CacheWindow, time::Duration{0});
  EXPECT_TRUE(got[1].Input.NextFetchAt.IsZero());
  EXPECT_EQ(got[2].Input.CacheWindow, staleWarningDefault) << "switched off keeps the default window";
  EXPECT_TRUE(got[2].Input.NextFetchAt.IsZero());

  scheduledFreshness unpublished(std::make_shared<fixed>(),
                                 [](const tenant::ID&) { return std::optional<time::Time>(); }, {});
  auto none = unpublished.Parts(Context(), kWest).value();
  EXPECT_TRUE(none[0].Input.NextFetchAt.IsZero());
  EXPECT_EQ(none[0].Input.CacheWindow, staleWarningDefault);

  staleWindowed windowed(std::make_shared<fixed>(), [&] { return cycleWindow; });
  auto w = windowed.Parts(Context(), kWest).value();
  EXPECT_EQ(w[0].Input.CacheWindow, cycleWindow);
  EXPECT_TRUE(w[0].Input.NextFetchAt.IsZero());
  EXPECT_EQ(w[2].Input.CacheWindow, staleWarningDefault);
}

TEST_F(partsFixture, TheArchiveRefreshNeedsTheShopsSupport) {
  archiveFullRefresh refresh(pool);
  Error unsupported = refresh.RefreshFull(Context(), kWest);
  EXPECT_EQ(codeOf(unsupported), "request.invalid_parameter");
  ASSERT_NE(apperr::From(unsupported)->Params().Find("parameter"), nullptr);
  EXPECT_EQ(apperr::From(unsupported)->Params().Find("parameter")->AsString(), "window");

  auto archive = std::make_shared<archiveOrders>();
  pool->source = archive;
  EXPECT_FALSE(refresh.RefreshFull(Context(), kWest));
  EXPECT_EQ(archive->refreshes, 1);
  archive->fail = apperr::New("upstream.unavailable");
  EXPECT_EQ(codeOf(refresh.RefreshFull(Context(), kWest)), "upstream.unavailable");
  pool->bindError = apperr::New("tenant.unknown");
  EXPECT_EQ(codeOf(refresh.RefreshFull(Context(), kWest)), "tenant.unknown");
}

// An office cache that counts its refreshes and may hold one until released.
class countingOffice final : public officeInvalidator {
 public:
  Error InvalidateOffice(const Context& ctx, const tenant::ID&) override {
    ++calls;
    if (hold) {
      entered = true;
      ctx.Wait();
      return ctx.Err();
    }
    return fail;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  bool hold = false;
  Error fail;
};

TEST(ManualRefresh, TheVariantFollowsTheShopModeAndTheOfficeCache) {
  integrations rec;
  EXPECT_EQ(manualRefresh(rec, std::nullopt, nullptr, nullptr), nullptr) << "no shop mode";

  rec.shopMode = shop::Mode::kPartnerAPI;
  rec.shopPool = std::make_shared<fakePool>();
  auto staged = std::dynamic_pointer_cast<freshnessRefresh>(manualRefresh(rec, std::nullopt, nullptr, nullptr));
  ASSERT_NE(staged, nullptr) << "without an office cache the staged refresh itself";
  EXPECT_TRUE(staged->shop);
  EXPECT_FALSE(staged->office);

  auto office = std::make_shared<countingOffice>();
  rec.officeCache = office;
  auto health = std::make_shared<analytics::ConnectionHealth>();
  auto manual =
      std::dynamic_pointer_cast<manualOfficeRefresh>(manualRefresh(rec, std::nullopt, health, time::SystemClock()));
  ASSERT_NE(manual, nullptr);
  ASSERT_FALSE(manual->Refresh(Context(), kWest));
  EXPECT_EQ(office->calls.load(), 1) << "only the office stage";
  EXPECT_EQ(health->Snapshot(kWest).value().State, analytics::ConnectionState::kOK);
  office->fail = apperr::New("partner.forbidden");
  EXPECT_EQ(codeOf(manual->Refresh(Context(), kWest)), "partner.forbidden");
  EXPECT_EQ(health->Snapshot(kWest).value().State, analytics::ConnectionState::kFailing);

  // While the office stage runs, the refresh counts as running.
  office->fail = Error();
  office->hold = true;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread running([&, c = ctx] { (void)manual->Refresh(c, kWest); });
  while (!office->entered) std::this_thread::yield();
  EXPECT_TRUE(manual->RefreshRunning(kWest));
  cancel();
  running.join();
  EXPECT_FALSE(manual->RefreshRunning(kWest));
}

class RefreshInterval : public repository::settings::testing::RepositoryTest {};

TEST_F(RefreshInterval, TheShortestConfiguredIntervalOfTheDataPharmacies) {
  auto rec = std::make_shared<integrations>();
  EXPECT_EQ(configuredRefreshInterval(Context(), *rec).value(), time::Duration{0}) << "no settings repository";
  rec->settings = repo_;
  EXPECT_TRUE(errors::Is(configuredRefreshInterval(Context(), *rec).error(), kErrNoCyclePharmacy));

  const struct {
    std::string doc;
    time::Duration want;
  } cases[] = {
      {R"({"dataRefresh":{"intervalMinutes":120}})", 10min},
      {R"({"dataRefresh":{"intervalMinutes":5}})", 5min},
      {R"({"dataRefresh":{"intervalMinutes":7.5}})", 600s},
      {"", 600s},
  };
  for (const auto& c : cases) {
    rec->pharmacies = servedBy(c.doc.empty() ? FreshTenant() : with(c.doc));
    EXPECT_EQ(configuredRefreshInterval(Context(), *rec).value(), c.want) << c.doc;
  }
}

TEST_F(RefreshInterval, AShorterSettingShortensTheRunningWait) {
  auto rec = std::make_shared<integrations>();
  rec->settings = repo_;
  const tenant::ID pharmacy = with(R"({"dataRefresh":{"intervalMinutes":10}})");
  rec->pharmacies = servedBy(pharmacy);

  httpapi::AnalyticsDeps analytics;
  auto staged = std::make_shared<freshnessRefresh>();
  int passes = 0;
  staged->pharmacy = [&](const Context&, const tenant::ID&) -> Error {
    ++passes;
    return {};
  };
  analytics.Refresh = staged;
  analytics.Freshness = std::make_shared<freshnessParts>();

  auto [ctx, cancel] = WithCancel(Context());
  std::vector<time::Duration> asked;
  std::optional<time::Time> publishedAfterChange;
  std::shared_ptr<periodicCycle> cycle;
  class firedTimer final : public onceTimer {
   public:
    explicit firedTimer(std::function<bool()> fire) : fire_(std::move(fire)) {}
    bool Wait(const Context&) override { return fire_(); }
    void Stop() override {}

   private:
    std::function<bool()> fire_;
  };
  timerFactory timers = [&](time::Duration d) -> std::unique_ptr<onceTimer> {
    asked.push_back(d);
    const std::size_t n = asked.size();
    return std::make_unique<firedTimer>([&, n, c = cancel] {
      if (n == 2)
        Seed(pharmacy, store::kSettings, std::string(repository::settings::kDocumentID),
             R"({"dataRefresh":{"intervalMinutes":5}})");
      if (n == 3) {
        publishedAfterChange = cycle->nextFetchAt(pharmacy);
        c();
        return false;
      }
      return true;
    });
  };
  cycle = buildFreshnessCycle(&analytics, rec, std::nullopt, timers);
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ(analytics.Progress, staged->monitor) << "the monitor is the refresh progress";
  EXPECT_NE(staged->monitor, nullptr);
  EXPECT_EQ(rec->staffRoster, staged->staffRoster);
  EXPECT_NE(std::dynamic_pointer_cast<scheduledFreshness>(analytics.Freshness), nullptr);
  const time::Time before = time::SystemClock()->Now();
  cycle->start(ctx);
  cycle->wait();

  EXPECT_EQ(passes, 1) << "the first pass at once";
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], 60s) << "a wait under a configured interval is rechecked every 60 s";
  EXPECT_EQ(cycle->cadence(), 5min);
  EXPECT_EQ(rec->refreshInterval(), 5min) << "the record reads the cycle's period";
  ASSERT_TRUE(publishedAfterChange);
  EXPECT_LT(*publishedAfterChange, before + 6min) << "the next pass moved to the shorter interval";
}

TEST(FreshnessCycle, AFailedPassAfterProgressDoesNotShortenTheWait) {
  auto rec = std::make_shared<integrations>();
  rec->pharmacies = servedBy(kWest);
  httpapi::AnalyticsDeps analytics;
  EXPECT_EQ(buildFreshnessCycle(&analytics, rec, std::nullopt), nullptr) << "no refresh";

  auto staged = std::make_shared<freshnessRefresh>();
  Error pharmacyErr;
  staged->pharmacy = [&](const Context&, const tenant::ID&) { return pharmacyErr; };
  staged->mailTemplates = [](const Context&, const tenant::ID&) { return apperr::New("upstream.unavailable"); };
  analytics.Refresh = staged;
  EXPECT_EQ(buildFreshnessCycle(&analytics, std::make_shared<integrations>(), std::nullopt), nullptr)
      << "no pharmacies to resolve";
  auto cycle = buildFreshnessCycle(&analytics, rec, std::nullopt);
  ASSERT_NE(cycle, nullptr);

  Error progressed = cycle->once(Context());
  EXPECT_NE(errors::As<progressedFailure>(progressed), nullptr) << progressed.Text();
  pharmacyErr = apperr::New("upstream.unavailable");
  Error plain = cycle->once(Context());
  EXPECT_TRUE(plain);
  EXPECT_EQ(errors::As<progressedFailure>(plain), nullptr) << "every stage failed";

  // With an office cache the cycle runs the full pass, not the office stage.
  rec->shopMode = shop::Mode::kPartnerAPI;
  auto office = std::make_shared<countingOffice>();
  rec->officeCache = office;
  httpapi::AnalyticsDeps withOffice;
  withOffice.Refresh = manualRefresh(*rec, std::nullopt, nullptr, nullptr);
  auto full = std::dynamic_pointer_cast<freshnessRefresh>(
      std::dynamic_pointer_cast<manualOfficeRefresh>(withOffice.Refresh)->scheduled());
  auto officeCycle = buildFreshnessCycle(&withOffice, rec, std::nullopt);
  ASSERT_NE(officeCycle, nullptr);
  EXPECT_NE(full->monitor, nullptr) << "the full pass behind the office variant gets the monitor";
  EXPECT_FALSE(officeCycle->once(Context()));
  EXPECT_EQ(office->calls.load(), 1);
  EXPECT_EQ(full->monitor->passSerial(kWest), 1);
}

}  // namespace
}  // namespace veltrano::app
