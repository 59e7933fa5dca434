/*
 * Exercises the workflow test directly and the status, bulk, park and cancel routes through the
 * mux, down to what reaches the order source. StatusWrites uses in-memory fakes for the source and
 * the room configuration; StatusWriteHolds adds the real lock registry over a store to show what a
 * competing station causes. Dependencies are copied when an area is built, so a test changes deps_
 * first and creates the area afterwards. Queued answers and a gated source let the tests choose
 * results and the moment a client hangs up.
 */
#include "server/internal/httpapi/order_status_writes.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/httpapi/cachepending.h"
#include "server/internal/httpapi/gated_source_test.h"
#include "server/internal/httpapi/order_cancel.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::httpapi {
namespace {

using orders::Status;
using orders::testing::FakeSource;
using orders::testing::OrderIn;
using stations::Room;

// Unparsable text fails the test with the body shown and yields an empty value, because a function
// with a result cannot use ASSERT.
json::Value parsed(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v.has_value() ? *v : json::Value();
}

// Room configurations by room; a room without an entry enables nothing.
class fakeRoomConfig final : public RoomConfigService {
 public:
  Result<stations::RoomConfig> Config(const Context&, const tenant::ID&, Room room) override {
    // Recorded before the failure check, so read also lists rooms whose configuration could not be
    // delivered.
    read.push_back(room);
    if (failure) return Fail(failure);
    auto it = configs.find(room);
    return it == configs.end() ? stations::RoomConfig{} : it->second;
  }
  Result<stations::RoomConfig> Save(const Context&, const tenant::ID&, Room,
                                    const stations::SavedRoomConfig&) override {
    // Fails so that an unexpected save cannot pass unnoticed.
    return Fail(errors::New("not saved here"));
  }
  std::map<Room, stations::RoomConfig> configs;
  std::vector<Room> read;
  Error failure;
};

// intake sets RequireIntakeApproval, the flag that keeps a print room from skipping the approval.
stations::RoomConfig enabling(std::vector<Status> statuses, bool intake = false) {
  stations::RoomConfig c;
  c.Statuses = std::move(statuses);
  c.RequireIntakeApproval = intake;
  return c;
}

// Serves the orders area over deps with request contexts the test chooses.
struct ordersArea {
  // The routes get their own copy of deps. Later changes to the caller's struct do not reach them;
  // a new area is needed for that.
  explicit ordersArea(const OrdersDeps& deps) {
    routes = std::make_unique<areaRoutes>(
        [&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps)); });
  }
  // The base context is the caller's choice, so a test can give the handler a deadline or cancel
  // it mid-request.
  http::ResponseRecorder post(std::string_view target, std::string body, Context base = Context(),
                              std::string station_id = "") const {
    auto r = http::NewRequest("POST", target, std::move(body));
    r.Header.Set("Content-Type", "application/json");
    // The session is placed on the context directly, so no login takes part; it belongs to the
    // pharmacy set in routes at the time of the call.
    Context ctx = withCarriedSession(base, carriedSession{sessionOf(asWho::pharmacist, routes->pharmacy), "key"});
    // Without an id the context carries no station, which is a case of its own in the hold tests.
    if (!station_id.empty()) ctx = station::WithID(ctx, std::move(station_id));
    return http::ServeInProcess(*routes->mux, r.WithContext(ctx)).value();
  }
  std::unique_ptr<areaRoutes> routes;
};

class StatusWrites : public ::testing::Test {
 protected:
  // The room configuration starts empty and so enables nothing: a test of the single or bulk route
  // has to enable its target first, while parking works as it is.
  void SetUp() override {
    deps_.Source = source_;
    deps_.RoomConfig = rooms_;
    for (const char* n : {"A-1", "A-2", "A-3"}) source_->Put(OrderIn(n, Status::kConfirmed));
  }
  Result<bool> workflow(std::string_view room, Status target) {
    return workflowStatusAction(deps_, Context(), tenant::MustParse("apotheke"), room, target);
  }
  // Builds a fresh area per request, so whatever the test last put into deps_ applies.
  http::ResponseRecorder post(std::string_view target, std::string body, Context ctx = Context()) {
    return ordersArea(deps_).post(target, std::move(body), std::move(ctx));
  }

  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<fakeRoomConfig> rooms_ = std::make_shared<fakeRoomConfig>();
  OrdersDeps deps_;
};

