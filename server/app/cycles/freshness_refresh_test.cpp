/*
 * Checks the staged refresh, from its helper functions up to whole passes shared by several
 * callers. The helpers are tested with plain values: shares of the remaining time, a stage's error
 * rules, cause classes and connection failures. The fixture wires one freshnessRefresh to a fake
 * clock, a log recorder, a connection health and a monitor, and its tests set just the stages they
 * need before calling Refresh. A stage left unset writes no log line, so the expected line counts
 * equal the stages set. Outcomes are read back from the returned error, the log lines, the health
 * and the monitor.
 */
#include "server/app/cycles/freshness_refresh.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/net/lookup.h"
#include "base/panic.h"
#include "base/sync/sync.h"
#include "server/app/common/testlog_test.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/prescriptions/fakes_test.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-eins");

// Office shares keep 90 s back for what follows: 400 s left gives 310 s and 91 s gives 1 s. At 90
// s or less the result is 1 ns, because runStage takes 0 to be unlimited.
TEST(FreshnessRefreshLimits, SharesOfWhatIsLeftOfThePass) {
  EXPECT_EQ(prescriptionShare(std::nullopt, 45s), 45s);
  EXPECT_EQ(officeShare(std::nullopt, 360s), 360s);
  EXPECT_EQ(catalogueShare(std::nullopt), 0s) << "no limit of its own without a deadline";
  // 40 s of a 555 s pass are used up, so 515 s are left and the whole 45 s limit fits. With 330 s
  // left the share drops to 20 s.
  EXPECT_EQ(prescriptionShare(555s - 40s, 45s), 45s);
  EXPECT_EQ(prescriptionShare(305s, 45s), 15s);
  EXPECT_EQ(prescriptionShare(330s, 45s), 20s);
  // The catalogue has no configured limit, so its share depends on the remaining time alone: 200 s
  // gives 120 s, which is 80 s less, yet 85 s still gives 10 s and not 5 s.
  EXPECT_EQ(catalogueShare(200s), 120s);
  EXPECT_EQ(catalogueShare(85s), 10s);
  EXPECT_EQ(officeShare(400s, 360s), 310s);
  EXPECT_EQ(officeShare(91s, 360s), 1s);
  EXPECT_EQ(officeShare(90s, 360s), 1ns) << "a limit of 0 would mean none at all";
  EXPECT_EQ(officeShare(-5s, 360s), 1ns);

  auto defaults = refreshStages{}.orDefault();
  EXPECT_EQ(defaults.office, 360s);
  EXPECT_EQ(defaults.shop, 80s);
  EXPECT_EQ(defaults.prescriptions, 45s);
  // Each field is defaulted by itself: the positive office limit survives beside a negative shop
  // limit, which becomes 80 s.
  EXPECT_EQ((refreshStages{.office = 5s, .shop = -1s, .prescriptions = 0s}.orDefault().office), 5s);
  EXPECT_EQ((refreshStages{.office = 5s, .shop = -1s, .prescriptions = 0s}.orDefault().shop), 80s);
}

// A prescription source that can refresh its copies.
class fakeRxSource final : public prescriptions::testing::FakeSource,
                           public prescriptions::AuthoritativeAcceptanceRefresher {
 public:
  // Both callbacks succeed unless a test replaces them. They are not given the tenant, so a
  // callback that needs an ID has to name kPharmacy itself.
  std::function<Error(const Context&)> prescriptions = [](const Context&) { return Error{}; };
  std::function<Error(const Context&)> catalogue = [](const Context&) { return Error{}; };
  Error RefreshPrescriptions(const Context& ctx, const tenant::ID&) override { return prescriptions(ctx); }
  Error RefreshCatalogue(const Context& ctx, const tenant::ID&) override { return catalogue(ctx); }
};

