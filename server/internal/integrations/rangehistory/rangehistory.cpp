/*
 * Answers order ranges from a stored snapshot and reads from the shop source only what the
 * snapshot does not cover. OrdersInRange finds the missing span and fills it by censuses, each
 * saved as a new snapshot; ContinueRange later fills in the lines of incomplete rows in small
 * batches and hands the rows out, and AcknowledgeRange records that they arrived. Work that
 * changes the snapshot holds the worker token from load to last save, because it rewrites the
 * snapshot whole. The store mutex covers single loads and saves only, so covered ranges and
 * progress are answered without waiting for the token.
 */
#include "server/internal/integrations/rangehistory/rangehistory.h"

#include <algorithm>
#include <map>

#include "base/defer.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::rangehistory {
namespace {

// Moves by calendar days and keeps the wall clock time, so a step over a clock change is 23 or 25
// hours long and midnight stays midnight.
time::Time addDays(time::Time t, int days, const time::Zone& zone) {
  const time::Civil c = time::InZone(t, zone);
  return time::FromCivil(zone, c.year, c.month, c.day + days, c.hour, c.minute, c.second, c.nanosecond);
}

time::Time midnightOf(time::Time t, const time::Zone& zone) {
  const time::Civil c = time::InZone(t, zone);
  return time::FromCivil(zone, c.year, c.month, c.day);
}

// The kept fields of a row: no customer data, addresses, notes or billing.
shop::Order reduced(const shop::Order& o) {
  shop::Order r;
  r.ID = o.ID;
  r.Number = o.Number;
  r.CreatedAt = o.CreatedAt;
  r.Status = o.Status;
  r.Payment = o.Payment;
  r.DeliveryType = o.DeliveryType;
  r.Carrier = o.Carrier;
  r.Lines = o.Lines;
  return r;
}

bool markedComplete(const HistorySnapshot& s, const std::string& number) {
  auto it = s.Complete.find(number);
  return it != s.Complete.end() && it->second;
}

// An order never tried gives the zero time, which sorts it ahead of the tried ones in
// ContinueRange.
time::Time attemptedAt(const HistorySnapshot& s, const std::string& number) {
  auto it = s.Attempted.find(number);
  return it == s.Attempted.end() ? time::Time() : it->second;
}

}  // namespace

bool historyNamed(const std::vector<shop::Line>& lines) {
  // all_of is true for an empty list, so an order without lines has to be turned away here; the
  // two stricter checks build on this one.
  if (lines.empty()) return false;
  return std::ranges::all_of(lines, [](const shop::Line& l) { return !text::TrimSpace(l.Name).empty(); });
}

bool historyMeasured(const std::vector<shop::Line>& lines) {
  return historyNamed(lines) &&
         std::ranges::all_of(lines, [](const shop::Line& l) { return l.Amount.IsSet() && l.Amount.Value() > 0; });
}

bool historyComplete(const std::vector<shop::Line>& lines, bool noPriceSource) {
  if (!historyMeasured(lines)) return false;
  if (noPriceSource) return true;
  return std::ranges::all_of(lines,
                             [](const shop::Line& l) { return l.PricePerGram.IsSet() && l.PricePerGram.Value() >= 0; });
}

bool sameHistoryOrder(const shop::Order& a, const shop::Order& b) {
  if (a.Number != b.Number) return false;
  if (!a.ID.empty() && !b.ID.empty() && a.ID != b.ID) return false;
  return a.CreatedAt.IsZero() || b.CreatedAt.IsZero() || a.CreatedAt.Equal(b.CreatedAt);
}

std::vector<shop::Order> historyWindow(const std::vector<shop::Order>& rows, time::Time start, time::Time end) {
  std::vector<shop::Order> out;
  for (const shop::Order& row : rows) {
    if (!row.CreatedAt.Before(start) && row.CreatedAt.Before(end)) out.push_back(row);
  }
  return out;
}

std::vector<HistoryWindow> historyWindows(const HistorySnapshot& snapshot) {
  // A snapshot with neither windows nor a read time, such as the empty one used before the first
  // census, yields no windows.
  if (snapshot.Windows.empty() && !snapshot.ReadAt.IsZero()) {
    return {HistoryWindow{snapshot.Start, snapshot.End, snapshot.ReadAt}};
  }
  return snapshot.Windows;
}

