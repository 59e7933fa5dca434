/*
 * Turns orders into day rollups and decides by the calendar where each rollup may live. Fill
 * crawls the span of the requested days once and hands the orders to saveOrders, which groups them
 * by local day, stores the days before the start day and remembers the start day in memory if
 * midnight has not passed. Continue feeds orders from a resumed crawl through the same step, and
 * Warm looks for gaps in the store and passes them to Fill. The clock must be read before a crawl
 * begins, because that moment decides which days were finished and how old the remembered figures
 * are.
 */
#include "server/internal/domain/analytics/filler.h"

#include <utility>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::analytics {

namespace {

// The day is given when one day's read or save failed. A failed crawl concerns the whole span, so
// it passes none and Value stays empty.
veltrano::Error dayFillFailed(veltrano::Error cause, const DayKey* day = nullptr) {
  Error e{std::string(kCodeDayFillFailed), std::move(cause)};
  if (day) e.Value = day->String();
  return e.ToError();
}

}  // namespace

Filler::Filler(std::shared_ptr<DayRollupStore> store, std::shared_ptr<OrderRangeSource> source,
               std::shared_ptr<time::Clock> clock, std::optional<time::Zone> location, time::Duration todayWindow,
               time::Duration timeout)
    : store_(std::move(store)),
      source_(std::move(source)),
      clock_(clock ? std::move(clock) : time::SystemClock()),
      loc_(location),
      todayWindow_(todayWindow > time::Duration::zero() ? todayWindow : kDefaultTodayWindow),
      timeout_(timeout > time::Duration::zero() ? timeout : kDefaultCrawlTimeout) {
  // Checked at construction, so that a missing location stops the wiring and not the first lookup
  // or fill.
  if (!loc_) throw Panic("analytics: the rollup filler requires an explicit location");
}

std::shared_ptr<Filler> NewFiller(std::shared_ptr<DayRollupStore> store, std::shared_ptr<OrderRangeSource> source,
                                  std::shared_ptr<time::Clock> clock, std::optional<time::Zone> location,
                                  time::Duration todayWindow, time::Duration timeout) {
  return std::make_shared<Filler>(std::move(store), std::move(source), std::move(clock), location, todayWindow,
                                  timeout);
}

Result<RollupLookup> Filler::Lookup(const Context& ctx, const tenant::ID& pharmacy, DayKey day) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return Fail(err);
  // One reading serves both the choice of day and the age check, so midnight cannot fall between
  // them.
  const time::Time at = now();
  if (day == DayOf(at, loc_)) return recallToday(pharmacy, day, at);
  return store_->DayRollup(ctx, pharmacy, day);
}

FillResult Filler::Fill(const Context& ctx, const tenant::ID& pharmacy, const std::vector<DayKey>& requested) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return {{}, err};
  const std::vector<DayKey> days = detail::uniqueSortedDays(requested);
  // This comes before the source check: a request with no real day succeeds even without a source.
  if (days.empty()) return {};
  if (!source_) return {{}, Error(std::string(kCodeSourceUnsupported)).ToError()};
  // Orders placed while the crawl runs may be absent from its answer, so the figures count as no
  // fresher than its start.
  const time::Time startedAt = now();
  auto orders = crawl(ctx, pharmacy, days.front(), days.back());
  if (!orders) return {{}, orders.error()};
  return saveOrders(ctx, pharmacy, days, *orders, startedAt);
}

Result<std::vector<Order>> Filler::crawl(const Context& ctx, const tenant::ID& pharmacy, DayKey first, DayKey last) {
  auto [crawlCtx, cancel] = WithTimeout(ctx, timeout_);
  auto orders = source_->OrdersInRange(crawlCtx, pharmacy, first.Start(loc_), last.End(loc_));
  // Must be read before cancel(), which ends the context itself and would make every source error
  // look like a timeout.
  const bool ended = crawlCtx.Done();
  cancel();
  if (orders) return orders;
  // A caller that cancels or runs out of time also lands here, and the error still names this
  // filler's own limit. Orders that arrived despite an ended context were already accepted above.
  if (ended) {
    Error e{std::string(kCodeTimeout), orders.error()};
    e.Timeout = FormatDuration(timeout_);
    return Fail(e.ToError());
  }
  return Fail(dayFillFailed(orders.error()));
}

