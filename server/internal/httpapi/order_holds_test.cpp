/*
 * Tests order holds and the lock routes against the real lock registry, and the refusal built by
 * orderLockFault on its own. The fixture puts one registry, one movable clock and one changeable
 * user into the deps it calls directly and into the copy the routes get, so a lock taken one way
 * is seen the other way. The last two suites do without the store: one feeds holders straight into
 * the refusal, the other leaves the registry out.
 */
#include "server/internal/httpapi/order_holds.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "base/log/logtest.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::httpapi {
namespace {

// Stands still until a test assigns now, so expiry can be checked to the second without waiting.
class fakeClock final : public time::Clock {
 public:
  time::Time Now() const override { return now; }
  time::Time now = time::Date(2026, 3, 2, 10, 0, 0);
};

json::Value parsed(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  EXPECT_TRUE(v.has_value()) << rec.Body;
  return v.has_value() ? *v : json::Value();
}

std::string paramOf(const http::ResponseRecorder& rec, std::string_view name) {
  const json::Value v = parsed(rec);
  const json::Value* e = v.Find("error");
  const json::Value* params = e ? e->Find("params") : nullptr;
  const json::Value* p = params ? params->Find(name) : nullptr;
  return p ? p->Text() : std::string("<absent>");
}

std::string paramOf(const Error& err, std::string_view name) {
  auto e = apperr::From(err);
  if (!e) return "<no api error>";
  const apperr::ParamValue* p = e->Params().Find(name);
  return p ? p->AsString() : std::string("<absent>");
}

// Orders routes over the real lock registry of a private pharmacy; the lock identity names each
// station "Theke <id>" and the user the test sets.
class OrderHolds : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The token source counts up, giving token-1, token-2 and so on. The counter sits behind a
    // shared_ptr because an atomic cannot be copied, and so that copies of the closure go on with
    // one sequence instead of repeating tokens.
    registry_ = std::make_shared<stations::LockRegistry>(
        stations::NewLockRegistry(repository::stations::NewOrderLocks(store_),
                                  [n = std::make_shared<std::atomic<int>>(0)]() -> Result<std::string> {
                                    return "token-" + std::to_string(++*n);
                                  }));
    deps_.Locks = registry_;
    deps_.Now = clock_;
    // Captures the pointer and not the name, so that assigning *user_ later in a test changes the
    // user for the routes too.
    deps_.LockIdentity = [user = user_](const Context&, const tenant::ID&, std::string_view id) {
      return LockIdentity{"Theke " + std::string(id), *user, *user == "u-1" ? "Anna" : "Ben"};
    };
    // The routes take a copy of deps_ when the callback runs, so Locks, Now and LockIdentity must
    // be set before this; later assignments to deps_ would not reach that copy.
    routes_ = std::make_unique<areaRoutes>(
        [&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps_)); });
    routes_->pharmacy = tenant_;
  }

  http::Request request(std::string_view method, std::string_view target, std::string body,
                        std::string_view station_id) const {
    const bool with_body = !body.empty();
    auto r = http::NewRequest(method, target, std::move(body));
    if (with_body) r.Header.Set("Content-Type", "application/json");
    Context ctx = withCarriedSession(r.Context(), carriedSession{sessionOf(asWho::pharmacist, tenant_), "key"});
    if (!station_id.empty()) ctx = station::WithID(ctx, std::string(station_id));
    return r.WithContext(ctx);
  }
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body,
                               std::string_view station_id) const {
    return http::ServeInProcess(*routes_->mux, request(method, target, std::move(body), station_id)).value();
  }

  // Goes past the routes and calls holdOrder directly, so a test can run code while the order is
  // held. The reason given here is what the refusal reports as step.
  std::pair<stations::HoldOutcome, Error> hold(std::string_view station_id, std::string_view order,
                                               const stations::HoldWork& write) const {
    const http::Request r = request("POST", "/x", "", station_id);
    return holdOrder(deps_, r, tenant_, orders::ParseOrderNumber(order).value(), "status", write);
  }

  std::shared_ptr<fakeClock> clock_ = std::make_shared<fakeClock>();
  std::shared_ptr<std::string> user_ = std::make_shared<std::string>("u-1");
  std::shared_ptr<stations::LockRegistry> registry_;
  OrdersDeps deps_;
  std::unique_ptr<areaRoutes> routes_;
};

