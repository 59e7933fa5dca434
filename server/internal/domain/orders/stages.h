// Where an order stands in its way through the pharmacy.
#pragma once

#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {

// Statuses before the goods are made or handed out: moving on needs the fulfilment evidence.
inline bool AwaitsEvidence(Status s) {
  switch (s) {
    case Status::kNew:
    case Status::kConfirmed:
    case Status::kInProcess:
    case Status::kOnHoldFeedback:
    case Status::kOnHoldDocFeedback:
    case Status::kOnHoldMissingGoods:
    case Status::kOnHoldOther: return true;
    default: return false;
  }
}

}  // namespace veltrano::orders
