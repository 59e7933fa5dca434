/*
 * Tests the shipping routes from HTTP request to response body, with in-memory stores, a fake
 * clock and a carrier that returns unconfirmed labels. The fixture wires one set of shared stores
 * into ShippingDeps, and a test changes flags or dependencies before it sends a request. Each
 * request passes through a freshly registered mux, so access checks, decoding, domain rules and
 * JSON output are exercised together. Many checks compare the whole body, which pins member order,
 * omitted members and the final line break.
 */
#include "server/internal/httpapi/shipping_routes.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/domain/shipping/shippingtest/memory.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// The stored labels as the label operations read them.
class recordsOf final : public shippinglabels::ShippingLabelRecords {
 public:
  // Shares the repository with the coordinator, so a label stored by a test is at once visible to
  // receipts.
  explicit recordsOf(std::shared_ptr<shipping::LabelRepository> labels) : labels_(std::move(labels)) {}
  Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& t,
                                               const std::string& order) override {
    return labels_->Label(ctx, t, order);
  }

 private:
  std::shared_ptr<shipping::LabelRepository> labels_;
};

// Gives the same complete shipment for whichever order is asked, so a purchase cannot fail for
// lack of an address or weight.
class fixedShipment final : public shippinglabels::ShipmentSource {
 public:
  Result<shippinglabels::Shipment> Shipment(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    shippinglabels::Shipment s;
    s.Carrier = shipping::Carrier::kDHL;
    s.Address = {shipping::AddressSource::kDelivery,
                 "Erika Muster",
                 "Hauptstr. 1",
                 "",
                 "10115",
                 "Berlin",
                 "DE",
                 "030 1234",
                 "erika@example.org"};
    s.WeightGrams = 250;
    s.Authoritative = true;
    // Copied at each call, so a test can set pickup after SetUp and still affect the next request.
    s.Pickup = pickup;
    return s;
  }
  bool pickup = false;
};

// Sends every purchase without a readable confirmation.
class unconfirmingCarrier final : public shipping::CarrierClient {
 public:
  Result<shipping::Label> CreateLabel(const Context&, const tenant::ID&, const shipping::CarrierRequest& req) override {
    shipping::Label l;
    l.Order = req.Order;
    l.Tracking = "00340434161094042557";
    l.Carrier = shipping::Carrier::kDHL;
    l.Level = req.Level;
    // No PDF is set and the purchase is marked unconfirmed. The coordinator turns this into an
    // error together with an outcome that needs attention, which is the mixed case of the acquire
    // handler.
    l.Unconfirmed = true;
    return l;
  }
};

class queueingQueue final : public shippinglabels::ShippingLabelQueue {
 public:
  shipping::Acquisition QueueLabel(const Context&, const tenant::ID&,
                                   const shippinglabels::LabelAcquisition& a) override {
    // Kept so that a test can check which level, trigger and force reached the queue.
    last = a;
    // An empty outcome with a queued error is the shape the handler must recognise as a job and
    // not as a fault.
    return {{}, zeredivawrites::Queued("job-7").ToError()};
  }
  std::optional<shippinglabels::LabelAcquisition> last;
};

class memoryOperators final : public shipping::OperatorLogRepository {
 public:
  Result<std::vector<shipping::OperatorRow>> Operators(const Context&, const tenant::ID&) override { return rows; }
  veltrano::Error Save(const Context&, const tenant::ID&, const std::vector<shipping::OperatorRow>& r) override {
    rows = r;
    return {};
  }
  // Reading, changing and writing back happen under one lock, so two updates cannot overwrite each
  // other's rows.
  Result<std::vector<shipping::OperatorRow>> Update(const Context&, const tenant::ID&,
                                                    const shipping::OperatorChange& change) override {
    std::lock_guard lock(mu);
    rows = change(rows);
    return rows;
  }
  std::mutex mu;
  std::vector<shipping::OperatorRow> rows;
};

