// The orders waiting in a room: the office by its fixed profile, filling, shipping and pickup by the
// pharmacy's workflow policy, with the orders held back for what is missing.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/domain/workflow/facts.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The room's orders, never a partial list.
Result<std::vector<stations::Order>> workflowRoomOrders(const Context& ctx, const StationsDeps& deps,
                                                        const tenant::ID& tenant, stations::Room room);
// The orders-domain view of a room row, without its order number.
orders::Order stationOrderOf(const stations::Order& row);
// The rows whose intake is approved or needs no approval.
Result<std::vector<stations::Order>> withoutUnsignedIntake(const Context& ctx, OrderIntakeApprovals* intake,
                                                           const tenant::ID& tenant,
                                                           const std::vector<stations::Order>& rows);
// The delivery group is neither "machine", "pickup" nor "shipping".
bool unknownDelivery(const workflow::Facts& facts);
// The policy's dispensing blocker for the room's target: "delivered" for shipping, "pickupready" for pickup.
bool blocksRoom(stations::Room room, const workflow::Policy& policy, const workflow::Facts& facts);

}  // namespace veltrano::httpapi
