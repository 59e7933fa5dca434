/*
 * Drives the order endpoints through their registered routes with fake services, and calls the
 * shared view builders directly. The fakes log what they were asked, so the tests check not only
 * the answers but also which service ran and how often. Several cases depend on the order of steps
 * in a handler, for example a refusal that must come before or after authentication. Most expected
 * bodies are compared as exact text, which also fixes member order and which empty members are
 * left out.
 */
#include "server/internal/httpapi/order_details.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

namespace zw = zeredivawrites;

// A 4x4 RGBA PNG, as a drawing pad sends it.
constexpr std::string_view kDrawing =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGNgYGD4jwwYSBcAAJQEM80s5NYCAAAAAElFTkSuQmCC";

// Registers the order routes on one shared deps record. The callback holds deps by reference and
// moves out of it, so it has to run once, before this function returns.
areaRoutes orderRoutesOf(OrdersDeps deps) {
  return areaRoutes(
      [&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(std::move(deps))); });
}

// Reader that puts its origin into the carrier member, so the answer itself reveals whether the
// partner or the local reader produced it.
class fakeDetails final : public OrderDetailsReader {
 public:
  explicit fakeDetails(std::string origin) : origin_(std::move(origin)) {}
  Result<OrderDetailsView> OrderDetails(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    // Logged before the failure check, so a failed read counts as asked too.
    asked.push_back(n.String());
    if (failure) return Fail(failure);
    OrderDetailsView v;
    v.orderNumber = n.String();
    v.carrier = origin_;
    return v;
  }
  std::vector<std::string> asked;
  Error failure;

 private:
  std::string origin_;
};

