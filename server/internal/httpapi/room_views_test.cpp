/*
 * Checks how rooms are described, which orders a room is given, and what the room order routes
 * answer. The fakes here hand back whatever the test put in their public fields and ignore the
 * tenant. A test fills them, places them in a StationsDeps, and then either calls
 * workflowRoomOrders directly or sends a request to routes mounted by RegisterStations. Because
 * the fakes are held by shared pointers, a test can change their fields between two calls and the
 * next call sees the change. Rows are built by rowOf and compared by order number through
 * numbersOf.
 */
#include "server/internal/httpapi/room_views.h"

#include <set>

#include <gtest/gtest.h>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/json/value.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/room_orders.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Returns the same rows whatever room and statuses are asked for, so a row missing from a result
// was dropped by the selection and not by this reader.
class fakeRooms final : public RoomOrderReader {
 public:
  Result<std::vector<stations::Order>> RoomOrders(const Context&, const tenant::ID&, stations::Room,
                                                  const std::vector<orders::Status>& statuses) override {
    // Counted so that a test can prove the reader was not reached at all.
    ++calls;
    asked = statuses;
    return rows;
  }
  std::vector<stations::Order> rows;
  std::vector<orders::Status> asked;
  int calls = 0;
};

class policyOf final : public WorkflowReader {
 public:
  // The policy is handed out by value at call time, so a test may replace or edit the field
  // between selections.
  Result<workflow::Policy> Workflow(const Context&, const tenant::ID&) override { return policy; }
  workflow::Policy policy = workflow::Defaults();
};

class fakePlans final : public BatchProductionPlanner {
 public:
  // Plans are keyed by order number, and the orders passed in are ignored, so a plan exists for an
  // order just because the test wrote one.
  Result<std::map<std::string, stations::BatchProductionPlan>> Plans(const Context&, const tenant::ID&,
                                                                     const std::vector<stations::Order>&) override {
    return plans;
  }
  std::map<std::string, stations::BatchProductionPlan> plans;
};

class approvalsOf final : public OrderIntakeApprovals {
 public:
  Result<orders::IntakeApproval> Approval(const Context&, const tenant::ID&, const orders::Order&) override {
    return orders::IntakeApproval{};
  }
  // Ignores the flag and the policy and takes the same path as Approvals, so both list methods
  // give the same answer for the same orders.
  Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context& ctx, const tenant::ID& t, bool,
                                                            const workflow::Policy&,
                                                            const std::vector<orders::Order>& list) override {
    return Approvals(ctx, t, list);
  }
  Result<orders::IntakeApproval> Approve(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                         const ReleaseApprover&) override {
    return orders::IntakeApproval{};
  }
  Result<bool> Enabled(const Context&, const tenant::ID&) override { return true; }
  Result<std::vector<orders::IntakeApproval>> Approvals(const Context&, const tenant::ID&,
                                                        const std::vector<orders::Order>& list) override {
    std::vector<orders::IntakeApproval> out;
    for (const auto& o : list) {
      orders::IntakeApproval a;
      // One approval is added per order, in the order of the list, so approval i belongs to order
      // i. With required holding "F-1" and the list F-1, F-2, the flags are true, false.
      a.Required = required.contains(o.Number.String());
      out.push_back(a);
    }
    return out;
  }
  std::set<std::string> required;
};

// Builds a paid order with an accepted prescription, so that rows of a test differ just in number,
// status and channel. CreatedAt, ValueKnown and DeliveryMethod keep their defaults, which the
// tests of left-out fields rely on.
stations::Order rowOf(std::string number, orders::Status status, stations::Channel channel) {
  stations::Order o;
  o.Number = std::move(number);
  // Uses o.Number because the parameter was moved from on the line before. Two rows with the same
  // number get the same ID too.
  o.ID = "shop-" + o.Number;
  o.Reservation = status;
  o.Channel = channel;
  o.Payment = orders::PaymentStatus::kPaid;
  o.Prescription = orders::PrescriptionStatus::kOk;
  o.DisplayName = "Anna";
  return o;
}

