/*
 * Decides whether a filed weighing may be released, by comparing its lines and its total with the
 * record's tolerance. CheckRelease asks CheckItems first and the total second, so a failing line
 * is reported by its position before the sum is judged. CheckStatusChange builds on that result
 * and can let a permitted deviation pass. Failures come back as an Error carrying the figures for
 * its message.
 */
#include <algorithm>
#include <limits>

#include "server/internal/domain/weighing/record.h"

namespace veltrano::weighing {

namespace {

Error deviationError(std::string_view code, const Record& record, const Comparison& c, Mass tolerance) {
  Error e(code);
  e.Order = record.Order.String();
  e.Target = c.Target;
  e.Measured = c.Measured;
  e.Deviation = c.Deviation;
  e.Tolerance = tolerance;
  e.RecordedAt = record.RecordedAt;
  return e;
}

// The total alone: within or not-applicable passes.
veltrano::Error checkAggregate(const Record& record) {
  const Comparison& c = record.Comparison;
  if (PermitsRelease(c.Status)) return {};
  const std::string_view code = c.Status == ToleranceStatus::kExceeded ? kCodeToleranceExceeded : kCodeTargetUnknown;
  return deviationError(code, record, c, record.ToleranceBand());
}

}  // namespace

// A per-position tolerance grows with the number of lines: 100 mg over three lines gives 300 mg. A
// record without lines counts as one, and an overflow stops at the largest value instead of
// wrapping.
Mass Record::ToleranceBand() const {
  const Tolerance& tolerance = Comparison.Tolerance;
  if (const auto [m, per_position] = tolerance.PerPosition(); per_position) {
    const auto lines = static_cast<std::int64_t>(std::max<std::size_t>(Items.size(), 1));
    std::int64_t out = 0;
    if (__builtin_mul_overflow(m.Milligrams(), lines, &out)) out = std::numeric_limits<std::int64_t>::max();
    return Mass(out);
  }
  // The percentage of |target|, or m for a gram tolerance.
  return tolerance.Band(Comparison.Target);
}

// The flag is false when the line has no weight, no stated target or no tolerance to compare with;
// the Comparison is then empty and must not be read as a result.
std::pair<Comparison, bool> Record::CompareItem(const RecordItem& item) const {
  const Tolerance& tolerance = Comparison.Tolerance;
  if (!item.MeasuredSet || !item.TargetStated || tolerance.IsZero()) return {weighing::Comparison{}, false};
  Item line;
  line.Target = item.Target;
  line.TargetStated = true;
  // One line: a per-position tolerance gives the band m.
  return {detail::CompareMass(TargetOf({line}), item.Measured, tolerance), true};
}

// Reports the first failing line only. The position counts from 1 and includes lines that could
// not be compared, so it matches the line's place in Items.
veltrano::Error Record::CheckItems() const {
  int position = 0;
  for (const auto& item : Items) {
    ++position;
    const auto [c, compared] = CompareItem(item);
    if (!compared) continue;
    std::string_view code;
    if (c.Status == ToleranceStatus::kExceeded) {
      code = kCodeItemToleranceExceeded;
    } else if (c.Status == ToleranceStatus::kTargetUnknown) {
      code = kCodeTargetUnknown;
    } else {
      continue;
    }
    Error e = deviationError(code, *this, c, Comparison.Tolerance.Band(item.Target));
    e.Line = position;
    return e;
  }
  return {};
}

veltrano::Error CheckRelease(const Record& record) {
  if (auto err = record.CheckItems()) return err;
  return checkAggregate(record);
}

veltrano::Error CheckStatusChange(bool allowDeviation, const Record& record) {
  auto err = CheckRelease(record);
  if (!err) return {};
  if (!allowDeviation) return err;
  if (!IsToleranceDeviation(err)) return err;
  // The deviation is permitted, but a deviating line is reported first and can hide a total whose
  // target is unknown, which the permission does not cover.
  switch (record.Comparison.Status) {
    case ToleranceStatus::kWithin:
    case ToleranceStatus::kExceeded:
    case ToleranceStatus::kNotApplicable: return {};
    default: return checkAggregate(record);
  }
}

}  // namespace veltrano::weighing
