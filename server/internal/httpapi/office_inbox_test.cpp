/*
 * Exercises the office inbox mostly through its registered routes, with fakes in place of the
 * stored list, the refresher, the workflow, the approvals and the room configuration. The fakes
 * count their calls and can be told to fail, which lets the tests prove the order of the steps and
 * not just the answers. The judgement and the natural order of numbers are called directly. Where
 * time matters the dates are built back from one fixed instant, and the golden test also sets the
 * server clock to it, so ages do not depend on the day of the run.
 */
#include "server/internal/httpapi/office_inbox.h"

#include <map>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/office_inbox_test.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/orders_routes_test.h"

namespace veltrano::httpapi {
namespace {

namespace zw = zeredivawrites;

// Noon, so that whole days counted back from here land on noon as well: daysAgo(30) is
// 2026-02-18T12:00:00Z.
const time::Time kNow = time::Date(2026, 3, 20, 12, 0, 0);

time::Time daysAgo(int days) { return kNow.Add(-std::chrono::hours(24) * days); }

// The delivery type follows the channel, so a plain pickup row has "PICKUP" as its source delivery
// value; a test that needs a mismatch overwrites it. Without a created argument the row has no
// date and therefore no age.
orders::OfficeRow rowOf(std::string_view number, orders::Status status, orders::Channel channel,
                        time::Time created = {}) {
  orders::OfficeRow r;
  r.Number = orders::ParseOrderNumber(number).value();
  r.Status = status;
  r.Channel = channel;
  r.CreatedAt = created;
  r.DeliveryType = channel == orders::Channel::kPickup     ? "PICKUP"
                   : channel == orders::Channel::kShipping ? "STANDARD"
                                                           : "";
  return r;
}

// Offers the whole-inbox read besides the stored list.
class fakeInbox final : public fakeOffice, public OfficeInboxReader {
 public:
  // Having both bases makes the dynamic_cast in officeInboxOf succeed, so rows come from here and
  // not from the plain list read. Rows and options are copied into the result, because the writer
  // moves the options out and the routes are served several times.
  Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> OfficeInbox(
      const Context&, const tenant::ID&, time::Time) override {
    ++calls;
    if (failure) return Fail(failure);
    return std::pair{rows, options};
  }
  std::vector<orders::DeliveryOption> options;
};

class fakeRefresher final : public OfficeOrderRefresher {
 public:
  // The call is counted even when it fails, so a test can tell a failed refresh from one that was
  // never tried.
  Error InvalidateOffice(const Context&, const tenant::ID&) override {
    ++calls;
    return failure;
  }
  Error failure;
  int calls = 0;
};

class fakeWorkflow final : public WorkflowReader {
 public:
  explicit fakeWorkflow(workflow::Policy p) : policy(std::move(p)) {}
  Result<workflow::Policy> Workflow(const Context&, const tenant::ID&) override { return policy; }
  workflow::Policy policy;
};

// Only ApprovalsWith looks at states; the other reads answer blank approvals. A test that sees a
// required approval has therefore gone through the batch call.
class fakeIntake final : public OrderIntakeApprovals {
 public:
  Result<orders::IntakeApproval> Approval(const Context&, const tenant::ID&, const orders::Order&) override {
    return orders::IntakeApproval{};
  }
  Result<std::vector<orders::IntakeApproval>> Approvals(const Context&, const tenant::ID&,
                                                        const std::vector<orders::Order>& list) override {
    return std::vector<orders::IntakeApproval>(list.size());
  }
  Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context&, const tenant::ID&, bool on,
                                                            const workflow::Policy&,
                                                            const std::vector<orders::Order>& list) override {
    ++withCalls;
    // asked holds the orders of the latest call only, while withCalls adds up over the whole test.
    asked.clear();
    std::vector<orders::IntakeApproval> out;
    for (const auto& o : list) {
      asked.push_back(o.Number.String());
      auto it = states.find(o.Number.String());
      // The switch wins over a stored state: when on is false, even an order listed in states gets
      // a blank approval. Orders without an entry get one too, so the answer keeps one item per
      // order.
      out.push_back(on && it != states.end() ? it->second : orders::IntakeApproval{});
    }
    // Drops the last approval to break the rule of one answer per order, which the judgement has
    // to notice.
    if (shortAnswer && !out.empty()) out.pop_back();
    return out;
  }
  Result<orders::IntakeApproval> Approve(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                         const ReleaseApprover&) override {
    return orders::IntakeApproval{};
  }
  Result<bool> Enabled(const Context&, const tenant::ID&) override { return enabled; }

