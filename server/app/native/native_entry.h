// The server program's start-failure notice: one text, bilingual, written to standard error and shown
// in the native message box.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io.h"

namespace veltrano::app {

// Four lines: German, English, an empty line, the error's text (a joined error one part a line); the
// "stopped unexpectedly" pair when a NativeServerStoppedError is anywhere in the chain.
std::string startupFailureMessage(const Error& err);

// Nothing without an error; otherwise the text and a line break to writer and the text to notice,
// each when given.
using startupNotice = std::function<Error(std::string_view text)>;
void reportStartupFailure(io::Writer* writer, const startupNotice& notice, const Error& err);

}  // namespace veltrano::app