std::vector<std::string> numbersOf(const Result<std::vector<stations::Order>>& rows) {
  std::vector<std::string> out;
  // A failed selection becomes a single entry in angle brackets, so a comparison fails with the
  // error text in its message and the empty result is not dereferenced.
  if (!rows.has_value()) return {"<" + rows.error().Text() + ">"};
  for (const auto& r : *rows) out.push_back(r.Number);
  return out;
}

TEST(RoomViews, RoomListAndTheOfficeMailSteps) {
  const roomListView list = roomListViewOf();
  // Asserted rather than expected, since the first two rooms are read by index further down.
  ASSERT_EQ(list.rooms.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& r : list.rooms) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"office", "quick-print", "batch-print", "filling", "shipping", "pickup"}));
  EXPECT_EQ(list.documents.size(), 7u);
  EXPECT_EQ(list.orderStatuses.size(), 12u);
  EXPECT_EQ(list.orderStatuses.front(), "new");
  const roomView& office = list.rooms[0];
  EXPECT_TRUE(office.handlesOrders);
  EXPECT_EQ(office.mailSteps,
            (std::vector<std::string>{"status", "cancel", "prescription-accept", "prescription-reject"}));
  // The three mail lists narrow from one to the next: "status" has no template step, and "cancel"
  // alone has a step per delivery.
  EXPECT_EQ(office.mailTemplateSteps,
            (std::vector<std::string>{"cancel", "prescription-accept", "prescription-reject"}));
  EXPECT_EQ(office.mailDeliverySteps, std::vector<std::string>{"cancel"});
  for (const auto& r : list.rooms) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(r.documents.size(), 7u);
    // Actions and targets go together: a room has both or neither.
    EXPECT_EQ(r.completionActions.empty(), r.completionTargets.empty());
  }
  EXPECT_FALSE(list.rooms[1].handlesOrders);
}

