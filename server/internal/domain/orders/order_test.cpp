/*
 * Pins down the judgements an order makes about itself: ready, batch-printable, waiting for
 * evidence, in need of intake approval, and stale. Most tests build their orders through Small,
 * which feeds platform texts through the real parsers, so a change in parsing shows up here too.
 * Times are offsets from one fixed moment, and the last tests fix what is handed to the workflow
 * and to JSON.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {
namespace {

// A fixed current time keeps the age checks exact to the nanosecond, whenever the tests run.
const time::Time kNow = time::Date(2024, 5, 17, 12, 0, 0);

// Channel is derived from the delivery text, so the two cannot disagree within a test order.
// DeliveryMethod, CreatedAt and StatusPending keep their defaults; a test that needs them sets
// them afterwards.
Order Small(Status s, std::string_view prescription, std::string_view payment, std::string_view delivery) {
  Order o;
  o.Status = s;
  o.Prescription = ParsePrescriptionStatus(prescription);
  o.Payment = ParsePaymentStatus(payment);
  o.DeliveryType = std::string(delivery);
  o.Channel = ChannelOf(delivery);
  return o;
}

TEST(Order, Judgements) {
  struct Case {
    std::string name;
    Order order;
    bool ready, batch, waiting, approval;
  };
  // Confirmed with prescription and payment, so the flag is what turns ready and batch off, while
  // approval is still expected.
  Order pending = Small(Status::kConfirmed, "received", "paid", "PICKUP");
  pending.StatusPending = true;
  // The first two rows differ in delivery alone: with an open payment the pickup order is ready,
  // while the express order waits for evidence. Paying turns the express order ready and asks for
  // approval. Manufactured and pickup-ready orders can be batch-printed without counting as ready,
  // so the two judgements must not be merged.
  const std::vector<Case> cases = {
      {"pickup, prescription, payment open", Small(Status::kConfirmed, "received", "open", "PICKUP"), true, true, false,
       false},
      {"shipping, prescription, payment open", Small(Status::kConfirmed, "received", "open", "EXPRESS"), false, false,
       true, false},
      {"shipping, prescription, paid", Small(Status::kConfirmed, "ok", "paid", "EXPRESS"), true, true, false, true},
      {"machine counts as pickup", Small(Status::kNew, "ok", "open", "machine"), false, false, false, false},
      {"no prescription", Small(Status::kConfirmed, "open", "paid", "PICKUP"), false, false, true, false},
      {"manufactured", Small(Status::kManufactured, "ok", "paid", "EXPRESS"), false, true, false, false},
      {"pickup ready", Small(Status::kPickupReady, "ok", "open", "PICKUP"), false, true, false, false},
      {"in process", Small(Status::kInProcess, "ok", "paid", "PICKUP"), false, false, false, false},
      {"on hold without evidence", Small(Status::kOnHoldOther, "open", "open", "PICKUP"), false, false, true, false},
      {"on hold with evidence", Small(Status::kOnHoldFeedback, "ok", "billed", "EXPRESS"), false, false, false, true},
      {"pending", pending, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.order.IsReady(), c.ready);
    EXPECT_EQ(c.order.CanBatchPrint(), c.batch);
    EXPECT_EQ(c.order.IsWaitingForIntakeEvidence(), c.waiting);
    EXPECT_EQ(c.order.NeedsIntakeApproval(), c.approval);
  }
}

TEST(Order, NeedsIntakeApprovalWithPolicy) {
  struct Case {
    std::string name;
    Order order;
    bool requires_prescription, payment_admitted, want;
  };
  const Order fresh = Small(Status::kNew, "open", "open", "EXPRESS");
  const Order with_rx = Small(Status::kNew, "received", "open", "EXPRESS");
  // The first two rows use the same order, so the prescription policy alone flips the answer. The
  // orders still in intake have an open payment, yet approval is wanted when payment_admitted is
  // true: the argument decides, not the Payment field. A status past intake or an unrecognized one
  // gives false even with everything in place.
  const std::vector<Case> cases = {
      {"no prescription, not required", fresh, false, true, true},
      {"no prescription, required", fresh, true, true, false},
      {"payment not admitted", with_rx, false, false, false},
      {"prescription present", with_rx, true, true, true},
      {"past intake", Small(Status::kInProcess, "received", "paid", "EXPRESS"), false, true, false},
      {"unrecognized status", Small(Status::kUnrecognized, "received", "paid", "EXPRESS"), false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.order.NeedsIntakeApprovalWith(c.requires_prescription, c.payment_admitted), c.want) << c.name;
  }
}

TEST(Order, AgeAndStaleness) {
  Order o;
  // The second value tells an unknown creation time from an order placed today, which would also
  // have age 0.
  EXPECT_EQ(o.AgeDays(kNow), (std::pair<std::int64_t, bool>{0, false}));
  EXPECT_FALSE(o.IsStale(kNow, 1));

  // 47 hours are one whole day and 23 hours, so the age is 1; it becomes 2 at exactly 48 hours.
  o.CreatedAt = kNow - std::chrono::hours(47);
  EXPECT_EQ(o.AgeDays(kNow), (std::pair<std::int64_t, bool>{1, true}));
  // One second in the future already gives -1, because rounding goes down and not toward zero.
  o.CreatedAt = kNow + std::chrono::seconds(1);
  EXPECT_EQ(o.AgeDays(kNow), (std::pair<std::int64_t, bool>{-1, true}));
  o.CreatedAt = kNow - std::chrono::hours(48);
  EXPECT_EQ(o.AgeDays(kNow), (std::pair<std::int64_t, bool>{2, true}));
  // A span beyond the duration's range saturates instead of wrapping.
  o.CreatedAt = time::Date(1, 1, 2);
  EXPECT_EQ(o.AgeDays(kNow), (std::pair<std::int64_t, bool>{kMaxStaleDays, true}));

  o.CreatedAt = time::Date(1, 1, 2);  // older than any bound
  // Even for an order this old, bounds of 0, -1 and one past the maximum answer false; 1 and the
  // maximum itself are the ends of the accepted range.
  for (const auto& [days, want] : std::vector<std::pair<std::int64_t, bool>>{
           {0, false}, {-1, false}, {1, true}, {kMaxStaleDays, true}, {kMaxStaleDays + 1, false}}) {
    EXPECT_EQ(o.IsStale(kNow, days), want) << days;
  }
  o.CreatedAt = kNow - std::chrono::hours(24);
  EXPECT_FALSE(o.IsStale(kNow, 1));  // strictly before the bound
  // One nanosecond past the 24 hours is enough to cross the bound.
  o.CreatedAt = kNow - std::chrono::hours(24) - std::chrono::nanoseconds(1);
  EXPECT_TRUE(o.IsStale(kNow, 1));
}

TEST(Order, WorkflowFactsAndDeliveryValue) {
  // Unrecognized status and payment texts reach the workflow as empty strings, and the method
  // "DHL" wins over the delivery type.
  Order o = Small(Status::kUnrecognized, "ok", "whatever", "PICKUP");
  o.DeliveryMethod = "DHL";
  o.StatusPending = true;
  EXPECT_EQ(o.WorkflowFacts(), (workflow::Facts{"", "", "ok", "DHL", "pickup", true}));
  // Without a method the delivery type is used in its original case, while the lower-case
  // "express" still maps to the shipping channel.
  o = Small(Status::kPickupReady, "nope", "cancelled", "express");
  EXPECT_EQ(o.SourceDeliveryValue(), "express");
  EXPECT_EQ(o.WorkflowFacts(), (workflow::Facts{"pickupready", "cancelled", "", "express", "shipping", false}));
}

TEST(Order, DeliveryOptionJSON) {
  auto text = json::Marshal(DeliveryOption{"EXPRESS", "Express"});
  ASSERT_TRUE(text);
  // Compares the whole text, so the key names and their order are fixed as well.
  EXPECT_EQ(*text, R"({"value":"EXPRESS","label":"Express"})");
}

}  // namespace
}  // namespace veltrano::orders
