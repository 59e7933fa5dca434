// The built veltrano-desktop as a process: its words, its headless start in a fresh HOME, its stop.
#include "desktop/cmd/program_test.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::desktopstart {
namespace {

using cmd::testing::kRefused;
using cmd::testing::outcome;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built program against the home directory in home_, where its first launch puts the
// manifest.
class Program : public cmd::testing::ProgramTest {
 protected:
  Program() : ProgramTest(VT_DESKTOP_PROGRAM) {}
  std::string manifest() const { return home_ + "/.config/veltrano/veltrano.env"; }
};

// Rows marked starts are spawned, awaited until the window is there and ended by SIGTERM, which
// must still give code 0; the others run to their own end.
TEST_F(Program, WordsAnswerStartOrAreRefused) {
  struct row {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    bool starts = false;
  };
  // The escaped bytes are a UTF-8 em dash. The space after them ends the last escape, which would
  // otherwise take in the "be" of "bekannt" as hex digits.
  const std::string known = "\xE2\x80\x94 bekannt sind install-datadir, install-config\n";
  // Blanks around a word are ignored but its case counts: "  install-config " runs,
  // "INSTALL-CONFIG" is refused. An empty word starts the window just as no word does.
  const std::vector<row> rows = {
      {{}, 0, "", "", true},
      {{""}, 0, "", "", true},
      {{"-psn_0_1"}, 0, "", "", true},
      {{"  install-config "}, 0, manifest() + " written; existing encryption keys are preserved\n", ""},
      {{"INSTALL-CONFIG"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"INSTALL-CONFIG\" " + known},
      {{"--version"}, 0, "Veltrano ", ""},
      {{"version", "extra"}, 0, "Veltrano ", ""},
      {{"bogus"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"bogus\" " + known},
  };
  for (const auto& r : rows) {
    const std::string label = r.args.empty() ? "(none)" : "\"" + r.args[0] + "\"";
    outcome o;
    if (r.starts) {
      spawn(r.args);
      ASSERT_TRUE(awaitWindow()) << label << ": " << finish().err;
      // The unpaired workstation shows the installation pages; its first launch wrote the configuration.
      EXPECT_TRUE(fs::exists(manifest())) << label;
      ASSERT_EQ(::kill(pid_, SIGTERM), 0);
      o = finish();
    } else {
      o = run(r.args);
    }
    EXPECT_EQ(o.code, r.code) << label << ": " << o.err;
    EXPECT_EQ(o.err, r.err) << label;
    // Version and build time differ between builds, so just the fixed parts are checked: the
    // beginning, " (gebaut " and the closing bracket.
    if (r.out == "Veltrano ") {
      EXPECT_TRUE(o.out.starts_with(r.out)) << label << ": " << o.out;
      EXPECT_NE(o.out.find(" (gebaut "), std::string::npos) << o.out;
      EXPECT_TRUE(o.out.ends_with(")\n")) << o.out;
    } else if (!r.starts) {
      EXPECT_EQ(o.out, r.out) << label;
    }
    // Selects the refused rows; the version rows expect output and so are left out of the check
    // for an empty home.
    if (!r.starts && r.out.empty()) {
      // Refusing starts nothing.
      EXPECT_TRUE(homeEmpty()) << label;
    }
    // The rows share one home. A manifest left by an earlier row would satisfy the exists check of
    // the next start and break homeEmpty for a refused word.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_)) fs::remove_all(e.path(), ec);
  }
}

// A plain file sits where the .config directory belongs, so nothing can be created below it,
// whatever rights the user running the test has.
TEST_F(Program, AFailedInstallCommandPrintsNothingAndExitsWithOne) {
  { std::ofstream(home_ + "/.config") << "not a directory"; }
  for (const char* word : {"install-config", "install-datadir"}) {
    const outcome o = run({word});
    EXPECT_EQ(o.code, 1) << word;
    EXPECT_EQ(o.out, "") << word;
    EXPECT_TRUE(o.err.starts_with(kRefused)) << word << ": " << o.err;
  }
}

}  // namespace
}  // namespace veltrano::desktopstart
