/*
 * Tests the workflow admissions and the completion of delivered orders against small in-memory
 * readers. A shared order builder yields an order that the default policy admits, and the cases
 * then change one or two things and compare the code and reason of the refusal. The bench test
 * sends the same policy through the weighing dependencies, to show that a refusal reaches the
 * caller there. For completion, a fixture holds the mode, room, templates and log, builds a policy
 * over them on request, and lets a test change them between calls.
 */
#include "server/app/services/order_workflow.h"

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/entities.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kWest = tenant::MustParse("apotheke-west");

// Both fields can be changed between calls, and fail takes precedence over policy.
class fixedPolicy final : public httpapi::WorkflowReader {
 public:
  Result<workflow::Policy> Workflow(const Context&, const tenant::ID&) override {
    if (fail) return Fail(fail);
    return policy;
  }
  workflow::Policy policy = workflow::Defaults();
  Error fail;
};

// The baseline order: paid, prescription received, for pickup. It passes the default policy's
// filling check when confirmed, so a refusal in a test comes from what that test changed.
orders::Order order(orders::Status status = orders::Status::kConfirmed) {
  orders::Order o;
  o.Number = orders::ParseOrderNumber("1001").value();
  o.Status = status;
  o.Channel = orders::Channel::kPickup;
  o.Payment = orders::PaymentStatus::kPaid;
  o.Prescription = orders::PrescriptionStatus::kReceived;
  return o;
}

std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  // An error without a code yields its text, which makes a failed comparison readable.
  return app ? app->Code() : err.Text();
}

std::string param(const Error& err, std::string_view name) {
  auto app = apperr::From(err);
  // Tells an error that has no code from one whose parameter is absent, which yields an empty
  // string.
  if (!app) return "<no code>";
  const apperr::ParamValue* v = app->Params().Find(name);
  return v ? v->AsString() : "";
}

TEST(OrderWorkflow, RefusalsCarryTheReasonOfThePolicysBlocker) {
  auto reader = std::make_shared<fixedPolicy>();
  // No intake is given, so no signature is asked for and the outcomes below depend on the policy
  // alone.
  policyWorkflow seam(reader, nullptr);
  const struct {
    std::string name;
    std::function<void(orders::Order&, workflow::Policy&)> change;
    std::string reason;  // empty: admitted
    std::string status;
  } cases[] = {
      {"admitted", [](orders::Order&, workflow::Policy&) {}, "", ""},
      {"a pending write does not block filling", [](orders::Order& o, workflow::Policy&) { o.StatusPending = true; },
       "", ""},
      {"status", [](orders::Order& o, workflow::Policy&) { o.Status = orders::Status::kComplete; },
       "filling_status_not_allowed", "complete"},
      {"delivery", [](orders::Order&, workflow::Policy& p) { p.Filling.Deliveries = {"shipping"}; },
       "filling_delivery_not_allowed", ""},
      {"prescription", [](orders::Order& o, workflow::Policy&) { o.Prescription = orders::PrescriptionStatus::kOpen; },
       "filling_prescription_missing", ""},
      {"payment required",
       [](orders::Order& o, workflow::Policy& p) {
         // Open payment under "settled" can still be put right by paying, hence payment_required.
         // The later row pairs "open-or-settled" with a cancelled payment, which is outside what
         // that rule admits, hence payment_not_allowed.
         p.Filling.Payments.Pickup = "settled";
         o.Payment = orders::PaymentStatus::kOpen;
       },
       "filling_payment_required", ""},
      {"payment not allowed",
       [](orders::Order& o, workflow::Policy& p) {
         p.Filling.Payments.Pickup = "open-or-settled";
         o.Payment = orders::PaymentStatus::kCancelled;
       },
       "filling_payment_not_allowed", ""},
  };
  for (const auto& c : cases) {
    orders::Order o = order();
    // The cases edit the reader's own policy, so it is reset first; otherwise the delivery case
    // would leave "shipping" behind for the next one.
    reader->policy = workflow::Defaults();
    c.change(o, reader->policy);
    Error err = seam.Filling(Context(), kWest, o);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    EXPECT_EQ(codeOf(err), "resource.precondition_failed") << c.name;
    EXPECT_EQ(param(err, "reason"), c.reason) << c.name;
    // Compared for every refusal, so a status sent with any reason other than status_not_allowed
    // fails the test.
    EXPECT_EQ(param(err, "status"), c.status) << c.name;
  }

  reader->policy = workflow::Defaults();
  orders::Order open = order(orders::Status::kConfirmed);
  open.Prescription = orders::PrescriptionStatus::kOpen;
  // Unattended dispensing of the order with the open prescription is refused, while the baseline
  // order in the next check passes.
  EXPECT_EQ(param(seam.dispensing(Context(), kWest, orders::Status::kDelivered, true, open), "reason"),
            "dispensing_prescription_missing");
  EXPECT_FALSE(seam.dispensing(Context(), kWest, orders::Status::kDelivered, true, order()));
  // Waiving the prescription for pickup filling does not waive it at hand-over: the same open
  // order is refused for delivered but may be set to pickup ready. The target status alone makes
  // the difference.
  reader->policy.Filling.Prescriptions.Pickup = "not-required";
  EXPECT_EQ(param(seam.dispensing(Context(), kWest, orders::Status::kDelivered, false, open), "reason"),
            "dispensing_prescription_missing");
  EXPECT_FALSE(seam.dispensing(Context(), kWest, orders::Status::kPickupReady, false, open));

  reader->fail = errors::New("settings unreadable");
  // The reader's error comes back as it is, without a workflow code or reason.
  EXPECT_EQ(seam.Filling(Context(), kWest, order()).Text(), "settings unreadable");
  policyWorkflow none(nullptr, nullptr);
  // Without a reader all four admissions refuse, even with skip and unattended set to true.
  for (Error err : {none.Filling(Context(), kWest, order()), none.WorkingForm(Context(), kWest, order()),
                    none.advancement(Context(), kWest, true, order()),
                    none.dispensing(Context(), kWest, orders::Status::kDelivered, true, order())}) {
    EXPECT_EQ(codeOf(err), "internal.unavailable");
  }
}

