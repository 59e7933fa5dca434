/*
 * Binds Adapters to fake shop sources that differ in the optional capability classes they inherit,
 * and checks what the binding offers, forwards and joins for each. Every Adapters value comes from
 * NewAdapters, mostly through over(), with a clock fixed at T0. A test keeps its own pointer to
 * the fake it binds, so it can set an error on the fake afterwards and see the next call answer
 * it, or read back the recorded calls. The last test compares package-wide errors and dates
 * without any adapter.
 */
#include "server/internal/integrations/shop/adapters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/demodata/demodata.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Its text form reappears in the call that partnerLike records, "cached apotheke-nord".
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

Clock fixedClock() {
  return [] { return T0; };
}

// Only what every source offers.
class plainSource : public OrderSource {
 public:
  // Fails for every number, while the list below succeeds with nothing in it; the tests use this
  // source for what it lacks, not for its answers.
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(apperr::New("order.not_found"));
  }
  Result<std::vector<shop::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                  const ListQuery&) const override {
    return std::vector<shop::Order>{};
  }
  Result<StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view,
                                  const StatusWrite&) const override {
    return StatusOutcome{};
  }
};

// What the simulator offers besides: local details and snapshots.
class simulatorLike : public plainSource, public LocalOrderDetails, public orderSnapshotSource {
 public:
  // Succeeds with a default order for any number: the capability test only asks whether the
  // interface is there.
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view) const override {
    return shop::Order{};
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
  Result<std::vector<shop::Order>> OrderSnapshots(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
};

// Every capability of the partner client, each call recorded.
class partnerLike final : public simulatorLike,
                          public orders::OrderInvalidator,
                          public orders::Canceller,
                          public cachedReadRefresher,
                          public fullArchiveRefresher,
                          public OrderCoverageReader,
                          public reservationProgressReader,
                          public reservationContinuation {
 public:
  // Invalidation and cancelling succeed without an entry in calls; the two refreshes and the
  // continuation are what the call list shows.
  Error InvalidateOrders(const Context&, const tenant::ID&) override { return Error(); }
  Error CancelOrder(const Context&, const tenant::ID&, const orders::CancelTarget&,
                    const orders::CancelOptions&) override {
    return Error();
  }
  // Records before answering, so a failed refresh still counts as a call. The pharmacy is part of
  // the entry to show that it was passed through.
  Error RefreshCachedReads(const Context&, const tenant::ID& pharmacy) const override {
    calls.push_back("cached " + pharmacy.String());
    return refreshErr;
  }
  // The window's days go into the entry, so a test can tell which history was asked for: the whole
  // history arrives as "full 0".
  Result<OrderRefreshReport> RefreshOrdersWithin(const Context&, const tenant::ID&,
                                                 OrderHistoryWindow window) const override {
    calls.push_back("full " + std::to_string(window.Days()));
    if (refreshErr) return Fail(refreshErr);
    return OrderRefreshReport{{}, true, false, false};
  }
  std::pair<OrderRefreshReport, bool> LastOrderCoverage(const tenant::ID&) const override { return {{}, false}; }
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context&,
                                                                            const tenant::ID&) const override {
    // Two different numbers, so that swapped fields would show.
    return std::optional<analytics::ReservationProgress>(analytics::ReservationProgress{40, 100});
  }
  Error ContinueReservations(const Context&, const tenant::ID&) const override {
    calls.push_back("continue");
    return continueErr;
  }

  // Shared by the cached and the full refresh; while unset, both succeed.
  Error refreshErr;
  Error continueErr;
  // Mutable because the recording overrides are const.
  mutable std::vector<std::string> calls;
};

// A one-product catalogue that counts its loads. It inherits no stock reader, so a catalogue
// loaded from it carries no stock source.
class products final : public CatalogueSource {
 public:
  Result<std::vector<inventory::CatalogProduct>> Products(const Context&, const tenant::ID&) const override {
    // Counted before the error check, so failed loads count too.
    ++calls;
    if (err) return Fail(err);
    inventory::CatalogProduct p;
    p.ID = "p1";
    p.Name = "Blüte A [TEST]";
    p.Kind = inventory::Kind::kFlower;
    return std::vector<inventory::CatalogProduct>{p};
  }
  Error err;
  mutable int calls = 0;
};

// Binds src with the fixed clock and leaves every other input unset; without cat there is no
// catalogue step, and the unset time to live becomes 90 s. The check is EXPECT because gtest's
// ASSERT macros need a function returning void.
Adapters over(std::shared_ptr<OrderSource> src, std::shared_ptr<CatalogueSource> cat = nullptr) {
  AdaptersInputs in;
  in.Orders = std::move(src);
  in.Catalogue = std::move(cat);
  in.Now = fixedClock();
  auto a = NewAdapters(std::move(in));
  EXPECT_TRUE(a) << a.error().Text();
  return *a;
}

