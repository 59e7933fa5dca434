/*
 * Exercises the shop operations of one pharmacy through shopSeams and shopSearch, both laid over a
 * pool from newShopPool. The fixture opens that pool in partner or simulated mode with a fixed
 * clock and key, so results depend on the mode and on the parts the adapters carry. bareSurfaces
 * takes parts away to show which error each missing one gives. The order number used in the
 * simulated mode comes from demo data for the same instant as the clock, which lets a test look up
 * an order it never created.
 */
#include "server/app/integrations/shop_seams.h"

#include <gtest/gtest.h>

#include "server/app/cycles/analytics_history.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/integrations/shop_surfaces_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/demopharmacy.h"
#include "server/internal/integrations/shop/surfaces.h"

namespace veltrano::app {
namespace {

const tenant::ID kNorth = tenant::MustParse("apotheke-nord");
const tenant::ID kSouth = tenant::MustParse("apotheke-sued");
// The pool's clock and the demo data share this instant. If they differed, the number taken from
// the demo data might not name an order the pool knows.
const time::Time kAt = time::Date(2026, 3, 10, 12, 0, 0);

telemedicine::SourceKeyFunc seamSourceKey() {
  return [](const Context&, const tenant::ID&) -> Result<crypto::DerivedKey> {
    crypto::DerivedKey key;
    for (std::size_t i = 0; i < key.MutableBytes().size(); ++i) key.MutableBytes()[i] = static_cast<std::uint8_t>(i);
    return key;
  };
}

// Reads the wrapped cause, which the error code alone does not show. An error of another type, or
// one without a cause, gives an empty text, so comparing with an expected message fails instead of
// dereferencing null.
std::string causeText(const Error& err) {
  const auto* app = errors::As<apperr::Error>(err);
  return app != nullptr && app->Cause() ? app->Cause().Text() : "";
}

// An order source with nothing but the three reads and writes: no local details, no invalidation.
class plainOrders final : public shop::OrderSource {
 public:
  explicit plainOrders(std::shared_ptr<shop::OrderSource> inner) : inner_(std::move(inner)) {}
  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const override {
    return inner_->Order(ctx, pharmacy, number);
  }
  Result<std::vector<shop::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy, orders::Status status,
                                                  const shop::ListQuery& query) const override {
    return inner_->OrdersByStatus(ctx, pharmacy, status, query);
  }
  Result<shop::StatusOutcome> SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                        const shop::StatusWrite& write) const override {
    return inner_->SetStatus(ctx, pharmacy, number, write);
  }

 private:
  std::shared_ptr<shop::OrderSource> inner_;
};

// The simulated shop without ranges, catalogue, lots, stock writer and local details.
class bareSurfaces final : public forwardingSurfaces {
 public:
  // Builds the full adapters first and returns a build error untouched. The parts are then removed
  // from a copy, so the adapters that the real builder returned keep theirs.
  Result<std::shared_ptr<shop::Adapters>> NewAdapters(const shop::AdapterParts& parts) const override {
    auto built = forwardingSurfaces::NewAdapters(parts);
    if (!built) return built;
    auto bare = std::make_shared<shop::Adapters>(**built);
    // The argument is read before the assignment takes effect, so the wrapper holds the original
    // source and not itself. Reads and status writes still reach it, while its further abilities
    // are hidden from the pool.
    bare->orders = std::make_shared<plainOrders>(bare->orders);
    bare->rangeSrc = nullptr;
    bare->catalogue = nullptr;
    bare->lots = nullptr;
    bare->writes = nullptr;
    return bare;
  }
  shop::AdapterSurfaces real;
};

struct ShopSeams : ::testing::Test {
  shop::AdapterSurfaces surfaces;
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kAt);

  std::shared_ptr<pharmacyShopPool> pool(shop::Mode mode) {
    shopPoolInputs in;
    in.clock = clock;
    in.surfaces = &surfaces;
    in.sourceKey = seamSourceKey();
    shop::Config cfg;
    cfg.Forced = mode;
    if (mode == shop::Mode::kPartnerAPI) {
      cfg.BaseURL = "https://partner.example/api/v1";
      cfg.APIKey = "key-1";
    }
    // Checked with EXPECT because ASSERT returns without a value and so cannot stand in a function
    // that returns one. A failed opening is reported and the pool is handed back as it is.
    auto opened = newShopPool(kNorth, std::move(in), std::move(cfg));
    EXPECT_FALSE(opened.err) << opened.err.Text();
    return opened.pool;
  }
  // Relies on the demo data holding at least one order, since front needs a list that is not
  // empty. The number is parsed because the seams take an OrderNumber, while the local reads take
  // its text.
  static orders::OrderNumber demoNumber(time::Time at) {
    return orders::ParseOrderNumber(shop::DemoPharmacyAt(at).Orders.front().Number).value();
  }
};

