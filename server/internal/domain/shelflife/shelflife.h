// Shelf lives as an amount and a unit, their allowed range, and the usable-until moment that follows from
// a start. Every usable-until date (batches, labels, documents) is computed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/record.h"
#include "base/time/time.h"

namespace veltrano::shelflife {

// "days", "weeks" or "months".
using Unit = std::string;
inline constexpr std::string_view kDays = "days";
inline constexpr std::string_view kWeeks = "weeks";
inline constexpr std::string_view kMonths = "months";

// The largest allowed amount of a known unit (365 days, 52 weeks, 12 months); nothing for any other.
std::optional<int> MaxAmount(std::string_view unit);

struct Period {
  int Amount = 0;
  shelflife::Unit Unit;

  // A known unit and 1 <= Amount <= its largest amount.
  bool Valid() const;
  bool IsZero() const { return Amount == 0 && Unit.empty(); }
  // The period when valid, else fallback as it is (not validated).
  Period OrDefault(const Period& fallback) const { return Valid() ? *this : fallback; }

  // The moment until which goods started at start may be used. With a zone the calendar is that zone's
  // (the wall clock is kept across a daylight-saving change, so such a day lasts 23 or 25 hours);
  // without one it runs at start's own offset. Weeks are 7 days, months clamp to the end of the target
  // month, any other unit counts days. The amount is not checked: callers make the period valid first.
  time::Time UsableUntil(time::Time start, const std::optional<time::Zone>& zone) const;

  static void JsonFields(json::Fields<Period>& f) {
    f.Field("amount", &Period::Amount);
    f.Field("unit", &Period::Unit);
  }
  friend bool operator==(const Period&, const Period&) = default;
};

// A new batch's shelf life when the pharmacy's setting is not valid.
inline const Period DefaultDefekturShelfLife{3, std::string(kMonths)};
// A label's shelf life when its period is set but not valid.
inline const Period DefaultLabelShelfLife{56, std::string(kDays)};

// The earliest and latest usable-until moments a batch made at start may carry: one day and twelve
// months after start.
std::pair<time::Time, time::Time> Bounds(time::Time start, const std::optional<time::Zone>& zone);

// The usable-until moment printed on a patient label. A zero period means exactly 56 x 24 hours of
// elapsed time; a valid period is applied in the calendar; any other period falls back to 56 calendar
// days. The two 56-day forms differ by an hour across a daylight-saving change, and both are kept.
// zone: the zone start belongs to, if known.
time::Time LabelUsableUntil(time::Time start, const Period& period,
                            const std::optional<time::Zone>& zone = std::nullopt);

}  // namespace veltrano::shelflife