TEST_F(StatusWrites, WorkflowTestConsultsTheOfferingRooms) {
  // Only shipping enables "delivered": office to filling offer it but do not enable it.
  rooms_->configs[Room::kShipping] = enabling({Status::kDelivered});
  rooms_->configs[Room::kQuickPrint] = enabling({Status::kInProcess});
  rooms_->configs[Room::kBatchPrint] = enabling({Status::kInProcess}, true);
  rooms_->configs[Room::kOffice] = enabling({Status::kInProcess});

  auto allowed = workflow("", Status::kDelivered);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  EXPECT_FALSE(*allowed);
  // The list shows both the order of the search and that it goes on past rooms that offer the
  // status without enabling it. Shipping comes last because it is the first to enable it.
  EXPECT_EQ(rooms_->read,
            (std::vector<Room>{Room::kOffice, Room::kQuickPrint, Room::kBatchPrint, Room::kFilling, Room::kShipping}));

  // Each case names a room, a target and the expected refusal code or skip answer. Room names are
  // matched exactly: "Office" with a capital is as unknown as "kitchen".
  struct Case {
    std::string room;
    Status target;
    std::string code;  // empty: allowed
    bool skip;
  } cases[] = {
      {"quick-print", Status::kInProcess, "", true},
      {"batch-print", Status::kInProcess, "", false},  // intake approval required there
      {"office", Status::kInProcess, "", false},
      {"", Status::kInProcess, "", false},  // a room found by search never skips
      {"filling", Status::kDelivered, "resource.precondition_failed", false},
      {"shipping", Status::kInProcess, "resource.precondition_failed", false},  // not offered there
      {"", Status::kOnHoldOther, "resource.precondition_failed", false},
      {"Office", Status::kInProcess, "request.invalid_parameter", false},
      {"kitchen", Status::kInProcess, "request.invalid_parameter", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room + " " + orders::String(c.target));
    auto got = workflow(c.room, c.target);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.skip);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
    }
  }

  // A configuration that cannot be read has to surface with its own code; answering that the
  // target is not allowed would hide the cause.
  stations::RoomError unreadable;
  unreadable.Code = std::string(stations::kCodeRoomHasNoInbox);
  rooms_->failure = unreadable;
  auto failed = workflow("", Status::kInProcess);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(apperr::HasCode(failed.error(), stations::kCodeRoomHasNoInbox)) << failed.error().Text();

  deps_.RoomConfig = nullptr;
  auto open = workflow("quick-print", Status::kInProcess);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(*open) << "without room configuration nothing skips intake approval";
}

TEST_F(StatusWrites, SingleWriteFromTheInbox) {
  rooms_->configs[Room::kOffice] = enabling({Status::kInProcess});
  // The queued answer replaces the fake's own result. FollowedBy is unrecognized and therefore has
  // no key in the expected body, just as viaDashboard, being false, has none.
  source_->answers.push_back(orders::StatusResult{.CachePending = true,
                                                  .Updated = true,
                                                  .Status = Status::kInProcess,
                                                  .Changed = true,
                                                  .FollowedBy = Status::kUnrecognized,
                                                  .Queued = true,
                                                  .JobID = "job-7"});
  // The template id is padded with blanks and the subject is empty on purpose: the id arrives
  // trimmed, the empty subject arrives as a present but empty value, and the missing mailText
  // arrives as no value.
  auto rec =
      post("/api/v1/orders/status", R"({"room":"office","orderNumber":"A-1","status":"inprocess","shopId":"s-1",)"
                                    R"("sendBcc":true,"mailTemplateId":" t-1 ","mailSubject":""})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"cachePending":true,"orderNumber":"A-1","attempted":true,"updated":true,"changed":true,)"
                      R"("status":"inprocess","queued":true,"jobId":"job-7"})"
                      "\n");
  // The pending mark is expected twice, in the row and as a response header.
  EXPECT_EQ(rec.Header().Get(std::string(kCachePendingHeader)), "1");
  ASSERT_EQ(source_->writes.size(), 1u);
  const orders::WriteOptions& o = source_->writes[0].Options;
  EXPECT_EQ(o.ShopID, "s-1");
  EXPECT_FALSE(o.SendMail);
  EXPECT_TRUE(o.SendBcc);
  EXPECT_EQ(o.MailTemplateID, "t-1");
  EXPECT_EQ(o.MailSubject, std::optional<std::string>(""));
  EXPECT_FALSE(o.MailText.has_value());
  // The office does not ask for the release; the next test shows the room that does.
  EXPECT_FALSE(o.RequireRelease);
}

