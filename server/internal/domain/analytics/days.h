// Calendar days of the pharmacy and the report ranges built from them. A day is always taken in an
// explicit time zone: a silent fall-back to UTC would move every day boundary by one or two hours.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::analytics {

// One calendar day; the zero value (all parts 0) means no day.
class DayKey {
 public:
  DayKey() = default;
  // The parts as given; callers pass a real date.
  DayKey(std::int64_t year, int month, std::int64_t day) : year_(year), month_(month), day_(day) {}

  std::int64_t Year() const { return year_; }
  int Month() const { return month_; }
  std::int64_t Day() const { return day_; }

  // "2024-03-31"; empty for the zero key.
  std::string String() const;
  bool IsZero() const { return year_ == 0 && month_ == 0 && day_ == 0; }
  bool After(const DayKey& o) const { return compare(o) > 0; }
  bool Before(const DayKey& o) const { return compare(o) < 0; }

  // Calendar arithmetic on the date alone (n may be negative).
  DayKey AddDays(std::int64_t n) const;
  // 0 Sunday to 6 Saturday.
  int Weekday() const;
  // Whole days from other to this day; positive when this day is later.
  std::int64_t DaysSince(const DayKey& other) const;

  // Local midnight of the day in the location; End is the next day's Start (23 or 25 hours at the
  // daylight-saving changes). Without a location both stop with a Panic.
  time::Time Start(const std::optional<time::Zone>& location) const;
  time::Time End(const std::optional<time::Zone>& location) const;

  friend bool operator==(const DayKey&, const DayKey&) = default;

 private:
  int compare(const DayKey& o) const;
  time::Time utcMidnight() const;

  std::int64_t year_ = 0;
  int month_ = 0;
  std::int64_t day_ = 0;
};

// The calendar day of moment in location. Without a location the call stops with a Panic.
DayKey DayOf(time::Time moment, const std::optional<time::Zone>& location);

// "YYYY-MM-DD" exactly, of a date that exists; "validation.malformed" with the text otherwise.
Result<DayKey> ParseDayKey(std::string_view text);

enum class Range : std::uint8_t {
  kToday = 1,      // heute
  kYesterday = 2,  // gestern
  kSevenDays = 3,  // 7tage: today and the six days before
  kMonth = 4,      // monat: today and the 29 days before, not a calendar month
  kCustom = 5,     // two day keys, at most 90 days
};

// "heute" for 1 and every value outside 2..5.
std::string String(Range r);
// Unknown words are kToday.
Range ParseRange(std::string_view word);

inline constexpr std::int64_t kMaxCustomDays = 90;

struct RangeRequest {
  analytics::Range Range = Range::kToday;
  std::string From;  // custom only
  std::string To;    // custom only
};

struct ResolvedRange {
  std::vector<DayKey> Days;      // oldest first
  std::vector<DayKey> Previous;  // the equally long run just before, oldest first
};

// The days of the range as the pharmacy counts them on the day of now, and the days before them. A
// custom bound that is empty or unreadable counts as today.
ResolvedRange ResolveDailyPerformanceRange(Range range, std::string_view from, std::string_view to, time::Time now,
                                           const std::optional<time::Zone>& location);

namespace detail {
// The later and earlier day of a custom span (unreadable bounds are today) and its length, 1 to 90.
struct CustomBounds {
  DayKey Last;
  std::int64_t Count = 1;
};
CustomBounds customBounds(std::string_view from, std::string_view to, DayKey today);
// count days ending with last, oldest first; a count below 1 counts as 1.
std::vector<DayKey> expand(DayKey last, std::int64_t count);
// The non-zero days without duplicates, oldest first.
std::vector<DayKey> uniqueSortedDays(const std::vector<DayKey>& days);
}  // namespace detail

}  // namespace veltrano::analytics

template <>
struct std::hash<veltrano::analytics::DayKey> {
  std::size_t operator()(const veltrano::analytics::DayKey& d) const noexcept {
    return std::hash<std::int64_t>()((d.Year() * 13 + d.Month()) * 32 + d.Day());
  }
};