TEST(OrderWorkflow, PrintingAndAdvancementNeedFulfilmentEvidence) {
  auto reader = std::make_shared<fixedPolicy>();
  policyWorkflow seam(reader, nullptr);
  // Manufactured is judged by fulfilment evidence, which the baseline order has. In process goes
  // to the filling check instead, and the default policy refuses it there.
  EXPECT_TRUE(seam.Printable(Context(), kWest, order(orders::Status::kManufactured)).value())
      << "manufactured is not a filling status but shows its evidence";
  EXPECT_FALSE(seam.Printable(Context(), kWest, order(orders::Status::kInProcess)).value());
  orders::Order pending = order();
  // The same flag that Filling ignores blocks the working form, because Printable hands the facts
  // over unchanged.
  pending.StatusPending = true;
  Error refused = seam.WorkingForm(Context(), kWest, pending);
  EXPECT_EQ(codeOf(refused), "resource.precondition_failed");
  EXPECT_TRUE(apperr::From(refused)->Params().empty()) << "the working form refuses without parameters";
  EXPECT_FALSE(seam.WorkingForm(Context(), kWest, order()));

  orders::Order open = order();
  open.Prescription = orders::PrescriptionStatus::kOpen;
  // Skip is true in both calls, so neither refusal can come from the signature. The open
  // prescription is what leaves the evidence incomplete.
  for (const auto& [refused, reason] :
       {std::pair{seam.advancement(Context(), kWest, true, open), "advancement_evidence_missing"},
        std::pair{seam.advancement(Context(), kWest, true, pending), "advancement_status_pending"}}) {
    EXPECT_EQ(codeOf(refused), "resource.precondition_failed") << reason;
    EXPECT_EQ(param(refused, "reason"), reason);
  }
  EXPECT_FALSE(seam.advancement(Context(), kWest, true, order()));
  // This order is fully paid and has its prescription, so the check shows only that delivered is
  // no obstacle and that the shorter overload works without skip.
  EXPECT_FALSE(seam.Advancement(Context(), kWest, order(orders::Status::kDelivered)))
      << "past production no evidence is asked";
}

