/*
 * Drives a refreshMonitor on a fake clock and reads the outcome back through RefreshProgress. The
 * fixture's stage helper takes one stage from stageStarted to its finish function, while pass and
 * names read the stored snapshot. The outcome table builds a fresh monitor per case, so no result
 * or progressed flag carries over between rows. Counts go in through the stage's context, and the
 * last test covers startStage without a monitor.
 */
#include "server/app/cycles/refresh_monitor.h"

#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-eins");

class RefreshMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  refreshMonitor monitor{clock};

  // One stage that reports through its context's sink and ends with err.
  std::string stage(const std::string& name, const Error& err, const std::function<void(const Context&)>& report = {}) {
    auto [ctx, finish] = monitor.stageStarted(Context(), kPharmacy, name);
    if (report) report(ctx);
    // The second that passes here gives each stage its own finish time, so a result kept from an
    // earlier pass can be told from a new one.
    clock->Advance(1s);
    return finish(err);
  }

  // value() throws when there is no record, so a test needs a started pass or stage before it
  // calls this.
  httpapi::RefreshPass pass() { return monitor.RefreshProgress(kPharmacy).value().Pass.value(); }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : pass().Stages) out.push_back(r.Name);
    return out;
  }
};

TEST_F(RefreshMonitorTest, APharmacyWithoutAPassHasNoRecord) {
  EXPECT_FALSE(monitor.RefreshProgress(kPharmacy).has_value());
  EXPECT_EQ(monitor.passSerial(kPharmacy), 0);
  EXPECT_FALSE(monitor.passProgressed(kPharmacy));
}

TEST_F(RefreshMonitorTest, ASkippedStageKeepsItsOlderResultInStageOrder) {
  monitor.passStarted(kPharmacy);
  stage("shop", {});
  stage("office", {});
  stage("pharmacy", {});
  monitor.passFinished(kPharmacy);
  // Results are sorted by rank, so shop is the last entry although it ran first.
  const time::Time shopFinished = pass().Stages.back().FinishedAt;

  monitor.passStarted(kPharmacy);
  EXPECT_TRUE(pass().FinishedAt.IsZero());
  stage("pharmacy", apperr::New("partner.unreachable"));
  stage("office", {});
  // This name is not in the stage order, so it ranks 8 and lands after shop, which ranks 7.
  stage("a-stage-of-its-own", {});
  monitor.passFinished(kPharmacy);

  EXPECT_EQ(names(), (std::vector<std::string>{"pharmacy", "office", "shop", "a-stage-of-its-own"}));
  EXPECT_EQ(pass().Stages[0].Result, "failed");
  EXPECT_EQ(pass().Stages[0].Code, "partner.unreachable");
  // Shop did not run in the second pass, so its entry must still carry the finish time of the
  // first.
  EXPECT_EQ(pass().Stages[2].FinishedAt, shopFinished);
  EXPECT_EQ(monitor.passSerial(kPharmacy), 2);
  EXPECT_FALSE(pass().FinishedAt.IsZero());
  EXPECT_FALSE(pass().Stage.has_value());
}

TEST_F(RefreshMonitorTest, TheRunningStageShowsItsCounts) {
  monitor.passStarted(kPharmacy);
  auto [ctx, finish] = monitor.stageStarted(Context(), kPharmacy, "filling-lots");
  progress::Expect(ctx, 12);
  progress::Advance(ctx, 3);
  progress::Tally(ctx, "cold", 4);
  progress::Tally(ctx, "coldWarmed", 6);
  progress::Tally(ctx, "failed", 2);
  // No counter takes this kind, so the 9 must not show up in the counts below.
  progress::Tally(ctx, "retried", 9);
  auto running = pass().Stage.value();
  EXPECT_EQ(running.Name, "filling-lots");
  EXPECT_EQ(running.Done, 3);
  EXPECT_EQ(running.Total, 12);
  EXPECT_EQ(running.Cold, 0) << "more warmed than cold is none left, not a negative count";
  EXPECT_EQ(running.Failed, 2);
  EXPECT_EQ(finish({}), "ok");
  EXPECT_FALSE(pass().Stage.has_value());
  EXPECT_EQ(pass().Stages[0].Done, 0) << "only a partial result keeps its counts";
}

