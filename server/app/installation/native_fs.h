// Path and directory helpers of the per-user installation files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace veltrano::app {

// Lexically normal, without trailing slashes; "." for an empty path.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view dir, std::string_view name);
// lstat: 0 when present, ENOENT when missing, another errno when the look-up failed.
int lookUp(const std::string& path, struct stat* st);
// The names in a directory; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listDir(const std::string& dir);

}  // namespace veltrano::app