// Walks the windows by start time with a cursor marking how far the range is covered. All gaps are
// merged into one span, so covered days between them are read again: for May 1 to 20 with windows
// May 3 to 5 and May 8 to 20, the gaps are May 1 to 3 and May 5 to 8, and the result is May 1 to
// 8.
MissingSpan RangeHistory::missingRange(time::Time start, time::Time end, const HistorySnapshot& snapshot) const {
  const time::Time now = opts.Now();
  std::vector<HistoryWindow> windows = historyWindows(snapshot);
  std::ranges::stable_sort(windows, [](const HistoryWindow& a, const HistoryWindow& b) { return a.Start < b.Start; });
  time::Time cursor = start;
  std::optional<time::Time> first;
  std::optional<time::Time> last;
  for (const HistoryWindow& w : windows) {
    if (w.ReadAt.IsZero()) continue;
    time::Time covered = w.End;
    // A read covers the day it was made on only briefly; a day is covered for good by a read after it.
    const time::Time day = midnightOf(w.ReadAt, opts.Location);
    const bool fresh = now.Sub(w.ReadAt) < kOwnDayGrace && now.Before(addDays(day, 1, opts.Location));
    // Once the grace is over, coverage ends at the midnight that began the day of the read,
    // because orders could still arrive that day. A window June 1 to 3 read on June 2 at 10:00
    // covers both days for 90 seconds, then June 1 only.
    if (!fresh && day.Before(covered)) covered = day;
    if (!covered.After(w.Start) || !covered.After(cursor)) continue;
    // The windows are sorted, so no later one can start inside the range either; the rest up to
    // end is handled after the loop.
    if (!w.Start.Before(end)) break;
    if (w.Start.After(cursor)) {
      if (!first) first = cursor;
      last = w.Start;
    }
    cursor = covered;
    if (!cursor.Before(end)) break;
  }
  if (cursor.Before(end)) {
    if (!first) first = cursor;
    last = end;
  }
  if (!first) return MissingSpan{};
  return MissingSpan{*first, *last, true};
}

Error RangeHistory::acquire(const Context& ctx) const {
  if (ctx.Done()) return ctx.Err();
  if (Error err = work.Acquire(ctx)) return err;
  // The context may end while waiting for the token. It is given back here because callers arrange
  // their release only after acquire succeeds.
  if (ctx.Done()) {
    work.Release();
    return ctx.Err();
  }
  return Error();
}

void RangeHistory::release() const { work.Release(); }

Result<RangeHistory::Loaded> RangeHistory::load(const Context& ctx, const tenant::ID& tenant) const {
  std::lock_guard lock(storeMu);
  auto stored = opts.Store->LoadHistory(ctx, tenant);
  if (!stored) return Fail(stored.error());
  Loaded out;
  if (!stored->has_value()) return out;
  out.found = true;
  out.snapshot = std::move(**stored);
  // Marks the current rule no longer supports (a price source added since) are cleared.
  for (const shop::Order& row : out.snapshot.Rows) {
    auto it = out.snapshot.Complete.find(row.Number);
    if (it != out.snapshot.Complete.end() && it->second && !complete(row.Lines)) it->second = false;
  }
  return out;
}

Error RangeHistory::save(const Context& ctx, const tenant::ID& tenant, const HistorySnapshot& snapshot) const {
  std::lock_guard lock(storeMu);
  return opts.Store->SaveHistory(ctx, tenant, snapshot);
}

Result<std::vector<shop::Order>> RangeHistory::OrdersInRange(const Context& ctx, const tenant::ID& tenant,
                                                             time::Time start, time::Time end) const {
  if (Error err = tenant.Validate()) return Fail(err);
  if (!start.Before(end)) return std::vector<shop::Order>{};
  // First look without the token, so a covered range does not wait for a running census or batch.
  auto loaded = load(ctx, tenant);
  if (!loaded) return Fail(loaded.error());
  if (loaded->found && !missingRange(start, end, loaded->snapshot).missing) {
    return historyWindow(loaded->snapshot.Rows, start, end);
  }
  if (Error err = acquire(ctx)) return Fail(err);
  Defer done([this] { release(); });
  // Whoever held the token may have read this very range meanwhile; deciding on the earlier copy
  // would repeat that read and overwrite the newer snapshot.
  loaded = load(ctx, tenant);
  if (!loaded) return Fail(loaded.error());
  time::Time from = start;
  time::Time to = end;
  if (loaded->found) {
    const MissingSpan span = missingRange(start, end, loaded->snapshot);
    if (!span.missing) return historyWindow(loaded->snapshot.Rows, start, end);
    from = span.from;
    to = span.to;
  }
  HistorySnapshot current = std::move(loaded->snapshot);
  // May 1 to 20 is read as May 1 to 8, 8 to 15 and 15 to 20. Each step is saved on its own, so
  // after a failure the next call resumes with what is still missing.
  while (from.Before(to)) {
    const time::Time stepEnd = std::min(addDays(from, kCensusDays, opts.Location), to);
    if (Error err = census(ctx, tenant, from, stepEnd, current)) return Fail(err);
    from = stepEnd;
  }
  return historyWindow(current.Rows, start, end);
}