// Nesting one hold inside the other's write makes the race repeatable: the inner attempts run
// while st-a surely has the order. The counter shows who wrote: 1 after the outer hold, as neither
// inner write ran, then 2 for st-b and 3 for the request without a station.
TEST_F(OrderHolds, TwoStationsRaceForOneOrder) {
  int writes = 0;
  auto [outer, outerErr] = hold("st-a", "A-1", [&](const Context&) -> Error {
    ++writes;
    auto [inner, innerErr] = hold("st-b", "A-1", [&](const Context&) -> Error {
      ++writes;
      return Error();
    });
    EXPECT_FALSE(innerErr);
    EXPECT_FALSE(inner.Held());
    Error fault = orderLockFault("A-1", inner.Refused, inner.HeldBy, inner.Since);
    EXPECT_TRUE(apperr::HasCode(fault, "station.order_held")) << fault.Text();
    EXPECT_EQ(paramOf(fault, "stationId"), "st-a");
    EXPECT_EQ(paramOf(fault, "stationLabel"), "Theke st-a");
    EXPECT_EQ(paramOf(fault, "userName"), "Anna");
    EXPECT_EQ(paramOf(fault, "step"), "status");

    // No station: refused while the order is held.
    auto [anonymous, anonymousErr] = hold("", "A-1", [&](const Context&) -> Error {
      ++writes;
      return Error();
    });
    EXPECT_FALSE(anonymousErr);
    EXPECT_TRUE(anonymous.Refused);
    EXPECT_TRUE(apperr::HasCode(
        refuseHeldElsewhere(deps_, request("POST", "/x", "", "st-b"), tenant_, orders::ParseOrderNumber("A-1").value()),
        "station.order_held"));
    return Error();
  });
  EXPECT_FALSE(outerErr);
  EXPECT_TRUE(outer.Held());
  EXPECT_EQ(writes, 1);

  // Given back: the next station writes, and a request without a station runs unlocked.
  auto [next, nextErr] = hold("st-b", "A-1", [&](const Context&) -> Error {
    ++writes;
    return Error();
  });
  EXPECT_TRUE(next.Held());
  // Held here means that the write ran, not that it succeeded; its failure comes back separately
  // as the error.
  auto [unlocked, unlockedErr] = hold("", "A-1", [&](const Context&) -> Error {
    ++writes;
    return errors::New("the write failed");
  });
  EXPECT_TRUE(unlocked.Held());
  EXPECT_EQ(unlockedErr.Text(), "the write failed");
  EXPECT_EQ(writes, 3);
  // A malformed station is no station, and an order number the lock key refuses is not held.
  EXPECT_FALSE(holderOf(deps_, request("POST", "/x", "", "St-A"), tenant_, "").second);
}

TEST_F(OrderHolds, ClaimIsAllOrNothingAndRenewLosesExpiredLeases) {
  // st-b holds A-3; st-a already holds A-1 under a process lock from earlier.
  auto rec = serve("POST", "/api/v1/orders/locks/claim", R"({"step":"filling","orderNumbers":["A-3"]})", "st-b");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  rec = serve("POST", "/api/v1/orders/locks/claim", R"({"step":"filling","orderNumbers":["A-1"]})", "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const std::string earlierLease = parsed(rec).Find("leases")->Items()[0].Find("leaseId")->Text();

  // A-1 is already st-a's own, A-2 is free and A-3 belongs to st-b, so one blocked order refuses
  // the whole list.
  rec = serve("POST", "/api/v1/orders/locks/claim", R"({"step":"shipping","orderNumbers":["A-1"," A-2","A-3","A-2"]})",
              "st-a");
  EXPECT_EQ(rec.Code, 409) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "station.order_held");
  EXPECT_EQ(paramOf(rec, "stationId"), "st-b");
  EXPECT_EQ(paramOf(rec, "orderNumber"), "A-3");
  // Two locks remain: A-1, which the failed claim must not take away from st-a although it was in
  // the list, and st-b's A-3. A third entry would be an A-2 left behind.
  auto list = registry_->List(Context(), tenant_, clock_->now);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u) << "A-2 was given back";
  EXPECT_EQ((*list)[0].Order, "A-1");
  EXPECT_EQ((*list)[0].Holder.Station.String(), "st-a");

  // Duplicates after trimming give one lease each, in list order.
  rec = serve("POST", "/api/v1/orders/locks/claim", R"({"step":"shipping","orderNumbers":[" A-2","A-4","A-2 "]})",
              "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const json::Value claim = parsed(rec);
  ASSERT_EQ(claim.Find("leases")->Items().size(), 2u);
  EXPECT_EQ(claim.Find("leases")->Items()[0].Find("orderNumber")->Text(), "A-2");
  EXPECT_EQ(claim.Find("renewAfterSeconds")->Text(), "30");
  EXPECT_EQ(claim.Find("ttlSeconds")->Text(), "120");

  // The padded number is used as sent and is lost; the real one renews.
  rec = serve("POST", "/api/v1/orders/locks/renew",
              R"({"leases":[{"orderNumber":" A-1 ","leaseId":")" + earlierLease +
                  R"("},{"orderNumber":"A-1","leaseId":")" + earlierLease + R"("}]})",
              "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, "{\"renewed\":[\"A-1\"],\"lost\":[\" A-1 \"]}\n");

  // Nothing moved the clock before, so claim and renewal both date from 10:00:00. At 121 seconds
  // the 120 second lease is over by one second, and the lease ID that renewed above is now lost.
  clock_->now = clock_->now + std::chrono::seconds(121);
  rec = serve("POST", "/api/v1/orders/locks/renew",
              R"({"leases":[{"orderNumber":"A-1","leaseId":")" + earlierLease + R"("}]})", "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, "{\"renewed\":[],\"lost\":[\"A-1\"]}\n");
  // Releasing a lease that has already run out still answers 204, so a station need not know
  // whether it was in time.
  rec = serve("POST", "/api/v1/orders/locks/release",
              R"({"leases":[{"orderNumber":"A-1","leaseId":")" + earlierLease + R"("}]})", "st-a");
  EXPECT_EQ(rec.Code, 204) << rec.Body;
}

