/*
 * Runs the retention sweep against the fixture's real store and judges it by the labels left
 * behind and the log lines written. Most tests save label periods, store labels of chosen ages and
 * pass a store and a settings repository to the sweep helper, which joins retentionSweepOf and
 * sweepEveryPharmacy. Failures come from wrapping the store or swapping one part, so one step
 * fails while the others still run. The last two tests go through buildRetentionCycle, for the
 * timing and for the cases that give no cycle. An Error converts to true when it holds a failure,
 * so ASSERT_FALSE around a call means it succeeded.
 */
#include "server/app/cycles/retention_cycle.h"

#include <gtest/gtest.h>

#include "server/app/cycles/cycle_timers_test.h"
#include "server/app/cycles/rollup_fixture_test.h"
#include "server/internal/repository/shipping/shipping.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
constexpr auto kDay = std::chrono::hours(24);

// The age counts back from the real time, not from the fixture's fake clock. A sweep over these
// labels therefore needs the system clock, or a fake one set relative to time::Now().
shipping::Label labelAged(std::string order, time::Duration age) {
  shipping::Label l;
  l.Order = std::move(order);
  l.Tracking = "00340434161094042557";
  l.Carrier = shipping::Carrier::kDHL;
  l.PDF = "%PDF-1.4";
  l.Filename = "label.pdf";
  l.ContentType = "application/pdf";
  l.CreatedAt = time::Now() - age;
  return l;
}

// The real store, except that dropped collections cannot be purged.
class purgeRefused final : public store::storetest::HookStore, public store::DroppedRowsPurger {
 public:
  // The hook answers each call with a default Action, which lets it through to the inner store, so
  // PurgeDropped is the one operation that fails.
  explicit purgeRefused(std::shared_ptr<store::Store> inner)
      : HookStore(std::move(inner), [](const store::storetest::Call&) { return store::storetest::Action{}; }) {}
  Result<std::int64_t> PurgeDropped(const Context&, const tenant::ID&) override {
    return Fail(errors::New("purge refused"));
  }
};

// List fails, so the label step ends before it sees a single label. The two write methods are
// there to satisfy the interface, and their errors would show up if the step got that far.
class unlistableLabels final : public shipping::RetentionLabelRepository {
 public:
  Error DeleteIfUnchanged(const Context&, const tenant::ID&, const std::string&, std::int64_t) override {
    return errors::New("unused");
  }
  Result<std::vector<shipping::Label>> List(const Context&, const tenant::ID&) override {
    return Fail(errors::New("labels unreadable"));
  }
  Error StoreIfUnchanged(const Context&, const tenant::ID&, const shipping::Label&, std::int64_t) override {
    return errors::New("unused");
  }
};

class RetentionSweep : public rollupStoreTest {
 protected:
  void SetUp() override {
    rollupStoreTest::SetUp();
    // A return from the base SetUp does not end this one, so a missing store has to be checked
    // again before repositories are built on it.
    if (!store_) return;
    settings = std::make_shared<repository::settings::Repository>(store_);
    labels = repository::shipping::NewLabels(store_);
  }