TEST_F(ShopSeams, PartnerShopRefusesWhatItLacks) {
  shopSeams seams(pool(shop::Mode::kPartnerAPI));
  auto batches = seams.Batches(Context(), kNorth, {});
  // The result is checked before its error is read. The code internal.unavailable is shared by
  // other failures, so the cause text is compared too, to pin the refusal to the absent part.
  ASSERT_FALSE(batches);
  EXPECT_TRUE(apperr::HasCode(batches.error(), "internal.unavailable"));
  EXPECT_EQ(causeText(batches.error()), "app: the shop transport has no requested seam");

  inventory::AvailabilityChange change;
  change.ProductID = "p-1";
  change.Availability = inventory::Availability::kOnline;
  change.PricePerGram = inventory::PricePerGram(1000);
  EXPECT_TRUE(apperr::HasCode(seams.SetAvailability(Context(), kNorth, change), "inventory.write_unsupported"));
  EXPECT_TRUE(apperr::HasCode(seams.AdjustStock(Context(), kNorth, {}), "inventory.write_unsupported"));

  // The partner's own office reader answers a completed-orders filter without asking the partner;
  // the room adapter over the partner's orders would have to read them.
  orders::OfficeFilter completed;
  completed.Status = orders::Status::kComplete;
  auto office = seams.OfficeOrders(Context(), kNorth, completed, kAt);
  ASSERT_TRUE(office) << office.error().Text();
  EXPECT_TRUE(office->empty());
}