// The logger, the monitor and the refresh share one fake clock, while stage deadlines run on real
// time, which is why tests read them with timeLeft or wait for them. The health and monitor are
// held beside the refresh so that tests see the very objects a pass writes to.
class FreshnessRefreshTest : public ::testing::Test {
 protected:
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();
  std::shared_ptr<analytics::ConnectionHealth> health = std::make_shared<analytics::ConnectionHealth>();
  std::shared_ptr<refreshMonitor> monitor = std::make_shared<refreshMonitor>(clock);
  freshnessRefresh refresh;

  void SetUp() override {
    refresh.logger.emplace(recorder, clock);
    refresh.health = health;
    refresh.now = clock;
    refresh.monitor = monitor;
  }

  analytics::HealthSnapshot snapshot() { return health->Snapshot(kPharmacy).value(); }

  struct line {
    log::Level level;
    std::map<std::string, std::string> attrs;
  };
  // Copies the stage lines in logging order, under the recorder's lock because a pass may log from
  // another thread. Values become text for plain comparison. A kind other than bool or string
  // becomes a question mark, so a test can see that the key exists but not what it held.
  std::vector<line> lines() {
    std::vector<line> out;
    std::lock_guard lock(recorder->mu);
    for (const log::Record& r : recorder->records) {
      if (r.message != "freshness stage") continue;
      line l{r.level, {}};
      for (const log::Attr& a : r.attrs) {
        if (a.value.kind() == log::Value::Kind::Bool) {
          l.attrs[a.key] = a.value.AsBool() ? "true" : "false";
        } else if (a.value.kind() == log::Value::Kind::String) {
          l.attrs[a.key] = a.value.AsString();
        } else {
          l.attrs[a.key] = "?";
        }
      }
      out.push_back(std::move(l));
    }
    return out;
  }
};

// The remaining time every stage's context had; none without a deadline.
TEST_F(FreshnessRefreshTest, EveryStageRunsUnderItsLimitInStageOrder) {
  std::vector<std::pair<std::string, std::optional<time::Duration>>> seen;
  // The callback holds name by copy because the parameter ends with this call, and seen by
  // reference because it outlives the pass.
  auto note = [&](std::string name) {
    return [&seen, name](const Context& ctx, const tenant::ID&) {
      seen.emplace_back(name, timeLeft(ctx));
      return Error{};
    };
  };
  refresh.pharmacy = note("pharmacy");
  refresh.mailTemplates = note("mail-templates");
  refresh.filling = note("filling-lots");
  refresh.office = note("office");
  refresh.shop = note("shop");
  auto rx = std::make_shared<fakeRxSource>();
  rx->prescriptions = [&](const Context& ctx) { return note("prescriptions")(ctx, kPharmacy); };
  rx->catalogue = [&](const Context& ctx) { return note("telemedicine-catalogue")(ctx, kPharmacy); };
  refresh.rxSource = rx;

  // Without a deadline on the context each limited stage gets its full default, and the catalogue,
  // which only takes a share of a deadline, gets none.
  ASSERT_FALSE(refresh.Refresh(Context(), kPharmacy));
  const std::vector<std::pair<std::string, std::optional<time::Duration>>> limits = {
      {"pharmacy", 60s},      {"mail-templates", 15s}, {"filling-lots", 90s},
      {"prescriptions", 45s}, {"office", 360s},        {"telemedicine-catalogue", std::nullopt},
      {"shop", 80s}};
  ASSERT_EQ(seen.size(), limits.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(limits[i].first);
    EXPECT_EQ(seen[i].first, limits[i].first);
    // Fatal on a mismatch, since the lines below dereference both values.
    ASSERT_EQ(seen[i].second.has_value(), limits[i].second.has_value());
    if (!limits[i].second) continue;
    // The limit counts from the stage's start; the work reads it a moment later.
    EXPECT_LE(*seen[i].second, *limits[i].second);
    // The 10 s margin absorbs a slow machine but still tells the limits apart: a filling stage
    // given the shop's 80 s would fail, as its value must exceed 80 s.
    EXPECT_GT(*seen[i].second, *limits[i].second - 10s);
  }
  EXPECT_EQ(snapshot().State, analytics::ConnectionState::kOK);
}

