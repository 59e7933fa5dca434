// Whether showcase mode is asked for; the guard itself lives beside it.
#pragma once

#include "server/internal/config/lookup.h"

namespace veltrano::showcase {

inline constexpr const char* kEnvKey = "VELTRANO_SHOWCASE_MODE";

// True when VELTRANO_SHOWCASE_MODE, trimmed and lower-cased, is "1" or "true".
bool Requested(const config::Lookup& lookup);

}  // namespace veltrano::showcase
