/*
 * Checks which level each Logger call writes, by capturing the text handler's lines in memory, and
 * that Fatal ends the process.
 */
#include "desktop/internal/nativewindow/logger.h"

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::nativewindow {
namespace {

// The handler's callback captures this, so a Captured must stay where it was built.
struct Captured {
  std::vector<std::string> lines;
  Logger logger{log::Logger(std::make_shared<log::TextHandler>(
      [this](std::string_view line) -> veltrano::Error {
        lines.emplace_back(line);
        return {};
      },
      log::HandlerOptions{.level = log::Level::Debug}))};
};

// The 6 is the length of "level=": in "level=WARN msg=m" the space is at 10, and 10 - 0 - 6 takes
// the four letters of WARN.
std::string LevelOf(const std::string& line) {
  const auto at = line.find("level=");
  return line.substr(at + 6, line.find(' ', at) - at - 6);
}

TEST(Logger, CallsMapOntoLevels) {
  Captured c;
  // The last two rows pin the match: the text may stand anywhere in the message, but needs its
  // trailing space.
  const std::vector<std::pair<std::function<void(const Logger&)>, std::string>> calls = {
      {[](const Logger& l) { l.Print("m"); }, "INFO"},
      {[](const Logger& l) { l.Trace("m"); }, "DEBUG"},
      {[](const Logger& l) { l.Debug("m"); }, "DEBUG"},
      {[](const Logger& l) { l.Info("m"); }, "INFO"},
      {[](const Logger& l) { l.Warning("m"); }, "WARN"},
      {[](const Logger& l) { l.Error("m"); }, "ERROR"},
      {[](const Logger& l) { l.Error("browser: Process failed with kind 3"); }, "WARN"},
      {[](const Logger& l) { l.Error("Process failed with kind"); }, "ERROR"},
  };
  for (const auto& [call, level] : calls) {
    c.lines.clear();
    call(c.logger);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(LevelOf(c.lines[0]), level) << c.lines[0];
  }
}

TEST(Logger, FatalLogsThenExitsWithOne) {
  Logger l{log::Logger(std::make_shared<log::TextHandler>(std::cerr))};
  // The exit happens in a child process whose standard error is matched, hence the handler on
  // std::cerr.
  EXPECT_EXIT(l.Fatal("window gone"), ::testing::ExitedWithCode(1), "level=ERROR msg=\"window gone\"");
}

}  // namespace
}  // namespace veltrano::nativewindow
