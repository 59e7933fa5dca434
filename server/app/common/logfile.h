// The size-limited, rotating log files of the server: the run's log and, in strict mode, the activity
// log. The current file and up to five older ones (".1" newest to ".5" oldest) are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"

namespace veltrano::app {

inline constexpr std::int64_t kLogFileLimit = 8 * 1024 * 1024;
inline const Error kErrRecordTooLarge = errors::New("app: record exceeds the log file limit");
// What a closed log file answers.
inline const Error kErrFileClosed = errors::New("file already closed");

class LogFile {
 public:
  virtual ~LogFile() = default;
  // One record in one write, rotating first when it would pass the limit; the count written.
  virtual Result<std::size_t> Write(std::string_view record) = 0;
  [[nodiscard]] virtual Error Close() = 0;
  virtual std::string Path() const = 0;
};

// Creates the directory when missing and opens the file for appending.
Result<std::shared_ptr<LogFile>> openNamedLogFile(std::string_view directory, std::string_view name, bool strict);

// How log files are opened; tests put a failing one in place (nullptr: the system's open).
using LogFileOpen = std::function<int(const char* path, int flags, mode_t mode)>;
void SetLogFileOpen(LogFileOpen open);

}  // namespace veltrano::app