// Builds the next snapshot beside the current one and swaps it in only after the save, so a failed
// listing, local read or save leaves the current one as it was.
Error RangeHistory::census(const Context& ctx, const tenant::ID& tenant, time::Time from, time::Time to,
                           HistorySnapshot& current) const {
  // Taken before the listing, so a read that runs past midnight counts for the day it began and
  // does not claim that whole day.
  const time::Time now = opts.Now();
  auto orders = opts.Source->OrdersInRange(ctx, tenant, from, to);
  if (!orders) return orders.error();
  // Points into current.Rows, which must stay untouched until the final move. Measured lines are
  // enough here; a missing price can still be added later.
  std::map<std::string, const shop::Order*> reusable;
  for (const shop::Order& row : current.Rows) {
    if (historyMeasured(row.Lines)) reusable[row.Number] = &row;
  }
  HistorySnapshot next;
  next.Start = from;
  next.End = to;
  next.ReadAt = now;
  next.NextBatch = current.NextBatch;
  next.Published = current.Published;
  // Each census raises the revision above Published, which makes ContinueRange hand the rows out
  // again.
  next.Revision = current.Revision + 1;
  for (const HistoryWindow& w : historyWindows(current)) {
    // Drops windows lying wholly inside the new span; one that only overlaps it is kept whole.
    if (w.Start.Before(from) || w.End.After(to)) next.Windows.push_back(w);
  }
  next.Windows.push_back(HistoryWindow{from, to, now});
  for (const shop::Order& row : current.Rows) {
    // Rows created inside the span come from the new listing alone, so orders the source no longer
    // lists disappear together with their marks.
    if (!row.CreatedAt.Before(from) && row.CreatedAt.Before(to)) continue;
    next.Rows.push_back(row);
    next.Complete[row.Number] = markedComplete(current, row.Number);
    next.Attempted[row.Number] = attemptedAt(current, row.Number);
  }
  for (const shop::Order& o : *orders) {
    shop::Order row = reduced(o);
    auto reuse = reusable.find(row.Number);
    // Lines already measured are carried over to spare another detail read, but only if the number
    // still means the same order.
    if (reuse != reusable.end() && sameHistoryOrder(*reuse->second, row)) {
      row.Lines = reuse->second->Lines;
    } else if (opts.Local != nullptr) {
      auto lined = shop::RangeOrderWithLines(ctx, tenant, *opts.Local, std::move(row));
      if (!lined) return lined.error();
      row = std::move(*lined);
    }
    if (complete(row.Lines)) next.Complete[row.Number] = true;
    next.Attempted[row.Number] = attemptedAt(current, row.Number);
    next.Rows.push_back(std::move(row));
  }
  if (Error err = save(ctx, tenant, next)) return err;
  current = std::move(next);
  return Error();
}

// Tries the cheapest source first: local details for unnamed lines, then the full read, then the
// supplement for prices. With a supplement, a line named and measured at 2.5 but lacking a price
// skips the full read.
Result<shop::Order> RangeHistory::readDetail(const Context& ctx, const tenant::ID& tenant,
                                             const shop::Order& row) const {
  shop::Order current = row;
  if (!complete(current.Lines) && opts.Local != nullptr && !historyNamed(current.Lines)) {
    auto lined = shop::RangeOrderWithLines(ctx, tenant, *opts.Local, std::move(current));
    if (!lined) return Fail(lined.error());
    current = std::move(*lined);
  }
  if (!complete(current.Lines)) {
    const bool fullRead = !opts.Supplement || !historyNamed(current.Lines) || !historyMeasured(current.Lines);
    if (fullRead) {
      if (!opts.Detail) return Fail(apperr::New("internal.unavailable"));
      auto detail = opts.Detail(ctx, tenant, row.Number);
      if (!detail) return Fail(detail.error());
      current = std::move(*detail);
    }
  }
  if (!sameHistoryOrder(current, row)) return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)));
  if (!opts.Supplement || complete(current.Lines)) return current;
  return opts.Supplement(ctx, tenant, current);
}

