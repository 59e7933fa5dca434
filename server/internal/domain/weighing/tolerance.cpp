/*
 * Builds tolerances from bounded input and judges a measured mass against a target. A Tolerance is
 * either a mass, optionally counted once per target line, or a share in hundredths of a percent; a
 * nonzero permyriad_ selects the share. Compare refuses bad input first, then CompareMass takes
 * the band from BandOf and sets the status.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/panic.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {

namespace {

Error malformed() { return Error(kCodeMalformed); }

}  // namespace

Mass Tolerance::Band(Mass total) const {
  if (permyriad_ == 0) return m_;
  // (p × |t| + 5000) / 10000 without overflow: split |t| at 10000, the first part divides exactly.
  const std::int64_t t = total.Abs().Milligrams();
  // Rounds half up: 100 permyriad of 12'345 mg gives 100 + (234'500 + 5'000) / 10'000 = 123 mg.
  return Mass(permyriad_ * (t / 10000) + (permyriad_ * (t % 10000) + 5000) / 10000);
}

Mass Tolerance::BandOf(const Target& target) const {
  if (!per_position_) return Band(target.Total());
  std::int64_t out = 0;
  // A target without lines counts as one line, and a product too large for 64 bits becomes the
  // largest mass.
  if (__builtin_mul_overflow(m_.Milligrams(), std::max(target.Lines(), 1), &out)) {
    out = std::numeric_limits<std::int64_t>::max();
  }
  return Mass(out);
}

std::pair<Mass, bool> Tolerance::PerPosition() const {
  if (!per_position_) return {Mass(), false};
  return {m_, true};
}

std::pair<double, bool> Tolerance::Percent() const {
  if (permyriad_ == 0) return {0, false};
  return {static_cast<double>(permyriad_) / 100.0, true};
}

std::string Tolerance::String() const {
  if (permyriad_ == 0) return m_.String();
  // permyriad / 100 has at most two decimals; the shortest exact form drops trailing zeros.
  const std::int64_t whole = permyriad_ / 100;
  const std::int64_t frac = std::abs(permyriad_ % 100);
  // Division truncates toward zero, so -50 has whole 0 and would lose its sign without this.
  const std::string sign = permyriad_ < 0 && whole == 0 ? "-" : "";
  if (frac == 0) return Sprintf("%s%d %%", sign, whole);
  if (frac % 10 == 0) return Sprintf("%s%d.%d %%", sign, whole, frac / 10);
  return Sprintf("%s%d.%02d %%", sign, whole, frac);
}

Result<Tolerance> ParseTolerance(double grams) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(grams >= 0.001 && grams <= 5)) return Fail(malformed());
  auto m = MassIn(Unit::kGrams, grams);
  if (!m) return Fail(malformed());
  Tolerance t;
  t.m_ = *m;
  return t;
}

Result<Tolerance> ParseTolerancePerPosition(double grams) {
  auto t = ParseTolerance(grams);
  if (t) t->per_position_ = true;
  return t;
}

Result<Tolerance> ParseTolerancePercent(double percent) {
  if (!std::isfinite(percent) || !(percent >= 0.1 && percent <= 10)) return Fail(malformed());
  Tolerance t;
  // 0.125 % becomes 13. The lower bound keeps this at 10 or more, since 0 would mean a mass
  // tolerance.
  t.permyriad_ = static_cast<std::int64_t>(std::round(percent * 100));
  return t;
}

Result<Tolerance> TolerancePermyriad(std::int64_t permyriad) {
  return ParseTolerancePercent(static_cast<double>(permyriad) / 100.0);
}

Tolerance DefaultPerPositionTolerance() {
  auto t = ParseTolerancePerPosition(0.1);
  if (!t) Panicf("weighing: the default gram tolerance is outside its own bounds: %s", t.error().Text());
  return *t;
}

Tolerance DefaultPercentTolerance() {
  auto t = TolerancePermyriad(100);
  if (!t) Panicf("weighing: the default percentage is outside its own bounds: %s", t.error().Text());
  return *t;
}

// Reads the grams as a share of 10 g: 0.25 g gives 2.5 %, and 2 g gives 20 %, clamped to 10.
double PercentFromLegacyGrams(double grams) {
  if (!(grams > 0)) return 1;
  const double percent = std::round(grams / 10 * 100 * 100) / 100;
  return std::clamp(percent, 0.1, 10.0);
}

namespace detail {

Comparison CompareMass(const Target& target, Mass measured, const Tolerance& tolerance) {
  Comparison c;
  c.Tolerance = tolerance;
  c.Measured = measured;
  if (!target.Complete()) {
    c.Status = ToleranceStatus::kTargetUnknown;
    return c;
  }
  c.Target = target.Total();
  c.Deviation = measured.Minus(target.Total());
  const Mass band = tolerance.BandOf(target);
  // A deviation equal to the band is still within: 10'100 mg against 10'000 mg at 1 %.
  c.Status = c.Deviation.Abs().Milligrams() > band.Milligrams() ? ToleranceStatus::kExceeded : ToleranceStatus::kWithin;
  return c;
}

}  // namespace detail

Result<Comparison> Compare(const Target& target, const Measurement& measured, const Tolerance& tolerance) {
  // The measurement's refusal comes first, even when the tolerance is unusable as well.
  if (auto err = measured.Validate()) return Fail(err);
  if (tolerance.IsZero()) return Fail(malformed());
  if (measured.HasWeight()) return detail::CompareMass(target, measured.Mass(), tolerance);
  Comparison c;
  c.Status = ToleranceStatus::kNotApplicable;
  c.Tolerance = tolerance;
  return c;
}

}  // namespace veltrano::weighing
