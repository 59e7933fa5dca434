/*
 * Feeds small literal env files to ParseEnvFile and FromBytesThenEnvironment and checks the parsed
 * values, the exact error texts and which source answers first. No file or real process
 * environment is read, since the lookups are built in the tests.
 */
#include "server/internal/config/envfile.h"

#include <gtest/gtest.h>

namespace veltrano::config {
namespace {

TEST(EnvFile, Grammar) {
  struct Case {
    std::string line, key, want;
  };
  // Quotes come off only as a matching pair, so an open or mixed quote stays in the value.
  // "export" is dropped only before a space or tab, which leaves exportNAME and export as keys.
  const std::vector<Case> cases = {
      {"export VELTRANO_ENV=production", "VELTRANO_ENV", "production"},
      {"export\tVELTRANO_ENV=production", "VELTRANO_ENV", "production"},
      {"VELTRANO_LOG_LEVEL = 'debug' ", "VELTRANO_LOG_LEVEL", "debug"},
      {"A=\"\"", "A", ""},
      {"A=\"open", "A", "\"open"},
      {"A='mixed\"", "A", "'mixed\""},
      {"A=1 # x", "A", "1 # x"},
      {"A=b=c", "A", "b=c"},
      {"A=\" spaced \"", "A", " spaced "},
      {"exportNAME=1", "exportNAME", "1"},
      {"export=1", "export", "1"},
      {"=v", "", "v"},
      {"A=1\r", "A", "1"},
  };
  for (const auto& c : cases) {
    auto m = ParseEnvFile(c.line, "test");
    ASSERT_TRUE(m) << c.line << ": " << m.error().Text();
    ASSERT_TRUE(m->count(c.key)) << c.line;
    EXPECT_EQ(m->at(c.key), c.want) << c.line;
  }
}

TEST(EnvFile, ErrorsAndLineNumbers) {
  auto bad = FromBytesThenEnvironment("# one\n\n   # two\nJUSTTEXT\n", Lookup());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "config: protected installation manifest line 4 is not an assignment");

  auto third = ParseEnvFile("# a\n# b\nJUSTTEXT", kManifestSource);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "config: protected installation manifest line 3 is not an assignment");

  std::string longline = "A=" + std::string(kMaxEnvLine, 'x') + "\n";
  auto tooLong = ParseEnvFile(longline, kManifestSource);
  ASSERT_FALSE(tooLong);
  // rfind with position 0 is a prefix test, leaving the reason after the colon open.
  EXPECT_EQ(tooLong.error().Text().rfind("config: cannot read protected installation manifest: ", 0), 0u);

  // Exactly 64 KiB including the line feed still fits.
  std::string fits = "A=" + std::string(kMaxEnvLine - 3, 'x') + "\n";
  // The line is 2 + 65533 + 1 = 65536 bytes, exactly kMaxEnvLine.
  EXPECT_TRUE(ParseEnvFile(fits, kManifestSource));
}

TEST(EnvFile, EnvironmentOverridesFile) {
  // Answers VELTRANO_ENV with an empty string, which differs from nullopt: only nullopt lets the
  // file answer.
  const Lookup env = [](const std::string& k) -> std::optional<std::string> {
    if (k == "VELTRANO_ENV") return std::string();
    return std::nullopt;
  };
  auto lookup = FromBytesThenEnvironment("VELTRANO_ENV=production\nA=1\nA=2\n", env);
  ASSERT_TRUE(lookup);
  EXPECT_EQ((*lookup)("VELTRANO_ENV"), std::optional<std::string>(""));  // present and empty masks the file
  EXPECT_EQ((*lookup)("A"), std::optional<std::string>("2"));            // the later line wins
  EXPECT_EQ((*lookup)("B"), std::nullopt);

  auto fileOnly = FromBytesThenEnvironment("A=1", Lookup());
  ASSERT_TRUE(fileOnly);
  EXPECT_EQ((*fileOnly)("A"), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace veltrano::config