// 60 s is less than the 90 s the office share keeps back, so the stage gets 1 ns and its context
// ends at once, not after a minute. The stage returns the bare deadline error; runStage adds the
// code and keeps that error as the cause, so both checks on err hold.
TEST_F(FreshnessRefreshTest, TheOfficeStageEndsAtOnceWhenTooLittleIsLeft) {
  refresh.office = [](const Context& ctx, const tenant::ID&) {
    ctx.Wait();
    return ctx.Err();
  };
  auto [ctx, cancel] = WithTimeout(Context(), 60s);
  Error err = refresh.Refresh(ctx, kPharmacy);
  cancel();
  EXPECT_TRUE(apperr::HasCode(err, "data.refresh_incomplete")) << err.Text();
  EXPECT_TRUE(errors::Is(err, kDeadlineExceeded));
  ASSERT_EQ(lines().size(), 1U);
  EXPECT_EQ(lines()[0].attrs["cause"], "deadline");
  EXPECT_EQ(snapshot().State, analytics::ConnectionState::kUnknown) << "an incomplete stage says nothing of the link";
}

// A coded error passes unchanged even after the context has ended, because upstreamFailureOf later
// needs the code to tell what failed. An uncoded one is wrapped when it is a cancellation or when
// the stage's context is over.
TEST(FreshnessRunStage, CodedErrorsPassAndEndedStagesBecomeIncomplete) {
  const Error coded = apperr::New("partner.unreachable");
  const Error plain = errors::New("reset by peer");
  auto returning = [](Error e) { return [e](const Context&) { return e; }; };
  EXPECT_FALSE(runStage(Context(), 0s, returning({})));
  EXPECT_EQ(runStage(Context(), 5s, returning(coded)), coded);
  EXPECT_EQ(runStage(Context(), 0s, returning(plain)), plain);

  Error canceled = runStage(Context(), 0s, returning(errors::Wrap("reading", kCanceled)));
  EXPECT_TRUE(apperr::HasCode(canceled, "data.refresh_incomplete"));
  EXPECT_TRUE(errors::Is(canceled, kCanceled)) << "the stage's error stays the cause";

  // Returns its error only after the context has ended, so the 1 ns limit has certainly run out
  // when runStage judges the result.
  auto waitEnd = [](Error e) {
    return [e](const Context& ctx) {
      ctx.Wait();
      return e;
    };
  };
  EXPECT_EQ(runStage(Context(), 1ns, waitEnd(coded)), coded) << "a coded error wins over the ended context";
  Error ended = runStage(Context(), 1ns, waitEnd(plain));
  EXPECT_TRUE(apperr::HasCode(ended, "data.refresh_incomplete"));
  EXPECT_TRUE(errors::Is(ended, plain));
}