  bool enabled = true;
  bool shortAnswer = false;
  std::map<std::string, orders::IntakeApproval> states;
  std::vector<std::string> asked;
  int withCalls = 0;
};

class fakeRooms final : public RoomConfigService {
 public:
  Result<stations::RoomConfig> Config(const Context&, const tenant::ID&, stations::Room room) override {
    // The failure applies to whichever room is asked first. Only the office room has statuses, so
    // status targets in an answer can only come from that room.
    if (failure) return Fail(failure);
    stations::RoomConfig c;
    if (room == stations::Room::kOffice) c.Statuses = {orders::Status::kConfirmed, orders::Status::kOnHoldOther};
    return c;
  }
  Result<stations::RoomConfig> Save(const Context&, const tenant::ID&, stations::Room,
                                    const stations::SavedRoomConfig&) override {
    return stations::RoomConfig{};
  }
  Error failure;
};

// The routes own a copy of deps. The fakes behind its shared pointers stay shared, so changing a
// fake's failure reaches routes already built, but assigning another service to deps does not;
// such a test has to call this again.
areaRoutes inboxRoutes(const OrdersDeps& deps) {
  return areaRoutes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps)); });
}

std::shared_ptr<time::FakeClock> clockAt(time::Time t) { return std::make_shared<time::FakeClock>(t); }

// Only for a refusal body: the result of Find is used unchecked, so a successful answer without
// "error" would break here. errorParams checks only the last step, since a refusal may come
// without params.
std::string errorCode(const std::string& body) {
  auto v = json::Parse(body).value();
  return v.Find("error")->Find("code")->Text();
}

std::string errorParams(const std::string& body) {
  auto v = json::Parse(body).value();
  const json::Value* p = v.Find("error")->Find("params");
  return p ? p->Marshal() : "";
}

// Takes both shapes in the answer: "orders" holds objects with an orderNumber, while "ready",
// "stale" and "pickupReady" hold plain strings.
std::vector<std::string> numbersIn(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.Items()) out.push_back(item.IsString() ? item.Text() : item.Find("orderNumber")->Text());
  return out;
}

std::vector<std::string> orderNumbers(const std::string& body) {
  // The parsed value is a temporary that lives until the end of this statement, which is enough
  // because numbersIn returns copies.
  return numbersIn(*json::Parse(body).value().Find("orders"));
}

using Names = std::vector<std::string>;

// Sends each bad query to both routes and then checks that neither the reader nor the refresher
// was called. This protects the rule that a refused refresh must not throw away the stored list.
TEST(OfficeInbox, QueryRefusalsComeBeforeTheReaderAndTheRefresh) {
  auto office = std::make_shared<fakeInbox>();
  office->rows = {rowOf("A-1", orders::Status::kNew, orders::Channel::kPickup, daysAgo(1))};
  auto refresher = std::make_shared<fakeRefresher>();
  OrdersDeps deps;
  deps.Office = office;
  deps.OfficeRefresh = refresher;
  const areaRoutes routes = inboxRoutes(deps);

  struct Case {
    std::string query, code, params;
  };
  const std::string invalid = "request.invalid_parameter";
  const auto param = [](std::string_view name) { return R"({"parameter":")" + std::string(name) + R"("})"; };
  // maxAgeDays has its own refusal with the bounds; minAgeDays out of range gets the general one
  // with only its name.
  const std::string range = R"({"field":"maxAgeDays","max":36500,"min":0})";
  const std::vector<Case> cases = {
      {"maxAgeDays=3x", invalid, param("maxAgeDays")},
      {"maxAgeDays=-1", "validation.out_of_range", range},
      {"maxAgeDays=36501", "validation.out_of_range", range},
      {"ready=true", invalid, param("status")},
      {"stale=2", invalid, param("status")},
      {"pickupReady=yes", invalid, param("status")},
      {"fulfillment=counter", invalid, param("status")},
      {"approval=maybe", invalid, param("status")},
      {"payment=settled", invalid, param("payment")},
      {"prescription=ok", invalid, param("prescription")},
      {"deliveryValue=" + std::string(129, 'x'), invalid, param("channel")},
      {"deliveryValue=a%0Ab", invalid, param("channel")},
      {"deliveryValue=a%C2%85b", invalid, param("channel")},
      {"delivery=Pickup", invalid, param("channel")},
      {"minAgeDays=-1", invalid, param("minAgeDays")},
      {"minAgeDays=36501", invalid, param("minAgeDays")},
      {"minAgeDays=soon", invalid, param("minAgeDays")},
      {"status=complete", invalid, param("status")},
      {"status=canceled", invalid, param("status")},
      {"status=New", invalid, param("status")},
      {"sort=Status", invalid, param("sort")},
      {"order=desc", invalid, param("order")},
      {"sort=name&order=up", invalid, param("order")},
      {"size=0", invalid, param("size")},
      {"size=101", invalid, param("size")},
      {"page=0", invalid, param("page")},
      {"size=10&size=x", invalid, param("size")},
      // The first refusal in reading order wins.
      {"payment=bad&maxAgeDays=x", invalid, param("maxAgeDays")},
      {"payment=bad&ready=x", invalid, param("status")},
      {"status=complete&delivery=x", invalid, param("channel")},
      {"page=0&sort=bad", invalid, param("sort")},
  };
  for (const auto& c : cases) {
    for (std::string_view route : {"GET /api/v1/orders?", "POST /api/v1/orders/refresh?"}) {
      const bool get = route.starts_with("GET");
      // The route text carries the method for the choice above; everything after the blank is the
      // path, to which the query is appended.
      auto rec = routes.serve(get ? "GET" : "POST", std::string(route.substr(route.find(' ') + 1)) + c.query);
      EXPECT_EQ(errorCode(rec.Body), c.code) << c.query;
      EXPECT_EQ(errorParams(rec.Body), c.params) << c.query;
    }
  }
  EXPECT_EQ(office->calls, 0);
  EXPECT_EQ(refresher->calls, 0);

  // Accepted: "page" reads its last value, "sort" its first, "any" clears, 0 and 36500 are in range.
  auto rec = routes.serve("GET",
                          "/api/v1/orders?page=2&page=3&size=%201%20&sort=name&sort=Bad&payment=any&prescription=any&"
                          "delivery=any&status=any&approval=any&maxAgeDays=0&minAgeDays=36500&deliveryValue=DHL%20");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  EXPECT_EQ(v.Find("page")->Int64().value(), 3);
  EXPECT_EQ(v.Find("size")->Int64().value(), 1);

  // A platform caller has no pharmacy and is turned away before the reader. The count stays at 1,
  // which is the accepted request just before.
  auto unauth = routes.serve("GET", "/api/v1/orders", "", asWho::platform);
  EXPECT_EQ(errorCode(unauth.Body), "authz.platform_admin_has_no_tenant_data");
  EXPECT_EQ(office->calls, 1);
}