// Renders one configuration for four rooms, so differences between the bodies come from the room
// alone.
TEST(RoomViews, ConfigViewMembersPerRoom) {
  stations::RoomConfig config;
  config.Documents = {{stations::Document::kLabel, true}};
  config.PluginDocuments = {{"plugin:extra", false}};
  config.MailDefaults = {{"status", stations::MailDefault{true, false, std::nullopt}}};
  // The wanted text is a part of the body. For the filling room it runs from the opening to the
  // closing brace and so pins the whole object, including the plugin document listed beside the
  // built-in one. The closing braces of the shipping text show that it has no "bulk" member.
  struct Case {
    stations::Room room;
    std::string want;
  } cases[] = {
      {stations::Room::kFilling,
       R"({"room":"filling","documents":{"label":true,"plugin:extra":false},"statuses":[],"completionStatuses":{},)"
       R"("mailDefaults":{"status":{"sendMail":true,"sendBcc":false,"templateId":"","deliveryTemplates":[]}}})"},
      {stations::Room::kOffice, R"("skipConfirmation":{"single":false,"bulk":false})"},
      {stations::Room::kShipping, R"("skipConfirmation":{"single":false}})"},
      {stations::Room::kQuickPrint, R"({"requireIntakeApproval":false,"room":"quick-print")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(stations::String(c.room));
    const std::string body = httpresponse::EncodeJSON(roomConfigViewOf(c.room, config)).value();
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
  }
  // The quick-print room has no confirmation settings, so the member is left out instead of being
  // written with false values.
  EXPECT_EQ(httpresponse::EncodeJSON(roomConfigViewOf(stations::Room::kQuickPrint, config)).value().find("skip"),
            std::string::npos);
}

TEST(RoomOrders, SelectionPerRoom) {
  auto rooms = std::make_shared<fakeRooms>();
  auto policy = std::make_shared<policyOf>();
  StationsDeps deps;
  deps.Rooms = rooms;
  deps.Workflow = policy;
  const tenant::ID pharmacy = tenant::MustParse("apotheke");

  // An empty shipping list asks nobody.
  policy->policy.Shipping.Statuses = std::vector<std::string>{};
  // The result is dereferenced directly, so this also needs the call to succeed: an empty
  // selection is an empty list, not an error.
  EXPECT_TRUE(workflowRoomOrders(Context(), deps, pharmacy, stations::Room::kShipping)->empty());
  EXPECT_EQ(rooms->calls, 0);

  // Puts back the defaults, as the step above emptied the shipping statuses.
  policy->policy = workflow::Defaults();
  policy->policy.Shipping.Statuses = std::vector<std::string>{"pickupready", "manufactured"};
  policy->policy.Shipping.Deliveries = std::vector<std::string>{"pickup", "shipping", "unknown", "machine"};
  // A-1 is a pickup order and is dropped from shipping although the policy's deliveries name
  // "pickup". The two A-2 rows share number and ID and differ in status, which makes them
  // duplicates.
  rooms->rows = {rowOf("A-1", orders::Status::kManufactured, stations::Channel::kPickup),
                 rowOf("A-2", orders::Status::kManufactured, stations::Channel::kShipping),
                 rowOf("A-2", orders::Status::kPickupReady, stations::Channel::kShipping)};
  auto shipping = workflowRoomOrders(Context(), deps, pharmacy, stations::Room::kShipping);
  EXPECT_EQ(numbersOf(shipping), std::vector<std::string>{"A-2"});
  // The kept row is the manufactured one because the reader returned it first. The policy names
  // "pickupready" first, so its order does not decide which duplicate stays.
  EXPECT_EQ((*shipping)[0].Reservation, orders::Status::kManufactured) << "the first row stays";

  // A word of the policy that names no status ends the selection.
  policy->policy.Pickup.Statuses = std::vector<std::string>{"Manufactured"};
  // The lower-case "manufactured" was accepted above, so the capital letter alone makes this word
  // unknown: status words are matched with their case.
  auto refused = workflowRoomOrders(Context(), deps, pharmacy, stations::Room::kPickup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(refused.error(), "order.status_unknown")) << refused.error().Text();

  // The print rooms have no inbox.
  auto print = workflowRoomOrders(Context(), deps, pharmacy, stations::Room::kQuickPrint);
  ASSERT_FALSE(print.has_value());
  // The code is looked up after stationFault has translated the error, whereas the status error
  // above carries its code as returned.
  EXPECT_TRUE(apperr::HasCode(stationFault(print.error()), "station.room_has_no_inbox"));
}

TEST(RoomOrders, FillingHoldsBackUnsignedIntake) {
  auto rooms = std::make_shared<fakeRooms>();
  auto intake = std::make_shared<approvalsOf>();
  StationsDeps deps;
  // No workflow reader and no approvals are set; the filling room must still answer, and with no
  // approvals it holds nothing back.
  deps.Rooms = rooms;
  rooms->rows = {rowOf("F-1", orders::Status::kConfirmed, stations::Channel::kShipping),
                 rowOf("F-2", orders::Status::kConfirmed, stations::Channel::kShipping)};
  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  EXPECT_EQ(numbersOf(workflowRoomOrders(Context(), deps, pharmacy, stations::Room::kFilling)),
            (std::vector<std::string>{"F-1", "F-2"}));
  deps.Intake = intake;
  // F-1 now needs an approval and the fake sets nothing else on it, so it counts as not yet
  // signed. F-2 needs none and stays, with the rows unchanged from the first call.
  intake->required = {"F-1"};
  EXPECT_EQ(numbersOf(workflowRoomOrders(Context(), deps, pharmacy, stations::Room::kFilling)),
            std::vector<std::string>{"F-2"});
}

TEST(RoomOrders, RouteViewsQueueAndPendingWrites) {
  auto rooms = std::make_shared<fakeRooms>();
  auto plans = std::make_shared<fakePlans>();
  auto writes = std::make_shared<FakeWriteQueue>();
  StationsDeps deps;
  deps.Rooms = rooms;
  deps.Writes = writes;
  // The two orders differ on purpose: F-1 has a creation time and a plan that covers it, F-2 has
  // neither but has a write waiting.
  stations::Order covered = rowOf("F-1", orders::Status::kConfirmed, stations::Channel::kShipping);
  covered.CreatedAt = time::Date(2026, 3, 1, 12, 0, 0);
  stations::Order empty = rowOf("F-2", orders::Status::kConfirmed, stations::Channel::kShipping);
  rooms->rows = {covered, empty};
  writes->jobs = {jobOf("job-1", zeredivawrites::kOrderStatus, "F-2")};
  // Both plans carry the same true flag and one match. The counts differ, 2 and 5 for F-1 against
  // 0 and 0 for F-2, and that decides which order goes to the queue.
  plans->plans = {{"F-1", {true, {{"B-7", "Regal 2", "Blüte", 2, 5}}}}, {"F-2", {true, {{"B-8", "", "", 0, 0}}}}};

  // The routes get their own copy of deps, so setting the planner later does not reach them and a
  // second registration is needed.
  const areaRoutes withoutPlanner =
      areaRoutes([&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(deps)); });
  // The filling room cannot be split into queue and orders without a planner, so the route fails
  // instead of listing the orders unsplit.
  EXPECT_EQ(ErrorCode(withoutPlanner.serve("GET", "/api/v1/rooms/filling/orders")), "internal.unavailable");
  auto rec = withoutPlanner.serve("GET", "/api/v1/rooms/office/orders");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The office works without a planner and still writes the queue, as an empty array and not as
  // null or a missing member.
  EXPECT_NE(rec.Body.find("\"queue\":[]"), std::string::npos) << rec.Body;
  EXPECT_EQ(ErrorCode(withoutPlanner.serve("GET", "/api/v1/rooms/batch-print/orders")), "station.room_has_no_inbox");

  deps.Plans = plans;
  const areaRoutes routes =
      areaRoutes([&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(deps)); });
  rec = routes.serve("GET", "/api/v1/rooms/filling/orders");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto view = json::Parse(rec.Body).value();
  ASSERT_EQ(view.Find("queue")->Items().size(), 1u);
  const json::Value& queued = view.Find("queue")->Items()[0];
  EXPECT_EQ(queued.Find("orderNumber")->Text(), "F-1");
  // Just the presence is checked, since the test fixes no time for the route and the number of
  // days would change.
  EXPECT_NE(queued.Find("ageDays"), nullptr);
  ASSERT_EQ(view.Find("orders")->Items().size(), 1u) << "matches of 0 packages stay in the order list";
  const json::Value& row = view.Find("orders")->Items()[0];
  EXPECT_EQ(row.Find("orderNumber")->Text(), "F-2");
  // F-2 has no creation time, so both the time and the age derived from it are left out.
  EXPECT_EQ(row.Find("createdAt"), nullptr);
  EXPECT_EQ(row.Find("ageDays"), nullptr);
  // The value is left out as ValueKnown was not set, so an unknown value cannot be mistaken for 0.
  EXPECT_EQ(row.Find("value"), nullptr);
  EXPECT_EQ(row.Find("paymentStatus")->Text(), "paid");
  EXPECT_EQ(row.Find("channel")->Text(), "shipping");
  // The waiting job is joined to the row by its order number, F-2.
  EXPECT_EQ(row.Find("pendingWrite")->Find("jobId")->Text(), "job-1");
}

