/*
 * Pins Clip with a table of inputs around the 8192-byte limit, and the exact JSON text of a Line
 * together with its way back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/logshipping/logshipping.h"

namespace veltrano::logshipping {
namespace {

TEST(Clip, ReplacesInvalidRunsAndCutsOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // In the 8190 case the euro sign fills bytes 8190 to 8192, so the cut at 8192 lands on a
  // continuation byte and moves back to 8190. A lone 0xff there grows to a three-byte U+FFFD and
  // is dropped the same way.
  const std::vector<Case> cases = {
      {"short valid text", "grüß dich", "grüß dich"},
      {"one replacement per invalid run",
       "a\xff\xfe\xfd"
       "b\xc3"
       "c",
       "a\uFFFDb\uFFFDc"},
      {"exactly the limit", std::string(8192, 'x'), std::string(8192, 'x')},
      {"ascii above the limit", std::string(9000, 'x'), std::string(8192, 'x')},
      {"three-byte character at 8190 is dropped whole", std::string(8190, 'x') + euro, std::string(8190, 'x')},
      {"two-byte character ending at the limit stays", std::string(8190, 'x') + "ü" + "y",
       std::string(8190, 'x') + "ü"},
      {"replacement characters count after replacing", std::string(8190, 'x') + "\xff", std::string(8190, 'x')},
  };
  for (const auto& c : cases) {
    std::string got = Clip(c.in);
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Line, JsonHasTheFourMembers) {
  Line l{"ws-7", "activity", time::Date(2026, 3, 1, 9, 30, 0, 120000000), "<ok>"};
  auto text = json::Marshal(l);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"client":"ws-7","source":"activity","at":"2026-03-01T09:30:00.12Z","text":"\u003cok\u003e"})");
  Line back;
  // Unmarshal returns an error value, so false means that decoding succeeded.
  ASSERT_FALSE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, l);
}

}  // namespace
}  // namespace veltrano::logshipping
