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
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->type, c.type) << c.in;
    EXPECT_EQ(got->params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace veltrano::http
