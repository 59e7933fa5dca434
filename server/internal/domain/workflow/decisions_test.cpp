/*
 * Pins down the answers of the workflow policy for single orders and for the prescription inbox.
 * Fixture functions build the facts of an order, and the constants below them hold the default
 * policy and variants that each change a small part of it. One table pairs a policy, a question
 * and facts with the expected answer, which Answer turns into text so that reasons and yes-or-no
 * results fit the same column. The prescription inbox has its own test, because it is asked by
 * status or action word and not by facts.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/domain/workflow/policy.h"

namespace veltrano::workflow {
namespace {

using Words = std::vector<std::string>;

// Facts fixtures: status, payment, prescription, delivery type, channel, pending.
Facts Counter(std::string status, std::string payment, std::string prescription) {
  // The delivery type stays empty, so no override can match and the group's own mode applies.
  return {std::move(status), std::move(payment), std::move(prescription), "", "pickup", false};
}
// The default delivery "DHL" matters for policies with overrides: kEmptyOverrideFirst catches
// these orders without the row naming a delivery.
Facts Shipped(std::string status, std::string payment, std::string prescription, std::string delivery = "DHL") {
  return {std::move(status), std::move(payment), std::move(prescription), std::move(delivery), "shipping", false};
}
// The channel is "pickup" as for a counter order, so only the delivery type puts the order in the
// machine group. That is what the kCounterOnly row with this fixture relies on.
Facts Machine(std::string status, std::string payment, std::string prescription) {
  return {std::move(status), std::move(payment), std::move(prescription), "MACHINE", "pickup", false};
}
// Takes its facts by value, so it can wrap any other fixture and changes only the copy.
Facts Pending(Facts f) {
  f.Pending = true;
  return f;
}

// Starts from a fresh copy of the defaults, so a variant differs only in what change sets. The
// values go straight into the policy without passing Merge, which lets the tests use words that
// Merge would refuse.
Policy With(const std::function<void(Policy&)>& change) {
  Policy p = Defaults();
  change(p);
  return p;
}

const Policy kDefaults = Defaults();
// The policy itself has to reduce this to filling-only. An order with prescription "open" may then
// be filled, but asking for "pickupready" gives "prescription_missing" until the prescription is
// "received".
const Policy kMachineNotRequired = With([](Policy& p) { p.Filling.Prescriptions.Machine = "not-required"; });
// Outside the machine group the mode stands as written. A counter order without a prescription may
// become "pickupready", while "delivered" and the miswritten "PICKUPREADY" are both refused, and
// the unattended question still asks for the prescription.
const Policy kPickupNotRequired = With([](Policy& p) { p.Filling.Prescriptions.Pickup = "not-required"; });
// Admits "open" and "unpaid" besides the settled words. An empty payment or "initiated" is
// neither, and gives "payment_not_allowed" where the default mode would say "payment_required".
const Policy kShippingOpenOrSettled = With([](Policy& p) { p.Filling.Payments.Shipping = "open-or-settled"; });
// Mode words are compared exactly, so "Settled" is no known mode and even a paid order gets
// "payment_not_allowed".
const Policy kShippingModeInCapitals = With([](Policy& p) { p.Filling.Payments.Shipping = "Settled"; });
// Covers three rules of the override search. The entry with an empty delivery never applies, so a
// shipping order without a delivery type keeps the group's mode and gets "payment_required".
// Deliveries are compared by key, so " DHL EXPRESS" finds "  DHL Express ". The first match wins,
// so an open payment passes under "any" and the later "settled" for the same key is not reached.
const Policy kPaymentOverride = With([](Policy& p) {
  p.Filling.PaymentOverrides =
      std::vector<DeliveryPayment>{{"", "any"}, {"  DHL Express ", "any"}, {"dhl express", "settled"}};
});
// The group is loosened first so that each override visibly tightens it. With "Botendienst" an
// order may be filled but not made ready without a prescription. "Kurier" has a word that is no
// mode and reads as required, so filling is blocked. An order without a delivery type keeps the
// group's "not-required".
const Policy kPrescriptionOverride = With([](Policy& p) {
  p.Filling.Prescriptions.Pickup = "not-required";
  p.Filling.PrescriptionOverrides =
      std::vector<DeliveryPrescription>{{"Botendienst", "filling-only"}, {"Kurier", "whatever"}};
});
// Lists every status for all four groups to show which limit is fixed. "inprocess" becomes
// fillable because the list now names it, while "manufactured" and "delivered" stay refused by
// kFillableStatuses.
const Policy kWideStatuses = With([](Policy& p) {
  const Words all = {"new", "confirmed", "inprocess", "manufactured", "pickupready", "delivered"};
  p.Filling.Statuses = {all, all, all, all};
});
// An override that is set but empty differs from no override: it admits no status. Both entries
// have the same key and the first one counts, so a confirmed "DHL" order is refused and is also
// absent from the filling list, although the second entry names "confirmed".
const Policy kEmptyOverrideFirst = With([](Policy& p) {
  p.Filling.StatusOverrides = std::vector<DeliveryStatuses>{{"DHL", Words{}}, {"dhl", Words{"confirmed"}}};
});
// Leaves the statuses at their defaults, so a confirmed order passes the status check and fails on
// its delivery group. The reason is then "delivery_not_allowed", not "status_not_allowed".
const Policy kCounterOnly = With([](Policy& p) { p.Filling.Deliveries = Words{"pickup"}; });

// Names the policy question a table row puts, so that one loop can serve questions with different
// signatures and result types.
enum class Ask {
  kFillingBlocker,
  kFillingReady,
  kFulfilmentEvidence,
  kPaymentAdmitted,
  kPrescriptionRequired,
  kDispensingBlocker,
  kUnattendedDispensingBlocker,
  kVisible,
};

// Blockers come back as their reason word, with an empty string for no objection, and yes-or-no
// questions as "true" or "false". arg is read only by kDispensingBlocker, as the target status,
// and by kVisible, as the list name.
std::string Answer(const Policy& p, Ask ask, const Facts& f, std::string_view arg) {
  auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  switch (ask) {
    case Ask::kFillingBlocker: return std::string(p.FillingBlocker(f));
    case Ask::kFillingReady: return word(p.FillingReady(f));
    case Ask::kFulfilmentEvidence: return word(p.FulfilmentEvidence(f));
    case Ask::kPaymentAdmitted: return word(p.PaymentAdmitted(f));
    case Ask::kPrescriptionRequired: return word(p.PrescriptionRequired(f));
    case Ask::kDispensingBlocker: return std::string(p.DispensingBlocker(f, arg));
    case Ask::kUnattendedDispensingBlocker: return std::string(p.UnattendedDispensingBlocker(f));
    case Ask::kVisible: return word(p.Visible(arg, f));
  }
  // Reached only by a value outside the enumerators. No row expects "?", so such a row would fail.
  return "?";
}

// Rows are grouped by the policy they use. Many pairs differ in one fact or one policy setting, so
// a failing row points at the rule that moved; keep that when adding rows.
TEST(Decisions, Table) {
  using enum Ask;
  const struct {
    std::string name;
    // Held by reference, so a row must name a policy that outlives the table, such as the
    // constants above, and not a temporary from With.
    const Policy& policy;
    Ask ask;
    Facts facts;
    std::string arg;  // target status or list name
    // An empty string means that nothing blocks the order; for yes-or-no questions write "true" or
    // "false".
    std::string want;
  } cases[] = {
      // Defaults.
      {"counter order with prescription, payment open", kDefaults, kFillingBlocker,
       Counter("confirmed", "open", "received"), "", ""},
      {"counter order with prescription is ready", kDefaults, kFillingReady, Counter("confirmed", "open", "received"),
       "", "true"},
      {"counter order without prescription", kDefaults, kFillingBlocker, Counter("confirmed", "open", "open"), "",
       "prescription_missing"},
      {"shipping order, payment open", kDefaults, kFillingBlocker, Shipped("confirmed", "open", "ok"), "",
       "payment_required"},
      {"shipping order, paid", kDefaults, kFillingBlocker, Shipped("confirmed", "paid", "ok"), "", ""},
      {"shipping order, received", kDefaults, kFillingBlocker, Shipped("confirmed", "received", "ok"), "", ""},
      {"shipping order, billed", kDefaults, kFillingBlocker, Shipped("confirmed", "billed", "ok"), "", ""},
      {"shipping order, payment word in capitals", kDefaults, kFillingBlocker, Shipped("confirmed", "PAID", "ok"), "",
       "payment_required"},
      {"prescription word in capitals is not present", kDefaults, kFillingBlocker, Counter("confirmed", "open", "OK"),
       "", "prescription_missing"},
      {"in process is not fillable by default", kDefaults, kFillingBlocker, Counter("inprocess", "paid", "ok"), "",
       "status_not_allowed"},
      {"manufactured never fillable", kWideStatuses, kFillingBlocker, Counter("manufactured", "paid", "ok"), "",
       "status_not_allowed"},
      {"delivered never fillable", kWideStatuses, kFillingBlocker, Counter("delivered", "paid", "ok"), "",
       "status_not_allowed"},
      {"empty status never fillable", kDefaults, kFillingBlocker, Counter("", "paid", "ok"), "", "status_not_allowed"},
      {"in process fillable when listed", kWideStatuses, kFillingBlocker, Counter("inprocess", "paid", "ok"), "", ""},
      {"pending before the status", kDefaults, kFillingBlocker, Pending(Counter("delivered", "paid", "ok")), "",
       "status_pending"},
      {"pending blocks the fulfilment", kDefaults, kFulfilmentEvidence, Pending(Counter("confirmed", "paid", "ok")), "",
       "false"},
      {"pending plays no part in the payment", kDefaults, kPaymentAdmitted, Pending(Shipped("confirmed", "paid", "")),
       "", "true"},
      {"delivery group not among the filling deliveries", kCounterOnly, kFillingBlocker,
       Shipped("confirmed", "paid", "ok"), "", "delivery_not_allowed"},
      {"machine order is machine group, not counter", kCounterOnly, kFillingBlocker, Machine("confirmed", "paid", "ok"),
       "", "delivery_not_allowed"},
      {"empty override of the delivery blocks the status", kEmptyOverrideFirst, kFillingBlocker,
       Shipped("confirmed", "paid", "ok"), "", "status_not_allowed"},
      {"prescription required by default", kDefaults, kPrescriptionRequired, Machine("confirmed", "open", ""), "",
       "true"},
      {"machine order listed in pickup",
       kDefaults,
       kVisible,
       {"pickupready", "", "", "machine", "shipping", false},
       "pickup",
       "true"},
      {"shipping order not listed in pickup", kDefaults, kVisible, Shipped("pickupready", "", ""), "pickup", "false"},
      {"shipping list", kDefaults, kVisible, Shipped("manufactured", "", ""), "shipping", "true"},
      {"unknown channel in shipping list",
       kDefaults,
       kVisible,
       {"manufactured", "", "", "", "unknown", false},
       "shipping",
       "true"},
      {"order inbox ignores pending, payment, prescription", kDefaults, kVisible, Pending(Shipped("delivered", "", "")),
       "orderInbox", "true"},
      {"order inbox leaves out completed orders", kDefaults, kVisible, Counter("complete", "paid", "ok"), "orderInbox",
       "false"},
      {"filling list uses the filling statuses", kDefaults, kVisible, Counter("confirmed", "open", ""), "filling",
       "true"},
      {"filling list follows an override", kEmptyOverrideFirst, kVisible, Shipped("confirmed", "paid", "ok"), "filling",
       "false"},
      {"filling list checks the deliveries", kCounterOnly, kVisible, Shipped("confirmed", "paid", "ok"), "filling",
       "false"},
      {"prescription inbox is no order list", kDefaults, kVisible, Counter("new", "", ""), "prescriptionInbox",
       "false"},
      {"list names are exact", kDefaults, kVisible, Counter("new", "", ""), "OrderInbox", "false"},

      // Machine group with "not-required": filling only.
      {"machine not-required: no prescription needed", kMachineNotRequired, kPrescriptionRequired,
       Machine("confirmed", "open", "open"), "", "false"},
      {"machine not-required: filling not blocked", kMachineNotRequired, kFillingBlocker,
       Machine("confirmed", "open", "open"), "", ""},
      {"machine not-required: not made ready without prescription", kMachineNotRequired, kDispensingBlocker,
       Machine("inprocess", "open", "open"), "pickupready", "prescription_missing"},
      {"machine not-required: ready with prescription", kMachineNotRequired, kDispensingBlocker,
       Machine("inprocess", "open", "received"), "pickupready", ""},

      // Pickup group with "not-required".
      {"pickup not-required: ready for collection", kPickupNotRequired, kDispensingBlocker,
       Counter("manufactured", "open", ""), "pickupready", ""},
      {"pickup not-required: target word exact", kPickupNotRequired, kDispensingBlocker,
       Counter("manufactured", "open", ""), "PICKUPREADY", "prescription_missing"},
      {"pickup not-required: not handed over", kPickupNotRequired, kDispensingBlocker,
       Counter("pickupready", "open", ""), "delivered", "prescription_missing"},
      {"pickup not-required: no prescription needed", kPickupNotRequired, kPrescriptionRequired,
       Counter("confirmed", "open", ""), "", "false"},
      {"pickup not-required: unattended needs the prescription", kPickupNotRequired, kUnattendedDispensingBlocker,
       Counter("pickupready", "open", ""), "", "prescription_missing"},

      // Mode "required" without a prescription.
      {"required: dispensing adds nothing", kDefaults, kDispensingBlocker, Counter("pickupready", "open", ""),
       "delivered", ""},
      {"required: filling blocked", kDefaults, kFillingBlocker, Counter("confirmed", "open", ""), "",
       "prescription_missing"},
      {"required: no fulfilment evidence", kDefaults, kFulfilmentEvidence, Counter("confirmed", "open", ""), "",
       "false"},
      {"required: unattended blocked", kDefaults, kUnattendedDispensingBlocker, Counter("pickupready", "open", ""), "",
       "prescription_missing"},
      {"unattended with prescription", kDefaults, kUnattendedDispensingBlocker, Counter("pickupready", "open", "ok"),
       "", ""},

      // Payment mode "open-or-settled".
      {"open-or-settled: unpaid", kShippingOpenOrSettled, kPaymentAdmitted, Shipped("confirmed", "unpaid", "ok"), "",
       "true"},
      {"open-or-settled: open", kShippingOpenOrSettled, kFillingBlocker, Shipped("confirmed", "open", "ok"), "", ""},
      {"open-or-settled: paid", kShippingOpenOrSettled, kFillingBlocker, Shipped("confirmed", "paid", "ok"), "", ""},
      {"open-or-settled: empty payment", kShippingOpenOrSettled, kFillingBlocker, Shipped("confirmed", "", "ok"), "",
       "payment_not_allowed"},
      {"open-or-settled: initiated", kShippingOpenOrSettled, kFillingBlocker, Shipped("confirmed", "initiated", "ok"),
       "", "payment_not_allowed"},
      {"unknown payment mode", kShippingModeInCapitals, kFillingBlocker, Shipped("confirmed", "paid", "ok"), "",
       "payment_not_allowed"},

      // Payment override for the order's delivery.
      {"payment override replaces the group's mode", kPaymentOverride, kFillingBlocker,
       Shipped("confirmed", "open", "ok", "dhl express"), "", ""},
      {"payment override matched by key", kPaymentOverride, kPaymentAdmitted,
       Shipped("confirmed", "open", "ok", " DHL EXPRESS"), "", "true"},
      {"empty delivery type never takes an override", kPaymentOverride, kFillingBlocker,
       Shipped("confirmed", "open", "ok", ""), "", "payment_required"},
      {"other delivery keeps the group's mode", kPaymentOverride, kPaymentAdmitted,
       Shipped("confirmed", "open", "ok", "UPS"), "", "false"},

      // Prescription overrides.
      {"filling-only override keeps the order from being made ready",
       kPrescriptionOverride,
       kDispensingBlocker,
       {"manufactured", "", "", "BOTENDIENST", "pickup", false},
       "pickupready",
       "prescription_missing"},
      {"filling-only override: filling not blocked",
       kPrescriptionOverride,
       kFillingBlocker,
       {"confirmed", "", "", "botendienst", "pickup", false},
       "",
       ""},
      {"unknown mode word reads as required",
       kPrescriptionOverride,
       kPrescriptionRequired,
       {"confirmed", "", "", "Kurier", "pickup", false},
       "",
       "true"},
      {"unknown mode word: filling blocked",
       kPrescriptionOverride,
       kFillingBlocker,
       {"confirmed", "", "", "Kurier", "pickup", false},
       "",
       "prescription_missing"},
      {"no override: group's not-required", kPrescriptionOverride, kDispensingBlocker, Counter("manufactured", "", ""),
       "pickupready", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share one assertion. EXPECT_EQ lets
    // the remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answer(c.policy, c.ask, c.facts, c.arg), c.want);
  }
}

TEST(Decisions, PrescriptionInbox) {
  // Leaves "unknown" out of the statuses and keeps a single action, so the fallback for
  // unrecognised statuses has nothing to land on.
  const Policy without_unknown = With([](Policy& p) {
    p.PrescriptionInbox = {Words{"new", "confirmed"}, Words{"accept"}};
  });
  const struct {
    std::string status;
    // The expected visibility under the default policy and under the narrowed one.
    bool defaults, narrowed;
  } visible[] = {
      {"new", true, true},      {"complete", true, false}, {"unknown", true, false},
      {"pending", true, false}, {"NEW", true, false},      {"", true, false},
  };
  // "NEW" shows the fallback at work: it is not the word "new", so it is looked up as "unknown".
  // The defaults list that word and show it, while the narrowed policy does not. The empty status
  // takes the same path.
  for (const auto& c : visible) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(kDefaults.PrescriptionVisible(c.status), c.defaults);
    EXPECT_EQ(without_unknown.PrescriptionVisible(c.status), c.narrowed);
  }
  EXPECT_TRUE(kDefaults.PrescriptionAction("assign"));
  // Actions have no fallback like the one for statuses: a word in other capitals or an empty one
  // is simply refused.
  EXPECT_FALSE(kDefaults.PrescriptionAction("Accept"));
  EXPECT_FALSE(kDefaults.PrescriptionAction(""));
  EXPECT_TRUE(without_unknown.PrescriptionAction("accept"));
  EXPECT_FALSE(without_unknown.PrescriptionAction("reject"));
  // A policy built without Defaults has no inbox list set, and an unset list shows nothing, not
  // everything.
  EXPECT_FALSE(Policy{}.PrescriptionVisible("new"));
}

}  // namespace
}  // namespace veltrano::workflow
