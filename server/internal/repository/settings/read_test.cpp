/*
 * Checks the path readers on plain strings, without a store. One table runs every row through the
 * raw lookup and the three typed readers, so each row also shows what the readers of the other
 * types make of the same member. The remaining tests cover documents that are no object, where an
 * error must be told apart from a member that is merely absent.
 */
#include "server/internal/repository/settings/read.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::repository::settings {
namespace {

TEST(CheckObject, AcceptsObjectsOnly) {
  struct Case {
    std::string raw;
    bool ok;
    bool cause;
  };
  const Case cases[] = {
      {"{}", true, false},      {"  {}  ", true, false},    {R"({"a":1,"a":2})", true, false},
      {"null", false, false},   {"[]", false, true},        {"", false, true},
      {"{} x", false, true},    {R"("text")", false, true}, {"12", false, true},
      {"{\"a\":", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Error err = checkObject(c.raw);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    auto app = apperr::From(err);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Code(), "validation.malformed");
    // Null parses without an error, so it is refused with no cause to report; every other refused
    // text carries one.
    EXPECT_EQ(static_cast<bool>(app->Cause()), c.cause);
  }
}

TEST(Lookup, ReadsMembersByPath) {
  // "cannabis" is a string on purpose: a path leading through it is not found instead of failing.
  // "unit", "inf" and "hex" begin like numbers or name one, yet must stay text only.
  const std::string doc = R"({
    "cannabis": "flower",
    "nested": {"staffPinTimeoutHours": null, "inner": {"x": true}},
    "gap": null,
    "padded": "  7.5 ",
    "unit": "12 g",
    "inf": "Inf",
    "hex": "0x10",
    "empty": "",
    "five": 5,
    "blanks": "   ",
    "yes": true,
    "exp": "-1.5e2",
    "word": " Rezept "
  })";
  struct Case {
    Path path;
    bool found;
    std::string json;
    Number num;
    Text txt;
    bool flag;
  };
  const Case cases[] = {
      {{"cannabis", "staffPinTimeoutHours"}, false, "", {}, {}, false},
      {{"nested", "staffPinTimeoutHours"}, false, "", {}, {}, false},
      {{"nested", "inner", "x"}, true, "true", {}, {}, true},
      {{"nested", "missing"}, false, "", {}, {}, false},
      {{"gap"}, false, "", {}, {}, false},
      {{"padded"}, true, R"("  7.5 ")", {7.5, true}, {"7.5", true}, false},
      {{"unit"}, true, R"("12 g")", {}, {"12 g", true}, false},
      {{"inf"}, true, R"("Inf")", {}, {"Inf", true}, false},
      {{"hex"}, true, R"("0x10")", {}, {"0x10", true}, false},
      {{"empty"}, true, R"("")", {}, {}, false},
      {{"five"}, true, "5", {5, true}, {}, false},
      {{"blanks"}, true, R"("   ")", {}, {}, false},
      {{"yes"}, true, "true", {}, {}, true},
      {{"exp"}, true, R"("-1.5e2")", {-150, true}, {"-1.5e2", true}, false},
      {{"word"}, true, R"(" Rezept ")", {}, {"Rezept", true}, false},
      {{"Cannabis"}, false, "", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.empty() ? "" : std::string(c.path.back()));
    auto m = lookup(doc, c.path);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->found, c.found);
    EXPECT_EQ(m->json, c.json);
    auto n = number(doc, c.path);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->found, c.num.found);
    EXPECT_EQ(n->value, c.num.value);
    auto t = text(doc, c.path);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->found, c.txt.found);
    EXPECT_EQ(t->value, c.txt.value);
    auto b = boolean(doc, c.path);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.flag);
  }

  // An empty path gives the document back unchanged, line breaks included.
  auto whole = lookup(doc, {});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->found);
  EXPECT_EQ(whole->json, doc);
}

TEST(Lookup, DocumentThatIsNoObject) {
  for (std::string_view raw : {"[1,2]", "\"x\"", "not json"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(lookup(raw, {"a"}));
    EXPECT_FALSE(number(raw, {"a"}));
    EXPECT_FALSE(text(raw, {"a"}));
    EXPECT_FALSE(boolean(raw, {"a"}));
  }
  // A null document counts as one without members, so the lookup succeeds and finds nothing,
  // unlike the array, string and broken text above.
  auto null = lookup("null", {"a"});
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->found);
  // The blanks around null are ignored with an empty path too.
  auto empty = lookup(" null ", {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->found);
}

}  // namespace
}  // namespace veltrano::repository::settings