TEST_F(OrderHolds, BadClaimsLockNothing) {
  std::string many = "[";
  // Builds B-0 to B-100, 101 entries and so one above kMaxLockOrderNumbers; the first entry goes
  // in without a comma.
  for (int i = 0; i < 101; ++i) many += (i ? ",\"B-" : "\"B-") + std::to_string(i) + "\"";
  many += "]";
  // An empty code skips the code check, and parameter is compared only for
  // request.invalid_parameter, where the absent marker demands that the fault names none. The
  // blank order case puts a good B-1 first, so that a lock taken while the list is still being
  // read would show up at the end.
  struct Case {
    std::string name, body, station;
    int status;
    std::string code, parameter;
  } cases[] = {
      {"101 entries", R"({"step":"filling","orderNumbers":)" + many + "}", "st-a", 400, "request.invalid_parameter",
       "orderNumbers"},
      {"none", R"({"step":"filling","orderNumbers":[]})", "st-a", 400, "request.invalid_parameter", "orderNumbers"},
      {"unknown step", R"({"step":"weighing","orderNumbers":["B-1"]})", "st-a", 400, "request.invalid_parameter",
       "<absent>"},
      {"blank order", R"({"step":"filling","orderNumbers":["B-1","  "]})", "st-a", 422, "", "<absent>"},
      {"undeclared member", R"({"step":"filling","orderNumbers":["B-1"],"x":1})", "st-a", 400, "", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve("POST", "/api/v1/orders/locks/claim", c.body, c.station);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(rec), c.code);
    }
    if (c.code == "request.invalid_parameter") {
      EXPECT_EQ(paramOf(rec, "parameter"), c.parameter);
    }
  }
  // Without a station nothing is locked, renewed or released.
  auto rec = serve("POST", "/api/v1/orders/locks/claim", R"({"step":"filling","orderNumbers":["B-1"]})", "");
  // Comparing the whole body pins the order of the members, the empty list written as [] and the
  // two intervals, which are sent even when nothing is held.
  EXPECT_EQ(rec.Body, "{\"held\":false,\"leases\":[],\"renewAfterSeconds\":30,\"ttlSeconds\":120}\n");
  rec = serve("POST", "/api/v1/orders/locks/renew", R"({"leases":[{"orderNumber":"B-1","leaseId":"x"}]})", "");
  EXPECT_EQ(rec.Body, "{\"renewed\":[],\"lost\":[]}\n");
  // Covers the cases of the loop as well, since they used the same pharmacy and registry.
  EXPECT_TRUE(registry_->List(Context(), tenant_, clock_->now)->empty());
}