// Goes through the missing services first and then the failures in the order a request meets them:
// refresher, reader, rooms. The call counts show where each request stopped.
TEST(OfficeInbox, AbsentCollaboratorsAndFailures) {
  OrdersDeps none;
  const areaRoutes bare = inboxRoutes(none);
  EXPECT_EQ(errorCode(bare.serve("GET", "/api/v1/orders").Body), "internal.unavailable");
  EXPECT_EQ(errorCode(bare.serve("POST", "/api/v1/orders/refresh").Body), "internal.unavailable");

  auto office = std::make_shared<fakeOffice>();
  OrdersDeps deps;
  deps.Office = office;
  // The reader is present but the refresher is not, so the refresh is refused as a whole and does
  // not fall back to a plain read.
  const areaRoutes noRefresher = inboxRoutes(deps);
  EXPECT_EQ(errorCode(noRefresher.serve("POST", "/api/v1/orders/refresh").Body), "internal.unavailable");

  auto refresher = std::make_shared<fakeRefresher>();
  refresher->failure = apperr::New("data.snapshot_cold");
  deps.OfficeRefresh = refresher;
  deps.RoomConfig = std::make_shared<fakeRooms>();
  const areaRoutes routes = inboxRoutes(deps);
  auto rec = routes.serve("POST", "/api/v1/orders/refresh");
  EXPECT_EQ(errorCode(rec.Body), "data.snapshot_cold");
  // The failed refresh ended the request, so the list was not read. The next request succeeds and
  // makes this count 1 and the refresher's 2.
  EXPECT_EQ(office->calls, 0);
  refresher->failure = {};
  rec = routes.serve("POST", "/api/v1/orders/refresh");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(refresher->calls, 2);
  EXPECT_EQ(office->calls, 1);

  office->failure = orders::OrderError(orders::kCodeNotFound).ToError();
  EXPECT_EQ(errorCode(routes.serve("GET", "/api/v1/orders").Body), "order.not_found");
  office->failure = {};
  // The rooms are read after the orders, and a plain error without a code of its own ends as a
  // 500. The cast reaches the same fake that the routes hold, so they need no rebuild.
  std::static_pointer_cast<fakeRooms>(deps.RoomConfig)->failure = errors::New("rooms down");
  EXPECT_EQ(routes.serve("GET", "/api/v1/orders").Code, 500);
}

// Shows every status in the inbox; the pickup and shipping lists as the cases need them.
workflow::Policy judgementPolicy() {
  workflow::Policy p = workflow::Defaults();
  // "manufactured" is missing from the inbox statuses but stands in both room lists. A
  // manufactured row can thus only be shown because a room takes it, which the first two rows of
  // the test depend on.
  p.OrderInbox.Statuses = std::vector<std::string>{"new", "confirmed", "pickupready", "delivered", "onhold_other"};
  p.Pickup.Statuses = std::vector<std::string>{"manufactured", "pickupready"};
  p.Pickup.Deliveries = std::vector<std::string>{"pickup", "machine", "unknown"};
  p.Shipping.Statuses = std::vector<std::string>{"manufactured", "pickupready"};
  // "pickup" is listed for shipping on purpose: it would let the shipping list claim pickup
  // orders, and the test shows that such an order still goes to the pickup room.
  p.Shipping.Deliveries = std::vector<std::string>{"shipping", "pickup"};
  return p;
}

