/*
 * Checks that weights keep the digits a balance printed through parsing, unit conversion,
 * arithmetic and text, and that whatever cannot be held exactly is refused. Most tests are tables
 * run in a loop, and most weights come from W, which goes through ParseWeightText; Weight::Of is
 * used where the mantissa must be set directly or is too long to parse. Failures are often checked
 * twice, by exact message and by kind through errors::Is, so rewording an error breaks tests here
 * even when its kind stays the same.
 */
#include "devices/scale/weight.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace veltrano::devices::scale {
namespace {

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with the zero Weight, so later checks in the same test may fail as a consequence.
Weight W(std::string_view text) {
  auto w = ParseWeightText(text);
  EXPECT_TRUE(w.has_value()) << text << ": " << (w ? "" : w.error().Text());
  return w.value_or(Weight());
}

// The mantissa is the number with its point removed, and the decimals count the digits after the
// point. "007.50" gives 750 with 2 decimals and prints as "7.50 g": leading zeros go, trailing
// zeros stay.
TEST(ParseWeight, AcceptsPlainDecimalsExactly) {
  struct Case {
    std::string text;
    std::int64_t mantissa;
    int decimals;
    std::string printed;
  };
  const Case cases[] = {
      {"12.345", 12345, 3, "12.345 g"},
      {"12.340", 12340, 3, "12.340 g"},
      {".5", 5, 1, "0.5 g"},
      {"-0.000", 0, 3, "0.000 g"},
      {"007.50", 750, 2, "7.50 g"},
      {" +3 ", 3, 0, "3 g"},
      {"0.005", 5, 3, "0.005 g"},
      {"123456789012345678", 123456789012345678, 0, "123456789012345678 g"},
      {"-0.00000000000000001", -1, 17, "-0.00000000000000001 g"},
  };
  for (const auto& c : cases) {
    auto w = ParseWeight(c.text, Unit::kGram);
    ASSERT_TRUE(w.has_value()) << c.text << ": " << w.error().Text();
    EXPECT_EQ(w->Mantissa(), c.mantissa) << c.text;
    EXPECT_EQ(w->Decimals(), c.decimals) << c.text;
    EXPECT_EQ(w->String(), c.printed);
  }
  // An integer mantissa has no negative zero, so the sign of "-0.000" is lost on parsing.
  const Weight zero = *ParseWeight("-0.000", Unit::kGram);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(zero.Negative());
}

// The unit is checked before the number, and the messages quote the text untrimmed with control
// characters escaped, as " 1x\r" shows.
TEST(ParseWeight, RefusesInTheOrderOfItsChecks) {
  struct Case {
    std::string text;
    Unit unit;
    std::string want;
    Error kind;
  };
  // The escape character and the "1" are separate literals because a hex escape takes in every hex
  // digit that follows, so "\x1b1" would be read as one character. Leading zeros count towards the
  // digit limit: ten zeros and nine decimals make 19 digits and are refused.
  const Case cases[] = {
      {"1", Unit::kNone, "scale: unknown unit: unknown", kErrUnknownUnit},
      {"   ", Unit::kGram, "scale: malformed line: empty number", kErrMalformedLine},
      {".", Unit::kGram, "scale: malformed line: \".\" has no digits", kErrMalformedLine},
      {"+", Unit::kGram, "scale: malformed line: \"+\" has no digits", kErrMalformedLine},
      {"-.", Unit::kGram, "scale: malformed line: \"-.\" has no digits", kErrMalformedLine},
      {"12.", Unit::kGram, "scale: malformed line: \"12.\" ends in a decimal point", kErrMalformedLine},
      {"1.2.3", Unit::kGram, "scale: malformed line: \"1.2.3\" has two decimal points", kErrMalformedLine},
      {"1,5", Unit::kGram, "scale: malformed line: \"1,5\" is not a decimal number", kErrMalformedLine},
      {"1e3", Unit::kGram, "scale: malformed line: \"1e3\" is not a decimal number", kErrMalformedLine},
      {"- 5", Unit::kGram, "scale: malformed line: \"- 5\" is not a decimal number", kErrMalformedLine},
      {" 1x\r", Unit::kGram, "scale: malformed line: \" 1x\\r\" is not a decimal number", kErrMalformedLine},
      {"\x1b"
       "1",
       Unit::kGram, "scale: malformed line: \"\\x1b1\" is not a decimal number", kErrMalformedLine},
      {"0000000000.123456789", Unit::kGram,
       "scale: value out of range: \"0000000000.123456789\" has more than 18 digits", kErrOutOfRange},
      {"0.0000000000000000005", Unit::kGram,
       "scale: value out of range: \"0.0000000000000000005\" has more than 18 digits", kErrOutOfRange},
      {"00.000000000000000005", Unit::kGram,
       "scale: value out of range: \"00.000000000000000005\" has more than 18 digits", kErrOutOfRange},
  };
  for (const auto& c : cases) {
    auto w = ParseWeight(c.text, c.unit);
    ASSERT_FALSE(w.has_value()) << c.text;
    EXPECT_EQ(w.error().Text(), c.want);
    EXPECT_TRUE(errors::Is(w.error(), c.kind)) << c.text;
  }
  EXPECT_TRUE(ParseWeight("000000000.123456789", Unit::kGram).has_value());  // 18 digits
}

// Case and surrounding space do not matter. A known unit that is not metric gives
// kErrUnsupportedUnit with advice to switch the balance, while an unrecognised one gives
// kErrUnknownUnit; "lbs" is unrecognised although "lb" is known.
TEST(ParseUnit, MetricForeignAndUnknown) {
  struct Case {
    std::string text;
    Unit unit;
    std::string want;
    Error kind;
  };
  const Case cases[] = {
      {" KG ", Unit::kKilogram, "", {}},
      {"mg", Unit::kMilligram, "", {}},
      {"oz", Unit::kNone, "scale: unsupported unit: balance is set to ounces (\"oz\"); switch it to grams",
       kErrUnsupportedUnit},
      {" Tlh ", Unit::kNone,
       "scale: unsupported unit: balance is set to taels (Hong Kong) (\"Tlh\"); switch it to grams",
       kErrUnsupportedUnit},
      {"lbs", Unit::kNone, "scale: unknown unit: \"lbs\"", kErrUnknownUnit},
      {"", Unit::kNone, "scale: unknown unit: the balance printed no unit", kErrUnknownUnit},
  };
  for (const auto& c : cases) {
    auto u = ParseUnit(c.text);
    // An empty want marks a case that must succeed. There value_or turns a failure into kNone,
    // which matches none of the expected units.
    if (c.want.empty()) {
      EXPECT_EQ(u.value_or(Unit::kNone), c.unit) << c.text;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error().Text(), c.want);
    EXPECT_TRUE(errors::Is(u.error(), c.kind));
  }
}

// The text must split at white space into exactly two parts: "12.5g" has one, "12.5 g net" three
// and the empty text none.
TEST(ParseWeightText, NeedsExactlyANumberAndAUnit) {
  EXPECT_EQ(W("12.345 g").String(), "12.345 g");
  for (const char* text : {"12.5g", "12.5 g net", ""}) {
    auto w = ParseWeightText(text);
    ASSERT_FALSE(w.has_value()) << text;
    EXPECT_TRUE(errors::Is(w.error(), kErrMalformedLine));
  }
  EXPECT_EQ(ParseWeightText("12.5g").error().Text(),
            "scale: malformed line: \"12.5g\" is not a number followed by a unit");
  // With two parts present, an error about the unit keeps its own kind and does not become a
  // malformed line.
  EXPECT_TRUE(errors::Is(ParseWeightText("1 lb").error(), kErrUnsupportedUnit));
}

// The smallest 64-bit value has 19 digits, more than the parser takes, hence Weight::Of. Its
// magnitude does not fit in the signed type, so printing must not simply negate the mantissa.
TEST(Weight, StringOfExtremeMantissas) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(Weight::Of(kMin, 0, Unit::kGram).String(), "-9223372036854775808 g");
  EXPECT_EQ(Weight::Of(kMin, 18, Unit::kGram).String(), "-9.223372036854775808 g");
  EXPECT_EQ(Weight::Of(5, 18, Unit::kMilligram).String(), "0.000000000000000005 mg");
  EXPECT_EQ(Weight().String(), "no weight");
}

