// The day-rollup tests' real parts: day rollups and lease records in the shared PostgreSQL, a filler
// over them on a fake clock in Europe/Berlin, a recording order range source, and the log lines.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "base/time/time.h"
#include "server/app/cycles/rollup_warm.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/lease/lease.h"
#include "server/internal/repository/analytics/analytics.h"
#include "server/internal/repository/leases/leases.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::analytics {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in DayKey's own
// namespace. Failed comparisons then show the day as text.
inline void PrintTo(const DayKey& day, std::ostream* os) { *os << day.String(); }
}  // namespace veltrano::analytics

namespace veltrano::app {

// Every record as level, message and its attributes' texts.
struct loggedLine {
  log::Level level = log::Level::Info;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// Copies everything under the recorder's lock, so a cycle on another thread may still be logging,
// and callers read the result without holding the lock. If a record repeats an attribute key, the
// last value wins.
inline std::vector<loggedLine> loggedLines(log::Recorder& recorder) {
  std::lock_guard lock(recorder.mu);
  std::vector<loggedLine> out;
  for (const log::Record& r : recorder.records) {
    loggedLine line{r.level, r.message, {}};
    for (const log::Attr& a : r.attrs) line.attrs[a.key] = a.value.Text();
    out.push_back(std::move(line));
  }
  return out;
}

// Matches the whole message, not a part of it. Reading a missing attribute with attrs[...] gives
// an empty text and adds the key, so test for absence with count().
inline std::vector<loggedLine> loggedWith(log::Recorder& recorder, std::string_view message) {
  std::vector<loggedLine> out;
  for (loggedLine& line : loggedLines(recorder)) {
    if (line.message == message) out.push_back(std::move(line));
  }
  return out;
}

// No orders; remembers every span it was asked for and every continuation.
class recordingRanges final : public analytics::OrderRangeSource, public analytics::ContinuingOrderRange {
 public:
  Result<std::vector<analytics::Order>> OrdersInRange(const Context&, const tenant::ID&, time::Time from,
                                                      time::Time to) override {
    std::lock_guard lock(mu);
    spans.emplace_back(from, to);
    // An empty list is a success: the span was read and had no orders, which differs from a failed
    // read.
    return std::vector<analytics::Order>{};
  }
  analytics::ContinuedOrders ContinueRange(const Context&, const tenant::ID&) override {
    std::lock_guard lock(mu);
    ++continued;
    return {};
  }
  // Takes the lock, so it can be called while a filler is still working; reading spans or
  // continued directly cannot.
  std::size_t spanCount() {
    std::lock_guard lock(mu);
    return spans.size();
  }

  std::mutex mu;
  std::vector<std::pair<time::Time, time::Time>> spans;
  int continued = 0;
};

// Without time zone data this falls back to UTC. The fixture's clock then reads 07:00 instead of
// 09:00, but the day is still 15 June.
inline time::Zone berlin() {
  auto zone = time::LoadZone("Europe/Berlin");
  return zone ? *zone : time::Zone::UTC();
}

// Wires one pharmacy, tenant_, through the parts a cycle is built from: the filler reaches it by
// way of deps, the pharmacy list and the leases by way of rec. Filler and leases share one fake
// clock, so moving it affects both.
class rollupStoreTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (!store_) return;
    rollups = repository::analytics::NewRollups(store_);
    filler = analytics::NewFiller(rollups, ranges, clock, zone, {}, {});
    leaseRecords = std::make_shared<leases::StoreRecords>(store::persistlatch::HousekeepingOf(store_));
    leaseRunner = std::make_shared<lease::Leases>(leaseRecords, lease::MintLeaseID, clock);
    auto pharmacies = std::make_shared<installationPharmacies>();
    // A configured pharmacy is enough for namesPharmacy; no resolver is needed.
    pharmacies->configured = tenant_;
    rec->pharmacies = pharmacies;
    rec->leases = leaseRunner;
    deps.Analytics.Rollups = std::make_shared<fillerRollups>(filler);
  }

  // Another holder takes the pharmacy's warming lease for ten minutes.
  void holdLease() {
    auto got = leaseRecords->Get(Context(), tenant_, kRollupWarmLease);
    ASSERT_TRUE(got) << got.error().Text();
    // Expiry is measured on the fake clock: taken at 09:00 Berlin time, the lease runs to 09:10
    // and lapses only if the test moves the clock.
    const lease::Record taken{std::string(kRollupWarmLease), "another-holder", clock->Now() + std::chrono::minutes(10)};
    ASSERT_FALSE(leaseRecords->Put(Context(), tenant_, taken, got->Revision));
  }
  // Gives the lease back by overwriting the record with no holder and no expiry; the record itself
  // stays.
  void releaseLease() {
    auto got = leaseRecords->Get(Context(), tenant_, kRollupWarmLease);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_FALSE(
        leaseRecords->Put(Context(), tenant_, lease::Record{std::string(kRollupWarmLease), "", {}}, got->Revision));
  }
  lease::Record leaseNow() {
    auto got = leaseRecords->Get(Context(), tenant_, kRollupWarmLease);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->Record : lease::Record{};
  }

  bool stored(analytics::DayKey day) {
    auto found = rollups->DayRollup(Context(), tenant_, day);
    EXPECT_TRUE(found) << found.error().Text();
    return found && found->Found;
  }
  // Saves a rollup with nothing but its day set, which is enough for stored() to find it.
  void store(analytics::DayKey day) {
    analytics::DayRollup r;
    r.Day = day;
    ASSERT_FALSE(rollups->SaveDayRollup(Context(), tenant_, r));
  }

  // 09:00 in Berlin on 15 June 2026.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 6, 15, 7, 0, 0));
  std::optional<time::Zone> zone = berlin();
  // Written out, not derived from the clock, so a change to the clock's start date has to be made
  // here too.
  analytics::DayKey today{2026, 6, 15};
  std::shared_ptr<recordingRanges> ranges = std::make_shared<recordingRanges>();
  std::shared_ptr<repository::analytics::Rollups> rollups;
  std::shared_ptr<analytics::Filler> filler;
  std::shared_ptr<leases::StoreRecords> leaseRecords;
  std::shared_ptr<lease::Leases> leaseRunner;
  std::shared_ptr<integrations> rec = std::make_shared<integrations>();
  httpapi::DomainDeps deps;
  // Must stay declared before logger: members are initialised in declaration order, and logger
  // copies this pointer.
  std::shared_ptr<log::Recorder> records = std::make_shared<log::Recorder>();
  log::Logger logger{records};
};

}  // namespace veltrano::app
