/*
 * Decides which orders a room sees. Rows are held against the statuses of the room's inbox, then
 * against payment, prescription and channel; the filling rows can afterwards be divided into those
 * to fill and those that released batches cover. Two tables turn the partner's payment and
 * prescription words into enum values. Nothing here keeps state: results are new vectors copied
 * from the rows passed in.
 */
#include "server/internal/domain/stations/inbox.h"

#include <array>
#include <unordered_set>

namespace veltrano::stations {

namespace {

using orders::PaymentStatus;
using orders::PrescriptionStatus;

constexpr std::array<std::pair<std::string_view, PaymentStatus>, 7> kPaymentWords{{
    {"open", PaymentStatus::kOpen},
    {"received", PaymentStatus::kReceived},
    {"billed", PaymentStatus::kBilled},
    {"paid", PaymentStatus::kPaid},
    {"unpaid", PaymentStatus::kUnpaid},
    {"initiated", PaymentStatus::kInitiated},
    {"cancelled", PaymentStatus::kCancelled},
}};

constexpr std::array<std::pair<std::string_view, PrescriptionStatus>, 3> kPrescriptionWords{{
    {"open", PrescriptionStatus::kOpen},
    {"received", PrescriptionStatus::kReceived},
    {"ok", PrescriptionStatus::kOk},
}};

bool hasPrescription(const Order& o) {
  return o.Prescription == PrescriptionStatus::kReceived || o.Prescription == PrescriptionStatus::kOk;
}

// Received, billed or paid.
bool settled(const Order& o) {
  return o.Payment == PaymentStatus::kReceived || o.Payment == PaymentStatus::kBilled ||
         o.Payment == PaymentStatus::kPaid;
}

// The flag alone is not enough: a plan marked fully batch-produced whose matches all have 0
// packages takes nothing from stock, so its order stays among the rows to fill.
bool covered(const BatchProductionPlan& plan) {
  if (!plan.FullyBatchProduced) return false;
  for (const auto& m : plan.Matches) {
    if (m.Packages > 0) return true;
  }
  return false;
}

}  // namespace

Result<PaymentStatus> ParsePaymentStatus(std::string_view word) {
  for (const auto& [w, v] : kPaymentWords) {
    if (w == word) return v;
  }
  return Fail(errors::Errorf("%w: payment status %q", kErrOutsideVocabulary, word));
}

Result<PrescriptionStatus> ParsePrescriptionStatus(std::string_view word) {
  for (const auto& [w, v] : kPrescriptionWords) {
    if (w == word) return v;
  }
  return Fail(errors::Errorf("%w: prescription status %q", kErrOutsideVocabulary, word));
}

bool Order::IsReady() const {
  return Reservation == orders::Status::kConfirmed && hasPrescription(*this) &&
         (Channel == Channel::kPickup || settled(*this));
}

// Rooms without a case of their own take any order, and so do values outside the enum.
bool Accepts(Room room, const Order& order) {
  switch (room) {
    case Room::kOffice:
      // Billed is not money in hand for the office.
      return (order.Payment == PaymentStatus::kReceived || order.Payment == PaymentStatus::kPaid) &&
             hasPrescription(order);
    // The same payment rule as in IsReady: a pickup order may still be unpaid.
    case Room::kFilling: return hasPrescription(order) && (order.Channel == Channel::kPickup || settled(order));
    // Excludes pickup instead of asking for shipping, so an order with an unknown channel shows up
    // here and not in the pickup room.
    case Room::kShipping: return order.Channel != Channel::kPickup;
    case Room::kPickup: return order.Channel == Channel::kPickup;
    default: return true;
  }
}

Result<std::vector<Order>> SelectRoomOrders(Room room, const std::vector<Order>& rows) {
  // An empty status list marks a room without an inbox. It is an error, so that it is not mistaken
  // for an inbox that has no orders at the moment.
  const std::vector<orders::Status> inbox = InboxStatuses(room);
  if (inbox.empty()) {
    RoomError e;
    e.Code = std::string(kCodeRoomHasNoInbox);
    e.Room = room;
    return Fail(e);
  }
  std::vector<Order> out;
  // Holds views into the numbers of rows, which must stay unchanged while the loop runs.
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows) {
    // Only the first row of a number counts, whether it was kept or not.
    if (!seen.insert(row.Number).second) continue;
    bool listed = false;
    for (auto s : inbox) listed = listed || s == row.Reservation;
    if (listed && Accepts(room, row)) out.push_back(row);
  }
  return out;
}

std::pair<std::vector<Order>, std::vector<QueueEntry>> SplitRoomByBatchProduction(
    const std::vector<Order>& rows, const std::map<std::string, BatchProductionPlan>& plans) {
  std::pair<std::vector<Order>, std::vector<QueueEntry>> out;
  for (const auto& row : rows) {
    auto it = plans.find(row.Number);
    if (it == plans.end() || !covered(it->second)) {
      out.first.push_back(row);
      continue;
    }
    // The matches go along unfiltered, those with 0 packages included.
    out.second.push_back(QueueEntry{row.Number, row.ID, row.CreatedAt, row.Channel, it->second.Matches});
  }
  return out;
}

}  // namespace veltrano::stations