// Holds the fakes as members so that a test can prepare state directly and inspect it after a
// request. By default the tenant is in test mode and analytics are allowed; tests about real
// purchases turn testMode off first.
class ShippingRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carrier = std::make_shared<unconfirmingCarrier>();
    // The carrier must exist before the coordinator, and the coordinator before the recoverer that
    // receives it. All of them get the same labels and recovery stores, so what one writes the
    // others can read.
    coordinator = shipping::NewCoordinator(carrier, labels, recovery, clock).value();
    deps.Labels = coordinator;
    deps.Documents = shipping::NewRecoverer(nullptr, labels, recovery, coordinator);
    deps.Records = std::make_shared<recordsOf>(labels);
    deps.Shipments = shipment;
    // Captures the fixture and not the value, so setting testMode later in a test takes effect
    // without rebuilding deps. The analytics check works the same way.
    deps.TestMode = [this](const Context&, const tenant::ID&) -> Result<bool> { return testMode; };
    deps.Operators = operators;
    deps.Analytics = [this](const Context&, const tenant::ID&) -> Result<bool> { return analytics; };
    deps.Now = clock;
  }
  // Sends one request through a new mux built from a copy of the current deps. A test can
  // therefore replace or clear dependencies between two calls, while the stores behind the shared
  // pointers keep their content.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::optional<auth::Session> session = analyticsPharmacist()) {
    auto mux = std::make_shared<http::ServeMux>();
    recordingMux rec(*mux);
    RegisterShipping(rec, std::make_shared<const ShippingDeps>(deps));
    // Compares the registered patterns with the mount list on each request, so adding or renaming
    // a route without updating the list fails nearly the whole suite.
    EXPECT_EQ(rec.registered(), mountList("shipping"));
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr = "192.0.2.7:40000";
    if (method != "GET") r.Header.Set("Content-Type", "application/json");
    Context ctx = r.Context();
    // Without a session nothing is put into the context, which is how a signed-out request is
    // made.
    if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
  http::ResponseRecorder acquire(std::string body) { return serve("POST", "/api/v1/shipping/labels", std::move(body)); }
  // Returns an error that is false on success, hence the ASSERT_FALSE around its calls.
  veltrano::Error store(shipping::Label l) { return labels->Store(Context(), kAnalyticsPharmacy, l); }

  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<shipping::shippingtest::MemoryLabels> labels =
      std::make_shared<shipping::shippingtest::MemoryLabels>();
  std::shared_ptr<shipping::shippingtest::MemoryRecovery> recovery =
      std::make_shared<shipping::shippingtest::MemoryRecovery>();
  std::shared_ptr<shipping::CarrierClient> carrier;
  std::shared_ptr<shipping::Coordinator> coordinator;
  std::shared_ptr<fixedShipment> shipment = std::make_shared<fixedShipment>();
  std::shared_ptr<memoryOperators> operators = std::make_shared<memoryOperators>();
  ShippingDeps deps;
  bool testMode = true;
  bool analytics = true;
};

// Checks the two parsers on their own. An empty level in a case means the text must be refused.
TEST(ShippingParams, ServiceLevelAndOrderNumber) {
  struct Case {
    std::string text;
    std::optional<shipping::ServiceLevel> level;
  };
  // Blank text falls back to the order's level, but blanks around a word or another letter case
  // are refused. "from_order" is refused too: the fallback can be reached only by leaving the
  // level blank.
  for (const auto& c : std::vector<Case>{{"", shipping::ServiceLevel::kFromOrder},
                                         {"   ", shipping::ServiceLevel::kFromOrder},
                                         {"standard", shipping::ServiceLevel::kStandard},
                                         {"express", shipping::ServiceLevel::kExpress},
                                         {" express", std::nullopt},
                                         {"Express", std::nullopt},
                                         {"from_order", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    auto got = shippingServiceLevelParam(c.text);
    if (c.level) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.level);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(apperr::From(got.error())->Code(), "request.invalid_parameter");
    }
  }
  // A control character makes the order number invalid, while surrounding blanks are trimmed away.
  auto bad = shippingOrderNumberParam("A-1\x07");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(apperr::From(bad.error())->Code(), "request.invalid_parameter");
  EXPECT_EQ(shippingOrderNumberParam(" A-1 ").value().String(), "A-1");
}

