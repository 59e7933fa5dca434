/*
 * Checks order number parsing with one table of accepted and refused texts. A row with an empty
 * code expects a number; a row with a code expects an OrderError whose code, value, count and
 * limit are compared.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(OrderNumber, Parse) {
  struct Case {
    std::string name, input;
    std::string want;  // the number, when accepted
    std::string code;  // the refusal's code, when refused
    std::string value;
    std::int64_t count = 0;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // The length rows sit on both sides of the limit: 64 emoji make 128 units and pass, 65 make 130
  // and fail. With invalid bytes, 128 give the malformed code and 129 the too-long code, which
  // pins the order of the checks. Literals such as "A\x7F" "1" are split because a hex escape
  // would otherwise swallow the following digit.
  const std::vector<Case> cases = {
      {"surrounding white space", " \t A-1000\u00A0\n", "A-1000", "", "", 0},
      {"empty", "", "", "validation.malformed", "", 0},
      {"blank", " \t\u3000 ", "", "validation.malformed", "", 0},
      {"128 ASCII characters", std::string(128, 'a'), std::string(128, 'a'), "", "", 0},
      {"129 ASCII characters", std::string(129, 'a'), "", "validation.too_long", "", 129},
      {"64 characters above U+FFFF", Repeat(emoji, 64), Repeat(emoji, 64), "", "", 0},
      {"65 characters above U+FFFF", Repeat(emoji, 65), "", "validation.too_long", "", 130},
      {"tab inside", "A\t1", "", "validation.malformed", "A\t1", 0},
      {"line feed inside", " A\n1 ", "", "validation.malformed", "A\n1", 0},
      {"DEL inside",
       "A\x7F"
       "1",
       "", "validation.malformed",
       "A\x7F"
       "1",
       0},
      {"C1 control inside",
       "A\u0085"
       "1",
       "", "validation.malformed",
       "A\u0085"
       "1",
       0},
      {"line separator inside", "A\u20281", "", "validation.malformed", "A\u20281", 0},
      {"non-breaking space inside", "A\u00A01", "A\u00A01", "", "", 0},
      {"invalid UTF-8",
       "A\xFF\xFE"
       "1",
       "", "validation.malformed", "", 0},
      {"128 invalid bytes", std::string(128, '\x80'), "", "validation.malformed", "", 0},
      {"129 invalid bytes count one unit each", std::string(129, '\x80'), "", "validation.too_long", "", 129},
      {"truncated sequence at the end", "A1\xF0\x9F\x98", "", "validation.malformed", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOrderNumber(c.input);
    if (c.code.empty()) {
      // A failed ASSERT leaves the whole test, so the lines below never read a missing number, at
      // the price of skipping the remaining rows.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->String(), c.want);
      EXPECT_FALSE(got->IsZero());
      continue;
    }
    ASSERT_FALSE(got);
    const auto* e = errors::As<OrderError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Value, c.value);
    EXPECT_EQ(e->Count, c.count);
    // Limit is set for the length refusal and stays 0 for a malformed text.
    EXPECT_EQ(e->Limit, c.code == "validation.too_long" ? 128 : 0);
  }
  EXPECT_TRUE(OrderNumber().IsZero());
}

}  // namespace
}  // namespace veltrano::orders
