// PNG reading and writing for drawn signatures, over libpng's low-level interface (inside the package).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::signatures::detail {

// An 8-bit non-premultiplied RGBA image, rows top to bottom.
struct RGBA {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Walks the chunks before any inflating: the signature, IHDR first with a size within
// max_width x max_height, every chunk's CRC (ancillary ones too), and IEND ending at the last byte.
// Gives the size from IHDR, or nothing.
struct Size {
  std::uint32_t width;
  std::uint32_t height;
};
std::optional<Size> CheckChunks(std::string_view png, std::uint32_t max_width, std::uint32_t max_height);

// Decodes a PNG that passed CheckChunks into RGBA: palettes and low bit depths expanded, tRNS as alpha,
// grey as RGB, 16-bit samples by their high byte, no gamma or colour-space conversion. The whole file
// must be consumed.
std::optional<RGBA> Decode(std::string_view png, Size size);

// Writes img as 8-bit RGB when every pixel is opaque, else RGBA, not interlaced, with fixed compression
// settings and row filter and no ancillary chunks, so that one image always gives the same bytes.
// Nothing when the file would exceed max_bytes.
std::optional<std::string> Encode(const RGBA& img, std::size_t max_bytes);

}  // namespace veltrano::signatures::detail
