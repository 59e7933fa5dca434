/*
 * Checks ParseDuration with tables of input and expected result, then against FormatDuration.
 * Accepted inputs are compared as nanosecond counts, rejected ones by their complete error text,
 * so a change of wording or quoting fails here too. The last test formats a value and parses the
 * text again, which ties the two functions together without fixing the text itself. The largest
 * and smallest int64 values recur because the limits differ by sign.
 */
#include "base/duration.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The range is lopsided: 2^63 ns is one more than kMax and must be refused, while -2^63 ns is
// exactly kMin and must parse.
constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

TEST(ParseDuration, Valid) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Terms may come in any order: 10.5s4m is 10500 + 240000 = 250500 ms. 9007199254740993 is 2^53 +
  // 1, which a double would round, so it shows that whole numbers stay in integers. In
  // 0.830103483285477580700h the first 19 fraction digits fit the 2^63 limit and the last two are
  // dropped.
  const std::vector<Case> cases = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // micro sign
      {"12\xCE\xBCs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", minutes(210)},
      {"10.5s4m", milliseconds(4 * 60000 + 10500)},
      {"-2m3.4s", -milliseconds(123400)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},  // beyond a double's exact range
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"1.00000000000000000000000000001s", seconds(1)},  // excess fraction digits are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto got = ParseDuration(c.in);
    // Leaves the test at the first input that is refused, since got holds no value to read below;
    // SCOPED_TRACE names the input.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, Invalid) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A unit runs up to the next digit or dot, so "1 s" has the unknown unit " s", while " 1s" fails
  // on its first character. 3000000h exceeds the limit of 2^63 / 3.6e12, about 2562047 hours,
  // before it is multiplied. 9223372036854775808ns passes the checks inside the loop and is
  // refused at the end, only because it is positive.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff\xff", R"(time: invalid duration "\xff\xff")"},
      {"hello \xff\xff world", R"(time: invalid duration "hello \xff\xff world")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Two terms of 2^63 ns must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseDuration, ReadsBackFormatDuration) {
  // kMin is the hard case: its magnitude does not fit a positive int64, so the parser has to build
  // it unsigned and negate it at the end.
  const std::vector<nanoseconds> cases = {
      nanoseconds(0),
      nanoseconds(1),
      nanoseconds(-1),
      microseconds(1) + nanoseconds(500),
      milliseconds(250),
      milliseconds(1500),
      minutes(15),
      hours(1) + minutes(2) + milliseconds(3500),
      hours(-100),
      nanoseconds(1234567890),
      kMax,
      kMin,
  };
  for (const auto d : cases) {
    SCOPED_TRACE(d.count());
    const std::string text = FormatDuration(d);
    const auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

}  // namespace
}  // namespace veltrano
