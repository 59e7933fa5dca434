// Comparison keys for person names: case, accents, the sharp s and extra blanks do not count.
#pragma once

#include <string>
#include <string_view>

namespace veltrano::personname {

// The folded key of a name. Only compared, never shown.
std::string Fold(std::string_view name);

}  // namespace veltrano::personname