TEST(RoomViews, AgeDaysRoundDownAndGoNegativeForTheFuture) {
  stations::Order o = rowOf("A-1", orders::Status::kNew, stations::Channel::kPickup);
  o.CreatedAt = time::Date(2026, 3, 10, 12, 0, 0);
  // 47 hours have passed, one short of two days, so the age is 1.
  EXPECT_EQ(roomOrderRowViewOf(o, time::Date(2026, 3, 12, 11, 0, 0)).ageDays, 1);
  // One hour before creation gives -1. Division that cuts toward zero would give 0 and hide that
  // the date lies ahead.
  EXPECT_EQ(roomOrderRowViewOf(o, time::Date(2026, 3, 10, 11, 0, 0)).ageDays, -1);
  // Value is shown just when this flag is set, so both are needed here.
  o.ValueKnown = true;
  o.Value = 12.5;
  o.DeliveryMethod = "DHL";
  const roomOrderRowView v = roomOrderRowViewOf(o, time::Date(2026, 3, 12, 11, 0, 0));
  EXPECT_EQ(v.value, 12.5);
  // The delivery method fills both the value and the label, unchanged.
  EXPECT_EQ(v.deliveryValue, "DHL");
  EXPECT_EQ(v.deliveryLabel, "DHL");
}

}  // namespace
}  // namespace veltrano::httpapi
