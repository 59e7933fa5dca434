// What both programs' start sequences use of the window shell, and the bound objects both windows
// carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentkit/handoff/handoff.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "desktop/internal/nativewindow/options.h"
#include "desktop/internal/nativewindow/shell.h"

namespace veltrano::nativewindow {

// The window shell's operations a start sequence uses.
struct windowOperations {
  std::function<Error(Options)> Run;
  std::function<void(const Context&)> Quit;
  std::function<void(const Context&, std::string_view event, const std::string& payload)> Emit;
  std::function<Result<std::string>(const Context&, const QuestionDialogOptions&)> Confirm;
  SaveDialog Save;
  OpenDialog Open;
  FolderDialog Folder;
};
windowOperations operationsOf(const std::shared_ptr<Shell>& shell);

// The options both programs' windows share: 1400 x 900, at least 1024 x 700, the background
// (40, 55, 77), the one handler, the logger, and a new handoff.Flag as the first bound object.
Options programWindowOptions(std::string title, std::shared_ptr<http::Handler> handler, const log::Logger& logger);

// handoff.Flag with Mark and Take.
BoundObject flagObject(const std::shared_ptr<handoff::Flag>& flag);

// Puts start in front of the window's start hook and stop in front of its shutdown hook.
void wrapLifecycle(Options& options, std::function<void(const Context& window)> start, std::function<void()> stop);

// The arguments of a bound call; "request.invalid_parameter" for a missing or mistyped one.
Result<std::string> stringArg(const json::Value& args, std::size_t i);
Result<std::int64_t> intArg(const json::Value& args, std::size_t i);

}  // namespace veltrano::nativewindow
