/*
 * Checks the text and JSON forms of Info with fixed values, then checks that Current returns the
 * values of this build.
 */
#include "server/internal/version/version.h"

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace veltrano::version {
namespace {

TEST(InfoTest, String) {
  struct Case {
    Info info;
    std::string want;
  };
  // The 40-character commit is cut to 12, while those of 12 and 7 characters stay whole; an empty
  // commit or date also takes its plus sign or brackets away.
  const Case cases[] = {
      {{"1.8.0", "", "2026-12-09T05:58:22Z", "gcc 12.2.0"}, "1.8.0 (2026-12-09T05:58:22Z) on gcc 12.2.0"},
      {{"1.8.0", "4f2a9c7e1b0d5a6f7e8d9c0b1a2f3e4d5c6b7a89", "2026-12-09T05:58:22Z", "gcc 12.2.0"},
       "1.8.0+4f2a9c7e1b0d (2026-12-09T05:58:22Z) on gcc 12.2.0"},
      {{"1.8.0", "4f2a9c7", "", "gcc 12.2.0"}, "1.8.0+4f2a9c7 on gcc 12.2.0"},
      {{"1.8.0", "4f2a9c7e1b0d", "", "gcc 12.2.0"}, "1.8.0+4f2a9c7e1b0d on gcc 12.2.0"},
      {{"1.8.0", "", "", "gcc 12.2.0"}, "1.8.0 on gcc 12.2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.String(), c.want);
}

TEST(InfoTest, JSONLeavesOutEmptyMembers) {
  EXPECT_EQ(ToJSON({"1.8.0", "", "", "gcc 12.2.0"}), R"({"version":"1.8.0","gcc":"gcc 12.2.0"})");
  EXPECT_EQ(ToJSON({"1.8.0", "abc", "2026-12-09T05:58:22Z", "gcc 12.2.0"}),
            R"({"version":"1.8.0","commit":"abc","buildDate":"2026-12-09T05:58:22Z","gcc":"gcc 12.2.0"})");
}

TEST(CurrentTest, CarriesBuildValues) {
  const Info info = Current();
  EXPECT_EQ(info.Version, VT_TEST_RELEASE);
  EXPECT_FALSE(info.Toolchain.empty());
  // The date may be absent from a build. When set, it has the form 2026-12-09T05:58:22Z, which is
  // 20 characters ending in Z.
  if (!info.BuildDate.empty()) {
    EXPECT_EQ(info.BuildDate.size(), 20u) << info.BuildDate;
    EXPECT_EQ(info.BuildDate.back(), 'Z');
  }
  auto parsed = json::Parse(ToJSON(info));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_NE(parsed->Find("version"), nullptr);
  EXPECT_EQ(parsed->Find("version")->Text(), info.Version);
  EXPECT_EQ(parsed->Find("gcc")->Text(), info.Toolchain);
  // Ties each optional key to its value, so the test holds whether or not the build supplied a
  // date or commit.
  EXPECT_EQ(parsed->Find("buildDate") != nullptr, !info.BuildDate.empty());
  EXPECT_EQ(parsed->Find("commit") != nullptr, !info.Commit.empty());
}

}  // namespace
}  // namespace veltrano::version