TEST(OrderDetails, ReaderNumberFaultsAndPendingWrite) {
  auto partner = std::make_shared<fakeDetails>("partner");
  auto local = std::make_shared<fakeDetails>("local");
  auto queue = std::make_shared<FakeWriteQueue>();
  // Order 1001 has a note followed by a cancellation, so job:2 must be shown. The job for 1002
  // must not leak into the answer.
  queue->jobs = {jobOf("job:1", zw::kInternalNote, "1001"), jobOf("job:2", zw::kOrderCancel, "1001"),
                 jobOf("job:3", zw::kOrderStatus, "1002")};
  OrdersDeps deps;
  deps.Details = partner;
  deps.CachedDetails = local;
  deps.Writes = queue;
  const areaRoutes routes = orderRoutesOf(deps);

  // Covers three query rules at once: the spaces around the number are trimmed, the first of two
  // orderNumber values is used, and local=1 picks the cached reader.
  auto rec = routes.serve("GET", "/api/v1/orders/details?orderNumber=%201001%20&orderNumber=9&local=1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(local->asked, std::vector<std::string>{"1001"});
  // The exact body shows the null delivery address and the absence of the unset members createdAt,
  // deliveryValue, customerMessage and internalNotes, as well as the empty target inside
  // pendingWrite.
  EXPECT_EQ(rec.Body,
            R"({"shipments":[],"shipmentsKnown":false,"orderNumber":"1001","reservationStatus":"","paymentStatus":"",)"
            R"("paymentAttribute":"","prescriptionStatus":"","prescriptionAvailable":false,"deliveryType":"",)"
            R"("carrier":"local","customer":{"firstName":"","lastName":"","email":"","phoneNumber":"","street":"",)"
            R"("streetAdd":"","postalCode":"","city":"","country":""},"deliveryAddress":null,"items":[],)"
            R"("pendingWrite":{"jobId":"job:2","kind":"order-cancel","state":"queued","holdsStatus":true,)"
            R"("acceptedAt":"2026-03-01T09:00:00Z"}})"
            "\n");

  // Only "1" selects the local copy; a failing queue leaves the mark out and still answers.
  queue->failure = errors::New("queue down");
  rec = routes.serve("GET", "/api/v1/orders/details?orderNumber=1001&local=true");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(partner->asked, std::vector<std::string>{"1001"});
  EXPECT_EQ(rec.Body.find("pendingWrite"), std::string::npos);

  // One faulty request: the error both readers return and the code the client must see. The case
  // without an order number needs no reader error, because parsing refuses it first.
  struct Case {
    std::string target;
    Error failure;
    std::string code;
  };
  // The not-found error is wrapped in a message, which checks that the handler looks through the
  // wrapping. An error that already carries a code keeps that code.
  const std::vector<Case> cases = {
      {"/api/v1/orders/details", {}, "validation.malformed"},
      {"/api/v1/orders/details?orderNumber=1001", errors::Errorf("shop: %w", orders::kErrNotFound), "order.not_found"},
      {"/api/v1/orders/details?orderNumber=1001&local=1", apperr::New("data.snapshot_cold"), "data.snapshot_cold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Both readers get the same failure, so a case does not depend on which of them its target
    // selects.
    partner->failure = local->failure = c.failure;
    rec = routes.serve("GET", c.target);
    EXPECT_EQ(ErrorCode(rec), c.code) << rec.Body;
    // The not-found answer carries no params member, so the wrapped cause brings no extra detail
    // along.
    if (c.code == "order.not_found") {
      EXPECT_EQ(rec.Body.find("\"params\""), std::string::npos) << rec.Body;
    }
  }
  // Two partner reads in total: the local=true request and the not-found case. The request without
  // a number reached no reader, and the last case went to the local one.
  EXPECT_EQ(partner->asked.size(), 2u);
}

// Runs each job list through pendingWritesOf and compares which job id is left per subject. The
// lists are in queue order, so "last" means furthest to the right.
TEST(PendingWrites, ASubjectShowsItsLastStatusHoldingJob) {
  struct Case {
    std::string name;
    std::vector<zw::Job> jobs;
    bool prescriptions;
    std::map<std::string, std::string> shown;  // subject -> job id
  };
  // The cases cover a status job on either side of a note, notes alone, and each group ignoring
  // the other's jobs. In the prescription case both rx jobs hold the status, so the later j2 wins.
  const std::vector<Case> cases = {
      {"note then cancel",
       {jobOf("j1", zw::kInternalNote, "1001"), jobOf("j2", zw::kOrderCancel, "1001")},
       false,
       {{"1001", "j2"}}},
      {"status then note",
       {jobOf("j1", zw::kOrderStatus, "1001"), jobOf("j2", zw::kInternalNote, "1001")},
       false,
       {{"1001", "j1"}}},
      {"notes only: the last",
       {jobOf("j1", zw::kInternalNote, "1001"), jobOf("j2", zw::kInternalNote, "1001")},
       false,
       {{"1001", "j2"}}},
      {"orders skip the prescription group",
       {jobOf("j1", zw::kPrescriptionStatus, "rx"), jobOf("j2", zw::kShipment, "1001")},
       false,
       {{"1001", "j2"}}},
      {"prescriptions",
       {jobOf("j1", zw::kPrescriptionStatus, "rx"), jobOf("j2", zw::kPrescriptionAssignment, "rx"),
        jobOf("j3", zw::kOrderStatus, "1001")},
       true,
       {{"rx", "j2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriteQueue queue;
    queue.jobs = c.jobs;
    std::map<std::string, std::string> shown;
    for (const auto& [subject, view] :
         pendingWritesOf(Context(), &queue, tenant::MustParse("apotheke"), c.prescriptions))
      shown[subject] = view.jobId;
    EXPECT_EQ(shown, c.shown);
  }
  // A null queue is a valid input and yields no marks.
  EXPECT_TRUE(pendingWritesOf(Context(), nullptr, tenant::MustParse("apotheke"), false).empty());
}

// Records each query as it reaches the reader, then answers one fixed row with truncated set, so a
// passed-through result is easy to tell from the default empty one.
class fakeLookup final : public OrderLookupReader {
 public:
  Result<OrderLookupResult> LookupOrders(const Context&, const tenant::ID&, std::string_view q) override {
    queries.emplace_back(q);
    if (failure) return Fail(failure);
    return OrderLookupResult{{{"1001", "Erika Muster", "NEW", "pickup"}}, true};
  }
  std::vector<std::string> queries;
  Error failure;
};

// Checks that a query of spaces is answered without a search, and that a real one is trimmed
// before it is handed over.
TEST(OrderLookup, BlankQueryAnswersEmptyWithoutTheReader) {
  auto lookup = std::make_shared<fakeLookup>();
  OrdersDeps deps;
  deps.Lookup = lookup;
  const areaRoutes routes = orderRoutesOf(deps);
  auto rec = routes.serve("GET", "/api/v1/orders/lookup?q=%20%20");
  EXPECT_EQ(rec.Body, "{\"orders\":[],\"truncated\":false}\n");
  rec = routes.serve("GET", "/api/v1/orders/lookup?q=%20Muster%20&q=x");
  EXPECT_EQ(rec.Body,
            R"({"orders":[{"orderNumber":"1001","name":"Erika Muster","reservationStatus":"NEW","channel":"pickup"}],)"
            R"("truncated":true})"
            "\n");
  // Only one entry: the blank query never reached the reader, and from the repeated parameter just
  // the first value was used.
  EXPECT_EQ(lookup->queries, std::vector<std::string>{"Muster"});
  lookup->failure = apperr::New("data.snapshot_cold");
  EXPECT_EQ(ErrorCode(routes.serve("GET", "/api/v1/orders/lookup?q=1")), "data.snapshot_cold");
}

// Intake service that notes who approved which order. It is left open for derivation, because the
// drawn variant builds on it and shares its log.
class fakeIntake : public OrderIntakeApprovals {
 public:
  Result<orders::IntakeApproval> Approval(const Context&, const tenant::ID&, const orders::Order&) override {
    return orders::IntakeApproval{};
  }
  Result<std::vector<orders::IntakeApproval>> Approvals(const Context&, const tenant::ID&,
                                                        const std::vector<orders::Order>& list) override {
    // Marks each order as requiring approval, which differs from the default value and so proves
    // that the service was asked.
    return std::vector<orders::IntakeApproval>(list.size(), orders::IntakeApproval{true, false, "", {}, ""});
  }
  Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context&, const tenant::ID&, bool,
                                                            const workflow::Policy&,
                                                            const std::vector<orders::Order>& list) override {
    return std::vector<orders::IntakeApproval>(list.size());
  }
  Result<orders::IntakeApproval> Approve(const Context&, const tenant::ID&, const orders::OrderNumber& n,
                                         const ReleaseApprover& a) override {
    approved.push_back(n.String() + " by " + a.Name);
    return orders::IntakeApproval{true, true, a.Name, time::Date(2026, 3, 1, 10, 0, 0), "internal"};
  }
  Result<bool> Enabled(const Context&, const tenant::ID&) override { return true; }
  std::vector<std::string> approved;
};

// Implements both interfaces on one object, which is what lets the handler's run-time cast from
// the intake service to the drawn one succeed.
class fakeDrawnIntake final : public fakeIntake, public OrderIntakeDrawnApprovals {
 public:
  Result<orders::IntakeApproval> ApproveDrawn(const Context&, const tenant::ID&, const orders::OrderNumber& n,
                                              const ReleaseApprover& a, const signatures::Drawing& d) override {
    // The log text states whether image data arrived, so a test can see that the decoded drawing
    // was passed along with the approver.
    approved.push_back(n.String() + " drawn by " + a.Name + (d.Image.empty() ? "" : " with image"));
    return orders::IntakeApproval{true, true, a.Name, {}, "drawn"};
  }
};

// Password check that accepts a single fixed value and answers with an approver tied to the
// session's own subject.
class fakeReauth final : public ReleaseAuthenticator {
 public:
  Result<ReleaseApprover> Confirm(const Context&, const auth::Session& s, std::string_view password) override {
    // Counted before the comparison, so rejected passwords are included. The throttle test relies
    // on that.
    ++calls;
    if (password != "geheim") return Fail(apperr::New("auth.invalid_credentials"));
    return ReleaseApprover{"Dr. Anna",
                           {s.Subject, "anna", batchproduction::AccountRole::kPharmacist,
                            batchproduction::AccountSource::kPlatform, s.Tenant.String()}};
  }
  int calls = 0;
};

// Identifies the approver by key instead of password. It normally returns the session's own
// subject; setting account makes it return someone else, to provoke a mismatch.
class fakeIdentify final : public ReleaseIdentifier {
 public:
  Result<ReleaseApprover> Identify(const Context&, const auth::Session& s, std::string_view key) override {
    keys.emplace_back(key);
    return ReleaseApprover{"Dr. Anna",
                           {account.empty() ? s.Subject : account, "anna", batchproduction::AccountRole::kPharmacist,
                            batchproduction::AccountSource::kSettings, s.Tenant.String()}};
  }
  std::vector<std::string> keys;
  std::string account;
};

// Holds the fakes by shared pointer, so a test can inspect them after the deps record built from
// them has been moved into the routes.
struct approvalFixture {
  std::shared_ptr<fakeIntake> intake = std::make_shared<fakeIntake>();
  std::shared_ptr<fakeDrawnIntake> drawn = std::make_shared<fakeDrawnIntake>();
  std::shared_ptr<fakeReauth> reauth = std::make_shared<fakeReauth>();
  std::shared_ptr<fakeIdentify> identify = std::make_shared<fakeIdentify>();

  OrdersDeps deps(bool drawing) const {
    OrdersDeps d;
    // Either choice is stored as the plain intake interface, so the handler has to find out for
    // itself whether drawings are supported.
    d.Intake = drawing ? std::static_pointer_cast<OrderIntakeApprovals>(drawn) : intake;
    d.Reauth = reauth;
    d.Identify = identify;
    // Every call to deps creates a new throttle. Requests count against the same limit only if
    // they go through one record or copies of it.
    d.Approvals = auth::NewThrottle(auth::Kind::Password).value();
    return d;
  }
};

// Sends bad and good proofs and expects all problems of one body in a single answer, in a fixed
// order with password before signatureImage.
TEST(IntakeApproval, ProofProblemsAreAnsweredTogether) {
  struct Case {
    std::string body;
    std::string fields;  // the "fields" list of the answer; empty: no problem
  };
  const std::string image = std::string(kDrawing);
  // A password and a drawing exclude each other: a drawn proof refuses the password, and a proof
  // without a method refuses the image. A password made of spaces counts as missing. The last two
  // bodies are valid, one for each method.
  const std::vector<Case> cases = {
      {R"({"password":"x","method":"qes"})", R"([{"field":"method","code":"validation.malformed"}])"},
      {R"({"password":"x","method":"stamp"})", R"([{"field":"method","code":"validation.malformed"}])"},
      {R"({"password":"x","method":"drawn","signatureImage":")" + image + R"("})",
       R"([{"field":"password","code":"validation.malformed"}])"},
      {R"({"password":"x","method":"drawn"})",
       R"([{"field":"password","code":"validation.malformed"},{"field":"signatureImage","code":"validation.required"}])"},
      {R"({"method":"drawn","signatureImage":"bm90IGEgcG5n"})",
       R"([{"field":"signatureImage","code":"validation.malformed"}])"},
      {R"({"password":"  ","signatureImage":"x"})",
       R"([{"field":"password","code":"validation.required"},{"field":"signatureImage","code":"validation.malformed"}])"},
      {R"({"password":"geheim","method":"internal"})", ""},
      {R"({"method":"drawn","signatureImage":")" + image + R"("})", ""},
  };
  approvalFixture f;
  const areaRoutes routes = orderRoutesOf(f.deps(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = routes.serve("POST", "/api/v1/orders/1001/approval", c.body);
    if (c.fields.empty()) {
      EXPECT_EQ(rec.Code, 200) << rec.Body;
    } else {
      EXPECT_EQ(ErrorCode(rec), "validation.failed");
      EXPECT_NE(rec.Body.find("\"fields\":" + c.fields), std::string::npos) << rec.Body;
    }
  }
  // Of the eight bodies only the valid password one gets as far as the password check. Invalid
  // proofs are turned away earlier, and the drawn one is confirmed through Identify.
  EXPECT_EQ(f.reauth->calls, 1);
  EXPECT_EQ(f.drawn->approved, (std::vector<std::string>{"1001 by Dr. Anna", "1001 drawn by Dr. Anna with image"}));
}

// Walks through what can stop an approval besides a bad proof: missing services, a foreign
// account, a wrong password, a bad number and an unknown body member.
TEST(IntakeApproval, AuthorityAndService) {
  approvalFixture f;
  const std::string drawn = R"({"method":"drawn","signatureImage":")" + std::string(kDrawing) + R"("})";

  // Without a drawn-approval service the drawing is refused only after the approver is known.
  auto rec = orderRoutesOf(f.deps(false)).serve("POST", "/api/v1/orders/1001/approval", drawn);
  EXPECT_EQ(rec.Code, 503);
  EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  // The logged key proves that identification had already happened when the 503 was given.
  EXPECT_EQ(f.identify->keys, std::vector<std::string>{"session-key"});

  // No method is sent, yet the answer says "internal": a password alone is treated as that method.
  rec = orderRoutesOf(f.deps(false)).serve("POST", "/api/v1/orders/1001/approval", R"({"password":"geheim"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"method":"internal","required":true,"approved":true,"signedBy":"Dr. Anna",)"
                      R"("signedAt":"2026-03-01T10:00:00Z"})"
                      "\n");

  // A drawing identified as another account does not approve.
  f.identify->account = "user-2";
  // The fixture now identifies "user-2", which is not the session's subject. The intake service
  // does support drawings here, so the refusal comes from the mismatch alone.
  rec = orderRoutesOf(f.deps(true)).serve("POST", "/api/v1/orders/1001/approval", drawn);
  EXPECT_EQ(ErrorCode(rec), "authz.forbidden");

  rec = orderRoutesOf(f.deps(false)).serve("POST", "/api/v1/orders/1001/approval", R"({"password":"falsch"})");
  EXPECT_EQ(ErrorCode(rec), "auth.invalid_credentials");

  struct Case {
    std::string name;
    OrdersDeps deps;
    std::string target, body, code;
  };
  OrdersDeps no_intake = f.deps(false);
  no_intake.Intake = nullptr;
  // Reauth stays set in this record, which shows that a password check without its throttle is not
  // enough to offer approval.
  OrdersDeps no_authority = f.deps(false);
  no_authority.Identify = nullptr;
  no_authority.Approvals = nullptr;
  OrdersDeps password_only = f.deps(false);
  password_only.Identify = nullptr;
  // The first two cases send an empty object, which would fail validation if it were read. Getting
  // "unavailable" shows that the services are checked before the body.
  const std::vector<Case> cases = {
      {"no intake service", no_intake, "/api/v1/orders/1001/approval", "{}", "internal.unavailable"},
      {"no authority", no_authority, "/api/v1/orders/1001/approval", "{}", "internal.unavailable"},
      {"drawing without Identify", password_only, "/api/v1/orders/1001/approval", drawn, "internal.unavailable"},
      {"bad number", f.deps(false), "/api/v1/orders/%20/approval", "{}", "validation.malformed"},
      {"undeclared member", f.deps(false), "/api/v1/orders/1001/approval", R"({"password":"geheim","x":1})",
       "request.invalid_parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCode(orderRoutesOf(c.deps).serve("POST", c.target, c.body)), c.code);
  }
  // Just the one successful password request was recorded, so none of the refused requests to this
  // service left an approval behind.
  EXPECT_EQ(f.intake->approved, std::vector<std::string>{"1001 by Dr. Anna"});
}

// Five wrong passwords use up the allowance, after which even the correct one is refused with 429.
TEST(IntakeApproval, WrongPasswordsAreThrottledPerCaller) {
  approvalFixture f;
  // One deps record, so that the requests share its throttle.
  const areaRoutes routes = orderRoutesOf(f.deps(false));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ErrorCode(routes.serve("POST", "/api/v1/orders/1001/approval", R"({"password":"falsch"})")),
              "auth.invalid_credentials");
  auto rec = routes.serve("POST", "/api/v1/orders/1001/approval", R"({"password":"geheim"})");
  EXPECT_EQ(rec.Code, 429) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "auth.rate_limited");
  EXPECT_FALSE(rec.HeaderMap.Get("Retry-After").empty());
  // Still five after six requests: the throttle steps in before the password is checked, so the
  // sixth attempt learns nothing about its password.
  EXPECT_EQ(f.reauth->calls, 5);
  EXPECT_TRUE(f.intake->approved.empty());
}

// Checks the two view helpers without any routes: approvals with and without a service, and the
// folding of a coverage report.
TEST(OrderViews, IntakeApprovalsAndCoverage) {
  const std::vector<orders::Order> list(2);
  auto none = intakeApprovalsOf(Context(), nullptr, tenant::MustParse("apotheke"), list);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::vector<orders::IntakeApproval>(2));
  fakeIntake intake;
  EXPECT_TRUE(intakeApprovalsOf(Context(), &intake, tenant::MustParse("apotheke"), list)->at(1).Required);

  OrderCoverageReport report;
  // Each status tests one rule. READY supplies both the earliest date and the longest window, DONE
  // has no date and must not count as earliest, and CANCELLED did not load, so its 9 orders, 365
  // days and 2025 date are ignored. The total is 3 + 2 + 1 = 6.
  report.Statuses = {{"NEW", true, 3, time::Date(2026, 2, 1), 30, false},
                     {"READY", true, 2, time::Date(2026, 1, 15), 60, true},
                     {"DONE", true, 1, {}, 14, false},
                     {"CANCELLED", false, 9, time::Date(2025, 1, 1), 365, true}};
  EXPECT_EQ(httpresponse::EncodeJSON(orderCoverageViewOf(report)).value(),
            R"({"windowDays":60,"oldestCreatedAt":"2026-01-15T00:00:00Z","truncated":["READY"],)"
            R"("missing":["CANCELLED"],"orders":6})"
            "\n");
  // With the unloaded status gone and no truncation left, the totals stay the same and both lists
  // must appear as [] instead of vanishing.
  report.Statuses.pop_back();
  report.Statuses[1].Truncated = false;
  EXPECT_EQ(httpresponse::EncodeJSON(orderCoverageViewOf(report)).value(),
            R"({"windowDays":60,"oldestCreatedAt":"2026-01-15T00:00:00Z","truncated":[],"missing":[],"orders":6})"
            "\n");
}

}  // namespace
}  // namespace veltrano::httpapi
