// PNG files decoded to 8-bit RGB pixels and an alpha plane, within fixed limits.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::documents::pngdecode {

inline constexpr std::size_t kMaxFileBytes = 5 * 1024 * 1024;
inline constexpr std::uint32_t kMaxSide = 4096;
inline constexpr std::uint64_t kMaxPixels = 16777216;

struct Image {
  int Width = 0;
  int Height = 0;
  std::string RGB;    // 3 bytes a pixel, row by row from the top
  std::string Alpha;  // 1 byte a pixel; empty when the image has no transparency
};

// Grey, grey with alpha, RGB, RGBA and 8-bit palettes (with tRNS); refuses everything else before
// decoding it.
Result<Image> Decode(std::string_view bytes);

}  // namespace veltrano::documents::pngdecode
