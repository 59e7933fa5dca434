/*
 * Converts decimal gram text into whole milligrams and back, and sums the weights reserved per
 * catalog ID. Integers are used throughout, so no rounding occurs. Quantity::Weight delegates to
 * ParseWeight once the quantity is known to be present, and Reservations adds the resulting
 * milligram counts.
 */
#include <limits>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {
namespace {

// True for empty text as well, which is how ParseWeight accepts ".5"; an empty fraction needs its
// own check there.
bool AllDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<Weight> ParseWeight(std::string_view text) {
  if (text.empty()) return Fail(errors::Errorf("%w: empty", kErrInvalidQuantity));
  const std::string quoted(text);
  std::string_view whole = text;
  std::string_view fraction;
  // Splits at the first separator only. In "1,000.5" the fraction becomes "000.5", whose dot then
  // fails the digit check, so grouped thousands are refused rather than misread.
  const std::size_t sep = text.find_first_of(".,");
  const bool has_sep = sep != std::string_view::npos;
  if (has_sep) {
    whole = text.substr(0, sep);
    fraction = text.substr(sep + 1);
  }
  if (!AllDigits(whole) || !AllDigits(fraction) || (has_sep && fraction.empty())) {
    return Fail(errors::Errorf("%w: %q", kErrInvalidQuantity, quoted));
  }
  if (fraction.size() > static_cast<std::size_t>(kMaxQuantityDecimals)) {
    return Fail(errors::Errorf("%w: %q has more than %d decimals", kErrInvalidQuantity, quoted, kMaxQuantityDecimals));
  }
  std::int64_t grams = 0;
  for (const char c : whole) {
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With grams at
    // 922337203685477580, a next digit of 8 is refused here.
    if (grams > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return Fail(errors::Errorf("%w: %q", kErrQuantityOutOfRange, quoted));
    }
    grams = grams * 10 + digit;
  }
  // Bounding the grams first keeps the multiplication by 1000 below from overflowing.
  if (grams > kMaxQuantityGrams) return Fail(errors::Errorf("%w: %q", kErrQuantityOutOfRange, quoted));
  std::int64_t milli = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kMaxQuantityDecimals); ++i) {
    // Pads missing decimals with zeros: for "1,5" milli goes 5, 50, 500, giving 1500 mg.
    milli = milli * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  const std::int64_t mg = grams * 1000 + milli;
  // Catches a fraction on top of the maximum, such as "1000000.001".
  if (mg > kMaxQuantityGrams * 1000) return Fail(errors::Errorf("%w: %q", kErrQuantityOutOfRange, quoted));
  return Weight(mg);
}

std::string Weight::String() const {
  // The sign is kept apart because the whole part can be zero: -250 prints as "-0.25 g".
  const char* sign = mg_ < 0 ? "-" : "";
  // Through unsigned arithmetic so that the most negative value has an absolute value too.
  const std::uint64_t abs = mg_ < 0 ? 0 - static_cast<std::uint64_t>(mg_) : static_cast<std::uint64_t>(mg_);
  const std::uint64_t rest = abs % 1000;
  if (rest == 0) return Sprintf("%s%d g", sign, abs / 1000);
  // Leading zeros must survive: 1050 leaves 50, padded to "050" and trimmed to "05", hence "1.05
  // g".
  std::string frac = Sprintf("%03d", rest);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return Sprintf("%s%d.%s g", sign, abs / 1000, frac);
}

Result<Weight> Quantity::Weight() const {
  if (!Present) return Fail(errors::Errorf("%w: absent", kErrInvalidQuantity));
  return ParseWeight(Raw);
}

void Reservations::Add(const Allocation& a) {
  auto it = ByCatalogID.find(a.CatalogID);
  if (it == ByCatalogID.end()) {
    ByCatalogID.emplace(a.CatalogID, a.Quantity);
    return;
  }
  it->second = prescriptions::Weight(it->second.Milligrams() + a.Quantity.Milligrams());
}

// An ID with no reservation weighs zero, so callers need no separate lookup.
Weight Reservations::Of(std::string_view id) const {
  auto it = ByCatalogID.find(id);
  return it == ByCatalogID.end() ? prescriptions::Weight() : it->second;
}

}  // namespace veltrano::prescriptions
