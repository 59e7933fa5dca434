// How far a refresh of cached order reads read the partner's lists, status by status.
#pragma once

#include <cstdint>
#include <vector>

#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::shop {

// One attempted status of a refresh.
struct OrderCoverage {
  orders::Status Status = orders::Status::kNone;
  bool Loaded = false;
  std::int64_t Orders = 0;
  time::Time OldestCreatedAt;
  std::int64_t WindowDays = 0;
  bool Truncated = false;

  friend bool operator==(const OrderCoverage&, const OrderCoverage&) = default;
};

struct OrderRefreshReport {
  std::vector<OrderCoverage> Coverage;  // in crawl order
  bool Replaced = false;
  bool Salvaged = false;
  bool ReuseUnproven = false;

  friend bool operator==(const OrderRefreshReport&, const OrderRefreshReport&) = default;
};

}  // namespace veltrano::shop
