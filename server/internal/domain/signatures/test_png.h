// PNG fixtures for the tests: any colour type and depth written with libpng, and chunk surgery.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace veltrano::signatures::testpng {

struct Pixel {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

enum class Form { kRGBA8, kRGB8, kGray8, kGrayAlpha8, kRGBA16, kPalette };

struct Raw {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  bool interlaced = false;
  double gamma = 0;                // written as gAMA when set
  std::vector<std::uint8_t> rows;  // height rows of packed samples, big-endian for 16 bits
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
};

namespace internal {
inline void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void OnWarning(png_structp, png_const_charp) {}
inline void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
inline void Flush(png_structp) {}

inline bool Write(const Raw* raw, png_bytep* rows, std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only by longjmp
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, Flush);
  png_set_IHDR(png, info, raw->width, raw->height, raw->bit_depth, raw->color_type,
               raw->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!raw->palette.empty()) png_set_PLTE(png, info, raw->palette.data(), static_cast<int>(raw->palette.size()));
  if (!raw->palette_alpha.empty()) {
    png_set_tRNS(png, info, raw->palette_alpha.data(), static_cast<int>(raw->palette_alpha.size()), nullptr);
  }
  if (raw->gamma > 0) png_set_gAMA(png, info, raw->gamma);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace internal

inline std::string Encode(const Raw& raw) {
  const std::size_t stride = raw.rows.size() / raw.height;
  std::vector<std::uint8_t> data = raw.rows;
  std::vector<png_bytep> rows(raw.height);
  for (std::uint32_t y = 0; y < raw.height; ++y) rows[y] = data.data() + stride * y;
  std::vector<std::uint8_t> out;
  if (!internal::Write(&raw, rows.data(), &out)) return {};
  return std::string(out.begin(), out.end());
}

// An image of the given form whose decoding to 8-bit RGBA gives at(x, y). The caller picks pixels the
// form can hold (grey for grey forms, opaque for forms without alpha, few colours for a palette).
inline std::string Make(Form form, std::uint32_t width, std::uint32_t height,
                        const std::function<Pixel(std::uint32_t, std::uint32_t)>& at, bool interlaced = false) {
  Raw raw;
  raw.width = width;
  raw.height = height;
  raw.interlaced = interlaced;
  std::vector<Pixel> seen;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Pixel p = at(x, y);
      switch (form) {
        case Form::kRGBA8: raw.rows.insert(raw.rows.end(), {p.r, p.g, p.b, p.a}); break;
        case Form::kRGB8: raw.rows.insert(raw.rows.end(), {p.r, p.g, p.b}); break;
        case Form::kGray8: raw.rows.push_back(p.r); break;
        case Form::kGrayAlpha8: raw.rows.insert(raw.rows.end(), {p.r, p.a}); break;
        case Form::kRGBA16:
          // A low byte of zero: scaling to 8 bits in place of taking the high byte gives v - 1 above 128.
          for (std::uint8_t v : {p.r, p.g, p.b, p.a}) raw.rows.insert(raw.rows.end(), {v, 0x00});
          break;
        case Form::kPalette: {
          std::size_t i = 0;
          while (i < seen.size() && !(seen[i] == p)) ++i;
          if (i == seen.size()) seen.push_back(p);
          raw.rows.push_back(static_cast<std::uint8_t>(i));
          break;
        }
      }
    }
  }
  switch (form) {
    case Form::kRGBA8: raw.color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case Form::kRGB8: raw.color_type = PNG_COLOR_TYPE_RGB; break;
    case Form::kGray8: raw.color_type = PNG_COLOR_TYPE_GRAY; break;
    case Form::kGrayAlpha8: raw.color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case Form::kRGBA16:
      raw.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      raw.bit_depth = 16;
      raw.gamma = 1.0;  // a gAMA chunk must not change any pixel
      break;
    case Form::kPalette:
      raw.color_type = PNG_COLOR_TYPE_PALETTE;
      for (const Pixel& p : seen) {
        raw.palette.push_back(png_color{p.r, p.g, p.b});
        raw.palette_alpha.push_back(p.a);
      }
      break;
  }
  return Encode(raw);
}

inline void PutBigEndian32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A chunk with its length and CRC (crc_delta spoils the CRC).
inline std::string Chunk(const std::string& type, const std::string& data, std::uint32_t crc_delta = 0) {
  std::string out;
  PutBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  PutBigEndian32(out, static_cast<std::uint32_t>(crc) + crc_delta);
  return out;
}

// png with chunk inserted before its IEND chunk (the last 12 bytes).
inline std::string InsertBeforeEnd(const std::string& png, const std::string& chunk) {
  return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

}  // namespace veltrano::signatures::testpng
