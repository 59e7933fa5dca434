/*
 * Adds a shelf life to a start by way of calendar fields: UsableUntil splits the start into a
 * wall-clock reading, moves its day or month, and At turns the reading back into a moment. Bounds
 * and LabelUsableUntil are both built on it; only a label's zero period leaves the calendar and
 * adds elapsed hours. Nothing here keeps state.
 */
#include "server/internal/domain/shelflife/shelflife.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace veltrano::shelflife {

std::optional<int> MaxAmount(std::string_view unit) {
  if (unit == kDays) return 365;
  if (unit == kWeeks) return 52;
  if (unit == kMonths) return 12;
  return std::nullopt;
}

bool Period::Valid() const {
  const auto max = MaxAmount(Unit);
  return max && Amount >= 1 && Amount <= *max;
}

namespace {

// Beyond these the result leaves the years a Time can hold anyway; clamping keeps the arithmetic
// defined for any amount an unchecked caller passes.
constexpr std::int64_t kMaxDays = 4'000'000;
constexpr std::int64_t kMaxMonths = 130'000;

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The moment of a wall-clock reading, in zone or at a fixed offset (seconds east of UTC).
time::Time At(const std::optional<time::Zone>& zone, int offset, const time::Civil& c) {
  if (zone) return time::FromCivil(*zone, c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
  const time::Time utc = time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
  // The reading is first taken as if it were UTC, so 12:00 at offset 3600 becomes 11:00 UTC, shown
  // again at that offset.
  return (utc - std::chrono::seconds(offset)).WithOffset(offset);
}

}  // namespace

time::Time Period::UsableUntil(time::Time start, const std::optional<time::Zone>& zone) const {
  time::Civil c = zone ? time::InZone(start, *zone) : time::Fields(start);
  const std::int64_t amount = Amount;
  if (Unit == kMonths) {
    const std::int64_t months = std::clamp(amount, -kMaxMonths, kMaxMonths);
    const std::int64_t total = std::int64_t{c.year} * 12 + (c.month - 1) + months;
    // Division rounds down for a negative total too, so the month stays within 1 to 12: total -1
    // gives year -1 and month 12. January 2025 plus one month makes 24301, which gives year 2025
    // and month 2.
    const std::int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
    const int month = static_cast<int>(total - year * 12) + 1;
    c.day = std::min(c.day, DaysIn(year, month));
    c.year = static_cast<int>(year);
    c.month = month;
  } else {
    const std::int64_t days = Unit == kWeeks ? amount * 7 : amount;
    // The day may run past the month's end, as 1 March plus 56 days makes it 57; converting back
    // carries the excess into 26 April.
    c.day += static_cast<int>(std::clamp(days, -kMaxDays, kMaxDays));
  }
  return At(zone, start.Offset(), c);
}

std::pair<time::Time, time::Time> Bounds(time::Time start, const std::optional<time::Zone>& zone) {
  return {Period{1, std::string(kDays)}.UsableUntil(start, zone),
          Period{12, std::string(kMonths)}.UsableUntil(start, zone)};
}

time::Time LabelUsableUntil(time::Time start, const Period& period, const std::optional<time::Zone>& zone) {
  if (period.IsZero()) return start + std::chrono::hours(56 * 24);
  if (period.Valid()) return period.UsableUntil(start, zone);
  return DefaultLabelShelfLife.UsableUntil(start, zone);
}

}  // namespace veltrano::shelflife
