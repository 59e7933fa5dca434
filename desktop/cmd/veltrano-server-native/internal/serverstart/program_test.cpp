// The built veltrano-server as a process: its words, its headless start in a fresh HOME, its stop.
#include "desktop/cmd/program_test.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::serverstart {
namespace {

using cmd::testing::kRefused;
using cmd::testing::outcome;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Program : public cmd::testing::ProgramTest {
 protected:
  Program() : ProgramTest(VT_SERVER_PROGRAM) {}
  std::string manifest() const { return home_ + "/.config/veltrano-server/veltrano.env"; }
};

TEST_F(Program, WordsAnswerOrAreRefused) {
  struct row {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The escaped bytes are an em dash in UTF-8; standard error is compared in full, so encoding and
  // line end count.
  const std::string known = "\xE2\x80\x94 bekannt sind install-config, install-datadir\n";
  // Blanks around a word are dropped, as " -v " shows, but case counts: "-V" and "Version" are
  // unknown. The last row sends a raw escape byte and expects it back as the four visible
  // characters \x1b, so a refused word cannot steer the terminal.
  const std::vector<row> rows = {
      {{" -v "}, 0, "Veltrano ", ""},
      {{"--version"}, 0, "Veltrano ", ""},
      {{"-V"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"-V\" " + known},
      {{"Version"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"Version\" " + known},
      {{"foo"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"foo\" " + known},
      {{"foo\x1b[2J"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"foo\\x1b[2J\" " + known},
  };
  for (const auto& r : rows) {
    const outcome o = run(r.args);
    EXPECT_EQ(o.code, r.code) << r.args[0] << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with(r.out)) << r.args[0] << ": " << o.out;
    EXPECT_EQ(o.err, r.err) << r.args[0];
    // The answer is pinned by its start, a marker in the middle and its end; what stands between
    // them is left open.
    if (r.code == 0) {
      EXPECT_NE(o.out.find(" (gebaut "), std::string::npos) << o.out;
      EXPECT_TRUE(o.out.ends_with(")\n")) << o.out;
    }
    // Neither answering nor refusing starts anything.
    EXPECT_TRUE(homeEmpty()) << r.args[0];
  }
}

TEST_F(Program, InstallConfigWritesTheManifestAndRefusesAForeignOne) {
  // The surplus argument is ignored: the run succeeds and prints only the manifest's path.
  outcome o = run({"install-config", "extra"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, manifest() + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(manifest()));

  // A manifest this installation did not write stays as it is.
  { std::ofstream(manifest()) << "VELTRANO_DEPLOYMENT='desktop'\n"; }
  o = run({"install-config"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with(kRefused)) << o.err;
  EXPECT_NE(o.err.find("user configuration differs; it was not overwritten"), std::string::npos) << o.err;
}

TEST_F(Program, HeadlessStartWritesTheInstallationAndStopsOnSigterm) {
  // No argument, an empty one and the -psn_ form known from macOS application launches all count
  // as a plain start. The rounds share one HOME, so the later ones must accept the installation
  // the first one wrote.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}, std::vector<std::string>{"-psn_0_12345"}}) {
    spawn(args);
    ASSERT_TRUE(awaitWindow()) << finish().err;
    EXPECT_TRUE(fs::exists(manifest()));
    // Sent only after the wait for the window has succeeded; code 0 then shows that the program
    // handled the signal and ended by itself.
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const outcome o = finish();
    EXPECT_EQ(o.code, 0) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(o.err, "") << (args.empty() ? "(none)" : args[0]);
  }
}

}  // namespace
}  // namespace veltrano::serverstart
