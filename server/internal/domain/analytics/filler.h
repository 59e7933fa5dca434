// The rollup filler: day rollups computed from the order source, finished days stored, the current day
// kept only in memory for a short while, so that a stored rollup is always the final figure of a day.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/days.h"
#include "server/internal/domain/analytics/rollup.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::analytics {

// A stored rollup and whether one was found.
struct RollupLookup {
  analytics::DayRollup Rollup;
  bool Found = false;
};

// The store of finished days. Safe for concurrent calls.
class DayRollupStore {
 public:
  virtual ~DayRollupStore() = default;
  // Not found is {zero rollup, false} without an error. A rollup stored in a layout the store can no
  // longer read counts as not found, so that it is filled again.
  virtual Result<RollupLookup> DayRollup(const Context& ctx, const tenant::ID& pharmacy, DayKey day) = 0;
  // Stores the rollup under its day, replacing an earlier one.
  virtual veltrano::Error SaveDayRollup(const Context& ctx, const tenant::ID& pharmacy,
                                        const analytics::DayRollup& rollup) = 0;
};

// Where orders come from. Safe for concurrent calls.
class OrderRangeSource {
 public:
  virtual ~OrderRangeSource() = default;
  // The orders created from `from` up to `to`; stops when the context ends.
  virtual Result<std::vector<Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                   time::Time to) = 0;
};

// What a continued crawl delivered: orders and an error may come together.
struct ContinuedOrders {
  std::vector<Order> Orders;
  veltrano::Error Err;
};

// Optional capability of an OrderRangeSource: continues an interrupted crawl.
//
// Promise: the orders handed back cover whole days. Every day that one of them falls on comes with all
// of that day's orders, because the filler replaces a stored day by the figures of these orders alone.
class ContinuingOrderRange {
 public:
  virtual ~ContinuingOrderRange() = default;
  virtual ContinuedOrders ContinueRange(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// Optional capability of an OrderRangeSource: told once the continued orders were taken over.
class AcknowledgingOrderRange {
 public:
  virtual ~AcknowledgingOrderRange() = default;
  virtual veltrano::Error AcknowledgeRange(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// Rollups in ascending day order together with the error that ended the work, if any; the rollups
// computed before a failure are still given.
struct FillResult {
  std::vector<analytics::DayRollup> Rollups;
  veltrano::Error Err;
};

inline constexpr time::Duration kDefaultTodayWindow = std::chrono::seconds(90);
inline constexpr time::Duration kDefaultCrawlTimeout = std::chrono::seconds(180);

class Filler {
 public:
  // todayWindow and timeout of 0 or less take the defaults (90 s, 180 s). source may be null; clock
  // null means the system clock. Without a location the call stops with a Panic.
  Filler(std::shared_ptr<DayRollupStore> store, std::shared_ptr<OrderRangeSource> source,
         std::shared_ptr<time::Clock> clock, std::optional<time::Zone> location, time::Duration todayWindow,
         time::Duration timeout);
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  bool Supports() const { return source_ != nullptr; }

  // Today from memory (never from the store); every other day as the store answers it.
  Result<RollupLookup> Lookup(const Context& ctx, const tenant::ID& pharmacy, DayKey day);
  // Computes the given days with one crawl over their whole span.
  FillResult Fill(const Context& ctx, const tenant::ID& pharmacy, const std::vector<DayKey>& days);
  // Recomputes stored days from the orders of a continued crawl; gives the rollups it stored.
  FillResult Continue(const Context& ctx, const tenant::ID& pharmacy);
  // Fills the days of the last 30 that the store does not hold yet.
  FillResult Warm(const Context& ctx, const tenant::ID& pharmacy);

 private:
  struct volatileRollup {
    analytics::DayRollup rollup;
    time::Time computedAt;
  };

  time::Time now() const { return clock_->Now(); }
  Result<std::vector<Order>> crawl(const Context& ctx, const tenant::ID& pharmacy, DayKey first, DayKey last);
  FillResult saveOrders(const Context& ctx, const tenant::ID& pharmacy, const std::vector<DayKey>& days,
                        const std::vector<Order>& orders, time::Time startedAt);
  void rememberToday(const tenant::ID& pharmacy, time::Time startedAt, const analytics::DayRollup& rollup);
  RollupLookup recallToday(const tenant::ID& pharmacy, DayKey day, time::Time now);

  std::shared_ptr<DayRollupStore> store_;
  std::shared_ptr<OrderRangeSource> source_;
  std::shared_ptr<time::Clock> clock_;
  std::optional<time::Zone> loc_;
  time::Duration todayWindow_;
  time::Duration timeout_;

  std::mutex mu_;  // guards today_ only; never held across a store or source call
  std::unordered_map<tenant::ID, volatileRollup> today_;
};

std::shared_ptr<Filler> NewFiller(std::shared_ptr<DayRollupStore> store, std::shared_ptr<OrderRangeSource> source,
                                  std::shared_ptr<time::Clock> clock, std::optional<time::Zone> location,
                                  time::Duration todayWindow, time::Duration timeout);

}  // namespace veltrano::analytics