// Going to a smaller unit uses up decimals before the mantissa grows: 1.50000 kg is 150000 with 5
// decimals, and the factor 10^6 to mg takes those five and multiplies once by ten, giving 1500000.
// Going to a larger unit adds decimals, so 16 decimals of a gram need 19 in kg, over the limit of
// 18. 10^13 kg would be 10^19 mg, beyond the 64-bit range of about 9.22 × 10^18.
TEST(Weight, ConvertsExactlyOrFails) {
  struct Case {
    std::string from;
    Unit to;
    std::string want;  // the converted weight, or the error text
  };
  const Case cases[] = {
      {"12.345 g", Unit::kMilligram, "12345 mg"},
      {"12.345 g", Unit::kKilogram, "0.012345 kg"},
      {"1.5 kg", Unit::kGram, "1500 g"},
      {"3 mg", Unit::kGram, "0.003 g"},
      {"1.50000 kg", Unit::kMilligram, "1500000 mg"},
      {"2.5 g", Unit::kGram, "2.5 g"},
      {"0.0000000000000001 g", Unit::kKilogram,
       "scale: value out of range: 0.0000000000000001 g in kg needs 19 decimals"},
      {"10000000000000 kg", Unit::kMilligram, "scale: value out of range: 10000000000000 kg does not fit in mg"},
      {"1 g", Unit::kNone, "scale: unknown unit: unknown"},
  };
  for (const auto& c : cases) {
    auto w = W(c.from).In(c.to);
    EXPECT_EQ(w ? w->String() : w.error().Text(), c.want) << c.from;
    // The kNone target fails because of its unit, not its range, so the kind check leaves it out.
    if (!w && c.to != Unit::kNone) {
      EXPECT_TRUE(errors::Is(w.error(), kErrOutOfRange));
    }
  }
  EXPECT_EQ(Weight().In(Unit::kGram).error().Text(), "scale: unknown unit: no unit to convert from");
}

