/*
 * Drives the search routes through a mux with a real job registry behind them, while the runner,
 * the intake approvals and the clock are fakes. A POST creates the job and hands it to the fake
 * runner, which merely notes it; the test then plays the runner's part by calling Report and
 * Complete on the registry and reads the outcome with GET. Fixture, registry and routes share one
 * clock, so advancing it ages the jobs and shifts the reported order age alike.
 */
#include "server/internal/httpapi/order_search.h"

#include <map>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/orders_routes_test.h"

namespace veltrano::httpapi {
namespace {

// Records each search it is asked to start; the test reports and completes through the registry.
class fakeRunner final : public SearchRunner {
 public:
  void StartSearch(const tenant::ID& tenant, std::string_view id, const orders::SearchFilter& filter) override {
    started.push_back({tenant, std::string(id), filter});
  }
  struct call {
    tenant::ID tenant;
    std::string id;
    orders::SearchFilter filter;
  };
  std::vector<call> started;
};

// Approvals is the method with behaviour: it counts its calls and answers from states, one
// approval per order in list order. The others return defaults.
class fakeApprovals final : public OrderIntakeApprovals {
 public:
  Result<orders::IntakeApproval> Approval(const Context&, const tenant::ID&, const orders::Order&) override {
    return orders::IntakeApproval{};
  }
  Result<std::vector<orders::IntakeApproval>> Approvals(const Context&, const tenant::ID&,
                                                        const std::vector<orders::Order>& list) override {
    ++calls;
    std::vector<orders::IntakeApproval> out;
    // An order without an entry in states gets a default approval, so a test sets up just the
    // orders whose approval matters.
    for (const auto& o : list)
      out.push_back(states.contains(o.Number.String()) ? states[o.Number.String()] : orders::IntakeApproval{});
    return out;
  }
  Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context&, const tenant::ID&, bool,
                                                            const workflow::Policy&,
                                                            const std::vector<orders::Order>& list) override {
    return std::vector<orders::IntakeApproval>(list.size());
  }
  Result<orders::IntakeApproval> Approve(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                         const ReleaseApprover&) override {
    return orders::IntakeApproval{};
  }
  Result<bool> Enabled(const Context&, const tenant::ID&) override { return true; }
  std::map<std::string, orders::IntakeApproval> states;
  int calls = 0;
};

// The id minter and the route registration capture this, so a fixture must stay where it was
// built; copying or moving it would leave them pointing at the old object.
struct searchFixture {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 20, 12, 0, 0));
  int minted = 0;
  // Ids come from the counter as job-1, job-2 and so on, which makes them predictable and lets
  // minted show whether a job was created at all.
  std::shared_ptr<orders::SearchJobs> jobs = orders::NewSearchJobs(
      clock, [this] { return "job-" + std::to_string(++minted); }, std::chrono::minutes(30), 20, 150);
  std::shared_ptr<fakeRunner> runner = std::make_shared<fakeRunner>();
  std::shared_ptr<fakeApprovals> approvals = std::make_shared<fakeApprovals>();
  // Declared after the clock, registry and fakes because members initialise in declaration order;
  // the registration reads them.
  areaRoutes routes = areaRoutes([this](recordingMux& mux) {
    OrdersDeps deps;
    deps.Jobs = jobs;
    deps.Search = runner;
    deps.Intake = approvals;
    deps.Now = clock;
    RegisterOrders(mux, std::make_shared<const OrdersDeps>(std::move(deps)));
  });

  // Starts a job and returns its id. It checks with EXPECT because gtest's ASSERT macros return
  // void and cannot be used in a function with a result.
  std::string start(std::string body) {
    auto rec = routes.serve("POST", "/api/v1/orders/search", std::move(body));
    EXPECT_EQ(rec.Code, 202) << rec.Body;
    return json::Parse(rec.Body).value().Find("jobId")->Text();
  }
  int poll(const std::string& id) { return routes.serve("GET", "/api/v1/orders/search/" + id).Code; }
};

// Joins code and params into one string, so one comparison covers both; an error without params
// yields the code alone.
std::string errorOf(const std::string& body) {
  auto v = json::Parse(body).value();
  const json::Value* e = v.Find("error");
  const json::Value* p = e->Find("params");
  return e->Find("code")->Text() + (p ? " " + p->Marshal() : "");
}

