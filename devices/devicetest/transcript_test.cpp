/*
 * Checks the parser with one transcript that uses each kind of step and with lines that must be
 * refused.
 */
#include "devices/devicetest/transcript.h"

#include <gtest/gtest.h>

namespace veltrano::devicetest {
namespace {

TEST(Transcript, ParsesStepsAndEscapes) {
  auto steps =
      ParseTranscript("expect SI\\r\\n\nsplit 3\nsend S S      12.345 g\\r\\n\n\nwait 20\nsend \\x02\\\\\nsilent\n");
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::vector<Step> want{{Step::Kind::kExpect, "SI\r\n", 0},
                               {Step::Kind::kSplit, "", 3},
                               {Step::Kind::kSend, "S S      12.345 g\r\n", 0},
                               {Step::Kind::kWait, "", 20},
                               {Step::Kind::kSend, "\x02\\", 0},
                               {Step::Kind::kSilent, "", 0}};
  EXPECT_EQ(*steps, want);
}

TEST(Transcript, RefusesBadSteps) {
  // In order: unknown word, unknown escape, one hex digit, dangling backslash, no number, negative
  // number.
  for (const char* bad : {"shout x", "send \\q", "send \\x4", "send \\", "wait soon", "split -1"}) {
    EXPECT_FALSE(ParseTranscript(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrano::devicetest
