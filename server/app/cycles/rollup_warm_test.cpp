/*
 * Runs the rollup warming against the fixture's store, lease records, range reader and log, then
 * asserts on what was left there. Some tests build the whole cycle and call pass directly, so a
 * result can be checked as soon as the call returns. Others drive the lease wrapper or the loop
 * over pharmacies alone, with a lambda in place of the warming. Only the pause check starts the
 * cycle, with held timers to keep it in its first pause.
 */
#include "server/app/cycles/rollup_warm.h"

#include <gtest/gtest.h>

#include "server/app/cycles/cycle_timers_test.h"
#include "server/app/cycles/rollup_fixture_test.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// Rollups that are no filler: the background fillers leave them alone.
class otherRollups final : public httpapi::AnalyticsRollups {
 public:
  analytics::FillResult Fill(const Context&, const tenant::ID&, const std::vector<analytics::DayKey>&) override {
    return {};
  }
  Result<analytics::RollupLookup> Lookup(const Context&, const tenant::ID&, analytics::DayKey) override {
    return analytics::RollupLookup{};
  }
  // Returns true, so a refusal to build over this type cannot come from Supports saying no.
  bool Supports() const override { return true; }
};

class RollupWarm : public rollupStoreTest {
 protected:
  std::unique_ptr<rollupWarmCycle> build() {
    auto cycle = buildRollupWarmCycle(rec, logger, deps);
    EXPECT_TRUE(cycle);
    return cycle;
  }
  // The 29 days before today that have no stored rollup.
  std::vector<analytics::DayKey> missing() {
    std::vector<analytics::DayKey> out;
    // Counting down from 29 lists the days oldest first, and stopping at 1 leaves today out.
    for (int back = 29; back >= 1; --back) {
      if (!stored(today.AddDays(-back))) out.push_back(today.AddDays(-back));
    }
    return out;
  }
};

// Days 17 and 4 back are left empty and the other 27 are stored first. The one expected read runs
// from the start of day 17 to the end of day 4, across the twelve stored days between them.
TEST_F(RollupWarm, OnePassFillsExactlyTheMissingDaysAndNeverToday) {
  for (int back = 1; back <= 29; ++back) {
    if (back != 4 && back != 17) store(today.AddDays(-back));
  }
  auto cycle = build();
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->pass(Context()), kRollupWarmPause);

  EXPECT_TRUE(missing().empty());
  EXPECT_FALSE(stored(today)) << "today is never stored";
  ASSERT_EQ(ranges->spanCount(), 1u) << "both missing days in one read";
  EXPECT_EQ(ranges->spans[0].first, today.AddDays(-17).Start(zone));
  EXPECT_EQ(ranges->spans[0].second, today.AddDays(-4).End(zone));
  EXPECT_TRUE(loggedLines(*records).empty());
  auto lease = leaseRecords->Get(Context(), tenant_, kRollupWarmLease);
  ASSERT_TRUE(lease);
  // Taking the lease is one write and clearing its owner another, so the record stays in the store
  // at revision 2 with an empty owner.
  EXPECT_EQ(lease->Revision, 2) << "taken and given back in the store";
  EXPECT_TRUE(lease->Record.Owner.empty());
}

TEST_F(RollupWarm, AHeldLeaseSkipsThePharmacySilentlyUntilItIsFree) {
  holdLease();
  auto cycle = build();
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->pass(Context()), kRollupWarmPause);
  EXPECT_EQ(ranges->spanCount(), 0u);
  EXPECT_EQ(missing().size(), 29u);
  EXPECT_TRUE(loggedLines(*records).empty()) << "a held lease is no failure";
  EXPECT_EQ(leaseNow().Owner, "another-holder") << "the other holder's lease is left alone";

  // The same cycle object is used again, which shows that a skipped pass leaves nothing behind
  // that would block a later one.
  releaseLease();
  cycle->pass(Context());
  EXPECT_TRUE(missing().empty());
}

