/*
 * Checks the word functions directly, then drives both dispatchers through tables of argument
 * lists. Each callback writes its own name into ran, so a row shows which one was called, or with
 * an empty ran that none was. A bufferWriter takes the place of the output stream.
 */
#include "desktop/cmd/command_word.h"

#include <gtest/gtest.h>

namespace veltrano::cmd {
namespace {

TEST(CommandWord, VersionWordsAndRefusals) {
  for (const char* w : {"--version", "-version", "version", "-v", " version "}) EXPECT_TRUE(IsVersionWord({w})) << w;
  // Near misses: the comparison is case-sensitive, and "-v" has no form with two dashes.
  for (const char* w : {"Version", "-V", "--v", ""}) EXPECT_FALSE(IsVersionWord({w})) << w;
  EXPECT_FALSE(IsVersionWord({}));

  const std::vector<std::string> known = {"install-config", "install-datadir"};
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the word was accepted.
  EXPECT_FALSE(CheckCommandWord({}, known));
  EXPECT_FALSE(CheckCommandWord({"  "}, known));
  EXPECT_FALSE(CheckCommandWord({"-psn_0_12345"}, known));
  EXPECT_FALSE(CheckCommandWord({"install-config", "extra"}, known));
  EXPECT_TRUE(CheckCommandWord({"Install-Config"}, known));
  EXPECT_EQ(CheckCommandWord({"serve"}, known).Text(),
            "veltrano: unbekannter Befehl \"serve\" \u2014 bekannt sind install-config, install-datadir");
}

struct bufferWriter final : io::Writer {
  std::string text;
  Result<std::size_t> Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return data.size();
  }
};

TEST(RunNativeServerCommand, WordsRunTheirCommandAndNothingElse) {
  // In this table output and error are expected beginnings, not whole texts; an empty ran means
  // that no callback may be called.
  struct row {
    std::vector<std::string> args;
    std::string ran, output, error;
  };
  // The rows also cover a version word in front of a command, which must keep the command from
  // running, and a control character, which must appear escaped in the error text.
  const std::vector<row> rows = {
      {{" -v "}, "", "Veltrano ", ""},
      {{"--version", "install-config"}, "", "Veltrano ", ""},
      {{"-V"}, "", "", "veltrano: unbekannter Befehl \"-V\" \u2014 bekannt sind install-config, install-datadir"},
      {{"Version"}, "", "", "veltrano: unbekannter Befehl \"Version\""},
      {{"foo\x01"}, "", "", "veltrano: unbekannter Befehl \"foo\\x01\""},
      {{"install-config", "extra"}, "config(server)", "/home/x/manifest.json\n", ""},
      {{" install-datadir "}, "datadir(server)", "/home/x/data\n", ""},
      {{"-psn_0_12345"}, "run", "", ""},
      {{""}, "run", "", ""},
      {{}, "run", "", ""},
  };
  for (const auto& r : rows) {
    std::string ran;
    bufferWriter out;
    Error err = RunNativeServerCommand(
        r.args, out,
        [&](std::string_view role) -> Result<std::string> {
          // Recording the role as well proves that the dispatcher passes "server" to the command.
          ran = "config(" + std::string(role) + ")";
          return std::string("/home/x/manifest.json");
        },
        [&](std::string_view role) -> Result<std::string> {
          ran = "datadir(" + std::string(role) + ")";
          return std::string("/home/x/data");
        },
        [&] {
          ran = "run";
          return Error();
        });
    // The empty argument list has no element 0 to use as a label.
    const std::string label = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(ran, r.ran) << label;
    EXPECT_TRUE(out.text.starts_with(r.output)) << label << ": " << out.text;
    // The version and build date depend on the build, so only the fixed start and end of the line
    // are compared.
    if (r.output == "Veltrano ") {
      EXPECT_TRUE(out.text.ends_with(")\n")) << out.text;
    }
    // An empty expected error matches any text here, which is why the next check compares whether
    // there is an error at all.
    EXPECT_EQ(err.Text().substr(0, r.error.size()), r.error) << label;
    EXPECT_EQ(static_cast<bool>(err), !r.error.empty()) << label;
  }

  // An install command's failure is the command's result; nothing is printed.
  bufferWriter out;
  // The null function for install-datadir is fine because only the command that was named gets
  // called.
  Error failed = RunNativeServerCommand(
      {"install-config"}, out, [](std::string_view) -> Result<std::string> { return Fail(errors::New("foreign")); },
      nullptr, [] { return Error(); });
  EXPECT_EQ(failed.Text(), "foreign");
  EXPECT_EQ(out.text, "");
}

TEST(RunDesktopCommand, OnlyTheTrimmedFirstWordCountsAndIsComparedExactly) {
  // The words are listed in the order RunDesktopCommand passes them, which is the reverse of the
  // server program's list.
  const std::string known = " \u2014 bekannt sind install-datadir, install-config";
  struct row {
    std::vector<std::string> args;
    std::string ran, output, error;
  };
  const std::vector<row> rows = {
      {{}, "start", "", ""},
      {{""}, "start", "", ""},
      {{"  "}, "start", "", ""},
      {{"-psn_0_1"}, "start", "", ""},
      {{"  install-config ", "extra"}, "config", "", ""},
      {{"install-datadir"}, "datadir", "", ""},
      {{"INSTALL-CONFIG"}, "", "", "veltrano: unbekannter Befehl \"INSTALL-CONFIG\"" + known},
      {{"--version"}, "", "Veltrano ", ""},
      {{"version", "extra"}, "", "Veltrano ", ""},
      {{"bogus", "install-config"}, "", "", "veltrano: unbekannter Befehl \"bogus\"" + known},
  };
  for (const auto& r : rows) {
    std::string ran;
    bufferWriter out;
    // Makes a callback that keeps its name by value but writes to this row's ran by reference, so
    // it must not outlive the row.
    auto mark = [&ran](std::string name) {
      return [&ran, name] {
        ran = name;
        return Error();
      };
    };
    Error err = RunDesktopCommand(r.args, out, mark("datadir"), mark("config"), mark("start"));
    const std::string label = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(ran, r.ran) << label;
    EXPECT_TRUE(out.text.starts_with(r.output)) << label << ": " << out.text;
    // An empty prefix matches any output, so rows that expect silence need the exact comparison.
    if (r.output.empty()) {
      EXPECT_EQ(out.text, "") << label;
    }
    EXPECT_EQ(err.Text(), r.error) << label;
  }
  bufferWriter out;
  // Only the callback of the named command is real; the test relies on the two null ones never
  // being called.
  EXPECT_EQ(RunDesktopCommand(
                {"install-config"}, out, nullptr, [] { return errors::New("foreign"); }, nullptr)
                .Text(),
            "foreign");
}

}  // namespace
}  // namespace veltrano::cmd