// Judges eleven rows, of which nine are shown, and compares every flag per row. The rows are
// chosen so that one flag at a time differs from what the status alone suggests.
TEST(OfficeJudgement, RoomsReadinessAndProgress) {
  using S = orders::Status;
  using C = orders::Channel;
  std::vector<orders::OfficeRow> rows;
  // Hidden by the inbox list, shown by the shipping list.
  rows.push_back(rowOf("ship-made", S::kManufactured, C::kShipping, daysAgo(20)));
  // The shipping list would show it, but a pickup order is never shipped.
  rows.push_back(rowOf("pick-made", S::kManufactured, C::kPickup, daysAgo(2)));
  // Unknown delivery that the shipping list does not show: the pickup list takes it.
  rows.push_back(rowOf("odd-ready", S::kPickupReady, C::kUnknown));
  rows.back().DeliveryType = "COURIER";
  // Ready for pickup by status, but shipped: not pickup ready.
  rows.push_back(rowOf("ship-ready", S::kPickupReady, C::kShipping, daysAgo(15)));
  // Pending: neither progress flag, not ready.
  rows.push_back(rowOf("pending", S::kConfirmed, C::kPickup, daysAgo(1)));
  rows.back().StatusPending = true;
  rows.back().Payment = orders::PaymentStatus::kPaid;
  rows.back().Prescription = orders::PrescriptionStatus::kOk;
  // Confirmed, paid, with a prescription: ready, unless its approval is outstanding.
  rows.push_back(rowOf("ready", S::kConfirmed, C::kPickup, daysAgo(1)));
  rows.back().Payment = orders::PaymentStatus::kPaid;
  rows.back().Prescription = orders::PrescriptionStatus::kOk;
  rows.push_back(rowOf("needs-ok", S::kConfirmed, C::kShipping, daysAgo(1)));
  rows.back().Payment = orders::PaymentStatus::kPaid;
  rows.back().Prescription = orders::PrescriptionStatus::kOk;
  // Delivered, unpaid, without prescription: can still move on.
  rows.push_back(rowOf("delivered", S::kDelivered, C::kShipping));
  rows.back().Payment = orders::PaymentStatus::kOpen;
  // Confirmed without a prescription: no evidence to move on.
  rows.push_back(rowOf("no-rx", S::kConfirmed, C::kShipping));
  // Neither list shows these.
  rows.push_back(rowOf("done", S::kComplete, C::kShipping));
  rows.push_back(rowOf("ship-new-hidden", S::kInProcess, C::kShipping));

  auto intake = std::make_shared<fakeIntake>();
  // The first value says an approval is required and the second that it was given. "needs-ok" is
  // still outstanding and loses canProgress, while "delivered" is settled and keeps it.
  intake->states["needs-ok"] = {true, false, "", {}, ""};
  intake->states["delivered"] = {true, true, "Dr. Weber", daysAgo(1), "password"};
  OrdersDeps deps;
  deps.Workflow = std::make_shared<fakeWorkflow>(judgementPolicy());
  deps.Intake = intake;

  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  auto j = judgeOffice(Context::Background(), pharmacy, rows, 14, deps, kNow).value();
  struct Want {
    std::string number, room;
    bool required, ready, stale, pickupReady, withoutApproval, progress;
  };
  // Listed in the order of the rows above, with the two hidden ones left out. In the flags,
  // "needs-ok" differs from "ready" only by its outstanding approval: required turns true, ready
  // and canProgress turn false, and withoutApproval stays true.
  const std::vector<Want> want = {
      {"ship-made", "shipping", false, false, true, false, true, true},
      {"pick-made", "pickup", false, false, false, false, true, true},
      {"odd-ready", "pickup", false, false, false, true, true, true},
      {"ship-ready", "shipping", false, false, true, false, true, true},
      {"pending", "", false, false, false, false, false, false},
      {"ready", "", false, true, false, false, true, true},
      {"needs-ok", "", true, false, false, false, true, false},
      {"delivered", "", false, false, false, false, true, true},
      {"no-rx", "", false, false, false, false, false, false},
  };
  ASSERT_EQ(j.rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const auto& got = j.judgements[i];
    EXPECT_EQ(j.rows[i]->Number.String(), w.number);
    EXPECT_EQ(got.fulfilment, w.room) << w.number;
    EXPECT_EQ(got.required, w.required) << w.number;
    EXPECT_EQ(got.ready, w.ready) << w.number;
    EXPECT_EQ(got.stale, w.stale) << w.number;
    EXPECT_EQ(got.pickupReady, w.pickupReady) << w.number;
    EXPECT_EQ(got.canProgressWithoutIntakeApproval, w.withoutApproval) << w.number;
    EXPECT_EQ(got.canProgress, w.progress) << w.number;
  }
  EXPECT_TRUE(j.intakeApproval);
  EXPECT_EQ(j.judgements[7].approval.SignedBy, "Dr. Weber");
  // In order: pickup ready 1 ("odd-ready"), total 9, approval outstanding 1 ("needs-ok"), ready 1
  // ("ready"), stale 2. The stale ones are 20 and 15 days old against a window of 14.
  EXPECT_EQ(j.summary, (officeInboxSummary{1, 9, 1, 1, 2}));
  // One call, for the shown rows only.
  EXPECT_EQ(intake->withCalls, 1);
  EXPECT_EQ(intake->asked.size(), 9U);

  // A stale window of 0 marks nothing.
  EXPECT_EQ(judgeOffice(Context::Background(), pharmacy, rows, 0, deps, kNow).value().summary.stale, 0);

  // Switched off: the service decides under the switch; without a service nothing is required.
  intake->enabled = false;
  // deps is passed directly here, not copied into routes, so changing the fake or replacing the
  // service takes effect on the next call.
  auto off = judgeOffice(Context::Background(), pharmacy, rows, 14, deps, kNow).value();
  EXPECT_FALSE(off.intakeApproval);
  EXPECT_EQ(off.summary.approvalRequired, 0);
  deps.Intake = nullptr;
  auto without = judgeOffice(Context::Background(), pharmacy, rows, 14, deps, kNow).value();
  EXPECT_FALSE(without.intakeApproval);
  EXPECT_EQ(without.judgements[6].approval, orders::IntakeApproval{});

  // An answer short of one approval per order refuses the request.
  deps.Intake = intake;
  intake->enabled = true;
  intake->shortAnswer = true;
  // Nine orders are asked for and eight approvals come back. Pairing them by position could no
  // longer be relied on, so the judgement is refused and no row is guessed.
  auto refused = judgeOffice(Context::Background(), pharmacy, rows, 14, deps, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(refused.error(), "internal.error"));
}

