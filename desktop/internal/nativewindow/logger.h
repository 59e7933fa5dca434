// The logger the window shell writes its own messages to, at the program's levels.
#pragma once

#include <string_view>

#include "base/log/log.h"

namespace veltrano::nativewindow {

// The window control's report that one of its child processes failed; it recovers on its own.
inline constexpr std::string_view kChildProcessFailed = "Process failed with kind ";

struct Logger {
  log::Logger Log;

  void Print(std::string_view message) const { Log.Info(message); }
  void Trace(std::string_view message) const { Log.Debug(message); }
  void Debug(std::string_view message) const { Log.Debug(message); }
  void Info(std::string_view message) const { Log.Info(message); }
  void Warning(std::string_view message) const { Log.Warn(message); }
  void Error(std::string_view message) const;
  // Logs at error, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view message) const;
};

}  // namespace veltrano::nativewindow