TEST_F(ShopSeams, SimulatedShopServesEveryPort) {
  auto p = pool(shop::Mode::kSimulated);
  shopSeams seams(p);
  const Context ctx;
  const orders::OrderNumber number = demoNumber(kAt);

  auto order = seams.Order(ctx, kNorth, number);
  ASSERT_TRUE(order) << order.error().Text();
  EXPECT_EQ(order->Number, number);
  // Filtering by the status just read guarantees a match: at least the order itself must come
  // back, whatever status the demo data gives it.
  auto byStatus = seams.OrdersByStatus(ctx, kNorth, order->Status, {});
  ASSERT_TRUE(byStatus) << byStatus.error().Text();
  EXPECT_FALSE(byStatus->empty());
  auto office = seams.OfficeOrders(ctx, kNorth, {}, kAt);
  ASSERT_TRUE(office) << office.error().Text();
  EXPECT_FALSE(office->empty());
  auto officeRows = seams.OfficeSnapshotRows(ctx, kNorth, kAt);
  ASSERT_TRUE(officeRows) << officeRows.error().Text();
  EXPECT_EQ(officeRows->size(), office->size());
  auto rooms = seams.RoomOrders(ctx, kNorth, stations::Room::kFilling, {order->Status});
  ASSERT_TRUE(rooms) << rooms.error().Text();
  EXPECT_FALSE(rooms->empty());
  auto reserved = seams.ReservedGrams(ctx, kNorth);
  EXPECT_TRUE(reserved) << reserved.error().Text();
  auto catalogue = seams.Snapshot(ctx, kNorth);
  EXPECT_TRUE(catalogue) << catalogue.error().Text();
  auto batches = seams.Batches(ctx, kNorth, {});
  EXPECT_TRUE(batches) << batches.error().Text();
  auto recent = seams.RecentOrders(ctx, kNorth, 5);
  ASSERT_TRUE(recent) << recent.error().Text();
  EXPECT_FALSE(recent->empty());
  // The window runs from 365 days before the clock to 24 hours after it, here 10 March 2025 to 11
  // March 2026, both at 12:00.
  auto range = seams.OrdersInRange(ctx, kNorth, kAt - std::chrono::hours(24 * 365), kAt + std::chrono::hours(24));
  ASSERT_TRUE(range) << range.error().Text();
  EXPECT_FALSE(range->empty());
  auto local = seams.LocalOrder(ctx, kNorth, number.String());
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->Number, number.String());
  auto pending = seams.LocalOrderIncludingPending(ctx, kNorth, number.String());
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->Number, number.String());
  EXPECT_TRUE(seams.LocalReservationOrders(ctx, kNorth)) << "local reservation orders";
  auto shipment = seams.Shipment(ctx, kNorth, number);
  // Success is not required, so other errors are accepted here. Only internal.unavailable fails
  // the test, because it would mean that the port is absent.
  EXPECT_TRUE(shipment || !apperr::HasCode(shipment.error(), "internal.unavailable"));
  // The sense flips here: these calls return an Error, which is true when it holds a fault,
  // whereas a Result is true on success.
  EXPECT_FALSE(seams.InvalidateOrders(ctx, kNorth));
  EXPECT_FALSE(seams.InvalidateOffice(ctx, kNorth));
  bool ran = false;
  EXPECT_FALSE(seams.MutateOrders(ctx, kNorth, [&ran](const Context&) {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);
  auto production = batchProductionOrders(p).Order(ctx, kNorth, number.String());
  EXPECT_TRUE(production) << production.error().Text();
}

TEST_F(ShopSeams, MissingPartsAnswerTheirFaults) {
  // Declared before the pool that receives its address, so it is destroyed after it.
  bareSurfaces bare;
  shopPoolInputs in;
  in.clock = clock;
  in.surfaces = &bare;
  in.sourceKey = seamSourceKey();
  shop::Config cfg;
  cfg.Forced = shop::Mode::kSimulated;
  auto opened = newShopPool(kNorth, std::move(in), std::move(cfg));
  ASSERT_FALSE(opened.err) << opened.err.Text();
  shopSeams seams(opened.pool);
  const Context ctx;
  const std::string number = demoNumber(kAt).String();

  // Each entry takes the error without testing for success, so the list is for calls that must
  // fail. The last one goes through poolRanges, showing that this path gives the same fault as the
  // seams.
  const std::vector<Error> missing = {
      seams.Snapshot(ctx, kNorth).error(),
      seams.Batches(ctx, kNorth, {}).error(),
      seams.OrdersInRange(ctx, kNorth, kAt - std::chrono::hours(24), kAt).error(),
      poolRanges(opened.pool).OrdersInRange(ctx, kNorth, kAt - std::chrono::hours(24), kAt).error(),
  };
  for (const Error& err : missing) {
    EXPECT_TRUE(apperr::HasCode(err, "internal.unavailable")) << err.Text();
    EXPECT_EQ(causeText(err), "app: the shop transport has no requested seam");
  }
  // Local reads differ from the absent parts above: plainOrders lacks the local details, and that
  // counts as a copy not yet filled, with its own code.
  const std::vector<Error> cold = {
      seams.LocalOrder(ctx, kNorth, number).error(),
      seams.LocalReservationOrders(ctx, kNorth).error(),
      seams.LocalOrderIncludingPending(ctx, kNorth, number).error(),
  };
  for (const Error& err : cold) EXPECT_TRUE(apperr::HasCode(err, "data.snapshot_cold")) << err.Text();
  EXPECT_TRUE(apperr::HasCode(seams.AdjustStock(ctx, kNorth, {}), "inventory.write_unsupported"));
  EXPECT_FALSE(seams.InvalidateOrders(ctx, kNorth)) << "a source that cannot invalidate is no fault";
  EXPECT_TRUE(seams.Order(ctx, kNorth, demoNumber(kAt))) << "reads are unaffected";
}

// A rehearsing installation acknowledges a settable status without changing the shop's order.
TEST_F(ShopSeams, RehearsalAcknowledgesWithoutReachingTheShop) {
  auto p = pool(shop::Mode::kSimulated);
  shopSeams seams(p);
  const orders::OrderNumber number = demoNumber(kAt);
  auto before = seams.Order(Context(), kNorth, number);
  ASSERT_TRUE(before) << before.error().Text();
  // The target must differ from the present status, or the unchanged check would prove nothing. An
  // order at kOnHoldOther gets kOnHoldFeedback, and one at any other status gets kOnHoldOther.
  const orders::Status target =
      before->Status == orders::Status::kOnHoldOther ? orders::Status::kOnHoldFeedback : orders::Status::kOnHoldOther;

  bool rehearsing = true;
  p->setTestMode([&rehearsing](const Context&, const tenant::ID&) -> Result<bool> { return rehearsing; });
  auto simulated = seams.SetStatus(Context(), kNorth, number, target, {});
  ASSERT_TRUE(simulated) << simulated.error().Text();
  EXPECT_TRUE(simulated->Updated);
  EXPECT_TRUE(simulated->Simulated);
  auto unchanged = seams.Order(Context(), kNorth, number);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->Status, before->Status);
  // Rehearsal does not loosen the rules: a status that may not be set is refused and not
  // acknowledged.
  auto refused = seams.SetStatus(Context(), kNorth, number, orders::Status::kCanceled, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "order.status_not_settable"));

  // The hook's error comes back; nothing is written.
  p->setTestMode([](const Context&, const tenant::ID&) -> Result<bool> { return Fail(apperr::New("setup.broken")); });
  auto failed = seams.SetStatus(Context(), kNorth, number, target, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "setup.broken"));

  rehearsing = false;
  p->setTestMode([&rehearsing](const Context&, const tenant::ID&) -> Result<bool> { return rehearsing; });
  auto written = seams.SetStatus(Context(), kNorth, number, target, {});
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(seams.Order(Context(), kNorth, number)->Status, target);
}