// The result takes the smaller unit and the larger number of decimals: 1.5 g + 250 mg is 1500 +
// 250 = 1750 mg, and -1.25 kg + 0.25 kg keeps both decimals as -1.00 kg.
TEST(Weight, AddAndCompareAlignUnitsAndDecimals) {
  EXPECT_EQ(W("1.5 g").Add(W("250 mg"))->String(), "1750 mg");
  EXPECT_EQ(W("1 g").Add(W("0.001 g"))->String(), "1.001 g");
  EXPECT_EQ(W("-1.25 kg").Add(W("0.25 kg"))->String(), "-1.00 kg");

  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {{"1 kg", "1000 g", 0},   {"1.0 g", "1 g", 0},      {"0.5 g", "499 mg", 1},
                        {"499 mg", "0.5 g", -1}, {"-0.001 kg", "-2 g", 1}, {"0.000 g", "-0.0 mg", 0}};
  // 99 stands for a failed comparison, as Compare itself gives only -1, 0 or +1.
  for (const auto& c : cases) EXPECT_EQ(W(c.a).Compare(W(c.b)).value_or(99), c.want) << c.a << " vs " << c.b;

  auto none = W("1 g").Compare(Weight());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "scale: unknown unit: weight without a unit");
  EXPECT_FALSE(Weight().Add(W("1 g")).has_value());
}