  // savePrivacy(3, 30) stores
  // {"privacy":{"labelPayloadRetentionDays":3,"labelMarkerRetentionDays":30}}. A failed ASSERT
  // leaves only this helper; the test body goes on with the failure recorded.
  void savePrivacy(int payloadDays, int markerDays) {
    auto doc =
        repository::settings::NewDocument(R"({"privacy":{"labelPayloadRetentionDays":)" + std::to_string(payloadDays) +
                                          R"(,"labelMarkerRetentionDays":)" + std::to_string(markerDays) + "}}");
    ASSERT_TRUE(doc) << doc.error().Text();
    auto saved = settings->Save(Context(), tenant_, *doc);
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  void storeLabels(const std::vector<std::pair<std::string, time::Duration>>& aged) {
    for (const auto& [order, age] : aged) ASSERT_FALSE(labels->Store(Context(), tenant_, labelAged(order, age)));
  }
  // Whether the order's label is stored, and whether it still has its payload.
  std::pair<bool, bool> label(const std::string& order) {
    auto l = labels->Label(Context(), tenant_, order);
    EXPECT_TRUE(l) << l.error().Text();
    // A read error and an absent label both give {false, false}, but the read error has already
    // failed the test through the EXPECT above.
    if (!l || !*l) return {false, false};
    return {true, (*l)->HasPayload()};
  }
  // The sweep may run over a wrapped store while label() still reads through the plain one, so
  // injected failures don't disturb the checks. Missing parts come back as an error instead of
  // being dereferenced.
  Error sweep(std::shared_ptr<store::Store> over, const std::shared_ptr<repository::settings::Repository>& with,
              std::shared_ptr<time::Clock> at = {}) {
    auto parts = retentionSweepOf(std::move(over), rec, with, logger, std::move(at));
    EXPECT_TRUE(parts);
    return parts ? sweepEveryPharmacy(Context(), *parts) : errors::New("no sweep");
  }

  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<repository::shipping::Labels> labels;
};

TEST_F(RetentionSweep, ThePharmacysLabelPeriodsCompactAndDeleteItsLabels) {
  savePrivacy(3, 30);
  // With periods of 3 and 30 days, the 2-day label stays whole, the 5-day one loses its payload
  // and the 40-day one is deleted, which gives the counts of one each below.
  storeLabels({{"L-young", 2 * kDay}, {"L-old", 5 * kDay}, {"L-gone", 40 * kDay}});
  // A document left in a collection the system no longer uses.
  AdminExec("INSERT INTO documents VALUES ('" + tenant_.String() +
            "', 'prescription-acceptance-audit', 'old', '\\x7b7d', 1, now(), now())");
  ASSERT_FALSE(sweep(store_, settings));

  EXPECT_EQ(label("L-young"), std::make_pair(true, true));
  EXPECT_EQ(label("L-old"), std::make_pair(true, false)) << "past 3 days only the marker stays";
  EXPECT_EQ(label("L-gone"), std::make_pair(false, false)) << "past 30 days nothing stays";
  auto swept = loggedWith(*records, "retention: carrier labels swept");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].attrs["pharmacy"], tenant_.String());
  EXPECT_EQ(swept[0].attrs["kept"], "1");
  EXPECT_EQ(swept[0].attrs["compacted"], "1");
  EXPECT_EQ(swept[0].attrs["deleted"], "1");
  EXPECT_EQ(swept[0].attrs["failed"], "0");
  auto collections = loggedWith(*records, "retention: swept");
  ASSERT_EQ(collections.size(), 1u);
  EXPECT_EQ(collections[0].attrs["deleted"], "1") << "the purged document counts as deleted";
  EXPECT_TRUE(
      loggedWith(*records, "retention: the label periods could not be read; taking the shipped policy").empty());

  // A month later the label collections hold nothing older than 30 days.
  auto later = std::make_shared<time::FakeClock>(time::Now() + 31 * kDay);
  ASSERT_FALSE(sweep(store_, settings, later));
  auto left = labels->List(Context(), tenant_);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(left->empty());
}

TEST_F(RetentionSweep, ATrippedPersistenceLatchRefusesTheSweepsWrites) {
  savePrivacy(3, 30);
  storeLabels({{"L-old", 5 * kDay}});
  auto latch = store::persistlatch::NewLatch();
  // The latch trips before the sweep starts. At 5 days against a 3-day payload period the label is
  // due for compaction, so its intact payload shows a refused write, not a label too young to
  // touch.
  latch->Trip(Context(), tenant_, errors::New("disk failed"));
  ASSERT_FALSE(sweep(store::persistlatch::Guard(store_, latch), settings));
  EXPECT_EQ(label("L-old"), std::make_pair(true, true)) << "nothing written while the latch is tripped";
  auto swept = loggedWith(*records, "retention: carrier labels swept");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].attrs["failed"], "1");
  EXPECT_EQ(swept[0].attrs["compacted"], "0");
}

TEST_F(RetentionSweep, UnreadableSettingsTakeTheShippedPeriodsWithOneWarning) {
  // No privacy settings are saved here. Under the shipped 7 and 180 days the 5-day label keeps its
  // payload, and the 8-day one is compacted but not deleted.
  storeLabels({{"L-week", 5 * kDay}, {"L-older", 8 * kDay}});
  auto unreadable = std::make_shared<repository::settings::Repository>(
      std::make_shared<store::storetest::HookStore>(store_, [](const store::storetest::Call&) {
        // Each call through this wrapper fails, but only the settings repository uses it. The
        // sweep itself gets the plain store, so both of its steps still work.
        store::storetest::Action down;
        down.fail = errors::New("settings down");
        return down;
      }));
  ASSERT_FALSE(sweep(store_, unreadable));

  EXPECT_EQ(label("L-week"), std::make_pair(true, true)) << "7 days of payload";
  EXPECT_EQ(label("L-older"), std::make_pair(true, false));
  auto warned = loggedWith(*records, "retention: the label periods could not be read; taking the shipped policy");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].attrs["pharmacy"], tenant_.String());
  EXPECT_NE(warned[0].attrs["error"].find("settings down"), std::string::npos) << warned[0].attrs["error"];
  EXPECT_EQ(loggedWith(*records, "retention: swept").size(), 1u);
}

