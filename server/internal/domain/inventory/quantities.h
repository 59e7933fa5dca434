// Goods quantities: masses in whole milligrams, money in whole euro cents, and their exact text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace veltrano::inventory {

// The decimal text of value / 10^places: sign, whole part, then the fraction with trailing zeros cut
// ("-0.25", "0.005", "19.9", "0"). No unit, no separators.
std::string decimalString(std::int64_t value, int places);
// The integer's decimal digits, with "0" put in front until the text is at least width long.
std::string pad(std::int64_t value, int width);
// floor(x * 10^places + 0.5) / 10^places in double; NaN and infinities come back unchanged.
double roundJS(int places, double x);

namespace detail {

// One integer amount in a fixed unit. Tag names the amount and how many decimals its text shows.
template <class Tag>
class Amount {
 public:
  constexpr Amount() = default;
  constexpr explicit Amount(std::int64_t v) : v_(v) {}

  constexpr std::int64_t Int() const { return v_; }
  double Float64() const { return static_cast<double>(v_) / Tag::kScale; }
  std::string String() const { return decimalString(v_, Tag::kPlaces); }

  friend constexpr bool operator==(Amount, Amount) = default;
  friend constexpr auto operator<=>(Amount, Amount) = default;
  friend constexpr Amount operator+(Amount a, Amount b) { return Amount(a.v_ + b.v_); }
  friend constexpr Amount operator-(Amount a, Amount b) { return Amount(a.v_ - b.v_); }
  friend constexpr Amount operator-(Amount a) { return Amount(-a.v_); }
  constexpr Amount& operator+=(Amount o) {
    v_ += o.v_;
    return *this;
  }
  constexpr Amount& operator-=(Amount o) {
    v_ -= o.v_;
    return *this;
  }

 private:
  std::int64_t v_ = 0;
};

struct GramsTag {
  static constexpr int kPlaces = 3;
  static constexpr double kScale = 1000.0;
};
struct CentsTag {
  static constexpr int kPlaces = 2;
  static constexpr double kScale = 100.0;
};
struct PricePerGramTag {
  static constexpr int kPlaces = 2;
  static constexpr double kScale = 100.0;
};

}  // namespace detail

// A mass in milligrams (1000 is one gram); shown in grams with up to three decimals.
using Grams = detail::Amount<detail::GramsTag>;
// An amount of money in euro cents; shown in euro with up to two decimals.
using Cents = detail::Amount<detail::CentsTag>;
// A price in euro cents per gram; shown in euro with up to two decimals.
using PricePerGram = detail::Amount<detail::PricePerGramTag>;

// Accepted magnitudes, both ends included: 10,000,000 g and 100,000.00 euro per gram.
inline constexpr std::int64_t kMaxMilligrams = 10'000'000'000;
inline constexpr std::int64_t kMaxPriceCents = 10'000'000;

// Grams from a decimal number of grams, halves rounded towards positive infinity; nothing for NaN,
// infinities and magnitudes beyond kMaxMilligrams.
std::optional<Grams> GramsFromFloat(double grams);
// Cents per gram from euro per gram, halves rounded towards positive infinity; nothing for NaN,
// infinities and magnitudes beyond kMaxPriceCents.
std::optional<PricePerGram> PricePerGramFromFloat(double euroPerGram);

// price × mass / 1000, rounded half towards positive infinity (saturating at the int64 range).
Cents Value(PricePerGram price, Grams mass);

}  // namespace veltrano::inventory
