// Test PNG files written by libpng itself (tests that include this link PNG::PNG).
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include <png.h>

namespace veltrano::documents::pdftest {

namespace detail {
inline void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
}  // namespace detail

// An RGBA picture of width x height: a dark stroke on transparent ground (depth 8), or the same picture
// at 16 bits a channel, which the decoder refuses.
inline std::string SignaturePNG(int width, int height, int depth = 8) {
  const int bytes = depth / 8;
  const std::size_t stride = static_cast<std::size_t>(width) * 4 * bytes;
  std::vector<png_byte> pixels(stride * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool ink = width == 1 || std::abs(y - x * height / width) <= std::max(1, height / 12);
      png_byte* p = pixels.data() + y * stride + static_cast<std::size_t>(x) * 4 * bytes;
      for (int b = 0; b < bytes; ++b) {
        p[0 * bytes + b] = 20;
        p[1 * bytes + b] = 30;
        p[2 * bytes + b] = 120;
        p[3 * bytes + b] = ink ? 255 : 0;
      }
    }
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y) rows[y] = pixels.data() + y * stride;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, detail::appendPNG, nullptr);
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace veltrano::documents::pdftest
