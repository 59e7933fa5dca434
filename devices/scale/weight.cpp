/*
 * Holds a weight as a whole number, a count of decimals and a metric unit, so parsing, conversion,
 * addition and comparison are exact and never pass through floating point. Text comes in through
 * ParseWeightText or ParseWeight and goes out through formatDecimal. In moves the decimal point
 * between units, and Add and Compare first bring both sides to one unit and scale through align.
 * What does not fit is reported as an error instead of being rounded; only Float64 gives up
 * exactness.
 */
#include "devices/scale/weight.h"

#include <map>

#include "base/panic.h"
#include "base/text.h"

namespace veltrano::devices::scale {

namespace {

// Indexed by a number of decimals. 10^18 is the largest power of ten an int64 holds; raising
// kMaxDecimals without new entries would leave zeros here and turn scale factors into 0.
constexpr std::int64_t kPow10[kMaxDecimals + 1] = {1,
                                                   10,
                                                   100,
                                                   1000,
                                                   10000,
                                                   100000,
                                                   1000000,
                                                   10000000,
                                                   100000000,
                                                   1000000000,
                                                   10000000000,
                                                   100000000000,
                                                   1000000000000,
                                                   10000000000000,
                                                   100000000000000,
                                                   1000000000000000,
                                                   10000000000000000,
                                                   100000000000000000,
                                                   1000000000000000000};

// The power of ten of a valid unit relative to the gram.
int Exponent(Unit u) {
  // An invalid unit also lands on 0, so callers check Valid first.
  switch (u) {
    case Unit::kMilligram: return -3;
    case Unit::kKilogram: return 3;
    default: return 0;
  }
}

const std::map<std::string, Unit, std::less<>>& MetricUnits() {
  // Allocated once and never freed, so lookups still work while other static objects are being
  // destroyed.
  static const auto* units = new std::map<std::string, Unit, std::less<>>{
      {"mg", Unit::kMilligram}, {"g", Unit::kGram}, {"kg", Unit::kKilogram}};
  return *units;
}

// Units recognised only to be refused by name; the value is the wording for ParseUnit's error.
const std::map<std::string, std::string, std::less<>>& ForeignUnits() {
  static const auto* units = new std::map<std::string, std::string, std::less<>>{{"oz", "ounces"},
                                                                                 {"ozt", "troy ounces"},
                                                                                 {"lb", "pounds"},
                                                                                 {"ct", "carats"},
                                                                                 {"gn", "grains"},
                                                                                 {"dwt", "pennyweights"},
                                                                                 {"tlh", "taels (Hong Kong)"},
                                                                                 {"tlt", "taels (Taiwan)"},
                                                                                 {"mom", "momme"}};
  return *units;
}

// True means the product did not fit and *out holds a wrapped value that must not be used.
bool MulOverflows(std::int64_t a, std::int64_t b, std::int64_t* out) { return __builtin_mul_overflow(a, b, out); }

}  // namespace

std::string ToString(Unit u) {
  switch (u) {
    case Unit::kMilligram: return "mg";
    case Unit::kGram: return "g";
    case Unit::kKilogram: return "kg";
    default: return "unknown";
  }
}

bool Valid(Unit u) { return u == Unit::kMilligram || u == Unit::kGram || u == Unit::kKilogram; }

std::string ToString(Stability s) {
  switch (s) {
    case Stability::kUnstable: return "unstable";
    case Stability::kStable: return "stable";
    default: return "unknown";
  }
}

std::string ToString(Quantity q) {
  switch (q) {
    case Quantity::kGross: return "gross";
    case Quantity::kNet: return "net";
    case Quantity::kTare: return "tare";
    default: return "unknown";
  }
}

std::string ToString(Condition c) {
  switch (c) {
    case Condition::kOverload: return "overload";
    case Condition::kUnderload: return "underload";
    case Condition::kBusy: return "busy";
    default: return "ok";
  }
}

// The range check protects the narrowing to int8 and later lookups in kPow10. A bad count panics
// instead of returning an error, while the unit is taken unchecked.
Weight Weight::Of(std::int64_t mantissa, int decimals, scale::Unit unit) {
  if (decimals < 0 || decimals > kMaxDecimals) Panicf("scale: %d decimals", decimals);
  return Weight(mantissa, static_cast<std::int8_t>(decimals), unit);
}

std::string formatDecimal(std::int64_t mantissa, int decimals) {
  // The magnitude in unsigned arithmetic, so the most negative mantissa has one too.
  const std::uint64_t magnitude =
      mantissa < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(mantissa) : static_cast<std::uint64_t>(mantissa);
  std::string digits = std::to_string(magnitude);
  if (decimals > 0) {
    const auto d = static_cast<std::size_t>(decimals);
    // Pads so that a digit stands before the point: -5 with 3 decimals goes from "5" to "0005",
    // then "0.005", and the sign is added last.
    if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
    digits.insert(digits.size() - d, 1, '.');
  }
  if (mantissa < 0) digits.insert(0, 1, '-');
  return digits;
}

std::string Weight::String() const {
  if (!Valid()) return "no weight";
  return formatDecimal(mantissa_, decimals_) + " " + ToString(unit_);
}

// Ignores the unit and may round, since a double holds every integer only up to 2^53.
double Weight::Float64() const { return static_cast<double>(mantissa_) / static_cast<double>(kPow10[decimals_]); }

Result<Weight> Weight::In(scale::Unit target) const {
  if (!Valid()) return Fail(errors::Errorf("%w: no unit to convert from", kErrUnknownUnit));
  if (!scale::Valid(target)) return Fail(errors::Errorf("%w: %v", kErrUnknownUnit, target));
  if (target == unit_) return *this;
  const int d = Exponent(unit_) - Exponent(target);
  // Towards a larger unit the mantissa stays and the decimals grow: 12.345 g is 12345 with 3
  // decimals and becomes 12345 with 6, or 0.012345 kg. Beyond kMaxDecimals it fails, as dropping
  // digits could change the value.
  if (d < 0) {
    const int need = decimals_ - d;
    if (need > kMaxDecimals) {
      return Fail(errors::Errorf("%w: %v in %v needs %d decimals", kErrOutOfRange, *this, target, need));
    }
    return Weight(mantissa_, static_cast<std::int8_t>(need), target);
  }
  // Towards a smaller unit the existing decimals are used up first, and only the rest multiplies
  // the mantissa. For 1.5 kg in grams d is 3 and m is 1, so 15 becomes 1500 with 0 decimals.
  const int m = std::min<int>(d, decimals_);
  std::int64_t scaled = 0;
  if (MulOverflows(mantissa_, kPow10[d - m], &scaled)) {
    return Fail(errors::Errorf("%w: %v does not fit in %v", kErrOutOfRange, *this, target));
  }
  return Weight(scaled, static_cast<std::int8_t>(decimals_ - m), target);
}

namespace {

// Two mantissas on one scale, so that plain integer arithmetic on a and b is meaningful.
struct Aligned {
  std::int64_t a = 0;
  std::int64_t b = 0;
  int decimals = 0;
  Unit unit = Unit::kNone;
};

Result<Aligned> align(const Weight& a, const Weight& b) {
  if (!a.Valid() || !b.Valid()) return Fail(errors::Errorf("%w: weight without a unit", kErrUnknownUnit));
  // Choosing the smaller unit means In never has to add decimals. With 1.5 kg and 20.25 g the
  // common unit is grams, giving 1500 with 0 decimals and 2025 with 2; the scaling below lifts the
  // first to 150000.
  const Unit common = Exponent(a.Unit()) <= Exponent(b.Unit()) ? a.Unit() : b.Unit();
  auto ca = a.In(common);
  if (!ca) return Fail(ca.error());
  auto cb = b.In(common);
  if (!cb) return Fail(cb.error());
  Aligned out{ca->Mantissa(), cb->Mantissa(), std::max(ca->Decimals(), cb->Decimals()), common};
  if (MulOverflows(out.a, kPow10[out.decimals - ca->Decimals()], &out.a) ||
      MulOverflows(out.b, kPow10[out.decimals - cb->Decimals()], &out.b)) {
    return Fail(errors::Errorf("%w: cannot compare %v and %v", kErrOutOfRange, a, b));
  }
  return out;
}

}  // namespace

Result<Weight> Weight::Add(const Weight& other) const {
  auto al = align(*this, other);
  if (!al) return Fail(al.error());
  std::int64_t sum = 0;
  if (__builtin_add_overflow(al->a, al->b, &sum)) {
    return Fail(errors::Errorf("%w: %v + %v", kErrOutOfRange, *this, other));
  }
  return Weight(sum, static_cast<std::int8_t>(al->decimals), al->unit);
}

// Compares amounts, not notation, so 1 kg equals 1000.0 g. Weights that cannot be aligned yield an
// error, not an order.
Result<int> Weight::Compare(const Weight& other) const {
  auto al = align(*this, other);
  if (!al) return Fail(al.error());
  return al->a < al->b ? -1 : (al->a > al->b ? 1 : 0);
}

Result<std::string> Weight::MarshalText() const {
  if (!Valid()) return Fail(errors::Errorf("%w: refusing to serialise a weight without a unit", kErrUnknownUnit));
  return String();
}

Error Weight::UnmarshalText(std::string_view text) {
  // Parsed into a temporary, so on error the weight keeps its old value.
  auto w = ParseWeightText(text);
  if (!w) return w.error();
  *this = *w;
  return {};
}

Result<Unit> ParseUnit(std::string_view text) {
  const std::string_view token = text::TrimSpace(text);
  // Case is ignored for the lookup, but errors quote the token as it was given.
  const std::string lower = text::ToLower(token);
  if (auto it = MetricUnits().find(lower); it != MetricUnits().end()) return it->second;
  if (auto it = ForeignUnits().find(lower); it != ForeignUnits().end()) {
    return Fail(
        errors::Errorf("%w: balance is set to %s (%q); switch it to grams", kErrUnsupportedUnit, it->second, token));
  }
  if (!token.empty()) return Fail(errors::Errorf("%w: %q", kErrUnknownUnit, token));
  return Fail(errors::Errorf("%w: the balance printed no unit", kErrUnknownUnit));
}

bool isMetricUnit(std::string_view text) { return MetricUnits().contains(text::ToLower(text::TrimSpace(text))); }

// Builds the mantissa digit by digit: "-12.345" splits into 12 and 345, giving -12345 with 3
// decimals. Trailing zeros count as decimals, so "1.50" keeps 2. ".5" is accepted, "5." is not.
Result<Weight> ParseWeight(std::string_view text, Unit unit) {
  if (!Valid(unit)) return Fail(errors::Errorf("%w: %v", kErrUnknownUnit, unit));
  std::string_view s = text::TrimSpace(text);
  if (s.empty()) return Fail(errors::Errorf("%w: empty number", kErrMalformedLine));
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string_view whole = s;
  std::string_view fraction;
  bool point = false;
  if (const auto dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    fraction = s.substr(dot + 1);
    point = true;
  }
  if (whole.empty() && fraction.empty()) return Fail(errors::Errorf("%w: %q has no digits", kErrMalformedLine, text));
  if (point && fraction.empty()) {
    return Fail(errors::Errorf("%w: %q ends in a decimal point", kErrMalformedLine, text));
  }
  if (fraction.find('.') != std::string_view::npos) {
    return Fail(errors::Errorf("%w: %q has two decimal points", kErrMalformedLine, text));
  }
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) {
      if (c < '0' || c > '9') return Fail(errors::Errorf("%w: %q is not a decimal number", kErrMalformedLine, text));
    }
  }
  // A lone leading zero carries no digit, so "0.000000000000000005" (what 18 decimals print) reads back.
  const std::size_t digits = whole.size() + fraction.size() - (whole == "0" ? 1 : 0);
  // With at most 18 digits the loop below cannot overflow an int64, and the fraction length stays
  // within kPow10. Other leading zeros do count: "007" has three digits.
  if (digits > static_cast<std::size_t>(kMaxDecimals)) {
    return Fail(errors::Errorf("%w: %q has more than %d digits", kErrOutOfRange, text, kMaxDecimals));
  }
  std::int64_t mantissa = 0;
  for (const std::string_view part : {whole, fraction}) {
    for (const char c : part) mantissa = mantissa * 10 + (c - '0');
  }
  return Weight(negative ? -mantissa : mantissa, static_cast<std::int8_t>(fraction.size()), unit);
}

Result<Weight> ParseWeightText(std::string_view text) {
  const auto fields = text::Fields(text);
  // The space is required: "12.5g" is a single field and is rejected.
  if (fields.size() != 2) {
    return Fail(errors::Errorf("%w: %q is not a number followed by a unit", kErrMalformedLine, text));
  }
  // The unit is settled first, so a bad number in ounces is reported as an unsupported unit.
  auto unit = ParseUnit(fields[1]);
  if (!unit) return Fail(unit.error());
  return ParseWeight(fields[0], *unit);
}

std::string Reading::String() const {
  // These conditions hide value, stability and quantity, even if the reading carries them.
  if (Condition == scale::Condition::kOverload || Condition == scale::Condition::kUnderload ||
      Condition == scale::Condition::kBusy) {
    return ToString(Condition);
  }
  std::string out;
  // Puts a space only between words, so absent parts leave no gap, as in "12.345 g stable net".
  const auto add = [&out](const std::string& word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  if (HasValue()) add(Value.String());
  if (Stability != scale::Stability::kUnknown) add(ToString(Stability));
  if (Quantity != scale::Quantity::kUnknown) add(ToString(Quantity));
  return out.empty() ? "no reading" : out;
}

}  // namespace veltrano::devices::scale
