// Where a run's log goes: the rotating "veltrano.log" then the console, or the console alone with the
// reason why, said in the run's first record; and the window log, a logger handed to the window shell
// before the run's logger exists that follows it once it does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/log/log.h"
#include "server/app/common/logfile.h"
#include "server/app/native/native_config.h"

namespace veltrano::app {

inline constexpr std::string_view kRunLogName = "veltrano.log";

// The file, then the console; the file's count and error are the answer.
class fileThenConsole final : public io::Writer {
 public:
  fileThenConsole(std::shared_ptr<LogFile> file, std::shared_ptr<io::Writer> console)
      : file_(std::move(file)), console_(std::move(console)) {}
  Result<std::size_t> Write(std::span<const char> data) override;

 private:
  std::shared_ptr<LogFile> file_;
  std::shared_ptr<io::Writer> console_;
};

struct LogSink {
  std::shared_ptr<io::Writer> Writer;
  std::string Path;    // empty without a file
  std::string Notice;  // why there is no file
  std::shared_ptr<LogFile> file;

  // Makes logger the process default and writes the run's first record; nothing without a logger.
  void Announce(const std::optional<log::Logger>& logger) const;
  [[nodiscard]] Error Close() const;
};

// Structured text lines on writer from level up, without source positions.
log::Logger nativeTextLogger(std::shared_ptr<io::Writer> writer, log::Level level);
log::Level nativeLogLevel(config::LogLevel level);

// Never fails: without a file the sink writes to the console alone (a missing console discards).
LogSink OpenLogSink(const Config& config, std::shared_ptr<io::Writer> console);

// The window shell's logger: its records reach whatever logger is current when they are written.
class nativeWindowLog {
 public:
  struct State;
  explicit nativeWindowLog(log::Logger logger);
  // The stable logger; loggers derived from it follow every later Replace.
  const log::Logger& Logger() const { return stable_; }
  // Makes logger current, atomically for every record written afterwards.
  void Replace(log::Logger logger);

 private:
  std::shared_ptr<State> state_;
  log::Logger stable_;
};

std::shared_ptr<nativeWindowLog> newNativeWindowLog(log::Logger logger);

}  // namespace veltrano::app