// A missing order source and a missing clock are each refused with their own error, and a time to
// live of zero or less falls back to the default.
TEST(Adapters, Construction) {
  AdaptersInputs none;
  auto got = NewAdapters(none);
  EXPECT_EQ(got.error(), kErrNeedOrderSource);  // the source is asked for before the clock

  AdaptersInputs noClock;
  noClock.Orders = std::make_shared<plainSource>();
  EXPECT_EQ(NewAdapters(noClock).error(), kErrNeedClock);

  // Pairs of given and effective time to live: 0 s and -1 s both give 90 s, while 1 ns, the
  // smallest positive value, is kept as it is. The result is read back from the cache itself.
  for (auto [given, want] :
       std::vector<std::pair<time::Duration, time::Duration>>{{0s, 90s}, {-1s, 90s}, {1ns, 1ns}, {300s, 300s}}) {
    AdaptersInputs in;
    in.Orders = std::make_shared<plainSource>();
    in.Now = fixedClock();
    in.CatalogueTTL = given;
    auto a = NewAdapters(in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->catCache->Window(), want) << given.count();
  }
}

// An accessor answers null exactly when the bound source does not inherit the matching class, and
// calls that need a missing capability still succeed.
TEST(Adapters, CapabilitiesOfEachSource) {
  struct row {
    std::string name;
    std::shared_ptr<OrderSource> src;
    bool partner;  // invalidator, canceller, coverage, full refresh
    bool local;
  };
  // From most to least capable. The partner flag also decides whether a reservation progress is
  // expected; local details are the one capability the simulator row shares with the partner row.
  const std::vector<row> rows = {
      {"partner", std::make_shared<partnerLike>(), true, true},
      {"simulator", std::make_shared<simulatorLike>(), false, true},
      {"plain", std::make_shared<plainSource>(), false, false},
  };
  for (const auto& c : rows) {
    Adapters a = over(c.src);
    EXPECT_EQ(a.Invalidator() != nullptr, c.partner) << c.name;
    EXPECT_EQ(a.Canceller() != nullptr, c.partner) << c.name;
    EXPECT_EQ(a.Coverage() != nullptr, c.partner) << c.name;
    EXPECT_EQ(a.LocalOrderDetails() != nullptr, c.local) << c.name;
    EXPECT_EQ(a.Range(), nullptr) << c.name;
    EXPECT_EQ(a.Postage(), nullptr) << c.name;

    // A source that cannot do a full refresh is reported by handled false, not by an error, so
    // both values are checked.
    auto [handled, err] = a.RefreshFull(Context(), kPharmacy);
    EXPECT_EQ(handled, c.partner) << c.name;
    EXPECT_FALSE(err) << c.name;
    // Succeeds in every row: no catalogue is bound, and a source without cached reads leaves
    // nothing to run.
    EXPECT_FALSE(a.Refresh(Context(), kPharmacy)) << c.name;
    EXPECT_FALSE(a.ContinueReservations(Context(), kPharmacy)) << c.name;
    auto progress = a.ReservationProgress(Context(), kPharmacy);
    ASSERT_TRUE(progress) << c.name;
    // The outer result succeeds for all three; only the optional inside tells whether a
    // reservation queue exists.
    EXPECT_EQ(progress->has_value(), c.partner) << c.name;
    // None of them runs an office crawl: zero progress and no error.
    auto crawl = a.OfficeCrawlProgress(Context(), kPharmacy);
    ASSERT_TRUE(crawl) << c.name;
    EXPECT_EQ(*crawl, OfficeCrawlProgress{}) << c.name;
  }
}

// Checks that calls reach the source in the order made and that its answers and errors come back.
TEST(Adapters, ForwardsIntoTheReadModel) {
  auto src = std::make_shared<partnerLike>();
  Adapters a = over(src);
  auto [handled, err] = a.RefreshFull(Context(), kPharmacy);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err);
  EXPECT_FALSE(a.Refresh(Context(), kPharmacy));
  // Set after binding; it takes effect because the adapters hold the same object.
  src->continueErr = apperr::New("data.reservations_incomplete");
  EXPECT_TRUE(apperr::HasCode(a.ContinueReservations(Context(), kPharmacy), "data.reservations_incomplete"));
  // One entry per forwarded call, in call order: RefreshFull, Refresh, ContinueReservations.
  EXPECT_EQ(src->calls, (std::vector<std::string>{"full 0", "cached apotheke-nord", "continue"}));
  auto progress = a.ReservationProgress(Context(), kPharmacy);
  ASSERT_TRUE(progress && progress->has_value());
  EXPECT_EQ((*progress)->Held, 40);
  EXPECT_EQ((*progress)->Total, 100);

  // A full refresh that fails is handled and answers the error; the report is dropped.
  src->refreshErr = apperr::New("data.run_budget_spent");
  auto [failedHandled, failed] = a.RefreshFull(Context(), kPharmacy);
  EXPECT_TRUE(failedHandled);
  EXPECT_TRUE(apperr::HasCode(failed, "data.run_budget_spent"));
}