// The pool's weighing adapter: applies the filling check to the one order it holds.
class checkingPool final : public weighingShopPool {
 public:
  class source final : public weighing::OrderSource {
   public:
    explicit source(weighingFilling filling) : filling_(std::move(filling)) {}
    Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& n) override {
      weighing::Order o;
      o.Number = n;
      // The check runs before the order is handed out, so a refusal takes the place of the order
      // in the result.
      if (Error err = filling_(ctx, t, o)) return Fail(err);
      return o;
    }

   private:
    weighingFilling filling_;
  };
  Result<std::shared_ptr<weighing::OrderSource>> WeighingOrders(const Context&, const tenant::ID&,
                                                                const weighingFilling& filling) override {
    // The source gets its own copy of the check and can outlive the reference passed in.
    return std::shared_ptr<weighing::OrderSource>(std::make_shared<source>(filling));
  }
};

// Returns the held order whatever number or status is asked for, so a test decides the answer by
// replacing held.
class oneOrder final : public orders::Reader {
 public:
  Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber&) override { return held; }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                    const orders::Query&) override {
    return std::vector<orders::Order>{held};
  }
  orders::Order held = order();
};

TEST(OrderWorkflow, TheBenchRefusesAnOrderTheWorkflowDoesNotAdmit) {
  auto workflow = std::make_shared<policyWorkflow>(std::make_shared<fixedPolicy>(), nullptr);
  auto reader = std::make_shared<oneOrder>();
  weighingIntegrations in;
  in.Shop = std::make_shared<checkingPool>();
  // The check keeps a share of the reader, so the change to held further down is seen without
  // building it again.
  in.Filling = workingFormCheck(workflow, reader);
  weighing::Deps deps = benchDeps(in);
  const weighing::OrderNumber number = weighing::ParseOrderNumber("1001").value();
  EXPECT_TRUE(deps.Orders->Order(Context(), kWest, number));
  // Only the status changes, and the same source now refuses: the check reads the order at each
  // request and keeps no earlier verdict.
  reader->held = order(orders::Status::kInProcess);
  EXPECT_EQ(codeOf(deps.Orders->Order(Context(), kWest, number).error()), "resource.precondition_failed");
}

// The third field is fixed because neither the choice of a template nor its sendability looks at
// it.
customermail::Template tmpl(std::string id, std::string key, std::string subject, std::string text) {
  return customermail::Template{std::move(id), std::move(key), "Abschluss", std::move(subject), std::move(text)};
}

