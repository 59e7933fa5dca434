#include "desktop/cmd/command_word.h"

#include <gtest/gtest.h>

namespace veltrano::cmd {
namespace {

TEST(CommandWord, VersionWordsAndRefusals) {
  for (const char* w : {"--version", "-version", "version", "-v", " version "}) EXPECT_TRUE(IsVersionWord({w})) << w;
  for (const char* w : {"Version", "-V", "--v", ""}) EXPECT_FALSE(IsVersionWord({w})) << w;
  EXPECT_FALSE(IsVersionWord({}));

  const std::vector<std::string> known = {"install-config", "install-datadir"};
  EXPECT_FALSE(CheckCommandWord({}, known));
  EXPECT_FALSE(CheckCommandWord({"  "}, known));
  EXPECT_FALSE(CheckCommandWord({"-psn_0_12345"}, known));
  EXPECT_FALSE(CheckCommandWord({"install-config", "extra"}, known));
  EXPECT_TRUE(CheckCommandWord({"Install-Config"}, known));
  EXPECT_EQ(CheckCommandWord({"serve"}, known).Text(),
            "veltrano: unbekannter Befehl \"serve\" \u2014 bekannt sind install-config, install-datadir");
}

}  // namespace
}  // namespace veltrano::cmd
