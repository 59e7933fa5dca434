/*
 * Decides which orders a room shows. workflowRoomOrders turns the room into a list of statuses,
 * loads the rows in those statuses and filters them; the office leaves early through its fixed
 * selection, while the other rooms are judged row by row against the workflow policy. For that,
 * stationOrderOf converts a row into an orders-domain view, whose facts the policy reads. Filling
 * has a last pass that drops orders with a missing intake approval.
 */
#include "server/internal/httpapi/room_orders.h"

#include <set>
#include <string>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/prescriptions_routes.h"

namespace veltrano::httpapi {
namespace {

// A payment value without a name becomes kUnrecognized; named values pass unchanged.
orders::PaymentStatus paymentOf(orders::PaymentStatus p) {
  return orders::String(p).empty() ? orders::PaymentStatus::kUnrecognized : p;
}

// Works from a fixed list instead of names: a prescription status other than these three becomes
// kUnrecognized, even if the enum has a name for it.
orders::PrescriptionStatus prescriptionOf(orders::PrescriptionStatus p) {
  switch (p) {
    case orders::PrescriptionStatus::kOpen:
    case orders::PrescriptionStatus::kReceived:
    case orders::PrescriptionStatus::kOk: return p;
    default: return orders::PrescriptionStatus::kUnrecognized;
  }
}

// The policy's status words of a room, read as order statuses with exact case; an unknown word is the
// orders domain's fault with the word as its value.
Result<std::vector<orders::Status>> statusesOf(const workflow::List& words) {
  std::vector<orders::Status> out;
  // An unset list gives no statuses, which leads to an empty room and not to an error.
  if (!words) return out;
  for (const std::string& word : *words) {
    auto status = orders::ParseStatus(word);
    if (!status.has_value()) return Fail(domainfault::Order(status.error()));
    out.push_back(*status);
  }
  return out;
}

// The office returns before this is used, so the default serves pickup.
std::string_view visibilityList(stations::Room room) {
  switch (room) {
    case stations::Room::kFilling: return workflow::kListFilling;
    case stations::Room::kShipping: return workflow::kListShipping;
    default: return workflow::kListPickup;
  }
}

}  // namespace

orders::Order stationOrderOf(const stations::Order& row) {
  orders::Order o;
  o.ShopID = row.ID;
  o.IntakeFingerprint = row.IntakeFingerprint;
  o.StatusPending = row.StatusPending;
  o.Status = row.Reservation;
  o.Payment = paymentOf(row.Payment);
  o.Prescription = prescriptionOf(row.Prescription);
  // A channel other than pickup or shipping becomes kUnknown, which unknownDelivery can later let
  // into the pickup room.
  o.Channel = row.Channel == stations::Channel::kPickup     ? orders::Channel::kPickup
              : row.Channel == stations::Channel::kShipping ? orders::Channel::kShipping
                                                            : orders::Channel::kUnknown;
  o.DeliveryMethod = row.DeliveryMethod;
  o.CreatedAt = row.CreatedAt;
  return o;
}

// The machine test ignores case and comes before the channel: type "Machine" with an empty channel
// gives false, while an empty type with an empty channel gives true.
bool unknownDelivery(const workflow::Facts& facts) {
  if (text::EqualFold(facts.DeliveryType, "MACHINE")) return false;
  return facts.Channel != "pickup" && facts.Channel != "shipping";
}

// An empty blocker string means nothing stands in the way. Rooms other than shipping and pickup
// are never blocked here; filling asks FillingBlocker itself.
bool blocksRoom(stations::Room room, const workflow::Policy& policy, const workflow::Facts& facts) {
  if (room == stations::Room::kShipping) return !policy.DispensingBlocker(facts, "delivered").empty();
  if (room == stations::Room::kPickup) return !policy.DispensingBlocker(facts, "pickupready").empty();
  return false;
}

Result<std::vector<stations::Order>> withoutUnsignedIntake(const Context& ctx, OrderIntakeApprovals* intake,
                                                           const tenant::ID& tenant,
                                                           const std::vector<stations::Order>& rows) {
  // The views are built in row order, because the approvals are matched back to the rows by index.
  // One order number that does not parse fails the whole call.
  std::vector<orders::Order> views;
  views.reserve(rows.size());
  for (const stations::Order& row : rows) {
    auto number = orders::ParseOrderNumber(row.Number);
    if (!number.has_value()) return Fail(number.error());
    orders::Order view = stationOrderOf(row);
    view.Number = std::move(*number);
    views.push_back(std::move(view));
  }
  auto approvals = intakeApprovalsOf(ctx, intake, tenant, views);
  if (!approvals.has_value()) return Fail(approvals.error());
  // Guards the index pairing below: with 2 approvals for 3 rows, the last row would read past the
  // end.
  if (approvals->size() != rows.size()) {
    return Fail(apperr::Internal(
        errors::Errorf("httpapi: %d intake approvals for %d room orders", approvals->size(), rows.size())));
  }
  std::vector<stations::Order> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const orders::IntakeApproval& a = (*approvals)[i];
    if (!a.Required || a.Approved) kept.push_back(rows[i]);
  }
  return kept;
}

