// What a production day is and how many packages of one product may be made: at most 100 on one
// production day and at most 100 in one run. The day is always the calendar day in the pharmacy's own
// time zone; there is deliberately no fallback to UTC, which would move the day boundary.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::production {

// A calendar day; the zero Day (all fields 0) means no day is set.
class Day {
 public:
  Day() = default;

  // "2025-03-07".
  std::string String() const;
  bool IsZero() const { return year_ == 0 && month_ == 0 && day_ == 0; }

  friend bool operator==(const Day&, const Day&) = default;

 private:
  Day(int year, int month, int day) : year_(year), month_(month), day_(day) {}
  friend Day DayOf(time::Time moment, const std::optional<time::Zone>& zone);

  int year_ = 0;
  int month_ = 0;
  int day_ = 0;
};

// The calendar day of moment in zone. The zone is mandatory: without one the call stops with a Panic
// (the zone comes from configuration, never from a request). An explicit UTC zone is accepted.
Day DayOf(time::Time moment, const std::optional<time::Zone>& zone);

inline constexpr int kMaxPackagesPerDay = 100;
inline constexpr int kMaxPackagesPerRun = 100;

inline constexpr std::string_view kCodeInvalidPackageCount = "batch.invalid_package_count";
inline constexpr std::string_view kCodeRunTooLarge = "batch.run_too_large";
inline constexpr std::string_view kCodeDailyLimitExceeded = "batch.daily_limit_exceeded";

// The refusal of a package count; the HTTP layer turns Code and the counts into the API error, the
// text is for logs.
class QuotaError final : public ErrorNode, public FailureCoder {
 public:
  std::string Code;
  int Limit = kMaxPackagesPerDay;
  int Already = 0;  // set for the daily checks
  int Requested = 0;
  int Remaining = 0;  // daily limit only

  std::string Message() const override;
  std::string TypeName() const override { return "*production.QuotaError"; }
  std::string FailureCode() const override { return Code; }
};

// Whether a run of requested packages may be made when already packages of the product were made that
// day; a QuotaError otherwise. A run that brings the day to exactly 100 is allowed.
[[nodiscard]] Error CheckRun(int already, int requested);

// Packages still allowed on a day after produced ones: 100 - produced, never below 0; a negative
// count counts as 0.
int QuotaFor(int produced);

}  // namespace veltrano::production
