/*
 * Table-driven checks pin down which texts the boolean, integer and float converters accept, what
 * value they give and which cause a refusal carries. A row holds an input and its expected
 * outcome; a loop passes it to one converter and compares the value or matches the error with
 * errors::Is. Full error texts are compared in separate assertions, because the tables look at the
 * cause alone. Formatting is checked against fixed strings and, for FormatInt, by parsing the
 * output back.
 */
#include "base/strconv.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace veltrano::strconv {
namespace {

// Matching is by whole spelling, with no trimming or case folding: "True" passes, while "tRUE" and
// "true " are syntax errors.
TEST(ParseBool, AcceptsExactlyTheGoSpellings) {
  struct Case {
    std::string_view in;
    std::optional<bool> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"tRUE", std::nullopt},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"2", std::nullopt},
      {"fAlse", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto got = ParseBool(c.in);
    // This asks whether the optional holds anything, not whether it holds true: the row for "0"
    // wants false and still takes the success branch.
    if (c.want) {
      // ASSERT leaves the test on failure, so the dereference below is not reached without a
      // value; the remaining rows are then skipped too.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), kErrSyntax));
    }
  }
  EXPECT_EQ(ParseBool("yes").error().Text(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

// Expected outcome of a row. kOther stands for a failure whose cause is neither kErrSyntax nor
// kErrRange, as with a bad base or bit size.
enum class Want { kOK, kSyntax, kRange, kOther };

TEST(ParseInt, Table) {
  struct Case {
    std::string_view in;
    int base;
    int bits;
    Want want;
    std::int64_t value = 0;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Limits come in pairs, one value that fits and its neighbour that does not: at 8 bits 127 and
  // -128 pass, 128 and -129 are range errors. With base 0 a leading 0 selects octal, so "017" is
  // 1*8+7 = 15 and "08" is a syntax error, while base 10 reads "007" as 7.
  const std::vector<Case> cases = {
      {"0", 10, 64, Want::kOK, 0},
      {"-0", 10, 64, Want::kOK, 0},
      {"+42", 10, 64, Want::kOK, 42},
      {"-42", 10, 64, Want::kOK, -42},
      {"007", 10, 64, Want::kOK, 7},
      {"9223372036854775807", 10, 64, Want::kOK, kMax},
      {"-9223372036854775808", 10, 64, Want::kOK, kMin},
      {"9223372036854775808", 10, 64, Want::kRange},
      {"-9223372036854775809", 10, 64, Want::kRange},
      {"99999999999999999999999", 10, 64, Want::kRange},
      {"127", 10, 8, Want::kOK, 127},
      {"128", 10, 8, Want::kRange},
      {"-128", 10, 8, Want::kOK, -128},
      {"-129", 10, 8, Want::kRange},
      {"2147483648", 10, 32, Want::kRange},
      {"2147483648", 10, 0, Want::kOK, 2147483648},  // 0 bits means 64
      {"", 10, 64, Want::kSyntax},
      {"-", 10, 64, Want::kSyntax},
      {"+", 10, 64, Want::kSyntax},
      {"+-1", 10, 64, Want::kSyntax},
      {" 1", 10, 64, Want::kSyntax},
      {"1 ", 10, 64, Want::kSyntax},
      {"1.0", 10, 64, Want::kSyntax},
      {"1_000", 10, 64, Want::kSyntax},  // underscores only with base 0
      {"12a", 10, 64, Want::kSyntax},
      {"\xd9\xa1", 10, 64, Want::kSyntax},  // ARABIC-INDIC DIGIT ONE
      {"ff", 16, 64, Want::kOK, 255},
      {"-FF", 16, 64, Want::kOK, -255},
      {"0xff", 16, 64, Want::kSyntax},  // prefixes only with base 0
      {"z", 36, 64, Want::kOK, 35},
      {"2", 2, 64, Want::kSyntax},
      {"0x1F", 0, 64, Want::kOK, 31},
      {"-0X1f", 0, 64, Want::kOK, -31},
      {"0b101", 0, 64, Want::kOK, 5},
      {"0o17", 0, 64, Want::kOK, 15},
      {"017", 0, 64, Want::kOK, 15},
      {"0", 0, 64, Want::kOK, 0},
      {"08", 0, 64, Want::kSyntax},
      {"0x", 0, 64, Want::kSyntax},
      {"1_000", 0, 64, Want::kOK, 1000},
      {"0x_1F", 0, 64, Want::kOK, 31},
      {"_1", 0, 64, Want::kSyntax},
      {"1_", 0, 64, Want::kSyntax},
      {"1__0", 0, 64, Want::kSyntax},
      {"1", 1, 64, Want::kOther},
      {"1", 37, 64, Want::kOther},
      {"1", 10, 65, Want::kOther},
  };
  for (const auto& c : cases) {
    // The text alone would not identify a row: "1" appears with bases 1 and 37 and again with 65
    // bits.
    SCOPED_TRACE(std::string(c.in) + " base " + std::to_string(c.base) + " bits " + std::to_string(c.bits));
    const auto got = ParseInt(c.in, c.base, c.bits);
    switch (c.want) {
      case Want::kOK:
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, c.value);
        break;
      case Want::kSyntax:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(errors::Is(got.error(), kErrSyntax)) << got.error().Text();
        break;
      case Want::kRange:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(errors::Is(got.error(), kErrRange)) << got.error().Text();
        break;
      case Want::kOther:
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(errors::Is(got.error(), kErrSyntax) || errors::Is(got.error(), kErrRange));
        break;
    }
  }
}

// The quoted input keeps its sign, and special bytes are escaped: a double quote and the byte 0xff
// appear as \" and \xff. Atoi must put its own name in the message rather than ParseInt's.
TEST(ParseInt, ErrorTextsNameTheWholeInput) {
  EXPECT_EQ(ParseInt("-129", 10, 8).error().Text(), R"(strconv.ParseInt: parsing "-129": value out of range)");
  EXPECT_EQ(ParseInt("-x").error().Text(), R"(strconv.ParseInt: parsing "-x": invalid syntax)");
  EXPECT_EQ(ParseInt("1", 1).error().Text(), R"(strconv.ParseInt: parsing "1": invalid base 1)");
  EXPECT_EQ(ParseInt("1", 10, 65).error().Text(), R"(strconv.ParseInt: parsing "1": invalid bit size 65)");
  EXPECT_EQ(ParseUint("a\"\xff").error().Text(), R"(strconv.ParseUint: parsing "a\"\xff": invalid syntax)");
  EXPECT_EQ(Atoi("3000000000").error().Text(), R"(strconv.Atoi: parsing "3000000000": value out of range)");

  const auto failed = ParseInt("12x");
  const auto* num = errors::As<NumError>(failed.error());
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(num->Func(), "ParseInt");
  EXPECT_EQ(num->Num(), "12x");
  EXPECT_EQ(ParseInt("12x").error().TypeName(), "*strconv.NumError");
}

// The largest 64-bit value is 2^64-1 = 18446744073709551615, and one more is a range error. "-1"
// counts as malformed, not as a number below the range.
TEST(ParseUint, Table) {
  struct Case {
    std::string_view in;
    int bits;
    Want want;
    std::uint64_t value = 0;
  };
  const std::vector<Case> cases = {
      {"0", 64, Want::kOK, 0},
      {"18446744073709551615", 64, Want::kOK, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 64, Want::kRange},
      {"255", 8, Want::kOK, 255},
      {"256", 8, Want::kRange},
      {"-1", 64, Want::kSyntax},
      {"+1", 64, Want::kSyntax},  // no sign at all for unsigned
      {"", 64, Want::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto got = ParseUint(c.in, 10, c.bits);
    if (c.want == Want::kOK) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::Is(got.error(), c.want == Want::kRange ? kErrRange : kErrSyntax)) << got.error().Text();
    }
  }
}

// The limits assume a 32-bit int: 2147483648 fits in 64 bits but not in int, so the narrowing has
// to report it. Base 10 is fixed, so the x in "0x10" is a syntax error.
TEST(Atoi, NarrowsToInt) {
  EXPECT_EQ(Atoi("-2147483648").value(), std::numeric_limits<int>::min());
  EXPECT_TRUE(errors::Is(Atoi("2147483648").error(), kErrRange));
  EXPECT_TRUE(errors::Is(Atoi("0x10").error(), kErrSyntax));
}

TEST(ParseFloat, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view in;
    Want want;
    double value = 0;
  };
  // Values are compared exactly, with no tolerance. A hexadecimal exponent is a power of two:
  // 0x1.8p1 is 1.5*2 = 3. Range depends on the whole value, not on the exponent as written:
  // 123456789e301 is about 1.23e309, above the largest double of about 1.8e308, although 301 alone
  // looks small enough.
  const std::vector<Case> cases = {
      {"0", Want::kOK, 0},
      {"1.5", Want::kOK, 1.5},
      {"-0.25", Want::kOK, -0.25},
      {"+3", Want::kOK, 3},
      {".5", Want::kOK, 0.5},
      {"1.", Want::kOK, 1},
      {"1e3", Want::kOK, 1000},
      {"1E-3", Want::kOK, 0.001},
      {"2.5e+2", Want::kOK, 250},
      {"0.1", Want::kOK, 0.1},
      {"1.7976931348623157e308", Want::kOK, std::numeric_limits<double>::max()},
      {"4.9e-324", Want::kOK, std::numeric_limits<double>::denorm_min()},
      {"1e-400", Want::kOK, 0},  // underflow rounds to zero, no error
      {"0x1p-2", Want::kOK, 0.25},
      {"0x1.8p1", Want::kOK, 3},
      {"-0X1P3", Want::kOK, -8},
      {"0x1p-2000", Want::kOK, 0},
      {"1_000.5", Want::kOK, 1000.5},
      {"inf", Want::kOK, kInf},
      {"+Inf", Want::kOK, kInf},
      {"-infinity", Want::kOK, -kInf},
      {"INFINITY", Want::kOK, kInf},
      {"1e400", Want::kRange},
      {"-1e400", Want::kRange},
      {"123456789e301", Want::kRange},
      {"0x1p2000", Want::kRange},
      {"", Want::kSyntax},
      {".", Want::kSyntax},
      {"-", Want::kSyntax},
      {"e5", Want::kSyntax},
      {"1e", Want::kSyntax},
      {"1e+", Want::kSyntax},
      {"1.5.2", Want::kSyntax},
      {" 1", Want::kSyntax},
      {"1 ", Want::kSyntax},
      {"1,5", Want::kSyntax},    // no locale decimal comma
      {"0x1.8", Want::kSyntax},  // hexadecimal needs its exponent
      {"0x", Want::kSyntax},
      {"0xp1", Want::kSyntax},
      {"1p3", Want::kSyntax},
      {"+nan", Want::kSyntax},
      {"nan(1)", Want::kSyntax},
      {"infin", Want::kSyntax},
      {"_1", Want::kSyntax},
      {"1__0", Want::kSyntax},
      {"1_.5", Want::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto got = ParseFloat(c.in);
    if (c.want == Want::kOK) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(errors::Is(got.error(), c.want == Want::kRange ? kErrRange : kErrSyntax)) << got.error().Text();
    }
  }
  // -0.0 == 0.0 holds, so an equality check in the table could not notice a lost sign.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value()));
  EXPECT_EQ(ParseFloat("1e400").error().Text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

// NaN and infinities are successful parses, so callers have to ask IsFinite to tell them apart.
// NaN is tested here and not in the table because it never compares equal, even to itself.
TEST(ParseFloat, NaNAndInfinityAreFlaggedByIsFinite) {
  for (std::string_view s : {"nan", "NaN", "inf", "-Inf", "infinity"}) {
    SCOPED_TRACE(std::string(s));
    const auto got = ParseFloat(s);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(IsFinite(*got));
  }
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value()));
  EXPECT_TRUE(IsFinite(ParseFloat("1e308").value()));
  EXPECT_TRUE(IsFinite(-0.0));
}

// The smallest int64 has no positive counterpart, since 2^63 is one above the maximum, so its
// digits cannot come from negating it as a signed value. In base 16 that magnitude is 8 followed
// by fifteen zeros.
TEST(FormatInt, BasesAndExtremes) {
  struct Case {
    std::int64_t v;
    int base;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {0, 10, "0"},
      {-1, 10, "-1"},
      {std::numeric_limits<std::int64_t>::max(), 10, "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), 10, "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::min(), 16, "-8000000000000000"},
      {255, 16, "ff"},
      {5, 2, "101"},
      {-35, 36, "-z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FormatInt(c.v, c.base), c.want);
    EXPECT_EQ(ParseInt(FormatInt(c.v, c.base), c.base).value(), c.v);
  }
  EXPECT_EQ(FormatUint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // 2147483648 does not fit in a 32-bit int, so the minimum is reached by subtraction instead of
  // negating that literal.
  EXPECT_EQ(Itoa(-2147483647 - 1), "-2147483648");
}

}  // namespace
}  // namespace veltrano::strconv