FillResult Filler::saveOrders(const Context& ctx, const tenant::ID& pharmacy, const std::vector<DayKey>& days,
                              const std::vector<Order>& orders, time::Time startedAt) {
  std::unordered_map<DayKey, std::vector<Order>> byDay;
  // Every requested day gets an entry up front. A day without orders therefore still yields a
  // rollup, and orders on days nobody asked for find no entry and are dropped.
  for (const DayKey& d : days) byDay[d];
  for (const Order& o : orders) {
    if (o.CreatedAt.IsZero()) continue;
    auto it = byDay.find(DayOf(o.CreatedAt, loc_));
    if (it != byDay.end()) it->second.push_back(o);
  }
  const DayKey startDay = DayOf(startedAt, loc_);
  // The second clock reading shows whether midnight passed since the start. From 23:59:59 to
  // 00:00:01 the two days differ, and the start day is then not remembered.
  const DayKey currentDay = DayOf(now(), loc_);

  FillResult out;
  for (const DayKey& day : days) {
    analytics::DayRollup rollup = AggregateDayRollup(day, byDay[day]);
    if (day.Before(startDay)) {
      if (veltrano::Error err = store_->SaveDayRollup(ctx, pharmacy, rollup)) {
        out.Err = dayFillFailed(err, &day);
        // Days saved before the failure stay stored and are returned; the failed day and those
        // after it are missing from the result.
        return out;
      }
    } else if (day == startDay && currentDay == startDay) {
      rememberToday(pharmacy, startedAt, rollup);
    }
    // A start day that midnight overtook during the fill, and later days, are neither stored nor
    // remembered: their figures are not final.
    out.Rollups.push_back(std::move(rollup));
  }
  return out;
}

void Filler::rememberToday(const tenant::ID& pharmacy, time::Time startedAt, const analytics::DayRollup& rollup) {
  std::lock_guard lock(mu_);
  auto it = today_.find(pharmacy);
  // Fills can overlap, and the one that started first may finish last. Its older figures must not
  // replace newer ones of the same day, while an entry for another day is simply overwritten.
  if (it != today_.end() && it->second.rollup.Day == rollup.Day && startedAt.Before(it->second.computedAt)) return;
  today_[pharmacy] = volatileRollup{rollup, startedAt};
}

RollupLookup Filler::recallToday(const tenant::ID& pharmacy, DayKey day, time::Time at) {
  std::lock_guard lock(mu_);
  auto it = today_.find(pharmacy);
  if (it == today_.end() || it->second.rollup.Day != day) return {};
  // The window is exclusive: with 90 s, an age of 89.999 s is served and exactly 90 s is not. The
  // expired entry is erased, so a clock set back cannot revive it.
  if (at - it->second.computedAt < todayWindow_) return {it->second.rollup, true};
  today_.erase(it);
  return {};
}

FillResult Filler::Continue(const Context& ctx, const tenant::ID& pharmacy) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return {{}, err};
  // The cast yields null for a source without this capability and also for no source at all.
  auto* continuing = dynamic_cast<ContinuingOrderRange*>(source_.get());
  if (!continuing) return {};
  ContinuedOrders continued = continuing->ContinueRange(ctx, pharmacy);
  if (continued.Orders.empty()) return {{}, continued.Err};

  std::vector<DayKey> days;
  for (const Order& o : continued.Orders) {
    if (!o.CreatedAt.IsZero()) days.push_back(DayOf(o.CreatedAt, loc_));
  }
  days = detail::uniqueSortedDays(days);

  // Only days that already have a stored rollup are recomputed; the others are left to Fill.
  const DayKey today = DayOf(now(), loc_);
  std::vector<DayKey> stored;
  for (const DayKey& day : days) {
    // The current day is not final, so its rollup in the store, if there is one, is left alone.
    if (day == today) continue;
    auto found = store_->DayRollup(ctx, pharmacy, day);
    if (!found) return {{}, errors::Join({dayFillFailed(found.error(), &day), continued.Err})};
    if (found->Found) stored.push_back(day);
  }

  FillResult out = saveOrders(ctx, pharmacy, stored, continued.Orders, now());
  if (!out.Err) {
    // Acknowledged only after every save succeeded, even if the source reported an error beside
    // its orders or none of the days was stored before. After a failed save the source is not told
    // that its orders were taken over.
    if (auto* ack = dynamic_cast<AcknowledgingOrderRange*>(source_.get()))
      out.Err = ack->AcknowledgeRange(ctx, pharmacy);
  }
  out.Err = errors::Join({continued.Err, out.Err});
  return out;
}

FillResult Filler::Warm(const Context& ctx, const tenant::ID& pharmacy) {
  if (veltrano::Error err = detail::requireTenant(pharmacy)) return {{}, err};
  if (!source_) return {};
  const time::Time at = now();
  const DayKey today = DayOf(at, loc_);
  const ResolvedRange month = ResolveDailyPerformanceRange(Range::kMonth, "", "", at, loc_);
  std::vector<DayKey> missing;
  // The range holds 30 days including today, so 29 are looked up. The first failed read ends the
  // work before any crawl.
  for (const DayKey& day : month.Days) {
    if (day == today) continue;
    auto found = store_->DayRollup(ctx, pharmacy, day);
    if (!found) return {{}, dayFillFailed(found.error(), &day)};
    if (!found->Found) missing.push_back(day);
  }
  if (missing.empty()) return {};
  return Fill(ctx, pharmacy, missing);
}

}  // namespace veltrano::analytics