TEST_F(StatusWrites, TheFillingRoomAsksForTheRelease) {
  rooms_->configs[Room::kFilling] = enabling({Status::kInProcess});
  int guarded = 0;
  // The guard counts its calls and always refuses. A count of 1 with no recorded write proves that
  // it runs before the source is reached.
  deps_.ReleaseGuard = [&](const Context&, const tenant::ID&, const orders::OrderNumber&) {
    ++guarded;
    return errors::New("not released");
  };
  auto rec = post("/api/v1/orders/status", R"({"room":"filling","orderNumber":"A-1","status":"inprocess"})");
  EXPECT_EQ(guarded, 1);
  EXPECT_NE(rec.Code, 200) << rec.Body;
  EXPECT_TRUE(source_->writes.empty());
}

TEST_F(StatusWrites, BadRequestsWriteNothing) {
  // Office enables kNew here, yet the case asking for "new" is refused: enabling a status does not
  // help where the room does not offer it.
  rooms_->configs[Room::kOffice] = enabling({Status::kInProcess, Status::kNew});
  // A subject of 1001 characters is refused as an invalid parameter.
  const std::string big(1001, 'x');
  struct Case {
    std::string route, body, code;
  } cases[] = {
      {"/api/v1/orders/park", R"({"orderNumbers":["A-1"],"room":"office"})", "request.invalid_parameter"},
      {"/api/v1/orders/status", R"({"orderNumber":"A-1","status":"inprocess","mailSubject":")" + big + R"("})",
       "request.invalid_parameter"},
      {"/api/v1/orders/status", R"({"orderNumber":"A-1","status":"new"})", "resource.precondition_failed"},
      {"/api/v1/orders/status", R"({"orderNumber":"A-1","status":"weird"})", "order.status_unknown"},
      {"/api/v1/orders/status", R"({"orderNumber":"","status":"inprocess"})", "validation.malformed"},
      {"/api/v1/orders/bulk-status", R"({"orderNumbers":["A-1"],"targetStatus":"canceled"})",
       "resource.precondition_failed"},
      {"/api/v1/orders/bulk-status", R"({"orderNumbers":["A-1"],"targetStatus":"confirmed","room":"office"})",
       "resource.precondition_failed"},
      {"/api/v1/orders/bulk-status", R"({"orderNumbers":["A-1","  "],"targetStatus":"inprocess"})",
       "validation.malformed"},
      {"/api/v1/orders/bulk-status", R"({"orderNumbers":[],"targetStatus":"inprocess"})", "validation.required"},
      {"/api/v1/orders/park", R"({"orderNumbers":["A-1","B\n2"]})", "validation.malformed"},
  };
  // The codes tell which check refused the request, so a case that fails for another reason than
  // intended is noticed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto rec = post(c.route, c.body);
    EXPECT_NE(rec.Code, 200);
    EXPECT_EQ(ErrorCode(rec), c.code) << rec.Body;
  }
  // Checked once after the loop: none of the requests may have written, including those whose
  // selection starts with the valid A-1.
  EXPECT_TRUE(source_->writes.empty());
}

