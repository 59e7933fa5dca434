/*
 * Checks the status functions against tables written with plain numbers, so a renumbered enum or a
 * shifted name table shows up as a failure. The order status is tested for its names, its classes
 * and its transitions, in that order. The last test covers payment, prescription and delivery
 * channel, where the rules on case and surrounding spaces differ from function to function. Each
 * row is reported by its own text or numbers when it fails.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {
namespace {

// Also makes values the enum does not name, such as 14 or 255, to test what happens beyond the
// tables.
Status S(int v) { return static_cast<Status>(v); }

TEST(Status, ParseAndClassifyEveryWireName) {
  // Listed in value order: the name at index i belongs to status i + 1.
  const std::vector<std::string> names = {
      "new",      "confirmed", "inprocess",       "manufactured",        "pickupready",          "delivered",
      "complete", "canceled",  "onhold_feedback", "onhold_doc_feedback", "onhold_missing_goods", "onhold_other"};
  // Must hold before the loop, which indexes AllStatuses by the same i.
  ASSERT_EQ(AllStatuses().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Status want = S(static_cast<int>(i + 1));
    EXPECT_EQ(AllStatuses()[i], want);
    EXPECT_EQ(String(want), names[i]);
    auto parsed = ParseStatus(names[i]);
    ASSERT_TRUE(parsed) << names[i];
    EXPECT_EQ(*parsed, want);
    EXPECT_EQ(ClassifyStatus(names[i]), want);

    std::string upper = names[i];
    // Shifts the first letter to upper case, which works because every name starts with a small
    // ASCII letter.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // For "new" the near misses are "New" and " new". Both must be refused, since parsing neither
    // folds case nor trims.
    for (const std::string& other : {upper, " " + names[i]}) {
      auto refused = ParseStatus(other);
      ASSERT_FALSE(refused) << other;
      const auto* e = errors::As<OrderError>(refused.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, "order.status_unknown");
      // The error carries the text as given, not a tidied form.
      EXPECT_EQ(e->Value, other);
      EXPECT_EQ(ClassifyStatus(other), Status::kUnrecognized) << other;
    }
  }
  EXPECT_EQ(ClassifyStatus("cancelled"), Status::kUnrecognized);  // the payment's spelling
  EXPECT_FALSE(ParseStatus(""));
}

TEST(Status, Classes) {
  // known, settable, fulfilled, terminal, on hold, reserves stock, intake advancement, dispenses
  const std::vector<std::string> want = {
      "00000000",  // 0
      "10000100", "10000100", "11000110", "11000110", "11000111", "11100011",
      "11110011", "10010000", "11001100", "11001100", "11001100", "11001100",
      "00000100",  // 13
      "00000000",  // 14
  };
  for (int v = 0; v < static_cast<int>(want.size()); ++v) {
    const Status s = S(v);
    std::string got;
    // The calls must stay in the order of the digits above.
    for (bool b : {IsKnown(s), IsSettable(s), IsFulfilled(s), IsTerminal(s), IsOnHold(s), ReservesStock(s),
                   IntakeAdvancement(s), Dispenses(s)})
      got += b ? '1' : '0';
    EXPECT_EQ(got, want[v]) << "status " << v;
  }
  // 0 has an empty name in the table, and the other three lie past its end.
  for (int v : {0, 13, 14, 255}) EXPECT_EQ(String(S(v)), "") << v;
}

TEST(Status, CheckTransition) {
  struct Case {
    // Plain status values: 1 to 7 are the steps from new to complete, 8 is cancelled and 9 to 12
    // are the holds.
    int from, to;
    std::string code;  // empty when allowed
  };
  // Several rows fix which rule wins. 8 to 9 is invalid because a terminal order cannot go on
  // hold, 7 to 7 is refused while 3 to 3 passes, and 9 to 8 is not settable although leaving a
  // hold is otherwise free.
  const std::vector<Case> cases = {
      {2, 4, ""},
      {4, 3, "order.status_transition_invalid"},
      {6, 5, "order.status_transition_invalid"},
      {9, 3, ""},
      {3, 9, ""},
      {10, 12, ""},
      {9, 7, ""},
      {7, 7, "order.status_transition_invalid"},
      {3, 3, ""},
      {8, 9, "order.status_transition_invalid"},
      {1, 2, "order.status_not_settable"},
      {0, 3, "order.status_unknown"},
      {3, 13, "order.status_unknown"},
      {13, 3, "order.status_unknown"},
      {3, 0, "order.status_unknown"},
      {9, 8, "order.status_not_settable"},
      {7, 1, "order.status_not_settable"},
      {1, 7, ""},
      {5, 6, ""},
  };
  for (const auto& c : cases) {
    const Error err = CheckTransition(S(c.from), S(c.to));
    // An Error converts to false when it is empty, which here means the change is allowed.
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.from << " -> " << c.to << ": " << err.Text();
      continue;
    }
    const auto* e = errors::As<OrderError>(err);
    ASSERT_NE(e, nullptr) << c.from << " -> " << c.to;
    EXPECT_EQ(e->Code, c.code) << c.from << " -> " << c.to;
    EXPECT_EQ(e->From, S(c.from));
    EXPECT_EQ(e->To, S(c.to));
    // For targets 0 and 13 both sides are empty, since those values have no name.
    EXPECT_EQ(e->Value, String(S(c.to)));
  }
}

TEST(Status, PaymentPrescriptionAndChannel) {
  struct Payment {
    std::string text;
    PaymentStatus want;
    bool settled;
  };
  // "canceled" with one l is the order's spelling and "Paid" differs in case, so neither is a
  // payment status.
  for (const auto& c : std::vector<Payment>{{"open", PaymentStatus::kOpen, false},
                                            {"received", PaymentStatus::kReceived, true},
                                            {"billed", PaymentStatus::kBilled, true},
                                            {"paid", PaymentStatus::kPaid, true},
                                            {"unpaid", PaymentStatus::kUnpaid, false},
                                            {"initiated", PaymentStatus::kInitiated, false},
                                            {"cancelled", PaymentStatus::kCancelled, false},
                                            {"canceled", PaymentStatus::kUnrecognized, false},
                                            {"Paid", PaymentStatus::kUnrecognized, false},
                                            {"", PaymentStatus::kUnrecognized, false}}) {
    EXPECT_EQ(ParsePaymentStatus(c.text), c.want) << c.text;
    EXPECT_EQ(IsSettled(c.want), c.settled) << c.text;
    // An unrecognized value does not remember its text, so "Paid" comes back as an empty name.
    EXPECT_EQ(String(c.want), c.want == PaymentStatus::kUnrecognized ? "" : c.text);
  }
  EXPECT_EQ(String(PaymentStatus::kNone), "");
  // The table holds the values 0 to 8, so 9 is the first one past its end.
  EXPECT_EQ(String(static_cast<PaymentStatus>(9)), "");

  EXPECT_EQ(ParsePrescriptionStatus("open"), PrescriptionStatus::kOpen);
  EXPECT_EQ(ParsePrescriptionStatus("ok"), PrescriptionStatus::kOk);
  // Prescription texts are case-sensitive too.
  EXPECT_EQ(ParsePrescriptionStatus("OK"), PrescriptionStatus::kUnrecognized);
  EXPECT_TRUE(IsPresent(ParsePrescriptionStatus("received")));
  EXPECT_FALSE(IsPresent(PrescriptionStatus::kOpen));
  // A text that could not be read must not count as a prescription that is there.
  EXPECT_FALSE(IsPresent(PrescriptionStatus::kUnrecognized));
  EXPECT_EQ(String(PrescriptionStatus::kUnrecognized), "");

  struct Delivery {
    std::string text;
    Channel channel;
    // At most one of the two is true in a row: a parcel service is a shipping method other than
    // the generic one.
    bool generic, parcel;
  };
  // The rows with spaces show the difference in trimming. " express " has an unknown channel yet
  // is a parcel service, and " DeLiVeRy\t" has an unknown channel yet is generic.
  for (const auto& c : std::vector<Delivery>{{"pickup", Channel::kPickup, false, false},
                                             {" pickup", Channel::kUnknown, false, false},
                                             {"MACHINE", Channel::kPickup, false, false},
                                             {"express", Channel::kShipping, false, true},
                                             {" express ", Channel::kUnknown, false, true},
                                             {"ExpressPlus", Channel::kShipping, false, true},
                                             {"STANDARD", Channel::kShipping, false, true},
                                             {"delivery", Channel::kShipping, true, false},
                                             {" DeLiVeRy\t", Channel::kUnknown, true, false},
                                             {"courier", Channel::kUnknown, false, false},
                                             {"", Channel::kUnknown, false, false}}) {
    EXPECT_EQ(ChannelOf(c.text), c.channel) << c.text;
    EXPECT_EQ(IsGenericDelivery(c.text), c.generic) << c.text;
    EXPECT_EQ(IsParcelService(c.text), c.parcel) << c.text;
  }
  EXPECT_EQ(WireString(Channel::kPickup), "pickup");
  EXPECT_EQ(String(Channel::kPickup), "abholung");
  EXPECT_EQ(String(Channel::kShipping), "versand");
  EXPECT_EQ(String(Channel::kUnknown), "unbekannt");
  // The two texts treat odd values differently: WireString falls back to "unknown", while String
  // gives nothing for the undefined 7.
  EXPECT_EQ(WireString(Channel::kNone), "unknown");
  EXPECT_EQ(String(static_cast<Channel>(7)), "");
}

}  // namespace
}  // namespace veltrano::orders
