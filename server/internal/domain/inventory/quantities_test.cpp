/*
 * Checks the rounding, the limits and the text of the quantity types, mostly with tables of input
 * and expected result. Ties are tried on both sides of zero, since rounding towards positive
 * infinity treats them differently, and an empty optional in a table means the input must be
 * refused.
 */
#include "server/internal/domain/inventory/quantities.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace veltrano::inventory {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ConversionTest, GramsFromFloat) {
  struct Case {
    double in;
    std::optional<std::int64_t> want;
  };
  // 0.0625 is exact in binary, so 62.5 mg is a true tie: up to 63, and from -62.5 up to -62. The
  // limit of 1e7 g itself passes, one milligram more does not.
  const Case cases[] = {
      {0.0625, 63},       {-0.0625, -62},      {1.5, 1500}, {0, 0},     {1e7, 10'000'000'000}, {-1e7, -10'000'000'000},
      {10000000.001, {}}, {-10000000.001, {}}, {kNaN, {}},  {kInf, {}}, {-kInf, {}},
  };
  for (const auto& c : cases) {
    const auto got = GramsFromFloat(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // The ASSERT above has already matched both optionals, so the expected value exists whenever
    // the result does.
    if (got) {
      EXPECT_EQ(got->Int(), *c.want) << c.in;
    }
  }
}

TEST(ConversionTest, PricePerGramFromFloat) {
  struct Case {
    double in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {12.125, 1213},  {-12.125, -1212}, {9.5, 950}, {1e5, 10'000'000}, {-1e5, -10'000'000},
      {100000.01, {}}, {-100000.01, {}}, {kNaN, {}}, {kInf, {}},
  };
  for (const auto& c : cases) {
    const auto got = PricePerGramFromFloat(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->Int(), *c.want) << c.in;
    }
  }
}

TEST(TextFormTest, DecimalString) {
  struct Case {
    std::int64_t value;
    int places;
    const char* want;
  };
  // The int64 minimum is included because its magnitude does not fit a signed 64-bit integer.
  const Case cases[] = {
      {1500, 3, "1.5"},
      {1000, 3, "1"},
      {5, 3, "0.005"},
      {-250, 3, "-0.25"},
      {1990, 2, "19.9"},
      {7, 2, "0.07"},
      {0, 2, "0"},
      {-5, 2, "-0.05"},
      {-300, 2, "-3"},
      {123456789, 3, "123456.789"},
      {std::numeric_limits<std::int64_t>::min(), 3, "-9223372036854775.808"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalString(c.value, c.places), c.want) << c.value;
  EXPECT_EQ(Grams(63).String(), "0.063");
  EXPECT_EQ(Cents(1990).String(), "19.9");
  EXPECT_EQ(PricePerGram(-1212).String(), "-12.12");
  EXPECT_DOUBLE_EQ(Grams(1500).Float64(), 1.5);
  EXPECT_DOUBLE_EQ(Cents(1990).Float64(), 19.9);
  EXPECT_EQ(pad(7, 3), "007");
  EXPECT_EQ(pad(1234, 3), "1234");
}

TEST(TextFormTest, RoundJS) {
  EXPECT_DOUBLE_EQ(roundJS(2, 12.125), 12.13);
  EXPECT_DOUBLE_EQ(roundJS(2, -12.125), -12.12);
  EXPECT_DOUBLE_EQ(roundJS(0, 2.5), 3);
  EXPECT_TRUE(std::isnan(roundJS(2, kNaN)));
  EXPECT_EQ(roundJS(2, -kInf), -kInf);
}

TEST(ValueTest, RoundsHalvesUpAlsoForNegativeMasses) {
  struct Case {
    std::int64_t price, mg, want;
  };
  // A price of 1 makes the mass the product: -1500 gives (-3000 + 1000) / 2000 = -1, and -1600
  // gives -2200 / 2000, floored to -2.
  const Case cases[] = {
      {1, 500, 1},  {1, -500, 0},      {1, -1600, -2}, {1, -1500, -1}, {1, 499, 0},
      {1, 1500, 2}, {950, 2500, 2375}, {1213, 63, 76}, {0, 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(PricePerGram(c.price), Grams(c.mg)).Int(), c.want) << c.price << " x " << c.mg;
  }
  // The largest accepted price and mass still multiply exactly.
  EXPECT_EQ(Value(PricePerGram(kMaxPriceCents), Grams(kMaxMilligrams)).Int(), 100'000'000'000'000);
  // Doubling the price already overflows, and the signs differ, so the result sticks at the lower
  // end.
  EXPECT_EQ(Value(PricePerGram(std::numeric_limits<std::int64_t>::max()), Grams(-2)).Int(),
            std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace veltrano::inventory