// Each case breaks one rule and expects the status and code that belong to it, from the session
// over the body to the lookup.
TEST_F(ShippingRouteTest, AccessAndRequestChecks) {
  auto platform = analyticsPharmacist();
  // A platform session has no tenant, so it is signed in and still refused with 403 where the
  // missing session gets 401.
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  struct Case {
    std::string name, method, target, body;
    std::optional<auth::Session> session;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no session", "POST", "/api/v1/shipping/labels", R"({"orderNumber":"A-1"})", std::nullopt, 401, "auth.required"},
      {"platform scope", "GET", "/api/v1/shipping/operators", "", platform, 403,
       "authz.platform_admin_has_no_tenant_data"},
      {"service level with a blank", "POST", "/api/v1/shipping/labels",
       R"({"orderNumber":"A-1","serviceLevel":" express"})", analyticsPharmacist(), 400, "request.invalid_parameter"},
      {"control character", "POST", "/api/v1/shipping/labels", "{\"orderNumber\":\"A-1\\u0007\"}",
       analyticsPharmacist(), 400, "request.invalid_parameter"},
      {"undeclared member", "POST", "/api/v1/shipping/recovery", R"({"stationId":"s1","extra":1})",
       analyticsPharmacist(), 400, "request.invalid_parameter"},
      {"receipt without label", "GET", "/api/v1/shipping/labels/A-9?metadata=1", "", analyticsPharmacist(), 404,
       "document.not_found"},
      {"document without label", "GET", "/api/v1/shipping/labels/A-9", "", analyticsPharmacist(), 404,
       "document.not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve(c.method, c.target, c.body, c.session);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
  }
  // None of the refused requests may have stored a label.
  EXPECT_EQ(labels->Stores(), 0);
  // Optional members may be sent as null.
  auto rec = acquire(R"({"orderNumber":"A-1","serviceLevel":null,"force":null,"stationId":null})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
}

// With empty dependencies each route must answer 503 even though no session is sent; a 401 here
// would mean that the order of the checks had changed.
TEST_F(ShippingRouteTest, MissingDependenciesAnswerUnavailable) {
  deps = ShippingDeps{};
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/shipping/labels"},
                                                        {"GET", "/api/v1/shipping/labels/A-1"},
                                                        {"GET", "/api/v1/shipping/labels/A-1?metadata=1"},
                                                        {"POST", "/api/v1/shipping/operators"},
                                                        {"GET", "/api/v1/shipping/operators"},
                                                        {"POST", "/api/v1/shipping/recovery"},
                                                        {"DELETE", "/api/v1/shipping/recovery/A-1"}}) {
    SCOPED_TRACE(method + " " + target);
    // Dependencies come before the session.
    auto rec = serve(method, target, "", std::nullopt);
    EXPECT_EQ(rec.Code, 503);
    EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  }
  // A receipt needs only the stored labels.
  deps.Records = std::make_shared<recordsOf>(labels);
  // The 404 shows that the receipt got past the dependency check and merely found no label, while
  // the document still lacks Documents and stays at 503.
  EXPECT_EQ(serve("GET", "/api/v1/shipping/labels/A-1?metadata=1").Code, 404);
  EXPECT_EQ(serve("GET", "/api/v1/shipping/labels/A-1").Code, 503);
}