TEST_F(RefreshMonitorTest, OutcomesWeighTheStagesProgress) {
  const Error coded = apperr::New("partner.unreachable");
  // Carries both a code and a yield: the yield decides the outcome, and the code is reported in
  // place of "unnamed".
  const Error yieldedIncomplete = apperr::New("data.refresh_incomplete").Wrap(telemedicine::yieldError());
  struct Case {
    std::string name;
    std::string stage;
    Error err;
    std::int64_t total;
    std::int64_t done;
    std::string result;
    std::string code;
    bool progressed;
  };
  // The first three rows share one error: after 5 of 12 lots it becomes partial, after 0 of 12 it
  // stays failed, and for office 5 of 12 does not help because that stage is not resumable.
  const std::vector<Case> cases = {
      {"5 of 12 then a coded failure", "filling-lots", coded, 12, 5, "partial", "", true},
      {"no lot done then a coded failure", "filling-lots", coded, 12, 0, "failed", "partner.unreachable", false},
      {"a failure of a stage that does not resume", "office", coded, 12, 5, "failed", "partner.unreachable", false},
      {"yielded after progress", "prescriptions", telemedicine::yieldError(), 12, 3, "preempted", "unnamed", false},
      {"yielded and made incomplete", "prescriptions", yieldedIncomplete, 12, 3, "preempted", "data.refresh_incomplete",
       false},
      {"the office crawl paused", "office", errors::Wrap("office", shop::kErrOfficeCrawlPaused), 12, 0, "partial", "",
       true},
      {"filling lots with nothing to do", "filling-lots", {}, 0, 0, "ok", "", false},
      {"the staff roster", "staff-roster", {}, 12, 0, "ok", "", false},
      {"a catalogue that went well", "telemedicine-catalogue", {}, 12, 0, "ok", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refreshMonitor fresh{clock};
    fresh.passStarted(kPharmacy);
    auto [ctx, finish] = fresh.stageStarted(Context(), kPharmacy, c.stage);
    progress::Expect(ctx, c.total);
    progress::Advance(ctx, c.done);
    EXPECT_EQ(finish(c.err), c.result);
    auto result = fresh.RefreshProgress(kPharmacy).value().Pass.value().Stages.at(0);
    EXPECT_EQ(result.Result, c.result);
    EXPECT_EQ(result.Code, c.code);
    // Counts are stored for a partial result alone: 5 and 12 in the first row, but 0 and 0 in the
    // second, although 12 were expected there.
    EXPECT_EQ(result.Done, c.result == "partial" ? c.done : 0);
    EXPECT_EQ(result.Total, c.result == "partial" ? c.total : 0);
    EXPECT_EQ(fresh.passProgressed(kPharmacy), c.progressed);
  }
}

TEST_F(RefreshMonitorTest, AStageOutsideAPassCreatesARecordWithoutSerial) {
  // No passStarted came before, so stageStarted creates the record, and the serial stays 0 because
  // passStarted is what raises it.
  EXPECT_EQ(stage("office", {}), "ok");
  EXPECT_EQ(monitor.passSerial(kPharmacy), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"office"});
}

TEST(RefreshMonitorNone, WithoutAMonitorTheStageOnlyClassifies) {
  Context given;
  auto [ctx, finish] = startStage(nullptr, given, kPharmacy, "office");
  // The same node shows that the context came back as given, with no sink added.
  EXPECT_EQ(ctx.node(), given.node());
  EXPECT_EQ(finish(apperr::New("partner.unreachable")), "failed");
  EXPECT_EQ(finish(shop::kErrOfficeCrawlPaused), "partial");
}

}  // namespace
}  // namespace veltrano::app