TEST_F(StatusWrites, BulkPlansDistinctOrdersAndPassesTheShopIdOnlyForOne) {
  rooms_->configs[Room::kOffice] = enabling({Status::kInProcess});
  // Three mentions of A-1 collapse into one planned write and one row. As a single order remains,
  // the shop id is passed on.
  auto rec = post("/api/v1/orders/bulk-status",
                  R"({"orderNumbers":["A-1","A-1","A-1"],"targetStatus":"inprocess","shopId":"s-1"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"results":[{"orderNumber":"A-1","attempted":true,"updated":true,"changed":true,)"
                      R"("status":"inprocess"}],"updated":1})"
                      "\n");
  ASSERT_EQ(source_->writes.size(), 1u);
  EXPECT_EQ(source_->writes[0].Options.ShopID, "s-1");

  // The fake keeps its writes across requests, so they are cleared before the next count.
  source_->writes.clear();
  rec =
      post("/api/v1/orders/bulk-status", R"({"orderNumbers":["A-1","A-2"],"targetStatus":"inprocess","shopId":"s-1"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  ASSERT_EQ(source_->writes.size(), 2u);
  // With two distinct orders one shop id cannot belong to both, and neither write gets it.
  EXPECT_EQ(source_->writes[0].Options.ShopID, "");
  EXPECT_EQ(source_->writes[1].Options.ShopID, "");

  // Builds a park body with the orders C-1 to C-n; numbers(2) gives
  // {"orderNumbers":["C-1","C-2"]}.
  auto numbers = [](int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) list += (i > 1 ? ",\"C-" : "\"C-") + std::to_string(i) + "\"";
    return R"({"orderNumbers":[)" + list + "]}";
  };
  for (int i = 1; i <= 21; ++i) source_->Put(OrderIn("C-" + std::to_string(i), Status::kInProcess));
  source_->writes.clear();
  // One order over the limit of 20 refuses the whole selection with 422. It is not shortened to
  // the first 20, as the empty list of writes shows.
  rec = post("/api/v1/orders/park", numbers(21));
  EXPECT_EQ(rec.Code, 422) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "order.too_many");
  EXPECT_EQ(ErrorParams(rec.Body), R"({"count":21,"limit":20})");
  EXPECT_TRUE(source_->writes.empty());
  // Exactly 20 orders pass, which fixes the limit as inclusive.
  rec = post("/api/v1/orders/park", numbers(20));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(parsed(rec.Body).Find("updated")->Text(), "20");
  ASSERT_EQ(source_->writes.size(), 20u);
  EXPECT_EQ(source_->writes[0].Target, Status::kOnHoldOther);
  EXPECT_FALSE(source_->writes[0].Options.SkipIntakeApproval);
}

TEST_F(StatusWrites, FailedOrdersBecomeTheirRows) {
  // Sets up three different outcomes: A-1 takes the queued answer, A-2 is complete and may not be
  // parked, and A-9 was never put into the source.
  source_->Put(OrderIn("A-2", Status::kComplete));
  source_->answers.push_back(orders::StatusResult{.Updated = true,
                                                  .Status = Status::kOnHoldOther,
                                                  .Changed = true,
                                                  .FollowedBy = Status::kOnHoldFeedback,
                                                  .FollowUpErr = orders::OrderError("order.status_pending").ToError()});
  auto rec = post("/api/v1/orders/park", R"({"orderNumbers":["A-1","A-2","A-9"]})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const json::Value v = parsed(rec.Body);
  const auto& rows = v.Find("results")->Items();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Find("followedBy")->Text(), "onhold_feedback");
  EXPECT_EQ(rows[0].Find("followUpError")->Find("code")->Text(), "order.status_pending");
  // A refused transition counts as attempted, unlike an order the time budget did not reach.
  EXPECT_TRUE(rows[1].Find("attempted")->AsBool());
  EXPECT_FALSE(rows[1].Find("updated")->AsBool());
  EXPECT_EQ(rows[1].Find("error")->Find("code")->Text(), "order.status_transition_invalid");
  // Embedded problems carry no request id of their own.
  EXPECT_EQ(rows[1].Find("error")->Find("requestId"), nullptr);
  EXPECT_EQ(rows[2].Find("error")->Find("code")->Text(), "order.not_found");
  // A-1 counts as updated although its follow-up failed; the two refused orders do not.
  EXPECT_EQ(v.Find("updated")->Text(), "1");
  EXPECT_EQ(v.Find("notAttempted"), nullptr);
}