// The blank level resolves to the order's own, which shows up as "standard" in the level and in
// the tracking number.
TEST_F(ShippingRouteTest, SimulatedLabelInTestMode) {
  auto rec = acquire(R"({"orderNumber":"A-1","serviceLevel":"  ","stationId":"s1"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The missing external, filename, recoverable and problem are part of the expectation: they are
  // omitted when empty, while the other false flags and the empty labelBase64 are written.
  EXPECT_EQ(rec.Body,
            R"({"orderNumber":"A-1","tracking":"TEST-A-1-standard","carrier":"dhl","serviceLevel":"standard",)"
            R"("reused":false,"created":false,"simulated":true,"hasLabel":false,)"
            R"("createdAt":"2026-01-02T03:04:05Z","labelBase64":""})"
            "\n");
  // A simulated label must leave no trace in the store.
  EXPECT_EQ(labels->Stores(), 0);
}

TEST_F(ShippingRouteTest, StoredLabelIsReusedAndServed) {
  // Turned off because in test mode a simulated label would be answered here.
  testMode = false;
  shipping::Label l;
  // The slash is chosen to test three things: trimming in the body, decoding in the path and
  // replacement in the file name.
  l.Order = "A/1";
  l.Tracking = "T1";
  l.Carrier = shipping::Carrier::kDHL;
  l.Level = shipping::ServiceLevel::kStandard;
  l.PDF = "%PDF-1.4 label";
  l.CreatedAt = clock->Now();
  ASSERT_FALSE(store(l));

  auto rec = acquire(R"({"orderNumber":" A/1 "})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  EXPECT_EQ(v.Find("orderNumber")->Text(), "A/1");
  // True proves that the stored label was returned; a purchase from the fake carrier would have
  // had no document.
  EXPECT_TRUE(v.Find("reused")->AsBool());
  EXPECT_TRUE(v.Find("hasLabel")->AsBool());
  EXPECT_EQ(v.Find("labelBase64")->Text(), codec::Base64Encode(l.PDF));
  // The label was stored without a file name, so the member is left out instead of sent empty.
  EXPECT_EQ(v.Find("filename"), nullptr);

  rec = serve("GET", "/api/v1/shipping/labels/A%2F1?metadata=1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"orderNumber":"A/1","tracking":"T1","carrier":"dhl","serviceLevel":"standard",)"
                      R"("hasLabel":true,"simulated":false})"
                      "\n");

  // Without a file name the document is named after the order, unsafe characters replaced.
  rec = serve("GET", "/api/v1/shipping/labels/A%2F1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The document route sends the raw PDF bytes, whereas the acquire route sends the same bytes in
  // Base64.
  EXPECT_EQ(rec.Body, l.PDF);
  EXPECT_NE(rec.Header().Get("Content-Disposition").find(R"(filename="A_1-dhl.pdf")"), std::string::npos)
      << rec.Header().Get("Content-Disposition");
}

// A pickup order must be refused with the shipping fault's own status and code, and before
// anything is stored.
TEST_F(ShippingRouteTest, PickupOrderIsRefusedThroughTheShippingFaults) {
  testMode = false;
  shipment->pickup = true;
  auto rec = acquire(R"({"orderNumber":"A-4"})");
  EXPECT_EQ(rec.Code, 422) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "shipping.pickup_order");
  EXPECT_EQ(labels->Stores(), 0);
}

TEST_F(ShippingRouteTest, QueuedPurchase) {
  testMode = false;
  auto queue = std::make_shared<queueingQueue>();
  // Has to be set before the request, because serve copies deps when it is called.
  deps.Queue = queue;
  auto rec = acquire(R"({"orderNumber":"A-2","serviceLevel":"express","force":true})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The queued answer replaces the label view entirely; only the order, the flag and the job id
  // remain.
  EXPECT_EQ(rec.Body, R"({"orderNumber":"A-2","queued":true,"jobId":"job-7"})"
                      "\n");
  ASSERT_TRUE(queue->last);
  // The level, the operator trigger and the force flag have to pass from the request to the queue
  // unchanged.
  EXPECT_EQ(queue->last->Level, shipping::ServiceLevel::kExpress);
  EXPECT_EQ(queue->last->Trigger, shipping::Trigger::kOperator);
  EXPECT_TRUE(queue->last->Force);
}

// The purchase reports an error but is answered with 200, since the tracking number is already
// known and the operator needs it for recovery.
TEST_F(ShippingRouteTest, UnconfirmedPurchaseIsALabelWithItsProblem) {
  testMode = false;
  auto rec = acquire(R"({"orderNumber":"A-3"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  EXPECT_TRUE(v.Find("recoverable")->AsBool());
  EXPECT_EQ(v.Find("tracking")->Text(), "00340434161094042557");
  EXPECT_FALSE(v.Find("hasLabel")->AsBool());
  EXPECT_EQ(v.Find("labelBase64")->Text(), "");
  const auto* problem = v.Find("problem");
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->Find("code")->Text(), "shipping.shipment_unconfirmed");
  EXPECT_FALSE(problem->Find("number")->Text().empty());
  // The problem inside a label carries its code and help number but no request id.
  EXPECT_EQ(problem->Find("requestId"), nullptr);
}

TEST_F(ShippingRouteTest, RecoveryAndClaims) {
  // An empty body is accepted, and with no pending work orders is null and not an empty list.
  auto rec = serve("POST", "/api/v1/shipping/recovery", "");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"pending":0,"recovered":0,"withoutDocument":0,"failed":0,"unresolved":0,"orders":null})"
                      "\n");

  // The ages count from the fake clock, which does not move during the test: one claim is 5
  // minutes old, the other 11.
  ASSERT_TRUE(recovery->Claim(Context(), kAnalyticsPharmacy, "B-5", clock->Now() - std::chrono::minutes(5)).value());
  ASSERT_TRUE(recovery->Claim(Context(), kAnalyticsPharmacy, "B-11", clock->Now() - std::chrono::minutes(11)).value());
  rec = serve("POST", "/api/v1/shipping/recovery", R"({"stationId":"s1"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  EXPECT_EQ(v.Find("pending")->Int64().value(), 2);
  // The run settles neither claim, so both count as pending and unresolved and both orders are
  // listed.
  EXPECT_EQ(v.Find("unresolved")->Int64().value(), 2);
  EXPECT_EQ(v.Find("orders")->Items().size(), 2U);

  rec = serve("DELETE", "/api/v1/shipping/recovery/B-5");
  // At 5 minutes the purchase may still be running, so the claim is kept; at 11 minutes it can be
  // discarded, which leaves one pending entry.
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "shipping.claim_in_flight");
  rec = serve("DELETE", "/api/v1/shipping/recovery/B-11");
  EXPECT_EQ(rec.Code, 204) << rec.Body;
  EXPECT_EQ(recovery->Pending(Context(), kAnalyticsPharmacy).value().size(), 1U);

  shipping::Label receipt;
  receipt.Order = "B-7";
  receipt.Tracking = "T7";
  // A retained receipt is not a claim: it records a label that has a tracking number, so
  // discarding it is refused with a different code.
  ASSERT_FALSE(recovery->Retain(Context(), kAnalyticsPharmacy, receipt));
  rec = serve("DELETE", "/api/v1/shipping/recovery/B-7");
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "shipping.not_a_claim");
  // An order with nothing pending is also answered with 204.
  EXPECT_EQ(serve("DELETE", "/api/v1/shipping/recovery/none").Code, 204);
}