// The class goes by rank, not by position in the error tree: an ended context first, then a
// network failure, then an HTTP status, and last the type name of the innermost uncoded error. A
// coded error with no other cause is "unnamed".
TEST(FreshnessCauses, ClassesAndHealthCodes) {
  EXPECT_EQ(stageCauseClass(errors::Wrap("x", kDeadlineExceeded)), "deadline");
  EXPECT_EQ(stageCauseClass(apperr::New("data.refresh_incomplete").Wrap(telemedicine::yieldError())), "canceled");
  EXPECT_EQ(stageCauseClass(
                apperr::New("partner.unreachable").Wrap(MakeError<net::DNSError>("no such host", "partner.example"))),
            "dns");
  EXPECT_EQ(stageCauseClass(errors::Wrap("reading", errors::New("odd"))), "*errors.errorString");
  EXPECT_EQ(stageCauseClass(apperr::New("partner.unreachable")), "unnamed");
  const Error timedOut = MakeError<http::TimeoutError>(errors::New("http: Connection timed out after 30000 ms"));
  EXPECT_EQ(stageCauseClass(apperr::New("partner.unreachable").Wrap(timedOut)), "network-timeout");
  // The timeout stands in front, so taking the first match in the join would give network-timeout.
  EXPECT_EQ(stageCauseClass(errors::Join({timedOut, kDeadlineExceeded})), "deadline") << "the deadline comes first";
  EXPECT_EQ(stageCauseClass(apperr::New("partner.upstream").Wrap(telemedicine::upstreamStatusError(502))), "http-502");
  EXPECT_EQ(stageCauseClass(errors::Wrap("office", MakeError<networkclient::StatusError>(409))), "http-409");
  EXPECT_EQ(stageCauseClass(errors::Join({telemedicine::upstreamStatusError(503), timedOut})), "network-timeout")
      << "a network failure comes before a status";

  using analytics::FailureCode;
  // A paused crawl is not a connection failure. The case that wraps it in partner.forbidden shows
  // that the pause outweighs the code around it.
  const Error pause = errors::Wrap("office", shop::kErrOfficeCrawlPaused);
  struct Case {
    Error err;
    std::optional<FailureCode> want;
  };
  // A partner code is found beneath data.refresh_incomplete and inside a join as well. An
  // incomplete stage whose cause is just a deadline stands for no failure.
  const std::vector<Case> cases = {
      {apperr::New("partner.forbidden"), FailureCode::kBadCredentials},
      {apperr::New("partner.key_rejected"), FailureCode::kBadCredentials},
      {apperr::New("partner.locked_out"), FailureCode::kLockedOut},
      {apperr::New("partner.rate_limited"), FailureCode::kOther},
      {apperr::New("partner.unexpected_response"), FailureCode::kOther},
      {apperr::New("data.refresh_incomplete").Wrap(apperr::New("partner.locked_out")), FailureCode::kLockedOut},
      {errors::Join({errors::New("a"), apperr::New("partner.upstream")}), FailureCode::kOther},
      {apperr::New("data.refresh_incomplete").Wrap(kDeadlineExceeded), std::nullopt},
      {apperr::New("partner.forbidden").Wrap(pause), std::nullopt},
      {errors::New("plain"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(upstreamFailureOf(c.err), c.want);
  }
}

TEST_F(FreshnessRefreshTest, APassJoinsTheFailuresAndRecordsTheFirstClassifiedOne) {
  refresh.pharmacy = [](const Context&, const tenant::ID&) { return errors::New("connection reset"); };
  refresh.mailTemplates = [](const Context&, const tenant::ID&) -> Error { return apperr::New("partner.forbidden"); };
  refresh.filling = [](const Context& ctx, const tenant::ID&) -> Error {
    // Reports 5 of 12 before failing; the monitor's Done value at the end of the test comes from
    // here.
    progress::Expect(ctx, 12);
    progress::Advance(ctx, 5);
    return apperr::New("partner.locked_out");
  };
  refresh.office = [](const Context&, const tenant::ID&) {
    return errors::Wrap("office", shop::kErrOfficeCrawlPaused);
  };
  refresh.shop = [](const Context&, const tenant::ID&) { return Error{}; };
  refresh.coverage = [](const tenant::ID&) { return shopRefreshFacts{.Replaced = true}; };

  Error err = refresh.Refresh(Context(), kPharmacy);
  // Joined errors print one per line, in stage order.
  EXPECT_EQ(err.Text(), "connection reset\napperr: partner.forbidden");
  EXPECT_EQ(snapshot().Code, analytics::detail::codeForFailure(analytics::FailureCode::kBadCredentials));

  auto got = lines();
  ASSERT_EQ(got.size(), 5U);
  EXPECT_EQ(got[0].attrs["stage"], "pharmacy");
  EXPECT_EQ(got[0].level, log::Level::Warn);
  EXPECT_EQ(got[0].attrs["code"], "unnamed");
  EXPECT_EQ(got[0].attrs["cause"], "*errors.errorString");
  EXPECT_EQ(got[1].attrs["code"], "partner.forbidden");
  EXPECT_EQ(got[1].attrs["ok"], "false");
  // Index 2 is filling-lots and 3 is office; no prescription source is set, so its two stages do
  // not come between them.
  for (std::size_t i : {2U, 3U}) {
    EXPECT_EQ(got[i].level, log::Level::Info);
    EXPECT_EQ(got[i].attrs["partial"], "true");
    // Presence is tested with contains, because indexing the map would insert the missing key.
    EXPECT_FALSE(got[i].attrs.contains("code"));
  }
  EXPECT_EQ(got[4].attrs["stage"], "shop");
  EXPECT_EQ(got[4].attrs["replaced"], "true");
  EXPECT_EQ(got[4].attrs["reuseUnproven"], "false");
  EXPECT_EQ(got[4].attrs["tenant"], kPharmacy.String());
  EXPECT_FALSE(got[0].attrs.contains("replaced"));

  // The monitor keeps a finished pass, so its stages can still be read after Refresh has returned.
  auto stages = monitor->RefreshProgress(kPharmacy).value().Pass.value().Stages;
  ASSERT_EQ(stages.size(), 5U);
  EXPECT_EQ(stages[2].Name, "filling-lots");
  EXPECT_EQ(stages[2].Result, "partial");
  EXPECT_EQ(stages[2].Done, 5);
}

// Two passes write to one health record. In the first, a partial office and a successful shop
// count as success and give OK. Before the second, a lockout is recorded by hand; the incomplete
// shop stage has no failure class, so the pass returns an error but neither replaces the lockout
// nor clears it.
TEST_F(FreshnessRefreshTest, OnlyPartialOrUnclassifiedFailuresLeaveTheHealthAlone) {
  refresh.office = [](const Context&, const tenant::ID&) {
    return errors::Wrap("office", shop::kErrOfficeCrawlPaused);
  };
  refresh.shop = [](const Context&, const tenant::ID&) { return Error{}; };
  refresh.coverage = [](const tenant::ID&) { return std::optional<shopRefreshFacts>{}; };
  EXPECT_FALSE(refresh.Refresh(Context(), kPharmacy)) << "a partial stage succeeds for the pass";
  EXPECT_EQ(snapshot().State, analytics::ConnectionState::kOK);
  EXPECT_FALSE(lines().back().attrs.contains("replaced")) << "no facts, no flags";

  ASSERT_FALSE(health->RecordFailure(kPharmacy, clock->Now(), analytics::FailureCode::kLockedOut));
  refresh.shop = [](const Context&, const tenant::ID&) -> Error {
    return apperr::New("data.refresh_incomplete").Wrap(kDeadlineExceeded);
  };
  EXPECT_TRUE(refresh.Refresh(Context(), kPharmacy));
  EXPECT_EQ(snapshot().Code, analytics::detail::codeForFailure(analytics::FailureCode::kLockedOut));
}

// From this stage partner.forbidden gets no further than the log line, although upstreamFailureOf
// maps it to bad credentials: the pass returns no error and the health ends as OK. The outcome
// comes from the gate rather than from a callback.
TEST_F(FreshnessRefreshTest, AFailingStaffRosterStageLetsThePassSucceed) {
  auto gate = std::make_shared<staffRosterGate>();
  refresh.staffRoster = gate;
  gate->arm();
  ASSERT_TRUE(gate->waitsFor(kPharmacy));
  gate->finished(kPharmacy, apperr::New("partner.forbidden"));
  refresh.pharmacy = [](const Context&, const tenant::ID&) { return Error{}; };
  EXPECT_FALSE(refresh.Refresh(Context(), kPharmacy));
  EXPECT_EQ(snapshot().State, analytics::ConnectionState::kOK);
  auto got = lines();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].attrs["stage"], "staff-roster");
  EXPECT_EQ(got[0].attrs["code"], "partner.forbidden");
}