TEST_F(RollupWarm, TheLeaseIsGivenBackWhenTheContextEndsDuringTheWarming) {
  auto [ctx, cancel] = WithCancel(Context());
  std::string heldBy;
  // The body cancels the very context it runs under, so the lease has to be given back although
  // that context has already ended. Reading the owner inside the body is the only moment at which
  // the holder id can be seen.
  auto warm = leasedWarm(leaseRunner, [&, cancel = cancel](const Context& c, const tenant::ID&) {
    heldBy = leaseNow().Owner;
    cancel();
    return c.Err();
  });
  EXPECT_TRUE(errors::Is(warm(ctx, tenant_), kCanceled));
  EXPECT_EQ(heldBy.size(), 32u) << "held under a fresh holder id";
  EXPECT_TRUE(leaseNow().Owner.empty());
}

TEST_F(RollupWarm, WithoutLeasesTheWarmingRunsDirectly) {
  rec->leases = nullptr;
  // The record names another holder, yet all 29 days are filled, because with leases null the
  // warming does not consult it.
  holdLease();  // a record nobody asks
  auto cycle = build();
  ASSERT_TRUE(cycle);
  cycle->pass(Context());
  EXPECT_TRUE(missing().empty());
}

TEST_F(RollupWarm, FailuresAreLoggedAndTheNextPassComesAnHourLater) {
  // The pharmacy's warming fails: one warning naming it, the pass itself succeeds.
  auto failing =
      leasedWarm(nullptr, [](const Context&, const tenant::ID&) { return errors::New("rollups unreadable"); });
  const pharmacyList one = [this](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{tenant_};
  };
  // A set Error converts to true, so EXPECT_FALSE asserts that the pass succeeded.
  EXPECT_FALSE(warmEveryPharmacy(Context(), one, failing, logger));
  auto warned = loggedWith(*records, "analytics: a pharmacy's day rollups could not be warmed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].attrs["pharmacy"], tenant_.String());
  EXPECT_EQ(warned[0].attrs["error"], "rollups unreadable");

  // The pharmacy list fails: the pass fails, is logged, and the pause stays one hour.
  auto pharmacies = std::make_shared<installationPharmacies>();
  pharmacies->resolve = [](const Context&) -> Result<std::optional<tenant::ID>> {
    return Fail(errors::New("binding unreadable"));
  };
  rec->pharmacies = pharmacies;
  auto clockTimer = std::make_shared<time::FakeClock>();
  clockTimers timers(clockTimer);
  // Holding the timers keeps the loop in its first pause. Awaiting that point before cancel lets
  // the failing pass finish, and the single pause and single warning below then prove that exactly
  // one pass ran.
  timers.hold();
  auto cycle = buildRollupWarmCycle(rec, logger, deps, timers.factory());
  ASSERT_TRUE(cycle);
  auto [ctx, cancel] = WithCancel(Context());
  cycle->start(ctx);
  timers.awaitHeld();
  cancel();
  cycle->wait();
  EXPECT_EQ(timers.asked(), std::vector<time::Duration>{kRollupWarmPause}) << "the first pass runs at once";
  auto failed = loggedWith(*records, "analytics: the day rollups could not be warmed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
}

TEST_F(RollupWarm, IsBuiltOnlyOverARangeFillerAndANamedPharmacy) {
  EXPECT_TRUE(buildRollupWarmCycle(rec, logger, deps));

  httpapi::DomainDeps other;
  // Rollups of another type, and below it no rollups at all, both give a null cycle.
  other.Analytics.Rollups = std::make_shared<otherRollups>();
  EXPECT_FALSE(buildRollupWarmCycle(rec, logger, other));
  EXPECT_FALSE(buildRollupWarmCycle(rec, logger, httpapi::DomainDeps{}));

  httpapi::DomainDeps sourceless;
  // The type is right here, but the filler was created with a null second argument, and that alone
  // is enough for a refusal.
  sourceless.Analytics.Rollups =
      std::make_shared<fillerRollups>(analytics::NewFiller(rollups, nullptr, clock, zone, {}, {}));
  EXPECT_FALSE(buildRollupWarmCycle(rec, logger, sourceless));

  auto unnamed = std::make_shared<integrations>();
  // No resolve function is set on these pharmacies, so there is none to warm for.
  unnamed->pharmacies = std::make_shared<installationPharmacies>();
  EXPECT_FALSE(buildRollupWarmCycle(unnamed, logger, deps));
  EXPECT_FALSE(buildRollupWarmCycle(nullptr, logger, deps));
  // A refusal is reported by the null result only; nothing is logged for any of the cases above.
  EXPECT_TRUE(loggedLines(*records).empty());
}

}  // namespace
}  // namespace veltrano::app
