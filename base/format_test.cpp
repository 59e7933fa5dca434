/*
 * Pins the exact text that the formatting functions give for chosen inputs. Most tests walk a
 * table of inputs and wanted strings through one call, so a new case is one more row; the others
 * compare single calls inline. The checks do not stop at a mismatch, so one run shows each row
 * that differs.
 */
#include "base/format.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes a length of 1, because the bare literal would end at its first byte and
  // give an empty string.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"Grüße", R"("Grüße")"},
      {"\u00a0", R"("\u00a0")"},  // no-break space is not printable
      {"\u2028", R"("\u2028")"},  // line separator
      {"\u200b", R"("\u200b")"},  // format character
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteToASCII("Grüße"), R"("Gr\u00fc\u00dfe")");
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5");
  EXPECT_EQ(Sprintf("%q", "a\nb"), R"("a\nb")");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("%x %#x %X", 255, 255, 255), "ff 0xff FF");
  EXPECT_EQ(Sprintf("%03d|%020d|%5d|%-5d|", 7, 123, -42, 3), "007|00000000000000000123|  -42|3    |");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{400, 422}), "[400 422]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])");
  EXPECT_EQ(Sprintf("%T %T %T %T", 1, int64_t{1}, "s", 1.5), "int int64 string float64");
  // 2.25 is exact in binary, so one decimal is a tie and goes to the even digit, 2.2; width 5 then
  // adds two spaces.
  EXPECT_EQ(Sprintf("%.2f %5.1f %e", 3.14159, 2.25, 1234.5), "3.14   2.2 1.234500e+03");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v", 15min), "15m0s");
  // Under %d a duration is its nanosecond count: 1500 ms times 1000000.
  EXPECT_EQ(Sprintf("%d", 1500ms), "1500000000");
  EXPECT_EQ(Sprintf("%c|%U", 0x41, 0x1F600), "A|U+1F600");
}

// With zero padding the width counts digits and not the 0x: width 4 turns 0x507 into 0x0507, six
// characters. A sign does count, so %+05d gives +0042, and so does the prefix when padding with
// spaces.
TEST(Sprintf, ZeroPaddingFillsTheDigitsBeforeThePrefix) {
  struct row {
    const char* format;
    std::int64_t value;
    const char* want;
  } rows[] = {
      {"%#04x", 0x507, "0x0507"}, {"%#04x", 0x21, "0x0021"},  {"%#02x", 0x21, "0x21"},   {"%#08x", 42, "0x0000002a"},
      {"%08x", 42, "0000002a"},   {"%+05d", 42, "+0042"},     {"%05d", -42, "-0042"},    {"%#04o", 8, "0010"},
      {"%#x", 0, "0x0"},          {"%#08b", 5, "0b00000101"}, {"% 05d", 42, " 0042"},    {"%-#6x", 0x21, "0x21  "},
      {"%#6.3x", 0x21, " 0x021"}, {"%03d", 7, "007"},         {"%#04X", 0xab, "0X00AB"},
  };
  for (const auto& r : rows) EXPECT_EQ(Sprintf(r.format, r.value), r.want) << r.format;
}

TEST(Sprintf, FloatsPrintLikeGoV) {
  struct Case {
    double in;
    std::string want;
  };
  // The exponent form starts at 1e6 and below 0.0001.
  const std::vector<Case> cases = {
      {1.0, "1"},         {0.1, "0.1"},       {100000, "100000"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},     {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.in), c.want) << c.in;
}

TEST(Sprintf, BadVerbsMissingAndExtra) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "a"), "1%!(EXTRA string=a)");
  EXPECT_EQ(Sprintf("%s", Error()), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  // Sprintf formats with wrapping disallowed, so %w counts as a bad verb here.
  EXPECT_EQ(Sprintf("%w", errors::New("x")), "%!w(*errors.errorString=x)");
  EXPECT_EQ(Sprintf("%"), "%!(NOVERB)");
  EXPECT_EQ(Sprintf("%!"), "%!!(MISSING)");
}

TEST(FormatDuration, LargestUnitFirst) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // The INT64_MIN row needs care: its magnitude does not fit a signed 64-bit value, so simply
  // negating it would overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {15min, "15m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace veltrano