// The runner holds a pass open inside the pharmacy stage: entered says that it is running, release
// lets it end, and the checks in between need no sleeps. One joiner leaves on its own deadline,
// the other stays and gets the shared result.
TEST_F(FreshnessRefreshTest, AJoinerWaitsForTheRunningPassOrItsOwnContext) {
  sync::Event entered, release;
  // Atomic because the runner's thread counts while the test's thread reads.
  std::atomic<int> runs{0};
  refresh.pharmacy = [&](const Context&, const tenant::ID&) -> Error {
    ++runs;
    entered.Set();
    (void)release.Wait(Context());
    return apperr::New("partner.unreachable");
  };
  Error first;
  std::thread runner([&] { first = refresh.Refresh(Context(), kPharmacy); });
  (void)entered.Wait(Context());
  EXPECT_TRUE(refresh.RefreshRunning(kPharmacy));
  httpapi::AnalyticsDeps deps;
  // An aliasing pointer with an empty owner: it refers to the fixture's member without owning it,
  // so dropping deps deletes nothing.
  deps.Refresh = std::shared_ptr<httpapi::AnalyticsRefresh>(std::shared_ptr<void>(), &refresh);
  deps.Progress = monitor;
  const std::string jobs = httpapi::JobsSignature(deps, kPharmacy);
  EXPECT_TRUE(jobs.starts_with(R"({"refreshing":true,)")) << jobs;
  EXPECT_NE(jobs.find(R"("refreshProgress":{"pass":{)"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find(R"("name":"pharmacy")"), std::string::npos) << jobs;

  // release is not set yet, so the pass cannot end within this 1 ms and the deadline is the only
  // way out of the call.
  auto [early, cancel] = WithTimeout(Context(), 1ms);
  EXPECT_TRUE(errors::Is(refresh.Refresh(early, kPharmacy), kDeadlineExceeded));
  cancel();
  EXPECT_EQ(runs.load(), 1) << "the joiner started no pass of its own";
  EXPECT_TRUE(refresh.RefreshRunning(kPharmacy)) << "the pass goes on";

  // A joiner that stays receives the running pass's result.
  Error joined;
  std::thread joiner([&] { joined = refresh.Refresh(Context(), kPharmacy); });
  // Polling stops after 10 s, so a caller that never joins gives a failed check and not an endless
  // loop. Setting release before the join could let the pass end first, and the second call would
  // then start its own, making runs 2.
  const auto by = Clock::now() + std::chrono::seconds(10);
  while (refresh.joinedRefreshes(kPharmacy) == 0 && Clock::now() < by) std::this_thread::yield();
  // Not fatal on purpose of order: returning here would skip release and both joins, and
  // destroying a joinable thread terminates the process.
  EXPECT_EQ(refresh.joinedRefreshes(kPharmacy), 1u) << "the second caller never joined";

  release.Set();
  runner.join();
  joiner.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(apperr::HasCode(first, "partner.unreachable"));
  EXPECT_TRUE(apperr::HasCode(joined, "partner.unreachable")) << joined.Text();
  EXPECT_FALSE(refresh.RefreshRunning(kPharmacy));
}

// The panic leaves through Refresh, but the pass must be closed on the way: the monitor gets a
// finish time and the running mark goes. Otherwise the pharmacy would look busy for good and later
// callers would join a pass that no longer runs.
TEST_F(FreshnessRefreshTest, APanickingStageEndsThePassAndTravelsOn) {
  refresh.pharmacy = [](const Context&, const tenant::ID&) -> Error { throw Panic("stage broke"); };
  EXPECT_THROW((void)refresh.Refresh(Context(), kPharmacy), Panic);
  EXPECT_FALSE(monitor->RefreshProgress(kPharmacy).value().Pass->FinishedAt.IsZero());
  EXPECT_FALSE(refresh.RefreshRunning(kPharmacy));
}

}  // namespace
}  // namespace veltrano::app
