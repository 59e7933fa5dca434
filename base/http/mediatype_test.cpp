/*
 * Table tests for both directions of the media type code. Parsing runs over accepted and refused
 * inputs, and formatting over the forms a value can take, where an empty want stands for a
 * refusal. Each output that is not empty is also parsed again and its type compared.
 */
#include "base/http/mediatype.h"

#include <gtest/gtest.h>

namespace veltrano::http {
namespace {

TEST(ParseMediaType, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
  };
  const std::vector<Case> cases = {
      {"application/json", true, "application/json", {}},
      {"Application/JSON; charset=UTF-8", true, "application/json", {{"charset", "UTF-8"}}},
      {"text/plain; a=\"x; \\\"y\\\"\" ; B=2;", true, "text/plain", {{"a", "x; \"y\""}, {"b", "2"}}},
      {"text/event-stream;q=0.9", true, "text/event-stream", {{"q", "0.9"}}},
      {"attachment", true, "attachment", {}},
      {"", false, "", {}},
      {"   ", false, "", {}},
      {"application/", false, "", {}},
      {"a/b/c", false, "", {}},
      {"application/json; charset", false, "", {}},
      {"application/json; a=1; A=2", false, "", {}},
      {"application/json; a=\"open", false, "", {}},
      {"appl ication/json", false, "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.in);
    // An ASSERT, since reading got below needs a value; a mismatch ends the whole test.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->type, c.type) << c.in;
    EXPECT_EQ(got->params, c.params) << c.in;
  }
}

TEST(FormatMediaType, Cases) {
  struct Case {
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
    std::string want;
  };
  // The name with the non-ASCII letter is split into two literals because a hex escape swallows
  // all hex digits that follow, and the "be" after \x9c would be taken as such.
  const std::vector<Case> cases = {
      {"attachment",
       {{"filename", "veltrano-manual-20250101-120000.sql"}},
       "attachment; filename=veltrano-manual-20250101-120000.sql"},
      {"attachment", {{"filename", "my \"best\" \\dump.sql"}}, "attachment; filename=\"my \\\"best\\\" \\\\dump.sql\""},
      {"attachment",
       {{"filename",
         "\xc3\x9c"
         "bersicht 2025.sql"}},
       "attachment; filename*=utf-8''%C3%9Cbersicht%202025.sql"},
      {"attachment", {{"filename", "tab\there"}}, "attachment; filename=\"tab\there\""},
      {"attachment", {{"filename", "a\nb*'%"}}, "attachment; filename*=utf-8''a%0Ab%2A%27%25"},
      {"Application/SQL", {{"charset", "utf-8"}, {"B", "2"}, {"a", ""}}, "application/sql; b=2; a=\"\"; charset=utf-8"},
      {"text/plain", {}, "text/plain"},
      {"a/b/c", {}, ""},
      {"bad type", {}, ""},
      {"", {}, ""},
      {"attachment", {{"file name", "x"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMediaType(c.type, c.params), c.want) << c.type;
    if (c.want.empty()) continue;
    // What is written parses back to the same type and plain-form parameters.
    auto back = ParseMediaType(c.want);
    ASSERT_TRUE(back) << c.want;
    // Only the type is compared. The parser does not decode the extended form, so such a parameter
    // comes back under the name "filename*" with its percent signs intact.
    EXPECT_EQ(back->type, FormatMediaType(c.type, {}));
  }
}

}  // namespace
}  // namespace veltrano::http
