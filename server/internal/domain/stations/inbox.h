// A room's order inbox: the flat row every order source delivers, the partner's payment and
// prescription words, readiness, which orders a room takes, the selection of its inbox, and the split of
// the filling inbox into orders to fill and orders that released Defektur batches cover.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {

struct OrderItem {
  std::string Name;
  std::string PZN;
  std::string ProductID;
  std::string ProductKey;
  inventory::Grams Grams;
};

// One row of a room inbox.
struct Order {
  bool StatusPending = false;  // a status change is under way, not yet confirmed by the platform
  std::string IntakeFingerprint;
  std::string Number;
  std::string ID;
  time::Time CreatedAt;
  std::string DisplayName;
  double Value = 0;
  bool ValueKnown = false;
  std::string DeliveryMethod;
  std::string Delivery;
  std::string PaymentAttribute;
  orders::Status Reservation = orders::Status::kNone;  // 13 when the status word was unknown
  orders::PaymentStatus Payment = orders::PaymentStatus::kNone;
  orders::PrescriptionStatus Prescription = orders::PrescriptionStatus::kNone;
  stations::Channel Channel = stations::Channel::kUnknown;
  bool Express = false;
  bool HasCustomerMessage = false;
  bool HasInternalNote = false;
  std::vector<OrderItem> Items;

  // Confirmed, with a prescription, and collected or paid for.
  bool IsReady() const;
};

// Packages of one released batch for one line of an order.
struct BatchProductionMatch {
  std::string BatchProductionNumber;
  std::string StorageLocation;
  std::string Name;
  std::int64_t Packages = 0;
  std::int64_t Remaining = 0;

  friend bool operator==(const BatchProductionMatch&, const BatchProductionMatch&) = default;
};

// The batch planner's answer for one order.
struct BatchProductionPlan {
  bool FullyBatchProduced = false;
  std::vector<BatchProductionMatch> Matches;
};

// An order of the filling room that released batches cover: it is taken from stock, not filled.
struct QueueEntry {
  std::string OrderNumber;
  std::string ID;
  time::Time CreatedAt;
  stations::Channel Channel = stations::Channel::kUnknown;
  std::vector<BatchProductionMatch> Matches;
};

// The partner's words, compared exactly; any other word wraps kErrOutsideVocabulary.
Result<orders::PaymentStatus> ParsePaymentStatus(std::string_view word);
Result<orders::PrescriptionStatus> ParsePrescriptionStatus(std::string_view word);

// Whether the room takes the order into its inbox; the order's status plays no part here.
bool Accepts(Room room, const Order& order);

// The rows of the room's inbox in the sources' order, the first row of each number only; a room
// without an inbox fails with RoomError "station.room_has_no_inbox".
Result<std::vector<Order>> SelectRoomOrders(Room room, const std::vector<Order>& rows);

// The filling inbox split into the rows to fill and the rows that released batches cover, each in the
// rows' order.
std::pair<std::vector<Order>, std::vector<QueueEntry>> SplitRoomByBatchProduction(
    const std::vector<Order>& rows, const std::map<std::string, BatchProductionPlan>& plans);

}  // namespace veltrano::stations
