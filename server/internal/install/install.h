// Prepares a directory that a program will write to: created with its parents (owner-only where they
// are new), optionally handed to a group and given a mode.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"

namespace veltrano::install {

inline const Error kErrNoDirectory = errors::New("install: no data directory given");

// group empty: no group change; mode unset: no mode change. platform is the word of config's
// CurrentPlatform; on "windows" a group cannot be handed over here.
[[nodiscard]] Error Apply(std::string_view directory, std::string_view group, std::optional<mode_t> mode,
                          std::string_view platform);

}  // namespace veltrano::install