TEST(OrderSearch, StartChecksTheFilterBeforeAnyJob) {
  searchFixture f;
  struct Case {
    std::string body, refusal;
  };
  const std::vector<Case> cases = {
      {R"({"minAgeDays":0})", R"(validation.out_of_range {"field":"minAgeDays","limit":36500,"max":36500,"min":1})"},
      {R"({"minAgeDays":36501,"query":"x"})",
       R"(validation.out_of_range {"count":36501,"field":"minAgeDays","limit":36500,"max":36500,"min":1})"},
      {R"({"minAgeDays":3,"query":")" + std::string(129, 'a') + R"("})",
       R"(validation.too_long {"count":129,"field":"orderNumber","limit":128})"},
      {R"({"minAgeDays":3,"query":"a\u2028b"})", R"(validation.malformed {"field":"orderNumber"})"},
  };
  for (const auto& c : cases) {
    auto rec = f.routes.serve("POST", "/api/v1/orders/search", c.body);
    EXPECT_EQ(errorOf(rec.Body), c.refusal) << c.body;
  }
  // Apart from the extra key the body is valid, so the 400 comes from the undeclared field.
  EXPECT_EQ(f.routes.serve("POST", "/api/v1/orders/search", R"({"minAgeDays":3,"limit":5})").Code, 400);
  EXPECT_TRUE(f.runner->started.empty());
  // No id was minted, which shows that the refusals happen before the registry is touched and not
  // by removing a job afterwards.
  EXPECT_EQ(f.minted, 0);

  // Taken as given: 1 without a query starts; blanks around the query are trimmed, to nothing too.
  EXPECT_EQ(f.start(R"({"minAgeDays":1})"), "job-1");
  EXPECT_EQ(f.start(R"({"minAgeDays":30,"query":"   "})"), "job-2");
  EXPECT_EQ(f.start(R"({"minAgeDays":30,"query":"  Berg "})"), "job-3");
  ASSERT_EQ(f.runner->started.size(), 3U);
  EXPECT_EQ(f.runner->started[0].filter, (orders::SearchFilter{1, ""}));
  EXPECT_EQ(f.runner->started[1].filter, (orders::SearchFilter{30, ""}));
  EXPECT_EQ(f.runner->started[2].filter, (orders::SearchFilter{30, "Berg"}));
  EXPECT_EQ(f.runner->started[2].id, "job-3");
  EXPECT_EQ(f.runner->started[2].tenant, f.routes.pharmacy);

  // With empty dependencies the routes are still registered and answer internal.unavailable
  // instead of reaching for a null registry.
  OrdersDeps none;
  areaRoutes bare([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(none)); });
  EXPECT_EQ(errorOf(bare.serve("POST", "/api/v1/orders/search", R"({"minAgeDays":1})").Body), "internal.unavailable");
  EXPECT_EQ(errorOf(bare.serve("GET", "/api/v1/orders/search/job-1").Body), "internal.unavailable");
  EXPECT_EQ(errorOf(bare.serve("DELETE", "/api/v1/orders/search/job-1").Body), "internal.unavailable");
  EXPECT_EQ(errorOf(f.routes.serve("POST", "/api/v1/orders/search", R"({"minAgeDays":1})", asWho::platform).Body),
            "authz.platform_admin_has_no_tenant_data");
}

TEST(OrderSearch, JobsBelongToTheirPharmacyAndExpire) {
  searchFixture f;
  std::vector<std::string> ids;
  // The registry was built with a limit of 20, so starts 1 to 20 fit and the 21st pushes out job-1
  // while job-2 stays.
  for (int i = 0; i < 21; ++i) ids.push_back(f.start(R"({"minAgeDays":5})"));
  // The 21st start removed the oldest.
  EXPECT_EQ(f.poll(ids[0]), 404);
  EXPECT_EQ(f.poll(ids[1]), 200);
  EXPECT_EQ(f.poll("job-unknown"), 404);

  // The copy differs in its pharmacy alone. A foreign job is answered with the same 404 as an
  // unknown id, for reading and for cancelling.
  areaRoutes other = f.routes;
  other.pharmacy = tenant::MustParse("andere-apotheke");
  EXPECT_EQ(other.serve("GET", "/api/v1/orders/search/" + ids[1]).Code, 404);
  EXPECT_EQ(other.serve("DELETE", "/api/v1/orders/search/" + ids[1]).Code, 404);

  // A finished job is kept for 30 minutes after its last update.
  f.clock->Advance(std::chrono::minutes(20));
  // Completing at minute 20 restarts the retention period. The poll at minute 49 is 29 minutes
  // after that and succeeds; the one at minute 51 is 31 minutes after it and finds nothing.
  ASSERT_TRUE(f.jobs->Complete(f.routes.pharmacy, ids[2], {}));
  f.clock->Advance(std::chrono::minutes(29));
  EXPECT_EQ(f.poll(ids[2]), 200);
  EXPECT_EQ(f.poll(ids[3]), 404);  // never updated since its start 49 minutes ago
  f.clock->Advance(std::chrono::minutes(2));
  EXPECT_EQ(f.poll(ids[2]), 404);
}

