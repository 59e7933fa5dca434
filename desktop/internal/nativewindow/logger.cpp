/*
 * Holds the two calls that do more than forward: Error lowers one known report to a warning, Fatal
 * exits.
 */
#include "desktop/internal/nativewindow/logger.h"

#include <cstdlib>

namespace veltrano::nativewindow {

void Logger::Error(std::string_view message) const {
  if (message.find(kChildProcessFailed) != std::string_view::npos) {
    Log.Warn(message);
    return;
  }
  Log.Error(message);
}

void Logger::Fatal(std::string_view message) const {
  Log.Error(message);
  std::exit(1);
}

}  // namespace veltrano::nativewindow
