// Saving the server's connection file to a place the administrator chooses in a dialog, and
// writing any chosen file without leaving a half-written one.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"

namespace veltrano::app {

// The file behind the descriptor that writeNativeSelectedFile hands to its writer.
using nativeFileWriter = std::function<Error(int fd)>;

// Writes a temporary file next to path and renames it over path: an existing file is replaced
// only by the complete new one.
Error writeNativeSelectedFile(const Context& ctx, const std::string& path, const nativeFileWriter& write);

Error ValidateServerConnectionFile(std::string_view text, time::Time now);
Error SaveServerConnectionFile(const Context& ctx, const std::string& path, std::string_view text, time::Time now,
                               const log::Logger* logger = nullptr);
// Only the five public codes travel to the interface as the error's text.
Error ServerConnectionFileError(const Error& err);

class ConnectionFileController {
 public:
  using clockFunc = std::function<time::Time()>;
  using chooserFunc = std::function<Result<std::string>(const Context&)>;

  ConnectionFileController(clockFunc clock, chooserFunc chooser, const log::Logger* logger = nullptr)
      : clock_(std::move(clock)), chooser_(std::move(chooser)), logger_(logger) {}
  ~ConnectionFileController() { Close(); }
  ConnectionFileController(const ConnectionFileController&) = delete;
  ConnectionFileController& operator=(const ConnectionFileController&) = delete;

  void Startup(const Context& window);
  void Close();
  // true when the administrator cancelled the dialog.
  Result<bool> Save(std::string_view text);

  // Wrappers that run Startup or Close first, then the given function.
  struct lifecycle {
    std::function<void(const Context&)> startup;
    std::function<void(const Context&)> shutdown;
  };
  lifecycle NativeLifecycle(std::function<void(const Context&)> startup, std::function<void(const Context&)> shutdown);

 private:
  std::mutex mu_;
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  bool busy_ = false;
  bool closed_ = false;
  clockFunc clock_;
  chooserFunc chooser_;
  const log::Logger* logger_;
};

}  // namespace veltrano::app
