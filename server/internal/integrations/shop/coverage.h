// How far a refresh of cached order reads read the partner's lists, status by status.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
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

  // The statuses not loaded, and those cut short, in coverage order.
  std::vector<orders::Status> Missing() const;
  std::vector<orders::Status> Truncated() const;
  friend bool operator==(const OrderRefreshReport&, const OrderRefreshReport&) = default;
};

// The last report of one partner client.
class lastCoverage {
 public:
  // A report with empty coverage leaves the remembered one in place.
  void remember(const OrderRefreshReport& report);
  // A copy of the remembered report; found false before the first.
  std::pair<OrderRefreshReport, bool> read() const;

 private:
  mutable std::mutex mu;
  std::optional<OrderRefreshReport> report;
};

// The earliest non-zero creation time of the orders; zero when none has one.
template <class Orders>
time::Time oldestCreatedAt(const Orders& list) {
  time::Time oldest;
  for (const auto& o : list) {
    if (o.CreatedAt.IsZero()) continue;
    if (oldest.IsZero() || o.CreatedAt < oldest) oldest = o.CreatedAt;
  }
  return oldest;
}

}  // namespace veltrano::shop
