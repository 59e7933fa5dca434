// Durations in the text form of Go's time.ParseDuration ("1h2m3.5s", "-1.5µs", "0").
#pragma once

#include <chrono>
#include <string_view>

#include "base/errors.h"

namespace veltrano {

// A possibly signed sequence of decimal numbers, each with an optional fraction and a unit suffix:
// "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h". A bare "0" needs no unit.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`; a value beyond the int64 nanosecond range is invalid.
// FormatDuration (base/format.h) writes the same form.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace veltrano