// Expects deps.Rooms to be set, which handleRoomOrders checks before it calls.
Result<std::vector<stations::Order>> workflowRoomOrders(const Context& ctx, const StationsDeps& deps,
                                                        const tenant::ID& tenant, stations::Room room) {
  if (!stations::HandlesOrders(room)) {
    stations::RoomError refused;
    refused.Code = std::string(stations::kCodeRoomHasNoInbox);
    refused.Room = room;
    return Fail(refused);
  }
  // The policy is read for the office too, although its statuses do not come from it, so a failed
  // read fails every room.
  auto policy = readWorkflow(ctx, tenant, deps.Workflow.get());
  if (!policy.has_value()) return Fail(policy.error());
  Result<std::vector<orders::Status>> statuses = std::vector<orders::Status>{};
  switch (room) {
    case stations::Room::kOffice: statuses = stations::InboxStatuses(room); break;
    case stations::Room::kFilling: statuses = statusesOf(workflow::List(policy->FillingStatusUnion())); break;
    case stations::Room::kShipping: statuses = statusesOf(policy->Shipping.Statuses); break;
    default: statuses = statusesOf(policy->Pickup.Statuses); break;
  }
  if (!statuses.has_value()) return Fail(statuses.error());
  // With no statuses there is nothing to ask for, so RoomOrders is not called.
  if (statuses->empty()) return std::vector<stations::Order>{};
  auto rows = deps.Rooms->RoomOrders(ctx, tenant, room, *statuses);
  if (!rows.has_value()) return Fail(rows.error());
  if (room == stations::Room::kOffice) return stations::SelectRoomOrders(room, *rows);

  std::vector<stations::Order> kept;
  std::set<std::string, std::less<>> seen;
  const std::string_view list = visibilityList(room);
  for (const stations::Order& row : *rows) {
    // The first row with a number wins, and the number is noted before any filter. If that first
    // row turns out invisible, a later duplicate is still skipped.
    if (!seen.insert(row.Number).second) continue;
    const workflow::Facts facts = stationOrderOf(row).WorkflowFacts();
    if (!policy->Visible(list, facts)) continue;
    bool stays = false;
    if (room == stations::Room::kFilling) {
      stays = policy->FillingBlocker(facts).empty();
    } else if (room == stations::Room::kShipping) {
      stays = stations::Accepts(room, row) && !blocksRoom(room, *policy, facts);
    } else {
      // Pickup also takes rows that Accepts refuses when their delivery is unknown; shipping has
      // no such exception. The blocker applies either way.
      stays = (stations::Accepts(room, row) || unknownDelivery(facts)) && !blocksRoom(room, *policy, facts);
    }
    if (stays) kept.push_back(row);
  }
  // Runs after the loop, so approvals are asked for once and only for rows that passed the policy.
  // Without an intake service the rows stay as they are.
  if (room == stations::Room::kFilling && deps.Intake) {
    return withoutUnsignedIntake(ctx, deps.Intake.get(), tenant, kept);
  }
  return kept;
}

}  // namespace veltrano::httpapi
