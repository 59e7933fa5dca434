// Background work never ends the process: each pass runs under a pass guard that turns a panic into an
// error, each loop under a loop guard that logs a panic and returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/log/log.h"

namespace veltrano::app {

// A pass that panicked; found by type through any wrapping.
class passPanic final : public ErrorNode {
 public:
  explicit passPanic(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*app.passPanic"; }
  operator veltrano::Error() const { return MakeError<passPanic>(*this); }  // NOLINT: implicit on purpose

 private:
  std::string text_;
};

// The pass's error; a panic inside it as a passPanic "<name>: the pass panicked: <value>\n<stack>".
Error passWithoutPanic(std::string_view name, const std::function<Error()>& pass);

// One record with the single attribute "error": error level for a panicked pass, warning otherwise.
void logPassFailure(const log::Logger& logger, std::string_view message, const Error& err);

// Runs the loop on the calling thread; a panic is logged once ("background task panicked and was
// stopped", with task, error and stack) through logger, or the default logger when there is none.
void loopWithoutPanic(const log::Logger* logger, std::string_view name, const std::function<void()>& loop);

}  // namespace veltrano::app