// Compares each pair both ways; false in both directions means the two are equal. Digit runs count
// as numbers, so 9 comes before 10, and neither letter case nor leading zeros matter. The long
// runs have more than the 20 digits that fit in 64 bits, so a conversion to an integer would not
// pass.
TEST(NaturalOrder, OrderNumbers) {
  struct Case {
    std::string a, b;
    bool less, greater;
  } cases[] = {
      {"A-9", "A-10", true, false},
      {"a-10", "A-010", false, false},
      {"A-1", "A-1x", true, false},
      {"A-1234567890123456789012345", "A-1234567890123456789012346", true, false},
      {"A-0001234567890123456789012345", "A-1234567890123456789012345", false, false},
      {"A-99999999999999999999999999", "A-100000000000000000000000000", true, false},
      {"A-007b", "A-7a", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(naturalLess(c.b, c.a), c.greater) << c.b << " < " << c.a;
  }
}

// Gives the rows ages from 1 to 6 days in the order they are added, so the unsorted list is
// already newest first and ties can be read from the names.
TEST(OfficeWindow, SortsWithMissingRowsLastAndDateTies) {
  using S = orders::Status;
  using C = orders::Channel;
  auto office = std::make_shared<fakeInbox>();
  auto add = [&](std::string_view n, int age, orders::PaymentStatus pay, std::optional<double> value,
                 std::string method) {
    auto r = rowOf(n, S::kConfirmed, C::kShipping, daysAgo(age));
    r.Payment = pay;
    // Without a value ValueKnown stays false. This keeps the known value 0 of "p-billed" apart
    // from a missing one: 0 sorts first when ascending, a missing value sorts last in both
    // directions.
    if (value) {
      r.Value = *value;
      r.ValueKnown = true;
    }
    r.DeliveryMethod = std::move(method);
    office->rows.push_back(std::move(r));
  };
  using P = orders::PaymentStatus;
  add("p-cancel", 1, P::kCancelled, 30, "");
  add("p-none", 2, P::kNone, std::nullopt, "");
  add("p-open", 3, P::kOpen, 10, "zz");
  add("p-paid", 4, P::kPaid, 10, "DHL");
  add("p-init", 5, P::kInitiated, std::nullopt, "");
  add("p-billed", 6, P::kBilled, 0, "dhl-x");
  // With neither a delivery type nor a method this row has no source value and so no label, which
  // leaves "Bote" as the text to sort the channel by.
  office->rows[1].Delivery = "Bote";
  office->rows[1].DeliveryType.clear();
  // DHL appears twice to show which label counts: "A-Post" puts "p-paid" first in the channel
  // sort, while "Zustellung" would have moved it to the end.
  office->options = {{"DHL", "Zustellung"}, {"zz", "Abholfach"}, {"DHL", "A-Post"}};
  OrdersDeps deps;
  deps.Office = office;
  const areaRoutes routes = inboxRoutes(deps);
  const auto sorted = [&](std::string query) {
    auto rec = routes.serve("GET", "/api/v1/orders?" + query);
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    return orderNumbers(rec.Body);
  };
  // Paid and billed share a rank. "p-paid" is 4 days old and "p-billed" 6, so it stays in front in
  // both directions; "p-none" has no payment status and stays last.
  EXPECT_EQ(sorted("sort=payment"), (Names{"p-paid", "p-billed", "p-init", "p-open", "p-cancel", "p-none"}));
  EXPECT_EQ(sorted("sort=payment&order=desc"), (Names{"p-cancel", "p-open", "p-init", "p-paid", "p-billed", "p-none"}));
  // Unknown values last both ways; equal values newest first.
  EXPECT_EQ(sorted("sort=value"), (Names{"p-billed", "p-open", "p-paid", "p-cancel", "p-none", "p-init"}));
  EXPECT_EQ(sorted("sort=value&order=desc"), (Names{"p-cancel", "p-open", "p-paid", "p-billed", "p-none", "p-init"}));
  // The label where a row has one (the later option wins), else the delivery text.
  EXPECT_EQ(sorted("sort=channel"), (Names{"p-paid", "p-open", "p-none", "p-billed", "p-cancel", "p-init"}));
  // Without a sort or a page the reader's order stays; a page alone sorts newest first.
  EXPECT_EQ(sorted(""), (Names{"p-cancel", "p-none", "p-open", "p-paid", "p-init", "p-billed"}));
  EXPECT_EQ(sorted("size=4&order="), (Names{"p-cancel", "p-none", "p-open", "p-paid"}));
  // Oldest first gives billed, init, paid, open and so on; the second page of two holds the third
  // and fourth.
  EXPECT_EQ(sorted("sort=date&order=asc&size=2&page=2"), (Names{"p-paid", "p-open"}));
}

// Fixes the exact bytes of the answer for six stored rows, three of them with a pending write, and
// then reuses the same rows for paging and filters. A renamed, moved or newly written member shows
// up here.
TEST(OfficeInbox, GoldenAnswerWithPendingWrites) {
  using S = orders::Status;
  using C = orders::Channel;
  auto office = std::make_shared<fakeInbox>();
  auto& rows = office->rows;
  // Created 27 and a half hours before the clock, which counts as one whole day: "ageDays":1.
  rows.push_back(rowOf("1001", S::kConfirmed, C::kPickup, time::Date(2026, 3, 19, 8, 30, 0)));
  rows.back().ShopID = "shop-1";
  rows.back().FirstName = " Anna ";
  rows.back().LastName = "Berg";
  rows.back().Value = 42.5;
  rows.back().ValueKnown = true;
  rows.back().Payment = orders::PaymentStatus::kPaid;
  rows.back().Prescription = orders::PrescriptionStatus::kOk;
  rows.back().PaymentAttribute = "prepaid";
  // A pending status write: not counted as ready, no progress.
  rows.push_back(rows.back());
  // The copy keeps the payment and prescription of 1001, so only the pending write can explain why
  // 1002 is not ready.
  rows.back().Number = orders::ParseOrderNumber("1002").value();
  rows.back().ShopID.clear();
  // A pending note changes nothing.
  rows.push_back(rows.back());
  rows.back().Number = orders::ParseOrderNumber("1003").value();
  rows.push_back(rowOf("1004", S::kPickupReady, C::kPickup, daysAgo(30)));
  // The blanks around the text check the trimming, and the method set next wins over the type
  // "PICKUP" as deliveryValue. No option exists for "AUTOMAT", so the label repeats the value.
  rows.back().Delivery = " machine ";
  rows.back().DeliveryMethod = "AUTOMAT";
  rows.back().HasCustomerMessage = true;
  rows.back().Shipments = {{"TR-1", "dhl"}};
  rows.push_back(rowOf("1005", S::kPickupReady, C::kPickup, daysAgo(3)));
  // A canceled row is not shown at all: six rows are stored, but total and count are 5.
  rows.push_back(rowOf("1006", S::kCanceled, C::kShipping));
  office->options = {{"PICKUP", "Abholung"}};

  auto queue = std::make_shared<FakeWriteQueue>();
  // Two kinds of write are queued. The status writes hold 1002 and 1005, while the note on 1003 is
  // reported in its row but takes nothing away.
  queue->jobs = {jobOf("job:1", zw::kOrderStatus, "1002"), jobOf("job:2", zw::kInternalNote, "1003"),
                 jobOf("job:3", zw::kOrderStatus, "1005")};
  OrdersDeps deps;
  deps.Office = office;
  deps.Writes = queue;
  deps.Now = clockAt(kNow);
  const areaRoutes routes = inboxRoutes(deps);

  auto rec = routes.serve("GET", "/api/v1/orders");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const std::string row1 =
      R"({"canProgressWithoutIntakeApproval":true,"canProgress":true,"orderNumber":"1001",)"
      R"("intakeApproval":{"required":false,"approved":false},"shopId":"shop-1","createdAt":"2026-03-19T08:30:00Z",)"
      R"("name":"Anna Berg","value":42.5,"delivery":"pickup","deliveryValue":"PICKUP","deliveryLabel":"Abholung",)"
      R"("paymentAttribute":"prepaid","ageDays":1,"reservationStatus":"confirmed","paymentStatus":"paid",)"
      R"("prescriptionStatus":"ok","channel":"pickup","hasCustomerMessage":false,"hasInternalNote":false})";
  const std::string row2 =
      R"({"canProgressWithoutIntakeApproval":false,"canProgress":false,"orderNumber":"1002",)"
      R"("intakeApproval":{"required":false,"approved":false},"createdAt":"2026-03-19T08:30:00Z",)"
      R"("name":"Anna Berg","value":42.5,"delivery":"pickup","deliveryValue":"PICKUP","deliveryLabel":"Abholung",)"
      R"("paymentAttribute":"prepaid","ageDays":1,"reservationStatus":"confirmed",)"
      R"("pendingWrite":{"jobId":"job:1","kind":"order-status","state":"queued","holdsStatus":true,)"
      R"("acceptedAt":"2026-03-01T09:00:00Z"},"paymentStatus":"paid",)"
      R"("prescriptionStatus":"ok","channel":"pickup","hasCustomerMessage":false,"hasInternalNote":false})";
  const std::string row4 =
      R"({"fulfillmentRoom":"pickup","canProgressWithoutIntakeApproval":true,"canProgress":true,"orderNumber":"1004",)"
      R"("intakeApproval":{"required":false,"approved":false},"createdAt":"2026-02-18T12:00:00Z",)"
      R"("delivery":"machine","deliveryValue":"AUTOMAT","deliveryLabel":"AUTOMAT","ageDays":30,)"
      R"("reservationStatus":"pickupready","paymentStatus":"","prescriptionStatus":"","channel":"pickup",)"
      R"("hasCustomerMessage":true,"hasInternalNote":false,"shipments":[{"tracking":"TR-1","carrier":"dhl"}]})";
  auto v = json::Parse(rec.Body).value();
  const auto& list = v.Find("orders")->Items();
  ASSERT_EQ(list.size(), 5U);
  EXPECT_EQ(list[0].Marshal(), row1);
  EXPECT_EQ(list[1].Marshal(), row2);
  EXPECT_NE(list[2].Marshal().find(R"("canProgress":true,"orderNumber":"1003")"), std::string::npos);
  EXPECT_NE(list[2].Marshal().find(R"("kind":"internal-note","state":"queued","holdsStatus":false)"),
            std::string::npos);
  EXPECT_EQ(list[3].Marshal(), row4);
  EXPECT_NE(list[4].Marshal().find(R"("canProgressWithoutIntakeApproval":false,"canProgress":false)"),
            std::string::npos);
  // The whole answer around the rows, with the member order of the wire.
  const std::size_t rows_at = rec.Body.find(R"("orders":[)");
  const std::size_t rows_end = rec.Body.find(R"(],"ready")");
  ASSERT_NE(rows_at, std::string::npos);
  ASSERT_NE(rows_end, std::string::npos);
  EXPECT_EQ(rec.Body.substr(0, rows_at) + rec.Body.substr(rows_end),
            R"({"pickupReady":["1004"],"deliveryOptions":[{"value":"PICKUP","label":"Abholung"}],)"
            R"("intakeApproval":false,],"ready":["1001","1003"],"stale":["1004"],"count":5,)"
            R"("summary":{"pickupReady":1,"total":5,"approvalRequired":0,"ready":2,"stale":1}})"
            "\n");

  // Cut to the page: the lists keep only the page's numbers; past the end everything is empty.
  rec = routes.serve("GET", "/api/v1/orders?sort=orderNumber&order=desc&size=2");
  v = json::Parse(rec.Body).value();
  EXPECT_EQ(orderNumbers(rec.Body), (Names{"1005", "1004"}));
  EXPECT_EQ(numbersIn(*v.Find("pickupReady")), Names{"1004"});
  // The ready orders 1001 and 1003 are on other pages, so this list is empty while the count still
  // reports the five matching rows.
  EXPECT_EQ(numbersIn(*v.Find("ready")), Names{});
  EXPECT_EQ(v.Find("count")->Int64().value(), 5);
  rec = routes.serve("GET", "/api/v1/orders?page=9&size=5");
  EXPECT_NE(rec.Body.find(R"({"pickupReady":[],"deliveryOptions":[{"value":"PICKUP","label":"Abholung"}],)"
                          R"("intakeApproval":false,"orders":[],"ready":[],"stale":[],"count":5,)"),
            std::string::npos)
      << rec.Body;
  EXPECT_NE(rec.Body.find(R"(,"page":9,"size":5})"), std::string::npos);

  // Filters on the judgement and the domain filter.
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?ready=1").Body), (Names{"1001", "1003"}));
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?pickupReady=1&stale=1").Body), Names{"1004"});
  // 1005 still belongs to the pickup room: its pending write clears readiness and progress but not
  // the room.
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?fulfillment=pickup").Body), (Names{"1004", "1005"}));
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?q=%20BERG&status=confirmed&payment=paid").Body),
            (Names{"1001", "1002", "1003"}));
  // 1004 is exactly 30 days old, so the lower age limit includes its own value.
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?delivery=machine&minAgeDays=30").Body), Names{"1004"});
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?deliveryValue=AUTOMAT").Body), Names{"1004"});
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?maxAgeDays=0&stale=1").Body), Names{});
}