std::pair<std::vector<shop::Order>, Error> RangeHistory::ContinueRange(const Context& ctx, const tenant::ID& tenant) {
  if (Error err = tenant.Validate()) return {{}, err};
  if (Error err = acquire(ctx)) return {{}, err};
  Defer done([this] { release(); });
  auto loaded = load(ctx, tenant);
  if (!loaded) return {{}, loaded.error()};
  if (!loaded->found) return {{}, Error()};
  HistorySnapshot& s = loaded->snapshot;
  const time::Time now = opts.Now();
  // The pause is stored with the snapshot, so it also holds for an instance started later.
  if (now.Before(s.NextBatch)) return {{}, Error()};

  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < s.Rows.size(); ++i) {
    const std::string& number = s.Rows[i].Number;
    if (!markedComplete(s, number) && !text::TrimSpace(number).empty()) pending.push_back(i);
  }
  std::vector<Error> errs;
  if (!pending.empty()) {
    // Longest untried first, so rows that keep failing move behind the others instead of filling
    // every batch. With 100 pending rows, the first three steps take 40, 40 and 20.
    std::ranges::stable_sort(pending, [&](std::size_t a, std::size_t b) {
      return attemptedAt(s, s.Rows[a].Number) < attemptedAt(s, s.Rows[b].Number);
    });
    if (pending.size() > kBatchRows) pending.resize(kBatchRows);
    // Saved before the first detail read, so the pause holds even if the step breaks off.
    s.NextBatch = now + kBatchPause;
    if (Error err = save(ctx, tenant, s)) return {{}, err};
    for (std::size_t i : pending) {
      if (ctx.Done()) {
        errs.push_back(ctx.Err());
        break;
      }
      shop::Order& row = s.Rows[i];
      auto detail = readDetail(ctx, tenant, row);
      s.Attempted[row.Number] = now;
      if (!detail) {
        errs.push_back(detail.error());
      } else if (!sameHistoryOrder(*detail, row)) {
        errs.push_back(apperr::New(std::string(orders::kCodeSourceMismatch)));
      } else if (!historyNamed(detail->Lines)) {
        errs.push_back(apperr::New("inventory.unavailable"));
      } else {
        // Only changed lines raise the revision; reading the same lines again gives nothing new to
        // hand out.
        if (row.Lines != detail->Lines) {
          row.Lines = detail->Lines;
          ++s.Revision;
        }
        s.Complete[row.Number] = complete(detail->Lines);
      }
      // Saving after each row keeps finished details when a later one fails or the context ends.
      if (Error err = save(ctx, tenant, s)) {
        errs.push_back(err);
        return {{}, errors::Join(std::move(errs))};
      }
    }
  }
  // Hands out all rows, not just this batch's, and does so on each unpaused step until the
  // revision is acknowledged.
  if (s.Published < s.Revision) {
    reported[tenant] = s.Revision;
    return {s.Rows, errors::Join(std::move(errs))};
  }
  return {{}, errors::Join(std::move(errs))};
}

Error RangeHistory::AcknowledgeRange(const Context& ctx, const tenant::ID& tenant) {
  if (Error err = tenant.Validate()) return err;
  if (Error err = acquire(ctx)) return err;
  Defer done([this] { release(); });
  auto loaded = load(ctx, tenant);
  if (!loaded) return loaded.error();
  if (!loaded->found) return Error();
  auto handed = reported.find(tenant);
  // Acknowledges only the revision handed out last. If revision 5 was handed out and a census has
  // since made it 6, nothing is recorded and the rows go out again. The handed revision is kept in
  // memory only, so a new instance must hand out rows before it can acknowledge.
  if (handed == reported.end() || handed->second != loaded->snapshot.Revision) return Error();
  loaded->snapshot.Published = loaded->snapshot.Revision;
  return save(ctx, tenant, loaded->snapshot);
}

Result<std::optional<analytics::HistoryProgress>> RangeHistory::HistoryProgress(const Context& ctx,
                                                                                const tenant::ID& tenant) const {
  if (Error err = tenant.Validate()) return Fail(err);
  auto loaded = load(ctx, tenant);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->found || loaded->snapshot.Rows.empty()) return std::optional<analytics::HistoryProgress>();
  analytics::HistoryProgress p;
  for (const shop::Order& row : loaded->snapshot.Rows) {
    ++p.Total;
    // Judged from the lines, not the stored marks. Rows never tried count in Total alone: 10 rows
    // with 6 completed and 1 to retry leave 3 untried.
    if (complete(row.Lines)) {
      ++p.Completed;
    } else if (!attemptedAt(loaded->snapshot, row.Number).IsZero()) {
      ++p.Retry;
    }
  }
  return std::optional<analytics::HistoryProgress>(p);
}

}  // namespace veltrano::rangehistory
