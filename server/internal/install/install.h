// Prepares a directory that a program will write to: created with its parents (owner-only where they
// are new), optionally handed to a group and given a mode.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"

namespace veltrano::install {

inline const Error kErrNoDirectory = errors::New("install: no data directory given");
// The cause when the directory to hand over or open up is the file-system root.
inline const Error kErrRootDirectory = errors::New("install: the root directory cannot be the data directory");

// directory is trimmed of surrounding white space and of trailing "/". group empty: no group change;
// mode unset or 0: no mode change. A group or a mode is applied through the directory itself, never
// through a final symbolic link, and never to the root. platform is the word of config's
// CurrentPlatform; on "windows" a group cannot be handed over.
[[nodiscard]] Error Apply(std::string_view directory, std::string_view group, std::optional<mode_t> mode,
                          std::string_view platform);

}  // namespace veltrano::install
