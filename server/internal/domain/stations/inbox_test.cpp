/*
 * Covers the way of an order row into a room: parsing of the partner's words, readiness,
 * acceptance per room, selection of the inbox and the split by released batches. Two helpers carry
 * most tests: one builds a row from the five values the rules look at, the other reduces a result
 * to its order numbers, so that both membership and order can be compared at once. Expected
 * results stand in tables or short lists next to the rows they come from.
 */
#include "server/internal/domain/stations/inbox.h"

#include <gtest/gtest.h>

namespace veltrano::stations {
namespace {

using orders::PaymentStatus;
using orders::PrescriptionStatus;
using orders::Status;

Order row(std::string number, Status status, PaymentStatus pay, PrescriptionStatus rx, Channel channel) {
  Order o;
  o.Number = std::move(number);
  // Reads the number from the row, since the parameter has been moved from by now; "B" gives
  // "id-B".
  o.ID = "id-" + o.Number;
  o.Reservation = status;
  o.Payment = pay;
  o.Prescription = rx;
  o.Channel = channel;
  return o;
}

std::vector<std::string> numbers(const std::vector<Order>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Number);
  return out;
}

TEST(InboxWords, PaymentAndPrescription) {
  struct Case {
    std::string word;
    int payment;  // -1: refused
    int prescription;
  };
  // The words open and received belong to both vocabularies, billed only to payments and ok only
  // to prescriptions. The numbers pin the enum values, which skip 6 between unpaid and initiated.
  // A capital letter or a leading blank is enough for a refusal.
  const Case cases[] = {
      {"open", 1, 1},    {"received", 2, 2},   {"billed", 3, -1},        {"paid", 4, -1},
      {"unpaid", 5, -1}, {"initiated", 7, -1}, {"cancelled", 8, -1},     {"ok", -1, 3},
      {"Paid", -1, -1},  {"", -1, -1},         {"unrecognized", -1, -1}, {" open", -1, -1},
  };
  for (const auto& c : cases) {
    auto p = ParsePaymentStatus(c.word);
    if (c.payment < 0) {
      ASSERT_FALSE(p) << c.word;
      EXPECT_TRUE(errors::Is(p.error(), kErrOutsideVocabulary));
    } else {
      ASSERT_TRUE(p) << c.word;
      EXPECT_EQ(static_cast<int>(*p), c.payment) << c.word;
    }
    auto rx = ParsePrescriptionStatus(c.word);
    if (c.prescription < 0) {
      ASSERT_FALSE(rx) << c.word;
      EXPECT_TRUE(errors::Is(rx.error(), kErrOutsideVocabulary));
    } else {
      ASSERT_TRUE(rx) << c.word;
      EXPECT_EQ(static_cast<int>(*rx), c.prescription) << c.word;
    }
  }
  EXPECT_EQ(ParsePaymentStatus("Paid").error().Text(),
            "stations: value outside the closed vocabulary: payment status \"Paid\"");
  // The quote inside the word is escaped, so the end of the refused word stays recognizable in the
  // message.
  EXPECT_EQ(ParsePrescriptionStatus("n\"o").error().Text(),
            "stations: value outside the closed vocabulary: prescription status \"n\\\"o\"");
}

TEST(Inbox, Readiness) {
  struct Case {
    const char* name;
    Order order;
    bool ready;
  };
  // The first two rows differ only in the channel: an open payment is no obstacle for pickup but
  // is one for shipping. An unknown channel is treated like shipping and needs a settled payment.
  const Case cases[] = {
      {"pickup, payment open",
       row("1", Status::kConfirmed, PaymentStatus::kOpen, PrescriptionStatus::kReceived, Channel::kPickup), true},
      {"shipping, payment open",
       row("1", Status::kConfirmed, PaymentStatus::kOpen, PrescriptionStatus::kReceived, Channel::kShipping), false},
      {"pickup, prescription open",
       row("1", Status::kConfirmed, PaymentStatus::kOpen, PrescriptionStatus::kOpen, Channel::kPickup), false},
      {"shipping, billed, ok",
       row("1", Status::kConfirmed, PaymentStatus::kBilled, PrescriptionStatus::kOk, Channel::kShipping), true},
      {"unknown channel, paid",
       row("1", Status::kConfirmed, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kUnknown), true},
      {"not confirmed", row("1", Status::kNew, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kPickup), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.order.IsReady(), c.ready) << c.name;
}

TEST(Inbox, AcceptancePerRoom) {
  // The status is new throughout: acceptance does not look at it.
  const Order received = row("1", Status::kNew, PaymentStatus::kReceived, PrescriptionStatus::kOk, Channel::kShipping);
  const Order paid = row("1", Status::kNew, PaymentStatus::kPaid, PrescriptionStatus::kReceived, Channel::kShipping);
  const Order billed = row("1", Status::kNew, PaymentStatus::kBilled, PrescriptionStatus::kOk, Channel::kShipping);
  const Order no_rx = row("1", Status::kNew, PaymentStatus::kPaid, PrescriptionStatus::kOpen, Channel::kShipping);
  const Order pickup_open = row("1", Status::kNew, PaymentStatus::kOpen, PrescriptionStatus::kOk, Channel::kPickup);
  const Order unknown = row("1", Status::kNew, PaymentStatus::kNone, PrescriptionStatus::kNone, Channel::kUnknown);
  // The order is a reference to one of the constants above, which live until the end of the test.
  struct Case {
    Room room;
    const Order& order;
    bool accepts;
  };
  // Billed tells the rooms apart: the office refuses it, filling takes it. The order with an
  // unknown channel goes to shipping, not to pickup. The last rows reach the default branch, the
  // value 9 without being an enumerator.
  const Case cases[] = {
      {Room::kOffice, received, true},     {Room::kOffice, paid, true},           {Room::kOffice, billed, false},
      {Room::kOffice, no_rx, false},       {Room::kOffice, pickup_open, false},   {Room::kFilling, billed, true},
      {Room::kFilling, pickup_open, true}, {Room::kFilling, no_rx, false},        {Room::kFilling, unknown, false},
      {Room::kShipping, unknown, true},    {Room::kShipping, pickup_open, false}, {Room::kPickup, unknown, false},
      {Room::kPickup, pickup_open, true},  {Room::kQuickPrint, unknown, true},    {Room::kBatchPrint, no_rx, true},
      {Room::kNone, unknown, true},        {static_cast<Room>(9), unknown, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Accepts(c.room, c.order), c.accepts) << String(c.room) << " " << static_cast<int>(c.room);
  }
}

TEST(Inbox, Selection) {
  for (Room room : {Room::kQuickPrint, Room::kBatchPrint, Room::kNone, static_cast<Room>(7)}) {
    // Asked without rows, so the error can only come from the room itself.
    auto got = SelectRoomOrders(room, {});
    ASSERT_FALSE(got);
    const auto* e = errors::As<RoomError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "station.room_has_no_inbox");
    EXPECT_EQ(e->Room, room);
  }

  // Paid and with the prescription ok, so the office has nothing against these orders and only
  // status and number decide.
  auto office = [](std::string n, Status s) {
    return row(std::move(n), s, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kShipping);
  };
  // Traced for the office: 30 is kept; 20 fails on its status, and its second row is skipped as a
  // repeat; 13 fails on its status; 10 is kept; the second 30 is a repeat; 40 has a fitting status
  // but is only billed. That leaves 30 and 10.
  const std::vector<Order> rows{
      office("30", Status::kInProcess),
      office("20", Status::kComplete),      // never in the office
      office("20", Status::kInProcess),     // the number was seen: skipped too
      office("13", Status::kUnrecognized),  // an unknown status word is in no inbox
      office("10", Status::kNew),
      office("30", Status::kNew),
      row("40", Status::kNew, PaymentStatus::kBilled, PrescriptionStatus::kOk, Channel::kShipping),
  };
  auto got = SelectRoomOrders(Room::kOffice, rows);
  ASSERT_TRUE(got);
  EXPECT_EQ(numbers(*got), (std::vector<std::string>{"30", "10"}));

  // Payment and prescription of these rows would do for filling; the list is empty because none of
  // their statuses is in that room's inbox.
  auto none = SelectRoomOrders(Room::kFilling, rows);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Payment and prescription are open throughout: neither pickup nor shipping looks at them.
  // Manufactured is in both inboxes, so there the channel alone decides.
  const std::vector<Order> ready{
      row("2", Status::kManufactured, PaymentStatus::kOpen, PrescriptionStatus::kOpen, Channel::kPickup),
      row("1", Status::kPickupReady, PaymentStatus::kOpen, PrescriptionStatus::kOpen, Channel::kPickup),
      row("3", Status::kManufactured, PaymentStatus::kOpen, PrescriptionStatus::kOpen, Channel::kShipping),
  };
  // The result is 2 before 1, the order of the rows: selection does not sort.
  EXPECT_EQ(numbers(SelectRoomOrders(Room::kPickup, ready).value()), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(numbers(SelectRoomOrders(Room::kShipping, ready).value()), (std::vector<std::string>{"3"}));
}

TEST(Inbox, SplitByBatchProduction) {
  // The two matches differ where it counts: one takes 2 packages from stock, the other 0.
  const BatchProductionMatch two{"DEF-2026-04", "Regal 3", "Blüte Nordlicht 10 g", 2, 5};
  const BatchProductionMatch zero{"DEF-2026-05", "Regal 4", "Blüte Nordlicht 5 g", 0, 0};
  std::vector<Order> rows{
      row("A", Status::kConfirmed, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kShipping),
      row("B", Status::kConfirmed, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kPickup),
      row("C", Status::kConfirmed, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kShipping),
      row("D", Status::kConfirmed, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kShipping),
      row("E", Status::kConfirmed, PaymentStatus::kPaid, PrescriptionStatus::kOk, Channel::kPickup),
  };
  // Set on B alone, to show that the creation time is carried into the queue entry.
  rows[1].CreatedAt = time::Date(2026, 4, 2, 8, 15);
  const std::map<std::string, BatchProductionPlan> plans{
      {"A", {true, {zero, zero}}},  // all packages 0: still to fill
      {"B", {true, {zero, two}}},   // covered, with every match
      {"C", {false, {two}}},        // not fully batch-produced
      {"E", {true, {two}}},
  };
  auto [fill, queue] = SplitRoomByBatchProduction(rows, plans);
  // A has only matches without packages, C is not marked as fully batch-produced, and D has no
  // plan at all: each reason alone keeps an order among those to fill.
  EXPECT_EQ(numbers(fill), (std::vector<std::string>{"A", "C", "D"}));
  ASSERT_EQ(queue.size(), 2U);
  EXPECT_EQ(queue[0].OrderNumber, "B");
  EXPECT_EQ(queue[0].ID, "id-B");
  EXPECT_EQ(queue[0].CreatedAt, rows[1].CreatedAt);
  EXPECT_EQ(queue[0].Channel, Channel::kPickup);
  // The match with 0 packages is kept beside the one that made the order count as covered.
  EXPECT_EQ(queue[0].Matches, (std::vector<BatchProductionMatch>{zero, two}));
  EXPECT_EQ(queue[1].OrderNumber, "E");

  auto [all, nothing] = SplitRoomByBatchProduction(rows, {});
  EXPECT_EQ(all.size(), rows.size());
  EXPECT_TRUE(nothing.empty());
  // The rows drive the split, so plans for orders that are not among them add nothing.
  auto [empty_fill, empty_queue] = SplitRoomByBatchProduction({}, plans);
  EXPECT_TRUE(empty_fill.empty() && empty_queue.empty());
}

}  // namespace
}  // namespace veltrano::stations
