/*
 * Turns raw readings, words and names into checked weighing values, and refuses the rest with an
 * Error that carries a code. Masses are whole milligrams, and sums and differences saturate at the
 * 64-bit limits instead of wrapping. MassIn rounds a reading once on the way in;
 * Measurement::Validate and TargetOf later hold masses to the range from 0 to kMaxMilligrams.
 * CodeOf and IsToleranceDeviation find the code again inside a wrapped error.
 */
#include <cmath>
#include <limits>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

Error coded(std::string_view code) { return Error(code); }

Error withMeasured(std::string_view code, weighing::Mass m) {
  Error e(code);
  e.Measured = m;
  return e;
}

bool inRange(weighing::Mass m) { return m.Milligrams() >= 0 && m.Milligrams() <= kMaxMilligrams; }

// Characters that order numbers refuse: C0, blank, DEL, C1 and the line and paragraph separators.
bool refusedInOrderNumber(char32_t r) { return r <= 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029; }

// The trimmed text, or a malformed error when it has more than limit characters or a refused one.
Result<std::string> checkedName(std::string_view text, std::size_t limit, bool allow_blank) {
  const std::string_view s = text::TrimSpace(text);
  // The limit counts characters after trimming, not bytes, so 127 ASCII letters and one two-byte
  // umlaut still fit a limit of 128.
  if (text::RuneCount(s) > limit) return Fail(coded(kCodeMalformed));
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::DecodeRune(s, i);
    // Whole characters are tested because U+0085 or U+2028 take several bytes. allow_blank admits
    // U+0020 alone; a tab inside the text stays refused.
    if (refusedInOrderNumber(d.rune) && !(allow_blank && d.rune == U' ')) return Fail(coded(kCodeMalformed));
    i += static_cast<std::size_t>(d.size);
  }
  return std::string(s);
}

}  // namespace

// ---- Masses ----

namespace detail {

std::int64_t AbsMilligrams(std::int64_t mg) {
  if (mg >= 0) return mg;
  // The smallest 64-bit value has no positive counterpart, and negating it would be undefined, so
  // it answers the largest value instead.
  return mg == std::numeric_limits<std::int64_t>::min() ? kMaxInt64 : -mg;
}

std::string MilligramText(std::int64_t mg) {
  // Unsigned arithmetic yields the true magnitude even for the smallest value. The sign is printed
  // apart because -500 / 1000 is 0, which would show -0.500 g without its minus.
  const std::uint64_t abs = mg < 0 ? 0 - static_cast<std::uint64_t>(mg) : static_cast<std::uint64_t>(mg);
  return Sprintf("%s%d.%03d g", mg < 0 ? "-" : "", abs / 1000, abs % 1000);
}

}  // namespace detail

weighing::Deviation Mass::Minus(Mass other) const {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(mg_, other.mg_, &out)) {
    // A difference overflows only when the operands lie on different sides of zero, so the sign of
    // mg_ alone tells which limit was passed.
    out = mg_ < 0 ? std::numeric_limits<std::int64_t>::min() : kMaxInt64;
  }
  return weighing::Deviation(out);
}

std::string Deviation::String() const {
  if (mg_ > 0) return "+" + detail::MilligramText(mg_);
  return detail::MilligramText(mg_);
}

Result<weighing::Mass> MassIn(weighing::Unit unit, double value) {
  double factor = 0;
  switch (unit) {
    case Unit::kGrams: factor = 1000; break;
    case Unit::kMilligrams: factor = 1; break;
    case Unit::kKilograms: factor = 1'000'000; break;
    default: return Fail(coded(kCodeWeightInvalid));
  }
  // Tested before the sign, so that negative infinity is an invalid weight and not a reading below
  // tare.
  if (!std::isfinite(value)) return Fail(coded(kCodeWeightInvalid));
  const double x = value * factor;
  // The answer echoes what was refused, so that the operator sees which entry it was.
  const auto refused = [&](Error e) {
    // A finite value can still overflow when scaled: 1e306 kg times a million is infinite, and the
    // refusal then carries no grams.
    if (std::isfinite(x)) e.RefusedGrams = x / 1000;
    return e;
  };
  // Decided before rounding: -0.0004 g is refused with a deviation of 0, while -0.0 is not less
  // than zero and passes as 0 mg.
  if (value < 0) {
    // Saturated so that a wildly negative reading still has a defined deviation and text.
    const double r = std::round(x);
    Error e(kCodeBelowTare);
    // Converting a double outside the 64-bit range is undefined, so anything at or below -2^63
    // becomes -kMaxInt64, which can still be negated.
    e.Deviation = weighing::Deviation(r <= -9223372036854775808.0 ? -kMaxInt64 : static_cast<std::int64_t>(r));
    return Fail(refused(e));
  }
  const double mg = std::floor(x + 0.5);
  // Checked after rounding and before the cast: 10000.0004 g rounds to 10'000'000 mg and passes,
  // 10000.0006 g rounds one higher and is refused.
  if (!(mg <= static_cast<double>(kMaxMilligrams))) return Fail(refused(coded(kCodeWeightInvalid)));
  return weighing::Mass(static_cast<std::int64_t>(mg));
}