TEST_F(ShopSeams, SearchRunsOnlyForThePoolsPharmacy) {
  int minted = 0;
  auto jobs = orders::NewSearchJobs(clock, [&minted] { return orders::JobID("job-" + std::to_string(++minted)); });
  auto runner = std::make_shared<sync::TaskRunner>();
  shopSearch search(pool(shop::Mode::kSimulated), jobs, runner);
  orders::SearchFilter filter;
  filter.MinAgeDays = 1;

  auto foreign = jobs->Start(kSouth, filter);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  search.StartSearch(kSouth, *foreign, filter);
  // Read without waiting for the runner, so StartSearch must have recorded the refusal before it
  // returned.
  auto failed = jobs->Snapshot(kSouth, *foreign);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, orders::SearchState::kError);

  auto own = jobs->Start(kNorth, filter);
  ASSERT_TRUE(own) << own.error().Text();
  search.StartSearch(kNorth, *own, filter);
  runner->Close();  // waits for the search
  // Must follow Close: while the search still runs, its state need not be kDone.
  auto done = jobs->Snapshot(kNorth, *own);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, orders::SearchState::kDone);
}

// Every operation binds first: an empty pharmacy gets "tenant.unknown" and nothing else happens.
TEST_F(ShopSeams, EmptyPharmacyIsUnknownEverywhere) {
  shopSeams seams(pool(shop::Mode::kSimulated));
  const Context ctx;
  const tenant::ID none;
  const orders::OrderNumber number = demoNumber(kAt);
  // Brings both return shapes to one Error so that they fit in one list. A Result that succeeded
  // becomes an empty Error, which lacks the expected code and so fails the test. The constexpr
  // branch keeps each type from compiling the other's code.
  const auto err = [](const auto& result) {
    if constexpr (std::is_same_v<std::decay_t<decltype(result)>, Error>) {
      return result;
    } else {
      return result ? Error() : result.error();
    }
  };
  const std::vector<Error> errs = {
      err(seams.Order(ctx, none, number)),
      err(seams.OrdersByStatus(ctx, none, orders::Status::kNew, {})),
      err(seams.SetStatus(ctx, none, number, orders::Status::kInProcess, {})),
      err(seams.InvalidateOrders(ctx, none)),
      err(seams.OfficeOrders(ctx, none, {}, kAt)),
      err(seams.OfficeSnapshotRows(ctx, none, kAt)),
      err(seams.InvalidateOffice(ctx, none)),
      err(seams.RoomOrders(ctx, none, stations::Room::kFilling, {})),
      err(seams.ReservedGrams(ctx, none)),
      err(seams.Snapshot(ctx, none)),
      err(seams.Batches(ctx, none, {})),
      err(seams.SetAvailability(ctx, none, {})),
      err(seams.AdjustStock(ctx, none, {})),
      err(seams.Shipment(ctx, none, number)),
      err(seams.RecentOrders(ctx, none, 1)),
      err(seams.OrdersInRange(ctx, none, kAt, kAt)),
      err(seams.LocalOrder(ctx, none, "1")),
      err(seams.LocalReservationOrders(ctx, none)),
      err(seams.LocalOrderIncludingPending(ctx, none, "1")),
      err(seams.MutateOrders(ctx, none, [](const Context&) { return Error(); })),
  };
  // The index names the failing call by its place in the list: 0 is Order, 3 is InvalidateOrders
  // and 19 is MutateOrders.
  for (std::size_t i = 0; i < errs.size(); ++i) EXPECT_TRUE(apperr::HasCode(errs[i], "tenant.unknown")) << i;
}

}  // namespace
}  // namespace veltrano::app
