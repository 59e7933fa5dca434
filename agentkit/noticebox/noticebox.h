// The start-failure notice of both programs in a native message box.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace veltrano::noticebox {

inline const Error kErrNoDisplay = errors::New("noticebox: no display for the message box");

// A modal error box titled "Veltrano" with text, brought to the front and kept on top; returns once it
// is closed. kErrNoDisplay when no display can be opened; text with a NUL character is refused.
[[nodiscard]] Error Show(std::string_view text);

}  // namespace veltrano::noticebox
