/*
 * Drives the prescription routes through a recording mux, with fakes in place of the inbox, the
 * assignment service and the workflow reader. A test fills the fakes, builds the routes from a
 * prescriptionRoutes value, sends a request, and then compares the answer with what the fakes
 * recorded. The fakes are held by shared pointer, so a test can reset or refill them after the
 * routes exist. The last test differs: it takes a real order lock in a store, to show that a held
 * order stops the assignment before the service is called.
 */
#include "server/internal/httpapi/prescriptions_routes.h"

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::httpapi {
namespace {

// Inbox that returns prepared results and records what the handlers passed in. Confirm and
// SetStatus share outcomes and ids but keep their mail options apart, so a test can tell which of
// the two was reached.
class fakeInbox final : public PrescriptionInbox {
 public:
  Result<std::vector<prescriptions::PrescriptionCheck>> Check(const Context&, const tenant::ID&,
                                                              const std::vector<std::string>& ids) override {
    this->ids = ids;
    return checks;
  }
  Result<std::vector<prescriptions::Outcome>> Confirm(const Context&, const tenant::ID&,
                                                      const std::vector<std::string>& ids,
                                                      const prescriptions::ConfirmOptions& options) override {
    this->ids = ids;
    confirmed = options;
    return outcomes;
  }
  Result<std::vector<prescriptions::Prescription>> List(const Context&, const tenant::ID&) override { return list; }
  Result<std::vector<prescriptions::Outcome>> SetStatus(const Context&, const tenant::ID&,
                                                        const std::vector<std::string>& ids,
                                                        const prescriptions::Status& status,
                                                        const prescriptions::MailOptions& mail) override {
    this->ids = ids;
    // Kept as text, so an empty setTo means that SetStatus has not run since the last clear.
    setTo = status.String();
    statusMail = mail;
    return outcomes;
  }
  std::vector<prescriptions::PrescriptionCheck> checks;
  std::vector<prescriptions::Outcome> outcomes;
  std::vector<prescriptions::Prescription> list;
  std::vector<std::string> ids;
  std::optional<prescriptions::ConfirmOptions> confirmed;
  std::optional<prescriptions::MailOptions> statusMail;
  std::string setTo;
};

// Assignment service that counts its calls over both methods, so a count of zero proves that a
// request was stopped before it got here.
class fakeAssignment final : public PrescriptionAssignment {
 public:
  Result<prescriptions::AssignmentPreview> Preview(const Context&, const tenant::ID&,
                                                   const prescriptions::AssignmentSelection&) override {
    ++calls;
    return prescriptions::AssignmentPreview{};
  }
  Result<prescriptions::AssignmentState> Assign(const Context&, const tenant::ID&,
                                                const prescriptions::AssignmentSelection& selection,
                                                std::string_view) override {
    ++calls;
    // A queued write travels as an error, not as a state. The handler has to recognise it and turn
    // it into a success answer.
    if (!queuedJob.empty()) return Fail(zeredivawrites::Queued(queuedJob).ToError());
    prescriptions::AssignmentState state;
    state.PrescriptionID = selection.PrescriptionID;
    state.OrderNumber = selection.OrderNumber;
    return state;
  }
  int calls = 0;
  std::string queuedJob;
};

// Workflow reader with a policy that starts at the defaults and can be changed by the test. It
// returns the same policy for whichever tenant asks.
class fixedWorkflow final : public WorkflowReader {
 public:
  Result<workflow::Policy> Workflow(const Context&, const tenant::ID&) override { return policy; }
  workflow::Policy policy = workflow::Defaults();
};

// Bundle of fakes from which a test builds its routes. orders and logger start empty and are plain
// values here, so tests set them before calling routes(). The fakes behind the shared pointers can
// still be changed afterwards.
struct prescriptionRoutes {
  std::shared_ptr<fakeInbox> inbox = std::make_shared<fakeInbox>();
  std::shared_ptr<fakeAssignment> assignment = std::make_shared<fakeAssignment>();
  std::shared_ptr<fixedWorkflow> workflow = std::make_shared<fixedWorkflow>();
  std::shared_ptr<const OrdersDeps> orders;
  std::optional<log::Logger> logger;

  areaRoutes routes() const {
    return areaRoutes(
        [&](recordingMux& mux) { RegisterPrescriptions(mux, nullptr, workflow, assignment, orders, inbox, logger); });
  }
};

// Builds an outcome with the three fields the tests share. The queue, cache and stock fields stay
// at their defaults until a test sets them.
prescriptions::Outcome outcomeOf(std::string id, bool ok, std::string status) {
  prescriptions::Outcome o;
  o.PrescriptionID = std::move(id);
  o.OK = ok;
  o.Status = prescriptions::OutcomeStatus(status);
  return o;
}

TEST(PrescriptionRoutes, RegistersTheMountList) {
  EXPECT_EQ(prescriptionRoutes{}.routes().registered, mountList("prescriptions"));
}

// Pins the different mail defaults of the two routes. A confirmation mails the customer and sends
// the pharmacy copy unless a flag turns one off, while a status write does neither unless a flag
// turns it on. The flags act separately: sendBcc false on a confirmation leaves the customer mail
// on.
TEST(PrescriptionRoutes, MailDefaultsOfConfirmAndStatus) {
  prescriptionRoutes p;
  const areaRoutes routes = p.routes();
  struct Case {
    std::string name, path, extra;
    bool customer, bcc;
  } cases[] = {
      {"confirm with nothing", "confirm", "", true, true},
      {"confirm without mail", "confirm", R"(,"sendMail":false)", false, true},
      {"confirm without bcc", "confirm", R"(,"sendBcc":false)", true, false},
      {"status with nothing", "status", R"(,"status":"canceled")", false, false},
      {"status with mail", "status", R"(,"status":"complete","sendMail":true)", true, false},
      {"status with both", "status", R"(,"status":"confirmed","sendMail":true,"sendBcc":true)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are dropped before each request, so options left by an earlier case cannot
    // satisfy the checks of this one.
    p.inbox->confirmed.reset();
    p.inbox->statusMail.reset();
    auto rec = routes.serve("POST", "/api/v1/prescriptions/" + c.path,
                            R"({"prescriptionIds":["rx-1"],"mailTemplateId":" t ")" + c.extra + "}");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    const prescriptions::MailOptions mail = c.path == "confirm" ? p.inbox->confirmed->Mail : *p.inbox->statusMail;
    ASSERT_TRUE(mail.Policy);
    EXPECT_EQ(mail.Policy->ToCustomer, c.customer);
    EXPECT_EQ(mail.Policy->BccPharmacy, c.bcc);
    // The template id arrives with its blanks, so the handler does not trim it. The subject was
    // not sent and stays unset instead of becoming an empty text.
    EXPECT_EQ(mail.TemplateID, " t ");
    EXPECT_FALSE(mail.Subject);
  }
  // The last case in the table sends "confirmed", so this is the word that reached SetStatus last.
  EXPECT_EQ(p.inbox->setTo, "confirmed");
}

// With "accept" as the one permitted action, confirming works, while status writes and both
// assignment routes answer 412. The 400 cases show that the input is judged first: "new" is not
// accepted as a target, and "Canceled" fails because the word is matched with its case.
TEST(PrescriptionRoutes, WorkflowGateAndStatusWord) {
  prescriptionRoutes p;
  p.workflow->policy.PrescriptionInbox.Actions = std::vector<std::string>{"accept"};
  const areaRoutes routes = p.routes();
  const std::string ids = R"("prescriptionIds":["rx-1"])";
  EXPECT_EQ(routes.serve("POST", "/api/v1/prescriptions/confirm", "{" + ids + "}").Code, 200);
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/api/v1/prescriptions/status", "{" + ids + R"(,"status":"canceled"})", 412,
       "resource.precondition_failed"},
      {"POST", "/api/v1/prescriptions/status", "{" + ids + R"(,"status":"new"})", 400, "request.invalid_parameter"},
      {"POST", "/api/v1/prescriptions/status", "{" + ids + R"(,"status":"Canceled"})", 400,
       "request.invalid_parameter"},
      {"POST", "/api/v1/prescriptions/assignment-preview", R"({"prescriptionId":"rx-1"})", 412,
       "resource.precondition_failed"},
      {"PUT", "/api/v1/prescriptions/assignment", R"({"prescriptionId":"rx-1","version":"v"})", 412,
       "resource.precondition_failed"},
      {"POST", "/api/v1/prescriptions/confirm", "{" + ids + R"(,"mailSubject":")" + std::string(1001, 's') + "\"}", 400,
       "request.invalid_parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    // Cleared for each case, so the check below proves that this very request did not reach
    // SetStatus.
    p.inbox->setTo.clear();
    auto rec = routes.serve(c.method, c.path, c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    EXPECT_TRUE(p.inbox->setTo.empty());
  }
  // Neither the preview nor the assignment got past the gate to the service.
  EXPECT_EQ(p.assignment->calls, 0);
  // The answer also has to name the field at fault, so that a client can point to it.
  auto rec = routes.serve("POST", "/api/v1/prescriptions/status", "{" + ids + R"(,"status":"new"})");
  EXPECT_NE(rec.Body.find("\"parameter\":\"status\""), std::string::npos) << rec.Body;
}

// Fixes the order of the first checks. A caller without a session gets 401 for an empty body, not
// a complaint about missing ids. With no dependencies registered, even that caller gets the
// unavailable error, so missing dependencies are noticed before the session is looked at.
TEST(PrescriptionRoutes, AccessBeforeAnything) {
  prescriptionRoutes p;
  const areaRoutes routes = p.routes();
  EXPECT_EQ(routes.serve("POST", "/api/v1/prescriptions/confirm", "{}", asWho::nobody).Code, 401);
  const areaRoutes empty(
      [](recordingMux& mux) { RegisterPrescriptions(mux, nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt); });
  for (const std::string& pattern : mountList("prescriptions")) {
    SCOPED_TRACE(pattern);
    // A mount pattern is "METHOD /path", so the first blank separates the two arguments of serve.
    const auto blank = pattern.find(' ');
    auto rec = empty.serve(pattern.substr(0, blank), pattern.substr(blank + 1), "", asWho::nobody);
    EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  }
}

// Compares whole bodies, which fixes the field order and which empty fields are written. position
// 0 and an empty reason appear in an item, while a found row without a reason leaves that field
// out, and outcomes show queued and jobId only when set.
TEST(PrescriptionRoutes, AvailabilityGramsAndCachePendingOutcomes) {
  prescriptionRoutes p;
  prescriptions::PrescriptionCheck check;
  check.PrescriptionID = "rx-1";
  check.Found = true;
  prescriptions::ItemVerdict verdict;
  verdict.Position = 0;
  verdict.Name = "Blüte";
  verdict.OK = true;
  // 12500 has to come out as 12.5 and 3 as 0.003, so the third decimal place must survive the
  // conversion to grams.
  verdict.Requested = prescriptions::Weight(12500);
  verdict.Available = prescriptions::Weight(3);
  check.Items = {verdict};
  p.inbox->checks = {check};
  auto confirmed = outcomeOf("rx-1", true, "confirmed");
  confirmed.CachePending = true;
  auto queued = outcomeOf("rx-2", false, "queued");
  queued.Queued = true;
  queued.JobID = "job-9";
  // Two outcomes now have a pending cache, yet the header expected below appears once with the
  // value 1. It is a flag for the whole answer, not a count.
  queued.CachePending = true;
  p.inbox->outcomes = {confirmed, queued, outcomeOf("rx-3", true, "canceled")};
  const areaRoutes routes = p.routes();

  auto rec = routes.serve("POST", "/api/v1/prescriptions/availability", R"({"prescriptionIds":[" rx-1"]})");
  EXPECT_EQ(rec.Body,
            "{\"results\":[{\"prescriptionId\":\"rx-1\",\"found\":true,\"items\":[{\"position\":0,\"name\":\"Blüte\","
            "\"available\":true,\"reason\":\"\",\"requestedGrams\":12.5,\"availableGrams\":0.003}]}]}\n");
  EXPECT_EQ(p.inbox->ids, std::vector<std::string>{" rx-1"});

  rec = routes.serve("POST", "/api/v1/prescriptions/confirm", R"({"prescriptionIds":["rx-1","rx-2","rx-3"]})");
  EXPECT_EQ(rec.HeaderMap.Values("X-Veltrano-Cache-Pending"), std::vector<std::string>{"1"});
  // confirmed is 1 out of three: rx-2 is queued and not ok, and rx-3 is ok but canceled.
  EXPECT_EQ(rec.Body,
            "{\"confirmed\":1,\"results\":["
            "{\"prescriptionId\":\"rx-1\",\"ok\":true,\"status\":\"confirmed\",\"reason\":\"\"},"
            "{\"prescriptionId\":\"rx-2\",\"ok\":false,\"status\":\"queued\",\"reason\":\"\",\"queued\":true,"
            "\"jobId\":\"job-9\"},"
            "{\"prescriptionId\":\"rx-3\",\"ok\":true,\"status\":\"canceled\",\"reason\":\"\"}]}\n");
}

// Two prescriptions are confirmed but just one has unknown stock, so a single record is expected.
// Its two catalog ids share that record instead of giving one each.
TEST(PrescriptionRoutes, UnknownStockOverrideIsLoggedOnce) {
  prescriptionRoutes p;
  auto recorder = std::make_shared<log::Recorder>();
  p.logger = log::Logger(recorder);
  auto o = outcomeOf("rx-1", true, "confirmed");
  o.UnknownStock = {"cat-1", "cat-2"};
  p.inbox->outcomes = {o, outcomeOf("rx-2", true, "confirmed")};
  auto rec = p.routes().serve("POST", "/api/v1/prescriptions/confirm",
                              R"({"prescriptionIds":["rx-1","rx-2"],"acceptUnknownStock":true})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_TRUE(p.inbox->confirmed->AcceptUnknownStock);
  ASSERT_EQ(recorder->Count(), 1u);
  const log::Record& r = recorder->records[0];
  EXPECT_EQ(r.level, log::Level::Info);
  EXPECT_EQ(r.message, "prescriptions: confirmation attempted despite unknown Partner stock (pharmacist override)");
  // Collected by key, so the checks do not depend on the order in which the attributes were
  // logged.
  std::map<std::string, std::string> attrs;
  for (const log::Attr& a : r.attrs) attrs[a.key] = a.value.Text();
  EXPECT_EQ(attrs["userId"], "user-1");
  EXPECT_EQ(attrs["prescriptionId"], "rx-1");
  EXPECT_EQ(attrs["outcome"], "confirmed");
  EXPECT_EQ(attrs["queued"], "false");
  // Looks for the second id, which shows that the list is logged beyond its first entry.
  EXPECT_NE(attrs["catalogIds"].find("cat-2"), std::string::npos) << attrs["catalogIds"];
}

// Gives the hold test its own suite name on top of the store fixture, which supplies store_ and
// tenant_.
class PrescriptionAssignmentHold : public repository::repotest::StoreTest {};

// Covers three assignments in turn: an order held by another station, a write without an order
// number that ends up queued, and an order that nobody holds.
TEST_F(PrescriptionAssignmentHold, HeldOrderIsRefusedBeforeTheService) {
  if (IsSkipped()) return;
  // The lock registry works on the real store. The token source returns a fixed text, so acquiring
  // the lock does not depend on random input.
  auto registry = std::make_shared<stations::LockRegistry>(stations::NewLockRegistry(
      repository::stations::NewOrderLocks(store_), []() -> Result<std::string> { return std::string("token"); }));
  OrdersDeps orders;
  orders.Locks = registry;
  // The hold belongs to st-b, while the request below comes from st-a. The two must differ for the
  // hold to count as someone else's.
  stations::Holder other;
  other.Station = stations::MustStationID("st-b");
  other.Label = "Theke B";
  other.Reason = "filling";
  ASSERT_TRUE(registry->Acquire(Context(), tenant_, "A-1", other, time::SystemClock()->Now()).has_value());

  prescriptionRoutes p;
  p.orders = std::make_shared<const OrdersDeps>(orders);
  areaRoutes routes = p.routes();
  // The request has to run for the same tenant under which the lock was taken, or it would not
  // meet the hold.
  routes.pharmacy = tenant_;
  auto rec =
      routes.serve("PUT", "/api/v1/prescriptions/assignment",
                   R"({"prescriptionId":"rx-1","orderNumber":"A-1","version":"v"})", asWho::pharmacist, "", "st-a");
  EXPECT_EQ(rec.Code, 409) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "station.order_held");
  EXPECT_NE(rec.Body.find("\"stationLabel\":\"Theke B\""), std::string::npos) << rec.Body;
  EXPECT_EQ(p.assignment->calls, 0);

  // Without an order number the check is skipped; a queued write is a success.
  p.assignment->queuedJob = "job-3";
  rec = routes.serve("PUT", "/api/v1/prescriptions/assignment", R"({"prescriptionId":"rx-1","version":"v"})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, "{\"jobId\":\"job-3\",\"queued\":true}\n");
  p.assignment->queuedJob.clear();
  // B-1 has no hold, so the lock check runs and lets the request through to the service.
  rec = routes.serve("PUT", "/api/v1/prescriptions/assignment",
                     R"({"prescriptionId":"rx-1","orderNumber":"B-1","version":"v"})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find("\"orderNumber\":\"B-1\""), std::string::npos) << rec.Body;
  // The queued write and the one for B-1 make two calls. The refused request for A-1 added none.
  EXPECT_EQ(p.assignment->calls, 2);
}

}  // namespace
}  // namespace veltrano::httpapi