TEST_F(RetentionSweep, WithoutSettingsOnlyTheCollectionsAreSwept) {
  // Eight days is past the shipped 7-day payload period, so a label step falling back to the
  // shipped policy would have compacted this label.
  storeLabels({{"L-older", 8 * kDay}});
  ASSERT_FALSE(sweep(store_, nullptr));
  EXPECT_EQ(label("L-older"), std::make_pair(true, true)) << "no carrier-label step";
  EXPECT_TRUE(loggedWith(*records, "retention: carrier labels swept").empty());
  EXPECT_EQ(loggedWith(*records, "retention: swept").size(), 1u);
}

TEST_F(RetentionSweep, AFailedPurgeAfterAGoodSweepWarnsOnceWithoutCounts) {
  savePrivacy(3, 30);
  // The purge comes after the bounded collections, so their sweep has already succeeded when it
  // fails. The pharmacy then gets the warning in place of the "retention: swept" line, not both.
  ASSERT_FALSE(sweep(std::make_shared<purgeRefused>(store_), settings));
  auto warned = loggedWith(*records, "retention: a pharmacy could not be swept whole");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["error"], "purge refused");
  EXPECT_EQ(warned[0].attrs.count("scanned"), 0u);
  EXPECT_TRUE(loggedWith(*records, "retention: swept").empty());
  EXPECT_EQ(loggedWith(*records, "retention: carrier labels swept").size(), 1u);
}

TEST_F(RetentionSweep, AFailedCarrierLabelStepStillSweepsTheCollections) {
  auto parts = retentionSweepOf(store_, rec, settings, logger);
  ASSERT_TRUE(parts);
  // Only the label repository is swapped; the collection step keeps the parts built over the real
  // store.
  parts->labels = std::make_shared<unlistableLabels>();
  ASSERT_FALSE(sweepEveryPharmacy(Context(), *parts));
  auto warned = loggedWith(*records, "retention: a pharmacy's carrier labels could not be compacted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].attrs["error"].find("labels unreadable"), std::string::npos) << warned[0].attrs["error"];
  EXPECT_EQ(loggedWith(*records, "retention: swept").size(), 1u);

  // A pharmacy list that cannot be read fails the sweep; an ended context stops it before the pharmacy.
  parts->pharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> { return Fail(errors::New("no list")); };
  EXPECT_EQ(sweepEveryPharmacy(Context(), *parts).Text(), "no list");
  // Fresh parts bring back a readable pharmacy list, so the error below can come only from the
  // ended context.
  parts = retentionSweepOf(store_, rec, settings, logger);
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(sweepEveryPharmacy(ended, *parts), kCanceled));
  // The one line is from the first sweep of this test; neither the unreadable list nor the ended
  // context added another.
  EXPECT_EQ(loggedWith(*records, "retention: swept").size(), 1u);
}

TEST_F(RetentionSweep, TheFirstSweepRunsAtStartAndTheNextADayLater) {
  // This clock drives only the pause between sweeps. buildRetentionCycle takes no clock for the
  // sweep, which therefore runs on the system clock.
  auto timerClock = std::make_shared<time::FakeClock>();
  clockTimers timers(timerClock);
  timers.hold();
  auto cycle = buildRetentionCycle(store_, rec, settings, logger, timers.factory());
  ASSERT_TRUE(cycle);
  auto [ctx, cancel] = WithCancel(Context());
  cycle->start(ctx);
  timers.awaitHeld();
  // One sweep is logged by the time the first pause is asked for, so the cycle sweeps first and
  // waits the 24 hours afterwards.
  EXPECT_EQ(loggedWith(*records, "retention: swept").size(), 1u);
  EXPECT_EQ(timers.asked(), std::vector<time::Duration>{kRetentionPause});
  // The context must end before wait(), since the cycle would otherwise sit in its pause. The
  // count stays at one: stopping does not set off a last sweep.
  cancel();
  cycle->wait();
  EXPECT_EQ(loggedWith(*records, "retention: swept").size(), 1u);
}

TEST_F(RetentionSweep, AnInstallationWithoutAPharmacyGetsNoCycleAndAWarning) {
  // Neither a configured pharmacy nor a resolver is set, so the list exists but names nobody. The
  // next two calls leave out the integrations and then the store.
  auto unnamed = std::make_shared<integrations>();
  unnamed->pharmacies = std::make_shared<installationPharmacies>();
  EXPECT_FALSE(buildRetentionCycle(store_, unnamed, settings, logger));
  EXPECT_FALSE(buildRetentionCycle(store_, nullptr, settings, logger));
  EXPECT_FALSE(buildRetentionCycle(nullptr, rec, settings, logger));
  auto warned = loggedWith(*records, kNoRetentionPharmacy);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_NE(std::string(kNoRetentionPharmacy).find("VELTRANO_PHARMACY"), std::string::npos);
  // Three lines in total, one warning per call, so nothing else was logged on the way.
  EXPECT_EQ(loggedLines(*records).size(), 3u);
}

}  // namespace
}  // namespace veltrano::app