std::vector<double> GramsOf(const std::vector<weighing::Mass>& masses) {
  std::vector<double> out;
  out.reserve(masses.size());
  for (const auto& m : masses) out.push_back(m.Grams());
  return out;
}

// ---- Measurements and targets ----

Measurement NewMeasurement(weighing::Source source, weighing::Mass mass, weighing::Stability stability) {
  // Stores the three values unchecked; callers learn from Validate whether they make an acceptable
  // measurement.
  Measurement m;
  m.source_ = source;
  m.mass_ = mass;
  m.stability_ = stability;
  return m;
}

veltrano::Error Measurement::Validate() const {
  switch (source_) {
    case Source::kScale:
      // Stability is judged before range, so an unsettled reading of 20 kg is reported as
      // unstable, not as too heavy.
      if (stability_ == Stability::kUnstable) return withMeasured(kCodeNotStable, mass_);
      if (!inRange(mass_)) return withMeasured(kCodeWeightInvalid, mass_);
      return {};
    case Source::kManual:
      if (!inRange(mass_)) return withMeasured(kCodeWeightInvalid, mass_);
      return {};
    case Source::kNotWeighed: return {};
    // Also takes kUnset and kSimulated. The mass was not what failed, so the error carries none.
    default: return coded(kCodeWeightInvalid);
  }
}

weighing::Target TargetOf(const std::vector<Item>& items) {
  weighing::Target t;
  t.lines_ = static_cast<int>(items.size());
  std::int64_t total = 0;
  bool complete = !items.empty();
  for (const auto& item : items) {
    // Such a line adds nothing but spoils completeness, while the remaining lines are still
    // summed.
    if (!item.TargetStated || item.Target.Milligrams() < 0) {
      complete = false;
      continue;
    }
    // Both operands are at least 0 here, so an overflow can only be upward. The saturated total
    // exceeds kMaxMilligrams and therefore never counts as complete.
    if (__builtin_add_overflow(total, item.Target.Milligrams(), &total)) total = kMaxInt64;
  }
  t.total_ = weighing::Mass(total);
  t.complete_ = complete && total <= kMaxMilligrams;
  return t;
}

// ---- Vocabularies ----

std::string ToString(weighing::Unit u) {
  switch (u) {
    case Unit::kMilligrams: return "mg";
    case Unit::kKilograms: return "kg";
    default: return "g";
  }
}

std::string ToString(weighing::Source s) {
  switch (s) {
    case Source::kScale: return "scale";
    case Source::kManual: return "manual";
    case Source::kNotWeighed: return "not-weighed";
    case Source::kSimulated: return "simulated";
    default: return "unset";
  }
}

std::string ToString(weighing::Stability s) {
  switch (s) {
    case Stability::kUnstable: return "unstable";
    case Stability::kStable: return "stable";
    default: return "unknown";
  }
}

std::string ToString(ToleranceStatus s) {
  switch (s) {
    case ToleranceStatus::kWithin: return "within";
    case ToleranceStatus::kExceeded: return "exceeded";
    case ToleranceStatus::kTargetUnknown: return "target-unknown";
    case ToleranceStatus::kNotApplicable: return "not-applicable";
    default: return "not-evaluated";
  }
}