TEST_F(StatusWrites, SelectionsStartWritesOnlyWithRoomInTheBudget) {
  // The boundary follows from the 2 seconds of reserve and the 15 seconds a further write needs:
  // 18 leaves 16 and starts, 17 leaves no more than 15 and does not.
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> budget;
    int attempted;
  } cases[] = {
      {"default budget", std::chrono::seconds(120), 3},
      {"18 s", std::chrono::seconds(18), 3},
      {"17 s", std::chrono::seconds(17), 0},
      {"no deadline", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_->writes.clear();
    Context ctx;
    CancelFunc cancel = [] {};
    // Without a budget the context keeps no deadline, and then the selection is not limited by
    // time.
    if (c.budget) std::tie(ctx, cancel) = WithTimeout(Context(), *c.budget);
    auto rec = post("/api/v1/orders/park", R"({"orderNumbers":["A-1","A-2","A-3"]})", ctx);
    cancel();
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(static_cast<int>(source_->writes.size()), c.attempted);
    const json::Value v = parsed(rec.Body);
    const auto& rows = v.Find("results")->Items();
    ASSERT_EQ(rows.size(), 3u);
    // Rows keep the order of the request, so the attempted ones come first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].Find("attempted")->AsBool(), i < c.attempted);
    if (c.attempted == 0) {
      EXPECT_EQ(rows[0].Marshal(), R"({"orderNumber":"A-1","attempted":false,"updated":false,"changed":false})");
      EXPECT_EQ(v.Find("notAttempted")->Text(), "3");
    } else {
      EXPECT_EQ(v.Find("notAttempted"), nullptr);
    }
  }
  // The reserve keeps the request's deadline 2 s ahead.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(60));
  auto [reserve, stop] = withinStatusAnswerReserve(ctx);
  EXPECT_EQ(*ctx.Deadline() - *reserve.Deadline(), kStatusAnswerReserve);
  stop();
  // Nearly the whole minute is left at this point, so the refusal stems from the cancelled context
  // and not from the remaining time.
  EXPECT_FALSE(roomForAnotherStatusWrite(reserve));
  cancel();
}

// The same write runs once per room, and the client hangs up while the source holds it at the
// gate. The shipping write goes through; the office write sees its context end.
TEST_F(StatusWrites, HandOverWritesOutliveTheClient) {
  for (const char* room : {"shipping", "office"}) {
    SCOPED_TRACE(room);
    auto gated = std::make_shared<gatedSource>();
    gated->held = true;
    gated->Put(OrderIn("A-1", Status::kManufactured));
    deps_.Source = gated;
    // Without room configuration both rooms accept "delivered", so the runs differ only in how
    // they hand the write over.
    deps_.RoomConfig = nullptr;
    const bool handsOver = std::string_view(room) == "shipping";
    auto [client, hangUp] = WithCancel(Context());
    // Filled by the request thread and read after join, which is what makes the access orderly.
    std::optional<http::ResponseRecorder> rec;
    const ordersArea area(deps_);
    std::thread request([&, room] {
      rec = area.post("/api/v1/orders/status",
                      std::string(R"({"orderNumber":"A-1","status":"delivered","room":")") + room + R"("})", client);
    });
    // The order matters: the write must have reached the gate before the client hangs up, and the
    // gate opens after that. Hanging up earlier could end the request before it reached the
    // source.
    gated->awaitEntered();
    hangUp();
    gated->release();
    request.join();
    EXPECT_EQ(gated->endedBeforeWrite, !handsOver);
    // The shipping write carries the mark for not waiting on the partner; the office write waits.
    EXPECT_EQ(gated->waits, !handsOver);
    // The client's context has no deadline, so one seen by the source comes from the limit for
    // detached writes.
    EXPECT_EQ(gated->deadline.has_value(), handsOver);
    if (handsOver) {
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Code, 200) << rec->Body;
      EXPECT_EQ(gated->writes.size(), 1u);
    }
  }
}

