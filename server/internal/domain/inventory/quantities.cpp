/*
 * Converts between floating-point input, whole-number amounts and decimal text, and prices a mass.
 * Doubles enter through one rounding and range check that both FromFloat functions share; from
 * there Value and decimalString work in integers alone, so no binary fraction creeps into a sum or
 * its text.
 */
#include "server/internal/domain/inventory/quantities.h"

#include <cmath>
#include <limits>

namespace veltrano::inventory {

namespace {

std::int64_t powerOf10(int places) {
  std::int64_t scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  return scale;
}

// Division rounding towards negative infinity (C++ '/' truncates towards zero).
std::int64_t floorDiv(std::int64_t n, std::int64_t d) {
  std::int64_t q = n / d;
  if (n % d != 0 && ((n < 0) != (d < 0))) --q;
  return q;
}

// The range check comes before the cast, because casting a double that int64 cannot hold is
// undefined. Adding 0.5 and flooring sends -0.0625 g to floor(-62.5 + 0.5) = -62 mg.
std::optional<std::int64_t> scaled(double x, double scale, std::int64_t limit) {
  if (!std::isfinite(x)) return std::nullopt;
  const double m = std::floor(x * scale + 0.5);
  if (std::fabs(m) > static_cast<double>(limit)) return std::nullopt;
  return static_cast<std::int64_t>(m);
}

}  // namespace

std::string decimalString(std::int64_t value, int places) {
  const auto scale = static_cast<std::uint64_t>(powerOf10(places));
  std::string out;
  // The magnitude in unsigned arithmetic, so that the most negative value has one too.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    out = "-";
    magnitude = ~magnitude + 1;
  }
  out += std::to_string(magnitude / scale);
  const std::uint64_t fraction = magnitude % scale;
  if (fraction == 0) return out;
  // Padding keeps the fraction's leading zeros: 5 with 3 places becomes "005" and so "0.005",
  // where a bare "5" would read as half a unit.
  std::string digits = pad(static_cast<std::int64_t>(fraction), places);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
  return out;
}

std::string pad(std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

double roundJS(int places, double x) {
  if (!std::isfinite(x)) return x;
  const double scale = std::pow(10.0, places);
  return std::floor(x * scale + 0.5) / scale;
}

std::optional<Grams> GramsFromFloat(double grams) {
  const auto m = scaled(grams, 1000.0, kMaxMilligrams);
  if (!m) return std::nullopt;
  return Grams(*m);
}

std::optional<PricePerGram> PricePerGramFromFloat(double euroPerGram) {
  const auto c = scaled(euroPerGram, 100.0, kMaxPriceCents);
  if (!c) return std::nullopt;
  return PricePerGram(*c);
}

Cents Value(PricePerGram price, Grams mass) {
  std::int64_t product = 0;
  std::int64_t doubled = 0;
  std::int64_t numerator = 0;
  // Price times milligrams is in thousandths of a cent, so rounding half up is floor((2 * product
  // + 1000) / 2000): 1213 × 63 = 76419 gives 153838 / 2000, cut to 76. Each step is checked
  // because signed overflow is undefined.
  if (__builtin_mul_overflow(price.Int(), mass.Int(), &product) || __builtin_mul_overflow(product, 2, &doubled) ||
      __builtin_add_overflow(doubled, 1000, &numerator)) {
    // Far beyond any accepted price and mass: saturate instead of wrapping around.
    const bool negative = (price.Int() < 0) != (mass.Int() < 0);
    return Cents(negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
  }
  return Cents(floorDiv(numerator, 2000));
}

}  // namespace veltrano::inventory
