// The shipping area: carrier labels of orders, their documents and receipts, the shipping operators,
// and the recovery of interrupted label purchases.
#pragma once

#include <string_view>
#include <utility>

#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/shippinglabels/shippinglabels.h"

namespace veltrano::httpapi {

// The order number of a body member or path value; a refusal is "request.invalid_parameter" naming
// "orderNumber".
Result<orders::OrderNumber> shippingOrderNumberParam(std::string_view text);
// Blank gives the order's own level; only the exact words "standard" and "express" name one.
Result<shipping::ServiceLevel> shippingServiceLevelParam(std::string_view text);
// What the label operations take of the area's dependencies.
shippinglabels::Deps shippingLabelDeps(const ShippingDeps& deps);

}  // namespace veltrano::httpapi
