/*
 * Runs the data-freshness routes, the jobs signature and the manual refresh against fakes, and
 * compares whole JSON bodies, status codes and the order of calls. A test makes a rig and a
 * sources object, joins them with into(), then sets results or errors on the fakes before it sends
 * a request or calls a function directly. The fakes that answer queries append a name to one
 * shared log, which shows what was asked, in what order, and where the handler stopped. Expected
 * times and ages are all worked out from the fixed moment kNow.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

using std::chrono::minutes;

// Every source of the snapshot, each noting its call in one shared log.
struct sources {
  // Owned jointly by the fakes and by the Mode lambda, so a call can be logged for as long as one
  // of them is still held by the deps.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  // The call is logged before err is looked at, so a source that fails still shows up in the log.
  // The other fakes with an err field keep the same order, and the stop-at-first-error test relies
  // on it.
  struct freshness final : AnalyticsFreshness {
    std::shared_ptr<std::vector<std::string>> calls;
    std::vector<analytics::NamedFreshnessInput> parts;
    veltrano::Error err;
    Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context&, const tenant::ID&) override {
      calls->push_back("parts");
      if (err) return Fail(err);
      return parts;
    }
  };
  struct health final : AnalyticsHealth {
    std::shared_ptr<std::vector<std::string>> calls;
    analytics::HealthSnapshot snapshot;
    veltrano::Error err;
    Result<analytics::HealthSnapshot> Snapshot(const tenant::ID&) override {
      calls->push_back("health");
      if (err) return Fail(err);
      return snapshot;
    }
  };
  // One object stands behind both the normal and the full refresh and also answers whether a
  // refresh is running. The logged name is therefore what tells the tests which path was taken.
  struct refresh final : AnalyticsRefresh, AnalyticsRefreshStatus, AnalyticsFullRefresh {
    std::shared_ptr<std::vector<std::string>> calls;
    bool running = false;
    bool block = false;
    veltrano::Error err;
    veltrano::Error Refresh(const Context& ctx, const tenant::ID&) override { return run(ctx, "refresh"); }
    veltrano::Error RefreshFull(const Context& ctx, const tenant::ID&) override { return run(ctx, "refresh full"); }
    bool RefreshRunning(const tenant::ID&) override {
      calls->push_back("running");
      return running;
    }
    // With block set, the call returns only once its context ends, and then gives the context's
    // error wrapped in a plain one. That imitates a partner that never answers, so block needs a
    // context with a time limit; err is ignored in that case.
    veltrano::Error run(const Context& ctx, const std::string& name) {
      calls->push_back(name);
      if (block) {
        ctx.Wait();
        return errors::Wrap("partner refresh", ctx.Err());
      }
      return err;
    }
  };
  struct reservations final : AnalyticsReservationProgress {
    std::shared_ptr<std::vector<std::string>> calls;
    std::optional<analytics::ReservationProgress> progress;
    veltrano::Error err;
    Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context&,
                                                                              const tenant::ID&) override {
      calls->push_back("reservations");
      if (err) return Fail(err);
      return progress;
    }
  };
  struct history final : AnalyticsHistoryProgress {
    std::shared_ptr<std::vector<std::string>> calls;
    // The fixed values come out in the JSON as total 10, completed 7 and retry 1.
    Result<analytics::HistoryProgress> HistoryProgress(const Context&, const tenant::ID&) override {
      calls->push_back("history");
      return analytics::HistoryProgress{10, 7, 1};
    }
  };
  struct orderSync final : OrderSyncSource {
    std::shared_ptr<std::vector<std::string>> calls;
    std::optional<OrderSyncStatus> status;
    Result<std::optional<OrderSyncStatus>> OrderSync(const Context&, const tenant::ID&) override {
      calls->push_back("order sync");
      return status;
    }
  };
  struct progress final : RefreshProgressSource {
    std::shared_ptr<std::vector<std::string>> calls;
    std::optional<httpapi::RefreshProgress> progress;
    std::optional<httpapi::RefreshProgress> RefreshProgress(const tenant::ID&) override {
      calls->push_back("progress");
      return progress;
    }
  };
  struct coverage final : OrderCoverageSource {
    std::shared_ptr<std::vector<std::string>> calls;
    // Reports no coverage, so the call appears in the log while the expected body has no member
    // for it.
    std::optional<OrderCoverageReport> LastOrderCoverage(const tenant::ID&) override {
      calls->push_back("coverage");
      return std::nullopt;
    }
  };
  // Keeps the watched moments in a list of its own and not in the shared log, so registering a
  // deadline does not change the expected call order.
  struct deadlines final : ChangeDeadlines {
    std::vector<std::pair<std::string, time::Time>> watched;
    void Watch(const tenant::ID&, std::string_view topic, time::Time moment) override {
      watched.emplace_back(std::string(topic), moment);
    }
  };

  std::shared_ptr<freshness> fresh = std::make_shared<freshness>();
  std::shared_ptr<health> conn = std::make_shared<health>();
  std::shared_ptr<refresh> refresher = std::make_shared<refresh>();
  std::shared_ptr<reservations> held = std::make_shared<reservations>();
  std::shared_ptr<history> imported = std::make_shared<history>();
  std::shared_ptr<orderSync> sync = std::make_shared<orderSync>();
  std::shared_ptr<progress> pass = std::make_shared<progress>();
  std::shared_ptr<coverage> covered = std::make_shared<coverage>();
  std::shared_ptr<deadlines> watch = std::make_shared<deadlines>();

  // Points every logging fake at the one log. Their own pointers start out null, so a new fake
  // left out of this chain would dereference null on its first call.
  sources() {
    fresh->calls = conn->calls = refresher->calls = held->calls = imported->calls = sync->calls = pass->calls =
        covered->calls = calls;
    conn->snapshot.State = analytics::ConnectionState::kOK;
  }
  // The deps share the fakes instead of copying them, so a test may still change a fake's fields
  // after this call. Fields of the deps themselves must be changed afterwards, since this
  // overwrites them.
  void into(AnalyticsDeps& deps) {
    deps.Freshness = fresh;
    deps.Health = conn;
    deps.Refresh = refresher;
    deps.FullRefresh = refresher;
    deps.Reservations = held;
    deps.HistoryProgress = imported;
    deps.OrderSync = sync;
    deps.Progress = pass;
    deps.Coverage = covered;
    deps.Deadlines = watch;
    deps.RefreshTimeout = std::chrono::seconds(360);
    // Captures the log's shared pointer by value, so the lambda does not depend on the sources
    // object.
    deps.Mode = [c = calls](const Context&, const tenant::ID&) -> Result<analytics::Mode> {
      c->push_back("mode");
      return analytics::Mode::kInterim;
    };
  }
};

// 11:00 on 10 March 2025. A fetch four minutes earlier thus reads 10:56:00Z with an age of 240000
// ms.
const time::Time kNow = time::Date(2025, 3, 10, 11);

// Leaving out next gives a zero time, which the view shows as a null scheduledFetchAt.
analytics::NamedFreshnessInput part(std::string name, bool off, time::Duration window, std::vector<time::Time> fetched,
                                    time::Time next = {}) {
  return {std::move(name), {off, window, std::move(fetched), next}};
}

// Marshals a single part again, so a case can compare it as a whole string without repeating the
// rest of the snapshot.
std::string partJSON(const http::ResponseRecorder& rec, std::size_t i) {
  auto v = json::Parse(rec.Body).value();
  return v.Find("parts")->Items().at(i).Marshal();
}

TEST(AnalyticsFreshness, PartsOfTheSnapshot) {
  struct Case {
    std::string name;
    analytics::NamedFreshnessInput input;
    std::string want;
    // Whether the request must register exactly one deadline; otherwise it must register none.
    bool watched;
  };
  // Off hides even a recent fetch. Four minutes inside a ten-minute window is fresh, and twenty
  // minutes is stale. A fetch at 11:01 lies ahead of now and does not count, which leaves the part
  // cold. A zero window means live, however old the fetch: thirty minutes gives 1800000 ms. A
  // schedule of 10:55 has already passed and is shown as 11:00, the current moment.
  const std::vector<Case> cases = {
      {"sync off", part("orders", true, minutes(10), {kNow.Add(-minutes(4))}),
       R"({"name":"orders","state":"off","fetchedAt":null,"ageMs":null,"scheduledFetchAt":null})", false},
      {"fresh", part("orders", false, minutes(10), {kNow.Add(-minutes(4))}, kNow.Add(minutes(6))),
       R"({"name":"orders","state":"fresh","fetchedAt":"2025-03-10T10:56:00Z","ageMs":240000,)"
       R"("scheduledFetchAt":"2025-03-10T11:06:00Z"})",
       true},
      {"cold with a fetch in the future", part("stock", false, minutes(10), {kNow.Add(minutes(1))}),
       R"({"name":"stock","state":"cold","fetchedAt":null,"ageMs":null,"scheduledFetchAt":null})", false},
      {"live", part("prices", false, time::Duration::zero(), {kNow.Add(-minutes(30))}),
       R"({"name":"prices","state":"live","fetchedAt":"2025-03-10T10:30:00Z","ageMs":1800000,)"
       R"("scheduledFetchAt":null})",
       false},
      {"stale with a schedule in the past",
       part("orders", false, minutes(10), {kNow.Add(-minutes(20))}, kNow.Add(-minutes(5))),
       R"({"name":"orders","state":"stale","fetchedAt":"2025-03-10T10:40:00Z","ageMs":1200000,)"
       R"("scheduledFetchAt":"2025-03-10T11:00:00Z"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig and new fakes for each case, so that watched deadlines do not carry over from the
    // one before.
    analyticsRig rig;
    sources src;
    src.into(rig.deps);
    src.fresh->parts = {c.input};
    auto rec = rig.serve("GET", "/api/v1/data-freshness");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(partJSON(rec, 0), c.want);
    if (c.watched) {
      ASSERT_EQ(src.watch->watched.size(), 1u);
      EXPECT_EQ(src.watch->watched[0].first, "data-freshness");
      // Both the end of the window, 10:56 plus ten minutes, and the scheduled fetch fall on 11:06,
      // and only one entry is expected for them.
      EXPECT_EQ(src.watch->watched[0].second, kNow.Add(minutes(6)));
    } else {
      EXPECT_TRUE(src.watch->watched.empty());
    }
  }
}

TEST(AnalyticsFreshness, SnapshotAsksItsSourcesInOrderAndStopsAtTheFirstError) {
  analyticsRig rig;
  sources src;
  src.into(rig.deps);
  // Three reservations held and no known total, which must appear as a null total and not as zero.
  src.held->progress = analytics::ReservationProgress{3, std::nullopt};
  auto rec = rig.serve("GET", "/api/v1/data-freshness");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The exact order matters, because a failing source ends the snapshot and the ones after it are
  // not asked.
  EXPECT_EQ(*src.calls, (std::vector<std::string>{"parts", "mode", "health", "coverage", "reservations", "history",
                                                  "order sync", "running", "progress"}));
  // Coverage, order sync and progress were asked but returned nothing, so they have no member at
  // all, while the unset times of the connection are written as null. The body ends in a newline.
  EXPECT_EQ(rec.Body, R"({"refreshing":false,"source":"interim","parts":[],"connection":{"state":"ok",)"
                      R"("failingSince":null,"lastOkAt":null},"reservations":{"held":3,"total":null},)"
                      R"("historyProgress":{"total":10,"completed":7,"retry":1}})"
                      "\n");

  analyticsRig failing;
  sources broken;
  broken.into(failing.deps);
  // A plain error without an API code, which is why the route answers 500. History, order sync,
  // running and progress must then be missing from the log.
  broken.held->err = errors::New("reservation import unreadable");
  rec = failing.serve("GET", "/api/v1/data-freshness");
  EXPECT_EQ(rec.Code, 500);
  EXPECT_EQ(*broken.calls, (std::vector<std::string>{"parts", "mode", "health", "coverage", "reservations"}));

  // A rig without any sources answers 503 and not an empty snapshot.
  analyticsRig bare;
  rec = bare.serve("GET", "/api/v1/data-freshness");
  EXPECT_EQ(rec.Code, 503);
  EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  // Neither the empty tenant nor the platform scope is a pharmacy. Both functions are called
  // directly with fully wired deps, so the refusal comes from their own check and not from a
  // missing source.
  for (const auto& bad : {tenant::ID(), tenant::PlatformScope}) {
    EXPECT_EQ(apperr::From(MonitoringSnapshot(rig.deps, Context::Background(), bad).error())->Code(),
              "authz.forbidden");
    EXPECT_EQ(apperr::From(MonitoringJobs(rig.deps, Context::Background(), bad).error())->Code(), "authz.forbidden");
  }
}

TEST(AnalyticsFreshness, JobsViewReadsNoPartsAndNoHealth) {
  // The view name is matched exactly. Other letter case, or a trailing space from %20, falls back
  // to the full snapshot instead of an error.
  for (const std::string view : {"jobs", "JOBS", "jobs%20"}) {
    SCOPED_TRACE(view);
    analyticsRig rig;
    sources src;
    src.into(rig.deps);
    auto rec = rig.serve("GET", "/api/v1/data-freshness?view=" + view);
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    if (view == "jobs") {
      // Only the job-related sources are asked; parts, mode, health, coverage and reservations
      // stay untouched.
      EXPECT_EQ(*src.calls, (std::vector<std::string>{"history", "order sync", "running", "progress"}));
      EXPECT_EQ(rec.Body, R"({"historyProgress":{"total":10,"completed":7,"retry":1},"refreshing":false})"
                          "\n");
    } else {
      // The full snapshot asks for its parts first, so this first entry is enough to recognise it.
      EXPECT_EQ(src.calls->front(), "parts");
    }
  }
}

TEST(AnalyticsFreshness, OrderSyncAndRefreshProgressViews) {
  OrderSyncStatus failed{"failed", "partner.unreachable", kNow, std::nullopt, std::nullopt};
  auto v = json::Marshal(orderSyncViewOf(failed)).value();
  // The number is looked up from the error code, so the test does not pin its value. Progress and
  // supplement are unset and leave no member.
  EXPECT_EQ(v, R"({"state":"failed","code":"partner.unreachable","number":")" +
                   apperr::NumberOf("partner.unreachable").value().String() +
                   R"(","attemptedAt":"2025-03-10T11:00:00Z"})");
  // A state of ok drops the code left in the status, and the zero attempt time becomes null. The
  // failed supplement still reports its own code and number beside the successful main run.
  OrderSyncStatus ok{
      "ok", "partner.unreachable", {}, OrderSyncProgress{4, 9, {}}, OrderSyncSupplement{"tenant.unknown"}};
  v = json::Marshal(orderSyncViewOf(ok)).value();
  EXPECT_EQ(v, R"({"state":"ok","attemptedAt":null,"progress":{"read":4,"expected":9,"startedAt":null},)"
               R"("supplement":{"state":"failed","code":"tenant.unknown","number":"VT-7020"}})");

  // FinishedAt stays zero, which the view reports as running true with a null finishedAt.
  RefreshPass pass;
  pass.StartedAt = kNow;
  // With done and total both zero, the view gives null for both rather than 0 of 0.
  pass.Stage = RefreshStage{"orders", kNow, 0, 0, 0, 0};
  // The first stage takes 1500 ms and shows its counts, with failed 1 but no cold, which is zero.
  // The second finishes two seconds before it starts, so its duration is held at 0 and not
  // negative; its total is 0, so its done count of 7 is left out as well.
  pass.Stages = {
      {"stock", "partial", "", kNow, kNow.Add(std::chrono::milliseconds(1500)), 3, 5, 0, 1},
      {"prices", "ok", "", kNow, kNow.Add(-std::chrono::seconds(2)), 7, 0, 0, 0},
  };
  v = json::Marshal(refreshProgressViewOf(RefreshProgress{pass})).value();
  EXPECT_EQ(v, R"({"pass":{"running":true,"startedAt":"2025-03-10T11:00:00Z","finishedAt":null,)"
               R"("stage":{"name":"orders","startedAt":"2025-03-10T11:00:00Z","done":null,"total":null},)"
               R"("stages":[{"name":"stock","result":"partial","durationMs":1500,)"
               R"("finishedAt":"2025-03-10T11:00:01.5Z","done":3,"total":5,"failed":1},)"
               R"({"name":"prices","result":"ok","durationMs":0,"finishedAt":"2025-03-10T10:59:58Z"}]}})");
  // Once something is done, the count is shown even though the total is still unknown.
  pass.Stage->Done = 2;
  v = json::Marshal(refreshProgressViewOf(RefreshProgress{pass})).value();
  EXPECT_NE(v.find(R"("done":2,"total":null)"), std::string::npos) << v;
  EXPECT_EQ(json::Marshal(refreshProgressViewOf(RefreshProgress{})).value(), R"({"pass":null})");
}

TEST(AnalyticsFreshness, JobsSignature) {
  analyticsRig rig;
  // With no sources wired, the signature still holds the refreshing flag and nothing else.
  EXPECT_EQ(JobsSignature(rig.deps, kAnalyticsPharmacy), R"({"refreshing":false})");
  sources src;
  src.into(rig.deps);
  src.refresher->running = true;
  // Progress that is present but has no pass gives a null pass in the signature. That differs from
  // no progress at all, which drops the member, as the end of this test shows.
  src.pass->progress = RefreshProgress{};
  // The fill waits for its context to end, which keeps the job running with nothing completed
  // while the signatures are compared.
  auto jobs = analytics::NewFillJobs(Context::Background(), std::chrono::seconds(360),
                                     [](const Context& ctx, const tenant::ID&, const std::vector<analytics::DayKey>&) {
                                       ctx.Wait();
                                       return analytics::FillResult{{}, ctx.Err()};
                                     });
  rig.deps.FillJobs = jobs;
  ASSERT_TRUE(jobs->Submit(kAnalyticsPharmacy, {analytics::DayKey(2025, 3, 1)}).has_value());
  const auto first = JobsSignature(rig.deps, kAnalyticsPharmacy);
  EXPECT_TRUE(first.starts_with(R"({"refreshing":true,"analyticsJob":{"state":"running","total":1,"completed":0,)"))
      << first;
  EXPECT_TRUE(first.ends_with(R"(},"refreshProgress":{"pass":null},"health":"ok"})")) << first;
  // A second day joins while the first is still running, and that alone must change the signature.
  ASSERT_TRUE(jobs->Submit(kAnalyticsPharmacy, {analytics::DayKey(2025, 3, 2)}).has_value());
  EXPECT_NE(JobsSignature(rig.deps, kAnalyticsPharmacy), first);
  // The fill function returns only when its context ends, so the jobs are closed here and not left
  // waiting.
  analytics::CloseFillJobs(jobs);

  // A health error does not fail the signature; the member is merely left out. Progress and fill
  // jobs are removed too, so only the running flag remains.
  src.conn->err = errors::New("health unknown");
  src.pass->progress.reset();
  rig.deps.FillJobs = nullptr;
  EXPECT_EQ(JobsSignature(rig.deps, kAnalyticsPharmacy), R"({"refreshing":true})");
}

TEST(AnalyticsFreshness, ManualRefresh) {
  struct Case {
    std::string name;
    // managed sets ManagementRefreshOnly, and session sends a signed-in pharmacist. A false
    // refresh or full removes that dependency from the deps.
    bool managed, session, refresh, full;
    time::Duration limit;
    std::string query;
    veltrano::Error err;
    bool block;
    int status;
    std::string code;
    // Empty where the request must be refused before the refresher is touched.
    std::vector<std::string> calls;
  };
  const auto limit = std::chrono::seconds(360);
  // The first case has no session either, yet expects 403 and not 401, so the managed check comes
  // first. A zero limit means unavailable, not unlimited. Only the exact value all asks for the
  // full refresh; ALL runs the normal one even with no full refresh wired. The blocked refresh is
  // cut off after 50 ms and becomes 504, while errors returned in time keep their own status or
  // become 500.
  const std::vector<Case> cases = {
      {"managed before the session", true, false, true, true, limit, "", {}, false, 403, "authz.forbidden", {}},
      {"no session", false, false, true, true, limit, "", {}, false, 401, "auth.required", {}},
      {"no refresh", false, true, false, true, limit, "", {}, false, 503, "internal.unavailable", {}},
      {"no time limit",
       false,
       true,
       true,
       true,
       time::Duration::zero(),
       "",
       {},
       false,
       503,
       "internal.unavailable",
       {}},
      {"all without full refresh",
       false,
       true,
       true,
       false,
       limit,
       "?window=all",
       {},
       false,
       400,
       "request.invalid_parameter",
       {}},
      {"ALL refreshes normally", false, true, true, false, limit, "?window=ALL", {}, false, 204, "", {"refresh"}},
      {"all refreshes fully", false, true, true, true, limit, "?window=all", {}, false, 204, "", {"refresh full"}},
      {"outlives its limit",
       false,
       true,
       true,
       true,
       std::chrono::milliseconds(50),
       "",
       {},
       true,
       504,
       "internal.timeout",
       {"refresh"}},
      {"an API error",
       false,
       true,
       true,
       true,
       limit,
       "",
       apperr::New("partner.unreachable"),
       false,
       apperr::StatusOf(apperr::New("partner.unreachable")),
       "partner.unreachable",
       {"refresh"}},
      {"a plain error in time",
       false,
       true,
       true,
       true,
       limit,
       "",
       errors::New("boom"),
       false,
       500,
       "internal.error",
       {"refresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyticsRig rig;
    sources src;
    src.into(rig.deps);
    // These changes have to follow into(), which would otherwise put the refresher and the
    // 360-second limit back.
    rig.deps.ManagementRefreshOnly = c.managed;
    if (!c.refresh) rig.deps.Refresh = nullptr;
    if (!c.full) rig.deps.FullRefresh = nullptr;
    rig.deps.RefreshTimeout = c.limit;
    src.refresher->err = c.err;
    src.refresher->block = c.block;
    std::optional<auth::Session> session;
    if (c.session) session = analyticsPharmacist();
    auto rec = rig.serve("POST", "/api/v1/data-freshness/refresh" + c.query, "", session);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    // The refusal must also name the query parameter at fault.
    if (c.status == 400) {
      EXPECT_NE(rec.Body.find(R"("parameter":"window")"), std::string::npos);
    }
    EXPECT_EQ(*src.calls, c.calls);
  }
}

}  // namespace
}  // namespace veltrano::httpapi