// The bulk route over the real lock registry of a private pharmacy.
class StatusWriteHolds : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up may skip or fail the test, and a return from it does not end this function;
    // going on would use a store that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    deps_.Locks = std::make_shared<stations::LockRegistry>(
        stations::NewLockRegistry(repository::stations::NewOrderLocks(store_),
                                  [n = std::make_shared<std::atomic<int>>(0)]() -> Result<std::string> {
                                    return "token-" + std::to_string(++*n);
                                  }));
    deps_.LockIdentity = [](const Context&, const tenant::ID&, std::string_view id) {
      return LockIdentity{"Theke " + std::string(id), "u-1", "Anna"};
    };
    deps_.Source = source_;
    for (const char* n : {"A-1", "A-2", "A-3"}) source_->Put(OrderIn(n, Status::kConfirmed));
    // Built once the dependencies are complete, since the area copies them.
    area_ = std::make_unique<ordersArea>(deps_);
    // Requests have to run as the store's private pharmacy, or the locks would belong to another
    // tenant.
    area_->routes->pharmacy = tenant_;
  }
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  OrdersDeps deps_;
  std::unique_ptr<ordersArea> area_;
};

TEST_F(StatusWriteHolds, AnOrderHeldElsewhereFailsOnlyItsRow) {
  // Station st-b takes A-2 before st-a sends its selection, so the middle order meets a foreign
  // hold while its neighbours are free.
  auto claim =
      area_->post("/api/v1/orders/locks/claim", R"({"step":"filling","orderNumbers":["A-2"]})", Context(), "st-b");
  ASSERT_EQ(claim.Code, 200) << claim.Body;
  auto rec = area_->post("/api/v1/orders/park", R"({"orderNumbers":["A-1","A-2","A-3"]})", Context(), "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const json::Value v = parsed(rec.Body);
  const auto& rows = v.Find("results")->Items();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].Find("updated")->AsBool());
  // The held order counts as attempted, and its problem names the holding station so that the user
  // can be told where the order is.
  EXPECT_TRUE(rows[1].Find("attempted")->AsBool());
  EXPECT_EQ(rows[1].Find("error")->Find("code")->Text(), "station.order_held");
  EXPECT_EQ(rows[1].Find("error")->Find("params")->Find("stationId")->Text(), "st-b");
  EXPECT_TRUE(rows[2].Find("updated")->AsBool());
  EXPECT_EQ(v.Find("updated")->Text(), "2");
  ASSERT_EQ(source_->writes.size(), 2u);

  // The single route answers the holder instead; a request without a station is refused as well.
  rec = area_->post("/api/v1/orders/status", R"({"orderNumber":"A-2","status":"inprocess"})");
  EXPECT_EQ(rec.Code, 409) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "station.order_held");
  EXPECT_EQ(source_->writes.size(), 2u);

  // Cancelling runs under the same hold, order by order.
  class canceller final : public orders::Canceller {
   public:
    // Succeeds for any order and notes it, so an order absent from cancelled was stopped before
    // the canceller was asked.
    Error CancelOrder(const Context&, const tenant::ID&, const orders::CancelTarget& t,
                      const orders::CancelOptions&) override {
      cancelled.push_back(t.Number.String());
      return Error();
    }
    std::vector<std::string> cancelled;
  };
  auto cancels = std::make_shared<canceller>();
  deps_.Cancel.Canceller = cancels;
  // Returns at once, so pauses made through this hook cost the test no time.
  deps_.Cancel.Sleep = [](const Context&, time::Duration) { return Error(); };
  // A new area is required: area_ copied the dependencies before the canceller was set. The lock
  // registry is shared through its pointer, so the hold of st-b on A-2 is still in force.
  ordersArea area(deps_);
  area.routes->pharmacy = tenant_;
  rec = area.post("/api/v1/orders/cancel", R"({"entries":[{"orderNumber":"A-1"},{"orderNumber":"A-2"}]})", Context(),
                  "st-a");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const json::Value answer = parsed(rec.Body);
  EXPECT_EQ(answer.Find("results")->Items()[1].Find("error")->Find("code")->Text(), "station.order_held");
  EXPECT_EQ(answer.Find("cancelled")->Text(), "1");
  // The held order never reached the canceller, and its refusal did not undo the cancellation of
  // A-1.
  EXPECT_EQ(cancels->cancelled, std::vector<std::string>{"A-1"});
}

}  // namespace
}  // namespace veltrano::httpapi
