// Helpers the package's files share.
#pragma once

#include <string_view>

namespace veltrano::networkhardware {

// Exactly 32 characters of 0-9 and a-f.
bool validHex32(std::string_view s);

}  // namespace veltrano::networkhardware
