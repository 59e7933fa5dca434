/*
 * Covers the strict normalizing of request ids, the looser identity comparison and the tenant
 * check. The first test is a table in which each row gives either the expected ids or the expected
 * error code, index and limit. The others check single values directly, mostly at the edges of
 * what is accepted.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NormalizePrescriptionIDs, RefusalsAndTrimmedResult) {
  const std::string astral = "\U0001F33F";  // two UTF-16 units
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;  // when code is empty
    std::string code;
    // The default fits failures of the whole list, such as a wrong count, which name no single id.
    std::int64_t index = -1;
    std::int64_t limit = 0;
  };
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("rx-" + std::to_string(i));
  std::vector<std::string> many(21, "x");
  many[0] = "";  // never looked at: the count fails first
  // Lengths are tested on both sides of 128 UTF-16 units: 64 two-unit characters just fit, 65 make
  // 130 and fail.
  const std::vector<Case> cases = {
      {"none", {}, {}, "validation.required"},
      {"21 ids", many, {}, "validation.out_of_range", -1, 20},
      {"20 ids", twenty, twenty, ""},
      {"trimmed, case kept", {" A ", "b\t"}, {"A", "b"}, ""},
      {"case-insensitive duplicate", {" A ", "a"}, {}, "validation.not_unique", 1},
      {"exact duplicate", {"x", "y", "x"}, {}, "validation.not_unique", 2},
      {"blank", {"a", " \t "}, {}, "validation.malformed", 1},
      {"invalid UTF-8", {"a\xffz"}, {}, "validation.malformed", 0},
      {"soft hyphen", {"ab\u00adc"}, {}, "validation.malformed", 0},
      {"C1 control", {"ab\u0085c"}, {}, "validation.malformed", 0},
      {"NUL", {std::string("a\0b", 3)}, {}, "validation.malformed", 0},
      {"replacement character", {"a\ufffd"}, {}, "validation.malformed", 0},
      {"128 ASCII", {Repeat("a", 128)}, {Repeat("a", 128)}, ""},
      {"129 ASCII", {Repeat("a", 129)}, {}, "validation.too_long", 0, 128},
      {"64 astral", {Repeat(astral, 64)}, {Repeat(astral, 64)}, ""},
      {"65 astral", {"ok", Repeat(astral, 65)}, {}, "validation.too_long", 1, 128},
      {"first failure wins", {"a\u00ad", Repeat("a", 200)}, {}, "validation.malformed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizePrescriptionIDs(c.in);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Reading the typed error back lets the row compare code, index and limit separately instead
    // of one text.
    const auto* re = errors::As<RequestError>(got.error());
    ASSERT_NE(re, nullptr) << got.error().Text();
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(re->Field, "prescriptionIds");
    EXPECT_EQ(re->Index, c.index);
    EXPECT_EQ(re->Limit, c.limit);
  }
}

TEST(PrescriptionIdentity, BoundedAndCaseSensitive) {
  EXPECT_EQ(boundedIdentity("  rx-1 \n"), "rx-1");
  EXPECT_EQ(boundedIdentity("a\u0085b"), "a\u0085b");  // C1 controls are kept
  EXPECT_EQ(boundedIdentity("a\u009fb"), "a\u009fb");
  // The literal is split because a hex escape takes every hex digit after it, so "\x1fb" would be
  // read as one escape.
  EXPECT_EQ(boundedIdentity("a\x1f"
                            "b"),
            "");
  EXPECT_EQ(boundedIdentity("a\x7f"), "");
  // U+3000 is a wide space outside ASCII; trimming removes it too, which leaves nothing.
  EXPECT_EQ(boundedIdentity(" \u3000 "), "");
  EXPECT_EQ(boundedIdentity(Repeat("\U0001F33F", 64)), Repeat("\U0001F33F", 64));
  EXPECT_EQ(boundedIdentity(Repeat("\U0001F33F", 65)), "");

  EXPECT_TRUE(SamePrescriptionID(" rx-1", "rx-1\t"));
  EXPECT_FALSE(SamePrescriptionID("RX-1", "rx-1"));
  // Equal inputs still do not match when neither yields a usable identity.
  EXPECT_FALSE(SamePrescriptionID("", ""));
  EXPECT_FALSE(SamePrescriptionID("a\x01", "a\x01"));
}

TEST(CheckTenant, JoinsTheConfigurationErrorWithTheTenantError) {
  // An error converts to true when it holds a failure, so false means the tenant was accepted.
  EXPECT_FALSE(CheckTenant(tenant::MustParse("apotheke-1")));
  const Error err = CheckTenant(tenant::ID());
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, kErrServiceMisconfigured));
  EXPECT_TRUE(errors::Is(err, tenant::kErrInvalid));
  // The configuration error comes first, then the tenant's own text, taken from Validate so that
  // its wording is not fixed here.
  EXPECT_EQ(err.Text(), "prescriptions: service is misconfigured\n" + tenant::ID().Validate().Text());
}

}  // namespace
}  // namespace veltrano::prescriptions