TEST(Weight, OverflowsAreRefused) {
  const Weight big = Weight::Of(std::numeric_limits<std::int64_t>::max(), 0, Unit::kGram);
  // Both weights already share unit and decimals, so it is the addition itself that leaves the
  // range.
  auto sum = big.Add(W("1 g"));
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().Text(), "scale: value out of range: 9223372036854775807 g + 1 g");
  EXPECT_TRUE(errors::Is(sum.error(), kErrOutOfRange));

  // Aligning the decimals of a large integer with a fine fraction leaves the 64-bit range.
  auto cmp = W("922337203685477 g").Compare(W("0.00001 g"));
  // Five more decimals turn 922337203685477 into about 9.2 × 10^19, ten times the 64-bit limit.
  ASSERT_FALSE(cmp.has_value());
  EXPECT_EQ(cmp.error().Text(), "scale: value out of range: cannot compare 922337203685477 g and 0.00001 g");
  // Add fails while aligning, before it adds anything, so it reports the same "cannot compare"
  // text as Compare.
  auto add = W("922337203685477 g").Add(W("0.00001 g"));
  EXPECT_EQ(add.error().Text(), cmp.error().Text());

  // An error of the unit conversion is passed on unchanged.
  auto conv = W("10000000000000 kg").Compare(W("1 mg"));
  EXPECT_EQ(conv.error().Text(), "scale: value out of range: 10000000000000 kg does not fit in mg");
}

TEST(Weight, TextRoundTripKeepsDecimals) {
  Weight w;
  ASSERT_TRUE(w.UnmarshalText("12.340 g").ok());
  EXPECT_EQ(w.MarshalText().value_or(""), "12.340 g");
  EXPECT_TRUE(errors::Is(w.UnmarshalText("12.340"), kErrMalformedLine));
  EXPECT_EQ(w.String(), "12.340 g");  // unchanged on failure

  // String prints "no weight" here, but MarshalText fails, so a text that could not be read back
  // is never written.
  auto none = Weight().MarshalText();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "scale: unknown unit: refusing to serialise a weight without a unit");
}

// With 18 decimals the text is "0." and 18 more digits, 19 in all, so it reads back only because a
// single zero before the point is not counted. A second zero there is refused, as
// RefusesInTheOrderOfItsChecks shows.
TEST(Weight, EveryDecimalCountReadsBackFromItsText) {
  constexpr std::int64_t kWidest = 999999999999999999;  // 18 digits
  for (int decimals = 0; decimals <= kMaxDecimals; ++decimals) {
    for (const std::int64_t mantissa : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-5}, kWidest, -kWidest}) {
      for (const Unit unit : {Unit::kMilligram, Unit::kGram, Unit::kKilogram}) {
        const Weight w = Weight::Of(mantissa, decimals, unit);
        auto text = w.MarshalText();
        ASSERT_TRUE(text.has_value());
        Weight back;
        const Error err = back.UnmarshalText(*text);
        ASSERT_TRUE(err.ok()) << *text << ": " << err.Text();
        // Equality compares the fields, so this also demands the same decimals and unit; 1.0 g and
        // 1 g would differ here although Compare gives 0.
        EXPECT_EQ(back, w) << *text;
      }
    }
  }
}

TEST(Weight, Float64IsForDisplay) { EXPECT_DOUBLE_EQ(W("-12.5 g").Float64(), -12.5); }

// A condition other than kOK replaces the whole text: busy holds a valid 1 g yet prints only
// "busy". Without a weight, the known stability and quantity are still printed.
TEST(Reading, Text) {
  struct Case {
    Reading r;
    std::string want;
  };
  Reading stable_net{.Value = W("12.345 g"), .Stability = Stability::kStable, .Quantity = Quantity::kNet};
  Reading unstable_net{.Stability = Stability::kUnstable, .Quantity = Quantity::kNet};
  Reading busy{.Value = W("1 g"), .Condition = Condition::kBusy};
  // Numbers outside the enumerators are legal values, because the enums have a fixed underlying
  // type, and must print as "unknown".
  Reading outside{.Stability = Stability{7}, .Condition = Condition{9}};
  const Case cases[] = {{stable_net, "12.345 g stable net"},
                        {unstable_net, "unstable net"},
                        {busy, "busy"},
                        {Reading{}, "no reading"},
                        {outside, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want);
  EXPECT_EQ(Sprintf("%v %v %v %v", Stability{3}, Quantity::kTare, Condition::kUnderload, Unit{9}),
            "unknown tare underload unknown");
}

}  // namespace
}  // namespace veltrano::devices::scale
