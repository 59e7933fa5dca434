/*
 * Catches whatever a pass or loop throws and turns it into something that can be logged. A pass
 * guard hands the panic back as a passPanic, whose type logPassFailure later uses to choose the
 * level, while a loop guard has no result and logs the panic itself.
 */
#include "server/app/common/guards.h"

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::app {
namespace {

// What was caught, with the stack where it was thrown when it carries one, else where it was caught.
Recovered caught() {
  // Must run inside a catch block, because it reads the exception being handled at that moment.
  Recovered r = RecoverCurrent();
  if (r.stack.empty()) r.stack = CaptureStack(1);
  return r;
}

}  // namespace

Error passWithoutPanic(std::string_view name, const std::function<Error()>& pass) {
  try {
    return pass();
  } catch (...) {
    Recovered r = caught();
    return passPanic(Sprintf("%s: the pass panicked: %v\n%s", name, r.text, r.stack));
  }
}

void logPassFailure(const log::Logger& logger, std::string_view message, const Error& err) {
  // The search goes through wrapping, so a panic keeps its error level after callers have added
  // context.
  if (errors::As<passPanic>(err) != nullptr) {
    logger.Error(message, log::Err(err));
  } else {
    logger.Warn(message, log::Err(err));
  }
}

void loopWithoutPanic(const log::Logger* logger, std::string_view name, const std::function<void()>& loop) {
  try {
    loop();
  } catch (...) {
    Recovered r = caught();
    const log::Logger target = logger ? *logger : log::Default();
    target.Error("background task panicked and was stopped", log::String("task", std::string(name)),
                 log::String("error", Sprintf("%s: the loop panicked: %v", name, r.text)),
                 log::String("stack", r.stack));
  }
}

}  // namespace veltrano::app