// Runs Refresh once with both steps succeeding, once with both failing, and once over a source
// that has only the catalogue step.
TEST(Adapters, RefreshRunsBothStepsAndJoinsTheirErrors) {
  const Error catalogueDown = errors::New("catalogue down");
  const Error ordersDown = errors::New("orders down");
  auto src = std::make_shared<partnerLike>();
  auto cat = std::make_shared<products>();
  Adapters a = over(src, cat);

  EXPECT_FALSE(a.Refresh(Context(), kPharmacy));
  EXPECT_EQ(cat->calls, 1);
  // Snapshot reads the cache and never loads, so a product found through this separate adapter
  // proves that Refresh filled the cache shared through catCache.
  auto snapshot = catalogueAdapter(cat, a.catCache).Snapshot(Context(), kPharmacy);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ((*snapshot)->Len(), 1u);
  EXPECT_EQ((*snapshot)->StockSource, nullptr);  // this source reads no partner stock

  // Both steps fail from here on, each with its own error, so the joined result can be searched
  // for either.
  cat->err = catalogueDown;
  src->refreshErr = ordersDown;
  Error both = a.Refresh(Context(), kPharmacy);
  EXPECT_TRUE(errors::Is(both, catalogueDown)) << both.Text();
  EXPECT_TRUE(errors::Is(both, ordersDown)) << both.Text();
  // The joined text keeps the order of the steps, catalogue first.
  EXPECT_LT(both.Text().find("catalogue down"), both.Text().find("orders down"));
  // One cached read per Refresh: the second ran although the catalogue step had already failed.
  EXPECT_EQ(src->calls.size(), 2u);

  // The simulator has no cached reads: only the catalogue step runs.
  Adapters sim = over(std::make_shared<simulatorLike>(), cat);
  Error one = sim.Refresh(Context(), kPharmacy);
  EXPECT_TRUE(errors::Is(one, catalogueDown)) << one.Text();
  EXPECT_FALSE(errors::Is(one, ordersDown));
}

// A source without a coordinator of its own: the writer runs at once and its result is handed back.
TEST(Adapters, MutateOrderStatusWithoutACoordinator) {
  Adapters a = over(std::make_shared<simulatorLike>());
  const auto number = *orders::ParseOrderNumber("A1");
  // Every field set here differs from what an untouched result is expected to hold, so the checks
  // below show that the writer's own result came back.
  orders::StatusResult done;
  done.Updated = true;
  done.Status = orders::Status::kInProcess;
  done.Simulated = true;
  auto got = a.MutateOrderStatus(Context(), kPharmacy, number, orders::Status::kConfirmed, orders::Status::kInProcess,
                                 [&](const Context&) { return Result<orders::StatusResult>(done); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Updated && got->Simulated);
  EXPECT_EQ(got->Status, orders::Status::kInProcess);

  // Compared for equality rather than with errors::Is: the writer's error must come back as it is.
  const Error down = errors::New("simulator down");
  EXPECT_EQ(a.MutateOrderStatus(Context(), kPharmacy, number, orders::Status::kConfirmed, orders::Status::kInProcess,
                                [&](const Context&) { return Result<orders::StatusResult>(Fail(down)); })
                .error(),
            down);
  // An absent writer is answered with an error of its own instead of being called.
  EXPECT_EQ(
      a.MutateOrderStatus(Context(), kPharmacy, number, orders::Status::kConfirmed, orders::Status::kInProcess, nullptr)
          .error(),
      kErrMutationCallbackMissing);
}

// Callers match these errors with errors::Is, so the wrapping is part of their contract, as is the
// text with the inner error in brackets.
TEST(Adapters, PackageWideValues) {
  EXPECT_TRUE(errors::Is(kErrCannotWriteStatus, orders::kErrWriteRefusedNotLost));
  EXPECT_EQ(kErrCannotWriteStatus.Text(),
            "shop: this transport cannot write that status (orders: the write was refused, not lost)");
  // One error that matches two others, so a caller testing for either recognises it.
  EXPECT_TRUE(errors::Is(kErrStatusWriteNotAppliedUnknown, kErrStatusWriteNotApplied));
  EXPECT_TRUE(errors::Is(kErrStatusWriteNotAppliedUnknown, kErrOrderNotKnown));
  EXPECT_EQ(OfficeFloor(), time::Date(2018, 1, 1, 0, 0, 0));
  EXPECT_EQ(DemoReference(), demodata::ReferenceTime());
}

}  // namespace
}  // namespace veltrano::shop
