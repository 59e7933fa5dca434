/*
 * Works with calendar days as a pharmacy sees them, apart from instants. DayOf turns an instant
 * into a day using an explicit zone, and Start and End turn a day back into instants the same way.
 * In between, day arithmetic runs on UTC midnights, where each day has 24 hours.
 * ResolveDailyPerformanceRange builds on this to produce a list of days and the equally long list
 * directly before it.
 */
#include "server/internal/domain/analytics/days.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/panic.h"
#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {

namespace {

constexpr time::Duration kDay = std::chrono::hours(24);

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month is used as an index and must lie between 1 and 12. February has 29 days in 2024 and
// 2000, but 28 in 1900.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return kDays[month - 1];
}

// The value of n ASCII digits at s[pos], or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

DayKey fromCivil(const time::Civil& c) { return DayKey(c.year, c.month, c.day); }

}  // namespace

std::string DayKey::String() const {
  if (IsZero()) return "";
  return Sprintf("%04d-%02d-%02d", year_, month_, day_);
}

int DayKey::compare(const DayKey& o) const {
  if (year_ != o.year_) return year_ < o.year_ ? -1 : 1;
  if (month_ != o.month_) return month_ < o.month_ ? -1 : 1;
  if (day_ != o.day_) return day_ < o.day_ ? -1 : 1;
  return 0;
}

time::Time DayKey::utcMidnight() const { return time::Date(static_cast<int>(year_), month_, static_cast<int>(day_)); }

DayKey DayKey::AddDays(std::int64_t n) const {
  // A negative n goes back in time. Month ends and leap days come out of the calendar conversion:
  // 2025-03-01 minus one day is 2025-02-28.
  return fromCivil(time::InZone(utcMidnight() + n * kDay, time::Zone::UTC()));
}

int DayKey::Weekday() const { return static_cast<int>(time::InZone(utcMidnight(), time::Zone::UTC()).weekday); }

// Both sides are UTC midnights, so the division leaves no remainder. The result is negative when
// other is the later day.
std::int64_t DayKey::DaysSince(const DayKey& other) const { return (utcMidnight() - other.utcMidnight()) / kDay; }

// The instant at which the day begins in the zone: 2025-03-06 in Berlin starts at 23:00 UTC on 5
// March.
time::Time DayKey::Start(const std::optional<time::Zone>& location) const {
  if (!location) throw Panic("analytics: DayKey.Start requires an explicit location");
  return time::FromCivil(*location, static_cast<int>(year_), month_, static_cast<int>(day_)).UTC();
}

time::Time DayKey::End(const std::optional<time::Zone>& location) const {
  if (!location) throw Panic("analytics: DayKey.Start requires an explicit location");
  // The start of the next day rather than 24 hours later, because a day with a clock change
  // differs: 2025-03-30 in Berlin lasts only 23 hours.
  return AddDays(1).Start(location);
}

DayKey DayOf(time::Time moment, const std::optional<time::Zone>& location) {
  if (!location) {
    throw Panic(
        "analytics: DayOf requires an explicit location; an implicit UTC fallback is the bug this package exists "
        "to prevent");
  }
  return fromCivil(time::InZone(moment, *location));
}

Result<DayKey> ParseDayKey(std::string_view text) {
  auto malformed = [&] { return Fail(MalformedError(std::string(text))); };
  // The length test comes first, since the fixed positions up to index 9 are read without further
  // checks.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return malformed();
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  // The month is tested before daysIn uses it as an index. 2025-02-29 fails on the last condition.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return malformed();
  DayKey key(year, month, day);
  // Anything the layout did not consume (a trailing blank, more text) makes the texts differ.
  if (key.String() != text) return malformed();
  return key;
}

std::string String(Range r) {
  switch (r) {
    case Range::kYesterday: return "gestern";
    case Range::kSevenDays: return "7tage";
    case Range::kMonth: return "monat";
    case Range::kCustom: return "custom";
    default: return "heute";
  }
}

// Reads the words that String writes. An unknown or empty word means today, as "heute" itself does
// by falling through.
Range ParseRange(std::string_view word) {
  if (word == "gestern") return Range::kYesterday;
  if (word == "7tage") return Range::kSevenDays;
  if (word == "monat") return Range::kMonth;
  if (word == "custom") return Range::kCustom;
  return Range::kToday;
}

namespace detail {

// Unreadable bounds become today and reversed ones are swapped, so bad input still yields a range.
// From 2025-03-10 to 2025-03-01 gives the last day 2025-03-10 and a count of 10.
CustomBounds customBounds(std::string_view from, std::string_view to, DayKey today) {
  auto read = [&](std::string_view text) {
    auto key = ParseDayKey(text);
    return key ? *key : today;
  };
  DayKey first = read(from);
  DayKey last = read(to);
  if (first.After(last)) std::swap(first, last);
  // The + 1 counts both end days. A span that is too long keeps its last day and loses the
  // earliest ones.
  const std::int64_t count = std::clamp<std::int64_t>(last.DaysSince(first) + 1, 1, kMaxCustomDays);
  return CustomBounds{last, count};
}

// Lists count days in ascending order, ending with last: 3 days up to 2025-03-06 are the 4th, 5th
// and 6th. A count below 1 still yields one day.
std::vector<DayKey> expand(DayKey last, std::int64_t count) {
  if (count < 1) count = 1;
  std::vector<DayKey> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = count - 1; i >= 0; --i) out.push_back(last.AddDays(-i));
  return out;
}

std::vector<DayKey> uniqueSortedDays(const std::vector<DayKey>& days) {
  std::vector<DayKey> out;
  for (const DayKey& d : days) {
    if (!d.IsZero()) out.push_back(d);
  }
  std::sort(out.begin(), out.end(), [](const DayKey& a, const DayKey& b) { return a.Before(b); });
  // std::unique only drops equal neighbours, so the sort above has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail

ResolvedRange ResolveDailyPerformanceRange(Range range, std::string_view from, std::string_view to, time::Time now,
                                           const std::optional<time::Zone>& location) {
  const DayKey today = DayOf(now, location);
  DayKey last = today;
  std::int64_t count = 1;
  switch (range) {
    case Range::kYesterday: last = today.AddDays(-1); break;
    case Range::kSevenDays: count = 7; break;
    // The 30 days ending today, not the calendar month.
    case Range::kMonth: count = 30; break;
    case Range::kCustom: {
      const auto b = detail::customBounds(from, to, today);
      last = b.Last;
      count = b.Count;
      break;
    }
    default: break;
  }
  // The comparison list ends on the day before the first list begins. For seven days ending
  // 2025-03-06, the first runs from 28 February and the second from 21 to 27 February.
  return ResolvedRange{detail::expand(last, count), detail::expand(last.AddDays(-count), count)};
}

}  // namespace veltrano::analytics
