/*
 * Tests the parsing of the wait parameter, the JSON answers of the scale routes, and the hand-over
 * to a remote control. The route tests go through scaleRig, which mounts the routes on a new mux
 * for each request and serves it in process. The scripted balance and remote record what they were
 * asked, so the tests check both the answer and which device was reached. Time is fixed, so
 * whether a scale counts as connected depends just on the last reading a test sets.
 */
#include "server/internal/httpapi/scale.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Serves as the clock's time and as the base of the last readings, so their age is exact.
const time::Time kNow = time::Date(2026, 3, 2, 9, 0, 0);

// A balance that records its calls and answers as scripted.
class fakeBalance final : public ScaleBench {
 public:
  // Not recorded, and neither is ScaleCommands, so a status query leaves calls empty.
  std::optional<time::Time> LastReading() override { return last; }
  weighing::Settlement Settle(const Context&, time::Duration wait) override {
    // Writes the wait in milliseconds, which lets a case check the raised value as "settle 3400".
    calls.push_back("settle " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    return settlement;
  }
  Error Tare(const Context&) override {
    calls.emplace_back("tare");
    return fail;
  }
  Error Zero(const Context&) override {
    calls.emplace_back("zero");
    return fail;
  }
  std::vector<std::string> ScaleCommands() override { return commands; }

  // Ten seconds old still counts as connected; the stale case uses eleven, so the two sit on
  // either side of the limit.
  std::optional<time::Time> last = kNow - std::chrono::seconds(10);
  weighing::Settlement settlement;
  // Returned by Tare and Zero alone. The error of a weighing travels inside settlement.
  Error fail;
  // "print" is in the list to show that it is filtered out, and "zero" stands before "tare" to
  // show that the device's order is kept.
  std::vector<std::string> commands = {"zero", "print", "tare"};
  std::vector<std::string> calls;
};

class fakeRemote final : public ScaleControl {
 public:
  Result<scalecontrol::Snapshot> QueryScale(const Context&, const scalecontrol::Request& r) override {
    // Kept so that a test can see the wait after clamping and prove that refused calls did not
    // arrive.
    asked.push_back(r);
    return answer;
  }
  Result<scalecontrol::Snapshot> answer;
  std::vector<scalecontrol::Request> asked;
};

TEST(ScaleRoutes, Wait) {
  struct Case {
    std::string query;
    std::optional<std::int64_t> want;  // none: refused
  };
  // Covers both sides of each limit, numbers too large for 64 bits with and without a sign, and
  // text that is only partly a number. Too large is cut to 15000, while too negative is refused.
  const std::vector<Case> cases = {
      {"", 0},
      {"wait=", 0},
      {"wait=0", 0},
      {"wait=1", 3400},
      {"wait=3399", 3400},
      {"wait=3400", 3400},
      {"wait=15000", 15000},
      {"wait=15001", 15000},
      {"wait=99999999999999999999", 15000},
      {"wait=%2B20", 3400},
      {"wait=%2B", std::nullopt},
      {"wait=%2B99999999999999999999", 15000},
      {"wait=-1", std::nullopt},
      {"wait=x", std::nullopt},
      {"wait=1e3", std::nullopt},
      {"wait=-99999999999999999999", std::nullopt},
      {"wait=%20", 0},
      {"wait=7&wait=x", 3400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // ParseQuery decodes the text first, so scaleWait sees a plus for %2B and a space for %20. A
    // bare plus in a query would be decoded as a space, which is why it is written encoded.
    auto got = scaleWait(net::ParseQuery(c.query).value());
    // Asserted, because the lines below read the value or the error according to what was wanted.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(response::Describe(got.error()).Code, "request.invalid_parameter");
    }
  }
}

struct scaleRig {
  std::shared_ptr<fakeBalance> balance = std::make_shared<fakeBalance>();
  std::shared_ptr<fakeRemote> remote;
  // Counts how often the routes ask for the current balance, apart from what is then done with it.
  int balance_calls = 0;
  bool with_balance = true;
  bool simulated = false;

