/*
 * Checks the reservations cycle and the progress reader against stub order sources, held by a pool
 * that binds them on demand. partnerAPI builds a record that meets the cycle's conditions: partner
 * API mode, a pool and a configured pharmacy; the first test copies it and takes one of these away
 * at a time. reservingOrders notes each pharmacy it continues, and its hook lets the timing test
 * spend fake time inside a pass and stop the cycle from there.
 */
#include "server/app/cycles/reservations_cycle.h"

#include <gtest/gtest.h>

#include "server/app/cycles/cycle_timers_test.h"
#include "server/app/orders/order_source_stub_test.h"
#include "server/internal/integrations/shop/adapters.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kWest = tenant::MustParse("apotheke-west");

// An order source that continues its reservation queue.
class reservingOrders final : public stubOrderSource,
                              public shop::reservationContinuation,
                              public shop::reservationProgressReader {
 public:
  Error ContinueReservations(const Context&, const tenant::ID& pharmacy) const override {
    // Noted before the hook and the error, so a call that fails is still recorded; the list is
    // mutable because the interface method is const.
    continued.push_back(pharmacy);
    if (onContinue) onContinue();
    return fail;
  }
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context&,
                                                                            const tenant::ID&) const override {
    return std::optional<analytics::ReservationProgress>(analytics::ReservationProgress{12, 40});
  }
  mutable std::vector<tenant::ID> continued;
  std::function<void()> onContinue;
  Error fail;
};

class adaptersPool final : public shopPool {
 public:
  explicit adaptersPool(std::shared_ptr<shop::OrderSource> orders) : orders_(std::move(orders)) {}
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    // Read at every bind, so a test can make a pool that is already in use start failing.
    if (bindError) return Fail(bindError);
    // Each call makes new adapters around the same order source, so what a test sets on that
    // source, and what it has recorded, carries over from one bind to the next.
    shop::AdaptersInputs in;
    in.Orders = orders_;
    in.Now = [] { return time::Date(2026, 3, 2, 9, 0, 0); };
    auto built = shop::NewAdapters(std::move(in));
    if (!built) return Fail(built.error());
    return std::make_shared<shop::Adapters>(std::move(*built));
  }
  void Close() override {}
  Error bindError;

 private:
  std::shared_ptr<shop::OrderSource> orders_;
};

struct Reservations : ::testing::Test {
  std::shared_ptr<reservingOrders> orders = std::make_shared<reservingOrders>();
  std::shared_ptr<adaptersPool> pool = std::make_shared<adaptersPool>(orders);
  std::shared_ptr<integrations> rec = partnerAPI(pool);

  static std::shared_ptr<integrations> partnerAPI(std::shared_ptr<shopPool> pool) {
    auto rec = std::make_shared<integrations>();
    auto pharmacies = std::make_shared<installationPharmacies>();
    pharmacies->configured = kWest;
    rec->pharmacies = pharmacies;
    rec->shopMode = shop::Mode::kPartnerAPI;
    rec->shopPool = std::move(pool);
    return rec;
  }
};

TEST_F(Reservations, TheCycleExistsOnlyForThePartnerAPIWithAPoolAndAPharmacy) {
  EXPECT_TRUE(buildReservationCycle(rec, std::nullopt));
  for (shop::Mode mode : {shop::Mode::kSimulated, shop::Mode::kOff, shop::Mode::kNone}) {
    // The copy shares the pool and the pharmacies with rec, so the mode is the only difference
    // that can prevent the cycle.
    auto other = std::make_shared<integrations>(*rec);
    other->shopMode = mode;
    EXPECT_FALSE(buildReservationCycle(other, std::nullopt)) << shop::String(mode);
    EXPECT_TRUE(newPoolReservationProgress(other.get())) << "the progress answers whenever a pool exists";
  }
  auto poolless = std::make_shared<integrations>(*rec);
  poolless->shopPool = nullptr;
  EXPECT_FALSE(buildReservationCycle(poolless, std::nullopt));
  EXPECT_FALSE(newPoolReservationProgress(poolless.get()));
  auto unnamed = std::make_shared<integrations>(*rec);
  // Unlike in partnerAPI, configured is left unset, so the installation names no pharmacy.
  unnamed->pharmacies = std::make_shared<installationPharmacies>();
  EXPECT_FALSE(buildReservationCycle(unnamed, std::nullopt));
  EXPECT_FALSE(buildReservationCycle(nullptr, std::nullopt));
}

TEST_F(Reservations, APassOfThirtySecondsIsFollowedNinetySecondsAfterItEnded) {
  auto clock = std::make_shared<time::FakeClock>();
  clockTimers timers(clock);
  std::vector<time::Time> starts;
  auto [ctx, cancel] = WithCancel(Context());
  // Each pass takes 30 s of fake time. The second one cancels the context, which ends the loop and
  // lets wait return before a third timer is asked for.
  orders->onContinue = [&, cancel = cancel] {
    starts.push_back(clock->Now());
    clock->Advance(30s);
    if (starts.size() == 2) cancel();
  };
  auto cycle = buildReservationCycle(rec, std::nullopt, clock, timers.factory());
  ASSERT_TRUE(cycle);
  const time::Time started = clock->Now();
  cycle->start(ctx);
  cycle->wait();
  ASSERT_EQ(starts.size(), 2u);
  // The first wait is the whole interval; the second is 120 - 30 = 90 s, because the pass itself
  // used up 30 s.
  EXPECT_EQ(timers.asked(), (std::vector<time::Duration>{120s, 90s}));
  EXPECT_EQ(starts[0], started + 120s) << "no pass at start";
  EXPECT_EQ(starts[1] - starts[0], 120s);
  EXPECT_EQ(orders->continued, (std::vector<tenant::ID>{kWest, kWest}));
}

TEST_F(Reservations, AnOrderSourceWithoutReservationsSucceedsAtOnceAndReportsNone) {
  auto quiet = partnerAPI(std::make_shared<adaptersPool>(std::make_shared<stubOrderSource>()));
  auto cycle = buildReservationCycle(quiet, std::nullopt);
  ASSERT_TRUE(cycle);
  // once returns an Error, so false here means that the pass succeeded.
  EXPECT_FALSE(cycle->once(Context()));
  auto progress = newPoolReservationProgress(quiet.get())->ReservationProgress(Context(), kWest);
  ASSERT_TRUE(progress) << progress.error().Text();
  // Two layers are checked: the Result holds an answer, and the optional inside it is empty
  // because the plain stub has no reservation queue.
  EXPECT_FALSE(progress->has_value());
}

TEST_F(Reservations, StepAndProgressPassOnTheSourcesAnswersAndErrors) {
  auto progress = newPoolReservationProgress(rec.get())->ReservationProgress(Context(), kWest);
  ASSERT_TRUE(progress && progress->has_value());
  EXPECT_EQ((*progress)->Held, 12);
  EXPECT_EQ((*progress)->Total, 40);

  orders->fail = errors::New("partner down");
  EXPECT_EQ(continueReservations(Context(), *rec, kWest).Text(), "partner down");
  // fail is still set, yet the binding error comes back, because adapters are bound before the
  // order source is asked.
  pool->bindError = errors::New("no binding");
  EXPECT_EQ(continueReservations(Context(), *rec, kWest).Text(), "no binding");
  progress = newPoolReservationProgress(rec.get())->ReservationProgress(Context(), kWest);
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().Text(), "no binding");
}

}  // namespace
}  // namespace veltrano::app