// Uses a plain fakeOffice, which has no inbox read of its own, so the options must be derived from
// the rows. Two orders have an approval state and two have none, which separates the words of the
// approval filter.
TEST(OfficeInbox, ApprovalFilterAndRoomConfiguration) {
  using S = orders::Status;
  using C = orders::Channel;
  auto office = std::make_shared<fakeOffice>();
  office->rows = {rowOf("w", S::kNew, C::kPickup), rowOf("r", S::kNew, C::kPickup), rowOf("a", S::kNew, C::kShipping),
                  rowOf("b", S::kNew, C::kShipping)};
  office->rows[0].DeliveryMethod = "zeta";
  office->rows[1].DeliveryMethod = "alpha";
  office->rows[2].DeliveryMethod = "zeta";
  office->rows[3].DeliveryMethod = "  ";
  auto intake = std::make_shared<fakeIntake>();
  intake->states["r"] = {true, false, "", {}, ""};
  intake->states["a"] = {true, true, "Dr. Weber", time::Date(2026, 3, 1, 10, 0, 0), "drawn"};
  OrdersDeps deps;
  deps.Office = office;
  deps.Intake = intake;
  deps.RoomConfig = std::make_shared<fakeRooms>();
  const areaRoutes routes = inboxRoutes(deps);
  // "waiting" answers the two orders without any approval state. "r", whose required approval is
  // outstanding, is found under "required" instead.
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?approval=waiting").Body), (Names{"w", "b"}));
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?approval=approved").Body), Names{"a"});
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?approval=required").Body), Names{"r"});
  // An outstanding approval sorts first, then a given one, then the rows without any. "w" and "b"
  // tie without dates and keep their stored order.
  EXPECT_EQ(orderNumbers(routes.serve("GET", "/api/v1/orders?sort=approval").Body), (Names{"r", "a", "w", "b"}));

  auto rec = routes.serve("GET", "/api/v1/orders?approval=approved");
  auto v = json::Parse(rec.Body).value();
  EXPECT_EQ(v.Find("orders")->Items()[0].Find("intakeApproval")->Marshal(),
            R"({"method":"drawn","required":true,"approved":true,"signedBy":"Dr. Weber",)"
            R"("signedAt":"2026-03-01T10:00:00Z"})");
  EXPECT_TRUE(v.Find("intakeApproval")->AsBool());
  EXPECT_EQ(v.Find("statusTargets")->Marshal(), R"(["confirmed","onhold_other"])");
  EXPECT_EQ(v.Find("fulfillment")->Find("pickup")->Find("room")->Text(), "pickup");
  EXPECT_EQ(v.Find("fulfillment")->Find("shipping")->Find("room")->Text(), "shipping");
  // A reader without its own options: the values seen, once, valid ones only, by value.
  EXPECT_EQ(v.Find("deliveryOptions")->Marshal(),
            R"([{"value":"alpha","label":"alpha"},{"value":"zeta","label":"zeta"}])");
  // Five requests were served up to here, so approvals are fetched once per request and not once
  // per order.
  EXPECT_EQ(intake->withCalls, 5);

  deps.RoomConfig = nullptr;
  rec = inboxRoutes(deps).serve("GET", "/api/v1/orders");
  // The closing quote is part of the search text, so that the row member "fulfillmentRoom" could
  // not match.
  EXPECT_EQ(rec.Body.find("fulfillment\""), std::string::npos);
  EXPECT_EQ(rec.Body.find("statusTargets"), std::string::npos);
}

// No rows must still give a complete answer: empty arrays, zero counts and the page members.
// Asking only for a size implies page 1.
TEST(OfficeInbox, EmptyList) {
  OrdersDeps deps;
  deps.Office = std::make_shared<fakeInbox>();
  auto rec = inboxRoutes(deps).serve("GET", "/api/v1/orders?size=10");
  ASSERT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body,
            R"({"pickupReady":[],"deliveryOptions":[],"intakeApproval":false,"orders":[],"ready":[],"stale":[],)"
            R"("count":0,"summary":{"pickupReady":0,"total":0,"approvalRequired":0,"ready":0,"stale":0},)"
            R"("page":1,"size":10})"
            "\n");
}

}  // namespace
}  // namespace veltrano::httpapi
