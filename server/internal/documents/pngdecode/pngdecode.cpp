/*
 * Turns PNG bytes into separate RGB and alpha planes. The size, depth and interlace limits are
 * checked on raw header bytes before libpng allocates anything for the image. libpng's simplified
 * API then expands the pixels to RGB or RGBA, and RGBA output is split into the two planes.
 */
#include "server/internal/documents/pngdecode/pngdecode.h"

#include <cstring>

#include <png.h>

#include "base/format.h"

namespace veltrano::documents::pngdecode {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Each byte is widened before its shift, since 0x89 << 24 would overflow an int. Bytes 00 01 86 A0
// give 100000.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct Header {
  std::uint32_t width, height;
  int depth, interlace;
};

// The signature and the IHDR chunk that must follow it, read before libpng sees the file.
Result<Header> header(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // 29 bytes cover the signature, the chunk's length and type, and the 13 IHDR data bytes. The
  // size test stands first, so the comparisons after it stay within the input.
  if (bytes.size() < 8 + 8 + 13 || std::memcmp(p, kSignature, 8) != 0 || be32(p + 8) != 13 ||
      std::memcmp(p + 12, "IHDR", 4) != 0) {
    return Fail(errors::New("pngdecode: not a PNG"));
  }
  const unsigned char* d = p + 16;
  return Header{be32(d), be32(d + 4), d[8], d[12]};
}

// Frees what libpng allocated however the read ends.
struct Reading {
  png_image image{};
  ~Reading() { png_image_free(&image); }
};

}  // namespace

Result<Image> Decode(std::string_view bytes) {
  auto h = header(bytes);
  if (!h) return Fail(h.error());
  if (bytes.size() > kMaxFileBytes) return Fail(errors::Errorf("pngdecode: the file exceeds %d bytes", kMaxFileBytes));
  // The 64-bit product cannot wrap. Two sides of 4096 give 16777216, exactly kMaxPixels.
  if (h->width == 0 || h->height == 0 || h->width > kMaxSide || h->height > kMaxSide ||
      std::uint64_t{h->width} * h->height > kMaxPixels) {
    return Fail(errors::Errorf("pngdecode: %dx%d pixels exceed the limit", h->width, h->height));
  }
  if (h->interlace != 0) return Fail(errors::New("pngdecode: interlaced PNG"));
  if (h->depth != 8) return Fail(errors::New("pngdecode: bit depth other than 8"));

  Reading r;
  r.image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&r.image, bytes.data(), bytes.size())) {
    return Fail(errors::Errorf("pngdecode: %s", std::string(r.image.message)));
  }
  // The limits were checked on h, while the buffer below is sized from libpng's own width and
  // height, so the two must agree.
  if (r.image.width != h->width || r.image.height != h->height) return Fail(errors::New("pngdecode: not a PNG"));
  const bool alpha = (r.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Setting the format makes libpng convert grey and palette pixels. It must come before
  // PNG_IMAGE_SIZE, which counts 3 or 4 bytes a pixel from it.
  r.image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(r.image), '\0');
  if (!png_image_finish_read(&r.image, nullptr, pixels.data(), 0, nullptr)) {
    return Fail(errors::Errorf("pngdecode: %s", std::string(r.image.message)));
  }
  Image out;
  out.Width = static_cast<int>(h->width);
  out.Height = static_cast<int>(h->height);
  if (!alpha) {
    out.RGB = std::move(pixels);
    return out;
  }
  const std::size_t n = std::size_t{h->width} * h->height;
  out.RGB.resize(n * 3);
  out.Alpha.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // For pixel 1, bytes 4 to 6 go to RGB 3 to 5, and byte 7 to Alpha[1].
    std::memcpy(&out.RGB[i * 3], &pixels[i * 4], 3);
    out.Alpha[i] = pixels[i * 4 + 3];
  }
  return out;
}

}  // namespace veltrano::documents::pngdecode
