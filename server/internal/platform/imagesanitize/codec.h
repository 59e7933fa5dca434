// The decoders and the encoder behind Sanitise: libpng and TurboJPEG, errors as values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::imagesanitize::detail {

struct Header {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bit_depth = 8;  // PNG only
};

// The sample layout of a decoded picture.
enum class Layout : std::uint8_t {
  kRGBA8,   // straight alpha
  kRGBA16,  // straight alpha, big-endian samples as PNG stores them
  kRGB8,    // opaque
  kCMYK8,   // opaque, Adobe's inverted samples (255 = no ink)
};

struct Picture {
  int width = 0;
  int height = 0;
  Layout layout = Layout::kRGBA8;
  std::unique_ptr<std::uint8_t[]> pixels{};
};

// The IHDR fields, read without libpng so that a zero side can be told apart from a damaged header.
Result<Header> ReadPNGHeader(std::string_view data);
// The frame header through TurboJPEG.
Result<Header> ReadJPEGHeader(std::string_view data);

Result<Picture> DecodePNG(std::string_view data, const Header& header);
Result<Picture> DecodeJPEG(std::string_view data, const Header& header);

// An 8-bit RGBA raster of width * height * 4 bytes, with libpng's default settings.
Result<std::string> EncodePNG(const std::uint8_t* rgba, int width, int height);

}  // namespace veltrano::imagesanitize::detail