TEST(ShippedCompletion, WhatMakesATemplateSendable) {
  const std::string subject = "Ihre Bestellung";
  const std::string text = "Vielen Dank fuer Ihre Bestellung";
  // The rows sit on the edges of the rules. "  123456789  " has 13 characters but trims to 9 and
  // fails, while one more digit makes 10 and passes. The three "&nbsp;" count as 18 characters and
  // pass the length test, then decode to blanks and fail the last one. The script row is long
  // enough too but leaves nothing once its block and tags are gone.
  const struct {
    std::string name;
    customermail::Template t;
    bool sendable;
  } cases[] = {
      {"plain", tmpl("1", "", subject, text), true},
      {"subject of 9 characters after trimming", tmpl("1", "", "  123456789  ", text), false},
      {"subject of 10 characters after trimming", tmpl("1", "", "  1234567890  ", text), true},
      {"subject of 10 characters, umlauts", tmpl("1", "", "ÄÖÜäöüßÄÖÜ", text), true},
      {"subject over 1000 bytes", tmpl("1", "", std::string(1001, 's'), text), false},
      {"text over 100000 bytes", tmpl("1", "", subject, std::string(100001, 't')), false},
      {"a text of no-break spaces", tmpl("1", "", subject, "&nbsp;&nbsp;&nbsp;"), false},
      {"a script block and tags only", tmpl("1", "", subject, "<script>alert(1)</script><p> </p><br/>"), false},
      {"an escaped reference", tmpl("1", "", subject, "<p>&amp;lt;</p>          "), true},
      {"an unknown reference is kept", tmpl("1", "", subject, "<b>&unknown;</b>"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(sendableTemplate(c.t), c.sendable) << c.name;

  // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and not "<". Decimal and hexadecimal
  // references work, even without the closing semicolon, as "&#X43" shows. As in HTML, 128 gives
  // the euro sign and 0 the replacement character, "&notit;" is read as the not sign followed by
  // "it;", and an unknown name stays as written.
  EXPECT_EQ(
      telemedicine::unescapeHTML("&amp;lt; &lt;b&gt; &nbsp; &unknown; &#65;&#x42;&#X43 &#128; &#0; &amp &notit; &"),
      "&lt; <b> \u00A0 &unknown; ABC \u20AC \uFFFD & \u00ACit; &");
}

class fixedTemplates final : public httpapi::MailTemplateSource {
 public:
  Result<std::vector<customermail::Template>> MailTemplates(const Context&, const tenant::ID&,
                                                            httpapi::MailTemplateKind kind) override {
    // Recorded before fail is looked at, so a failed request is noted as well.
    asked.push_back(kind);
    if (fail) return Fail(fail);
    return list;
  }
  std::vector<customermail::Template> list;
  std::vector<httpapi::MailTemplateKind> asked;
  Error fail;
};

// Everything the policy reads lives here and can be altered between calls; the default mode
// completes at once.
struct completionFixture : ::testing::Test {
  orders::ShippedCompletion mode = orders::ShippedCompletion::kImmediate;
  stations::RoomConfig room;
  std::shared_ptr<fixedTemplates> templates = std::make_shared<fixedTemplates>();
  std::shared_ptr<oneOrder> reader = std::make_shared<oneOrder>();
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();

  shippedCompletionPolicy policy() {
    shippedCompletionDeps deps;
    // These callbacks capture the fixture, so they see later changes to mode and room, and the
    // policy must not outlive the test.
    deps.settings = [this](const Context&, const tenant::ID&) { return std::pair{mode, Error()}; };
    deps.rooms = [this](const Context&, const tenant::ID&, stations::Room r) -> Result<stations::RoomConfig> {
      // Guards against mail defaults being taken from another room.
      EXPECT_EQ(r, stations::Room::kShipping);
      return room;
    };
    deps.templates = templates;
    deps.orders = reader;
    deps.log = log::Logger(logs);
    return shippedCompletionPolicy(std::move(deps));
  }
  void mailWith(std::string chosen, bool sendMail = true) {
    stations::MailDefault d;
    d.SendMail = sendMail;
    d.SendBcc = true;
    // An empty choice leaves Templates unset, which is different from choosing an empty
    // identifier. The map by delivery stays empty, so these cases cause no second read of the
    // order.
    if (!chosen.empty()) d.Templates = stations::MailTemplates{chosen, {}};
    room.MailDefaults["complete"] = d;
  }
};

TEST_F(completionFixture, TheCompletionTemplateIsTheChosenOneOrTheFirstCompletionKey) {
  const std::string text = "Ihre Bestellung ist abgeschlossen.";
  const customermail::Template a = tmpl("A", "ORDER_STATUS_COMPLETE", "Bestellung abgeschlossen", text);
  // The subject "Kurz" has 4 characters, below the minimum of 10, which makes B a template that
  // exists but cannot be sent.
  const customermail::Template b = tmpl("B", "OTHER", "Kurz", text);
  const customermail::Template c = tmpl("C", "OTHER", "Bestellung abgeschlossen", text);
  // In the first row A could be sent, yet the result is an error, because the chosen B is not
  // replaced once it is found. In the fourth row X is not in the list, so the completion key
  // decides and A is taken. The last row has neither an identifier nor the key to go by.
  const struct {
    std::string name;
    std::vector<customermail::Template> list;
    std::string chosen;
    std::string want;  // empty: no sendable template
  } cases[] = {
      {"the chosen id though unsendable", {a, b}, "B", ""},
      {"the chosen id", {a, c}, "C", "C"},
      {"the first completion key", {c, a, tmpl("A2", "ORDER_STATUS_COMPLETE", "Bestellung fertig", text)}, "", "A"},
      {"an unknown chosen id falls to the key", {c, a}, "X", "A"},
      {"nothing", {c}, "", ""},
  };
  for (const auto& tc : cases) {
    templates->list = tc.list;
    mailWith(tc.chosen);
    auto got = policy().FollowDelivery(Context(), kWest, order(orders::Status::kDelivered));
    if (tc.want.empty()) {
      EXPECT_TRUE(errors::Is(got.error(), kErrNoCompletionTemplate)) << tc.name;
      continue;
    }
    ASSERT_TRUE(got && *got) << tc.name;
    EXPECT_EQ((*got)->MailTemplateID, tc.want) << tc.name;
    EXPECT_TRUE((*got)->SendMail && (*got)->SendBcc) << tc.name;
  }
  EXPECT_EQ(templates->asked.back(), httpapi::MailTemplateKind::kReservation);

  // With the list empty a search for a template would fail, so success here proves that none was
  // made when no mail is wanted.
  templates->list.clear();
  mailWith("", false);
  auto silent = policy().FollowDelivery(Context(), kWest, order(orders::Status::kDelivered)).value();
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->SendMail);
  EXPECT_TRUE(silent->MailTemplateID.empty()) << "no mail, no template";

  mode = orders::ShippedCompletion::kManual;
  // The outer result holds a value, and the optional inside it is empty: manual completion is not
  // a failure.
  EXPECT_FALSE(policy().FollowDelivery(Context(), kWest, order(orders::Status::kDelivered)).value());
}

TEST_F(completionFixture, AnOrderOfUnknownStatusReadsItsDeliveryAgain) {
  const std::string text = "Ihre Bestellung ist abgeschlossen.";
  // Neither template has a completion key, so only the chosen identifiers can select them. Both
  // subjects are long enough to be sendable.
  templates->list = {tmpl("D", "", "Bestellung abgeschlossen", text), tmpl("P", "", "Abholung abgeschlossen", text)};
  stations::MailDefault d;
  d.SendMail = true;
  // D is the general choice and P the one for the delivery value "PICKUP".
  d.Templates = stations::MailTemplates{"D", {{"PICKUP", "P"}}};
  room.MailDefaults["complete"] = d;
  // Set only on the order in the reader, not on those passed to the policy, so P can be chosen
  // only after a fresh read.
  reader->held.DeliveryType = "PICKUP";
  orders::Order unknown = order(orders::Status::kNone);
  // A status of kNone triggers the read, which finds "PICKUP" and leads to P. The delivered order
  // is taken as it stands, its own delivery value matches no entry, and the general D is used.
  EXPECT_EQ(policy().FollowDelivery(Context(), kWest, unknown).value()->MailTemplateID, "P");
  EXPECT_EQ(policy().FollowDelivery(Context(), kWest, order(orders::Status::kDelivered)).value()->MailTemplateID, "D");
}

TEST_F(completionFixture, RetriesOnlyAPendingStatusAndLogsAMiss) {
  auto p = policy();
  const Error pending = apperr::New(std::string(orders::kCodeStatusPending));
  EXPECT_EQ(p.RetryAfter(pending, 0), std::optional<time::Duration>(1s));
  EXPECT_EQ(p.RetryAfter(pending, 1), std::optional<time::Duration>(2s));
  EXPECT_EQ(p.RetryAfter(pending, 2), std::optional<time::Duration>(4s));
  // The schedule has three entries, so the fourth attempt gets no delay and the retries end.
  EXPECT_EQ(p.RetryAfter(pending, 3), std::nullopt);
  // Attempt 0 is within the schedule, so here it is the error code alone that rules out a retry.
  EXPECT_EQ(p.RetryAfter(apperr::New("upstream.unavailable"), 0), std::nullopt);

  p.CompletionMissed(Context(), kWest, orders::ParseOrderNumber("1001").value(), pending);
  // The records are read under the recorder's own mutex, taken after the call has returned because
  // logging may need it too.
  std::lock_guard lock(logs->mu);
  ASSERT_EQ(logs->records.size(), 1u);
  EXPECT_EQ(logs->records[0].message, "app: the shipped order was not completed");
}

}  // namespace
}  // namespace veltrano::app