TEST_F(ShippingRouteTest, Operators) {
  auto rec = serve("GET", "/api/v1/shipping/operators");
  EXPECT_EQ(rec.Body, R"({"operators":[]})"
                      "\n");
  // A blank name is not stored and not treated as an error; only recorded tells the difference.
  EXPECT_EQ(serve("POST", "/api/v1/shipping/operators", R"({"operator":"   "})").Body, R"({"recorded":false})"
                                                                                       "\n");
  // Ben is recorded twice on purpose. Both calls report true, but the list below holds him once,
  // ahead of Anna, who was recorded before him.
  for (auto name : {"Anna", "Ben", "Ben"}) {
    rec =
        serve("POST", "/api/v1/shipping/operators", R"({"operator":")" + std::string(name) + R"(","stationId":"s1"})");
    EXPECT_EQ(rec.Body, R"({"recorded":true})"
                        "\n");
  }
  EXPECT_EQ(serve("GET", "/api/v1/shipping/operators").Body, R"({"operators":[{"name":"Ben"},{"name":"Anna"}]})"
                                                             "\n");
  // The rows are still there, so the 403 comes from the analytics permission alone.
  analytics = false;
  rec = serve("GET", "/api/v1/shipping/operators");
  EXPECT_EQ(rec.Code, 403);
  EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
}

}  // namespace
}  // namespace veltrano::httpapi