TEST_F(OrderHolds, LockListMarksOnlyTheSameStationAndUserAsOwn) {
  // Claimed as C-2, C-1 but expected below with C-1 first, so the list does not follow the claim
  // order.
  ASSERT_EQ(
      serve("POST", "/api/v1/orders/locks/claim", R"({"step":"filling","orderNumbers":["C-2","C-1"]})", "st-a").Code,
      200);
  auto rec = serve("GET", "/api/v1/orders/locks", "", "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  json::Value answer = parsed(rec);
  EXPECT_EQ(answer.Find("count")->Text(), "2");
  // Points into answer, so it must not be read after answer is assigned again below.
  const json::Value& first = answer.Find("locks")->Items()[0];
  EXPECT_EQ(first.Find("orderNumber")->Text(), "C-1");
  EXPECT_EQ(first.Find("stationLabel")->Text(), "Theke st-a");
  EXPECT_EQ(first.Find("reason")->Text(), "filling");
  EXPECT_EQ(first.Find("userName")->Text(), "Anna");
  EXPECT_TRUE(first.Find("process")->AsBool());
  EXPECT_TRUE(first.Find("own")->AsBool());

  *user_ = "u-2";
  answer = parsed(serve("GET", "/api/v1/orders/locks", "", "st-a"));
  EXPECT_FALSE(answer.Find("locks")->Items()[0].Find("own")->AsBool());
  answer = parsed(serve("GET", "/api/v1/orders/locks", "", ""));
  EXPECT_FALSE(answer.Find("locks")->Items()[0].Find("own")->AsBool());
}

TEST(OrderLockFault, CutsLongNamesAndFallsBackWhenTheHolderCannotBeNamed) {
  stations::Holder holder;
  holder.Station = stations::MustStationID("st-a");
  std::string label;
  while (label.size() < 250) label += "Ä€";  // two and three bytes
  holder.Label = label;
  Error fault = orderLockFault("A-1", true, holder, time::Time());
  ASSERT_TRUE(apperr::HasCode(fault, "station.order_held")) << fault.Text();
  const std::string cut = paramOf(fault, "stationLabel");
  EXPECT_LE(cut.size(), 200u);
  // The ellipsis takes three bytes in UTF-8; of the 200 allowed, at most 197 are left for the
  // label, and these must be its unchanged beginning.
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(label.substr(0, cut.size() - 3), cut.substr(0, cut.size() - 3));
  EXPECT_EQ(paramOf(fault, "since"), "<absent>");
  EXPECT_EQ(paramOf(fault, "userName"), "<absent>");

  auto recorder = std::make_shared<log::Recorder>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(recorder));
  holder.Label = "Theke";
  // The control character makes the name unfit for the refusal, which then falls back to
  // resource.locked with the order number alone and logs one warning.
  holder.UserName = "Anna\x07";
  fault = orderLockFault("A-1", true, holder, time::Date(2026, 1, 1, 0, 0, 0));
  // Put back before the checks, because a failing ASSERT returns at once and would leave the
  // recorder as the default logger for later tests.
  log::SetDefault(previous);
  EXPECT_TRUE(apperr::HasCode(fault, "resource.locked"));
  EXPECT_EQ(apperr::From(fault)->Params().size(), 1u);
  EXPECT_EQ(paramOf(fault, "orderNumber"), "A-1");
  ASSERT_EQ(recorder->Count(), 1u);
  EXPECT_EQ(recorder->records[0].message, "httpapi: the holder of an order could not be named in the refusal");
  EXPECT_EQ(recorder->records[0].level, log::Level::Warn);

  // No holder, or one without a label: not named.
  EXPECT_EQ(apperr::From(orderLockFault("A-1", true, std::nullopt, time::Time()))->Code(), "resource.locked");
  holder.Label.clear();
  EXPECT_EQ(apperr::From(orderLockFault("A-1", true, holder, time::Time()))->Code(), "resource.locked");
}

// Without a registry the two sides differ: an order write still goes through and reports Held,
// while the lock routes have nothing to answer from and give internal.unavailable.
TEST(OrderHoldsWithoutRegistry, WritesRunAndLockRoutesAreUnavailable) {
  OrdersDeps deps;
  int writes = 0;
  auto r = http::NewRequest("POST", "/x", "");
  auto [outcome, err] = holdOrder(deps, r, tenant::MustParse("apotheke"), orders::ParseOrderNumber("A-1").value(),
                                  "status", [&](const Context&) -> Error {
                                    ++writes;
                                    return Error();
                                  });
  EXPECT_TRUE(outcome.Held());
  EXPECT_EQ(writes, 1);
  const areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps)); });
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/orders/locks"},
                                                        {"POST", "/api/v1/orders/locks/claim"},
                                                        {"POST", "/api/v1/orders/locks/renew"},
                                                        {"POST", "/api/v1/orders/locks/release"}}) {
    EXPECT_EQ(ErrorCode(routes.serve(method, target, method == "GET" ? "" : "{}")), "internal.unavailable") << target;
  }
}

}  // namespace
}  // namespace veltrano::httpapi