TEST(OrderSearch, PollJudgesReadinessWithTheIntakeApprovals) {
  searchFixture f;
  const std::string id = f.start(R"({"minAgeDays":5,"query":"100"})");
  // The three numbers come back as page, maxPages and collected in the poll's progress.
  ASSERT_TRUE(f.jobs->Report(f.routes.pharmacy, id, {3, 150, 2}));
  auto rec = f.routes.serve("GET", "/api/v1/orders/search/" + id);
  EXPECT_EQ(rec.Body, R"({"state":"running","progress":{"page":3,"maxPages":150,"collected":2},"orders":[],"count":0})"
                      "\n");
  // The approvals are asked even while the job runs and has no orders yet.
  EXPECT_EQ(f.approvals->calls, 1);

  // Both orders are confirmed, paid and have an accepted prescription, so a difference in
  // readiness has to come from the approval and not from these fields.
  auto order = [](std::string_view number, orders::Channel channel) {
    orders::Order o;
    o.Number = orders::ParseOrderNumber(number).value();
    o.Status = orders::Status::kConfirmed;
    o.Payment = orders::PaymentStatus::kPaid;
    o.Prescription = orders::PrescriptionStatus::kOk;
    o.Channel = channel;
    o.DeliveryType = channel == orders::Channel::kPickup ? "PICKUP" : "STANDARD";
    return o;
  };
  std::vector<orders::Order> found = {order("1001", orders::Channel::kPickup),
                                      order("1002", orders::Channel::kShipping)};
  found[0].ShopID = "shop-1";
  // From 10 March 09:00 to the fixture's 20 March 12:00 are 10 days and 3 hours, reported as
  // ageDays 10. The second order has no creation time or shop id, and its row leaves out
  // createdAt, ageDays and shopId.
  found[0].CreatedAt = time::Date(2026, 3, 10, 9, 0, 0);
  // Order 1001 keeps the default approval and is ready; this entry alone turns 1002 to not ready.
  f.approvals->states["1002"] = {true, false, "", {}, ""};
  ASSERT_TRUE(f.jobs->Complete(f.routes.pharmacy, id, found));
  rec = f.routes.serve("GET", "/api/v1/orders/search/" + id);
  ASSERT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body,
            R"({"state":"done","progress":{"page":3,"maxPages":150,"collected":2},"orders":[)"
            R"({"orderNumber":"1001","shopId":"shop-1","status":"confirmed","createdAt":"2026-03-10T09:00:00Z",)"
            R"("ageDays":10,"channel":"pickup","paymentSettled":true,"prescriptionPresent":true,"ready":true},)"
            R"({"orderNumber":"1002","status":"confirmed","channel":"shipping","paymentSettled":true,)"
            R"("prescriptionPresent":true,"ready":false}],"count":2})"
            "\n");

  // Cancelling a finished job leaves it done; a running one is cancelled; an unknown one is refused.
  EXPECT_EQ(f.routes.serve("DELETE", "/api/v1/orders/search/" + id).Code, 204);
  EXPECT_NE(f.routes.serve("GET", "/api/v1/orders/search/" + id).Body.find(R"("state":"done")"), std::string::npos);
  const std::string running = f.start(R"({"minAgeDays":5})");
  EXPECT_EQ(f.routes.serve("DELETE", "/api/v1/orders/search/" + running).Code, 204);
  EXPECT_EQ(f.jobs->Snapshot(f.routes.pharmacy, running)->State, orders::SearchState::kCancelled);
  // A report that arrives after the cancellation is refused, so a late runner cannot bring the job
  // back to running.
  EXPECT_FALSE(f.jobs->Report(f.routes.pharmacy, running, {4, 150, 0}));
  EXPECT_EQ(errorOf(f.routes.serve("DELETE", "/api/v1/orders/search/job-unknown").Body), "resource.not_found");
}

}  // namespace
}  // namespace veltrano::httpapi