  http::ResponseRecorder serve(std::string_view method, std::string_view target) {
    http::ServeMux mux;
    recordingMux rec(mux);
    auto b = balance;
    // Stays empty without a balance. As the fixed bench passed below is null too, the query then
    // finds no device.
    std::function<std::shared_ptr<ScaleBench>()> current;
    if (with_balance)
      current = [this, b]() -> std::shared_ptr<ScaleBench> {
        ++balance_calls;
        return b;
      };
    RegisterScale(rec, remote, nullptr, current, simulated, std::make_shared<time::FakeClock>(kNow), nullptr);
    // Compares the mounted routes with the "scale" mount list on each request, so a route added to
    // one and not the other fails here.
    EXPECT_EQ(rec.registered(), mountList("scale"));
    return http::ServeInProcess(mux, http::NewRequest(method, target)).value();
  }
};

TEST(ScaleRoutes, AnswersAndViews) {
  weighing::State settled;
  settled.Advice = weighing::Advice::kReady;
  settled.Ready = settled.HasReading = settled.Stable = true;
  // The mass counts in thousandths of a gram: 12345 appears as 12.345 in the answer.
  settled.Mass = weighing::Mass(12345);
  settled.Stability = weighing::Stability::kStable;
  // Not a whole number of milliseconds, to show that the rest is cut off: 3200 is expected, not
  // 3201.
  settled.Held = std::chrono::microseconds(3'200'900);
  settled.Polls = 17;
  // Has no reading and is not ready, as the exception for below-tare needs.
  weighing::State below;
  below.Advice = weighing::Advice::kBelowTare;
  struct Case {
    std::string name, method, target;
    // Runs on a new rig before the request; null keeps the rig's defaults.
    std::function<void(scaleRig&)> setup;
    std::string body;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"status",
       "GET",
       "/api/v1/scale",
       nullptr,
       R"({"commands":["zero","tare"],"ok":true,"connected":true,"simulated":false})",
       {}},
      {"tare",
       "POST",
       "/api/v1/scale/tare",
       [](scaleRig& r) { r.simulated = true; },
       R"({"commands":null,"ok":true,"connected":true,"simulated":true})",
       {"tare"}},
      {"a stale last reading",
       "POST",
       "/api/v1/scale/zero",
       [](scaleRig& r) { r.balance->last = kNow - std::chrono::seconds(11); },
       R"({"commands":null,"ok":true,"connected":false,"simulated":false})",
       {"zero"}},
      {"weight",
       "GET",
       "/api/v1/scale/weight?wait=1",
       [&](scaleRig& r) {
         // The requested wait of 1 reaches the balance as 3400, while the weight cases without a
         // wait pass 0.
         r.balance->settlement = {settled, Error()};
       },
       R"({"commands":["zero","tare"],"ok":true,"connected":true,"simulated":false,"grams":12.345,"stable":true,)"
       R"("stability":"stable","ready":true,"advice":"ready","heldMs":3200,"polls":17,"timedOut":false,)"
       R"("printed":false})",
       {"settle 3400"}},
      {"below tare is a reading",
       "GET",
       "/api/v1/scale/weight",
       [&](scaleRig& r) {
         // The state comes with an error, and the answer is still ok with grams null, because
         // code, advice and missing reading agree.
         r.balance->settlement = {below, weighing::Error(weighing::kCodeBelowTare)};
       },
       R"({"commands":["zero","tare"],"ok":true,"connected":true,"simulated":false,"grams":null,"stable":false,)"
       R"("stability":"unknown","ready":false,"advice":"below-tare","heldMs":0,"polls":0,"timedOut":false,)"
       R"("printed":false})",
       {"settle 0"}},
      {"a coded device error",
       "POST",
       "/api/v1/scale/tare",
       [](scaleRig& r) { r.balance->fail = apperr::New("scale.busy"); },
       R"({"ok":false,"code":"scale.busy","connected":true,"simulated":false})",
       {"tare"}},
      {"any other device error",
       "GET",
       "/api/v1/scale/weight",
       [&](scaleRig& r) {
         // The state is a complete reading, yet the error wins and nothing of the reading is sent.
         // The error has no code, so the general one is answered.
         r.balance->settlement = {settled, errors::New("serial: gone")};
       },
       R"({"ok":false,"code":"scale.agent_unreachable","connected":true,"simulated":false})",
       {"settle 0"}},
      {"no balance",
       "GET",
       "/api/v1/scale",
       [](scaleRig& r) { r.with_balance = false; },
       R"({"ok":false,"code":"scale.agent_not_configured","connected":false,"simulated":false})",
       {}},
      {"a wait refused before any device", "GET", "/api/v1/scale/weight?wait=-1", nullptr, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case starts the recorded calls and the counter from nothing.
    scaleRig rig;
    if (c.setup) c.setup(rig);
    auto got = rig.serve(c.method, c.target);
    // An empty body marks the refused request, which is answered with an error envelope instead of
    // a view.
    if (c.body.empty()) {
      EXPECT_EQ(got.Code, 400);
      EXPECT_EQ(ErrorParams(got.Body), R"({"parameter":"wait"})");
    } else {
      EXPECT_EQ(got.Code, 200);
      // The encoder ends the body with a newline.
      EXPECT_EQ(got.Body, c.body + "\n");
    }
    EXPECT_EQ(rig.balance->calls, c.calls);
    // An accepted query asks for the balance once. A refused wait stops before that, and without a
    // balance there is no function to count.
    EXPECT_EQ(rig.balance_calls, c.body.empty() || !rig.with_balance ? 0 : 1);
  }
}

TEST(ScaleRoutes, RemoteControlIsPassedThrough) {
  scaleRig rig;
  // The rig keeps its local balance as well, so the checks further down show that the remote takes
  // precedence over it.
  rig.remote = std::make_shared<fakeRemote>();
  scalecontrol::Snapshot pending;
  pending.Code = "scale.capture_pending";
  rig.remote->answer = pending;
  EXPECT_EQ(rig.serve("POST", "/api/v1/scale/zero").Body,
            R"({"ok":false,"code":"scale.capture_pending","connected":false,"simulated":false})"
            "\n");
  // An error from the remote, unlike a code in its snapshot, sets the HTTP status: 401 here
  // against 200 for the pending capture.
  rig.remote->answer = std::unexpected(apperr::New("auth.required"));
  EXPECT_EQ(rig.serve("GET", "/api/v1/scale/weight?wait=20000").Code, 401);
  ASSERT_EQ(rig.remote->asked.size(), 2U);
  // The 20000 of the query was cut to 15000 before the remote was asked.
  EXPECT_EQ(rig.remote->asked[1], (scalecontrol::Request{"weight", 15000}));
  EXPECT_EQ(rig.balance_calls, 0);
  EXPECT_TRUE(rig.balance->calls.empty());
  // A direct call with an action and wait that do not fit is refused before the remote.
  ScaleDeps deps;
  deps.Remote = rig.remote;
  // The pairs break the rule in different ways: a wait on an action that takes none, a wait one
  // above the maximum, a negative wait, and an unknown action.
  for (auto [action, wait] : std::vector<std::pair<std::string, std::int64_t>>{
           {"tare", 1}, {"weight", 15001}, {"weight", -1}, {"print", 0}}) {
    auto got = deps.QueryScale(Context(), action, wait);
    ASSERT_FALSE(got.has_value()) << action;
    EXPECT_EQ(response::Describe(got.error()).Code, "request.invalid_parameter");
  }
  // Still the two requests from the routes, so none of the four direct calls got through.
  EXPECT_EQ(rig.remote->asked.size(), 2U);
}

}  // namespace
}  // namespace veltrano::httpapi