std::string ToString(weighing::Kind k) {
  switch (k) {
    case Kind::kFlowers: return "Blüte";
    case Kind::kExtract: return "Extrakt";
    default: return "unknown";
  }
}

std::string ToString(Room r) {
  switch (r) {
    case Room::kOffice: return "office";
    case Room::kFilling: return "filling";
    case Room::kShipping: return "shipping";
    case Room::kPickup: return "pickup";
    default: return "unknown";
  }
}

Result<weighing::Unit> ParseUnit(std::string_view text) {
  if (text.empty() || text == "g") return Unit::kGrams;
  if (text == "mg") return Unit::kMilligrams;
  if (text == "kg") return Unit::kKilograms;
  Error e(kCodeUnitUnknown);
  e.Unit = std::string(text);
  return Fail(e);
}

Result<weighing::Source> ParseSource(std::string_view text) {
  // Comparing with ToString keeps one spelling for writing and reading. A new source needs an
  // entry in that switch as well as here: without it, its word would be "unset" and read back as
  // kUnset.
  for (auto s : {Source::kUnset, Source::kScale, Source::kManual, Source::kNotWeighed, Source::kSimulated}) {
    if (text == ToString(s)) return s;
  }
  return Fail(coded(kCodeMalformed));
}

Result<weighing::Stability> ParseStability(std::string_view text) {
  for (auto s : {Stability::kUnknown, Stability::kUnstable, Stability::kStable}) {
    if (text == ToString(s)) return s;
  }
  return Fail(coded(kCodeMalformed));
}

// Cannot fail: unrecognised text becomes kUnknown. The plural is accepted but is written back in
// the singular.
weighing::Kind ParseKind(std::string_view text) {
  const std::string_view s = text::TrimSpace(text);
  if (s == "Blüte" || s == "Blüten") return Kind::kFlowers;
  if (s == "Extrakt") return Kind::kExtract;
  return Kind::kUnknown;
}

Result<Room> ParseRoom(std::string_view text) {
  // kUnknown is left out on purpose of the loop, so the word "unknown" that ToString writes for it
  // is refused here.
  for (auto r : {Room::kOffice, Room::kFilling, Room::kShipping, Room::kPickup}) {
    if (text == ToString(r)) return r;
  }
  return Fail(coded(kCodeMalformed));
}

Result<ToleranceStatus> ParseToleranceStatus(std::string_view text) {
  for (auto s : {ToleranceStatus::kNotEvaluated, ToleranceStatus::kWithin, ToleranceStatus::kExceeded,
                 ToleranceStatus::kTargetUnknown, ToleranceStatus::kNotApplicable}) {
    if (text == ToString(s)) return s;
  }
  return Fail(coded(kCodeMalformed));
}

// ---- Names ----

std::string Customer::FullName() const { return std::string(text::TrimSpace(FirstName + " " + LastName)); }

Result<OrderNumber> ParseOrderNumber(std::string_view text) {
  // checkedName accepts empty text, so blank input has to be refused beforehand.
  if (text::TrimSpace(text).empty()) return Fail(coded(kCodeMalformed));
  auto s = checkedName(text, 128, false);
  if (!s) return Fail(s.error());
  return OrderNumber(std::move(*s));
}

Result<weighing::Operator> ParseOperator(std::string_view text) {
  // A blank name gets a code of its own, apart from one that is too long or holds a refused
  // character.
  if (text::TrimSpace(text).empty()) return Fail(coded(kCodeOperatorMissing));
  auto s = checkedName(text, 80, true);
  if (!s) return Fail(s.error());
  return weighing::Operator(std::move(*s));
}

// ---- Error inspection ----

std::string CodeOf(const veltrano::Error& err) {
  // Empty both for no error and for an error with no weighing Error in it.
  const auto* e = errors::As<Error>(err);
  return e ? e->Code : std::string();
}

bool IsToleranceDeviation(const veltrano::Error& err) {
  bool found = false;
  errors::Walk(err, [&](const veltrano::Error& e) {
    const auto* w = dynamic_cast<const Error*>(e.node());
    // found is overwritten at each visited error, so the answer depends on the walk ending once
    // this returns true.
    found = w && (w->Code == kCodeToleranceExceeded || w->Code == kCodeItemToleranceExceeded);
    return found;
  });
  return found;
}

}  // namespace veltrano::weighing
