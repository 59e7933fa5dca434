/*
 * Converts between PNG data and 8-bit RGBA pixels with libpng. CheckChunks walks the container
 * without decoding it and returns the size; Decode needs that size to allocate its buffer, and
 * ReadImage refuses data whose header disagrees. Encode goes the other way with fixed settings and
 * a byte limit. The vectors live in Decode and Encode, outside the frames that longjmp leaves, so
 * they are released normally after a failure.
 */
#include "server/internal/domain/signatures/png_codec.h"

#include <csetjmp>
#include <cstring>

#include <png.h>
#include <zlib.h>

namespace veltrano::signatures::detail {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG stores numbers with the highest byte first: 00 00 01 2C gives 300. Each byte is widened
// before the shift, because a byte of 128 or more shifted by 24 would not fit a signed int.
std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// libpng reports failures by longjmp to the frame set up in ReadImage / WriteImage. Everything libpng
// calls back into is plain C-like code, and those frames hold no object with a destructor, because
// longjmp skips destructors.
[[noreturn]] void OnError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
// Replaces the default handler of libpng, which would print to stderr.
void OnWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// A view of the caller's bytes, not a copy. pos never exceeds size, so the remaining length can be
// computed by subtraction.
struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // Comparing with the remainder avoids the overflow that pos + n could have. png_error does not
  // return, so the copy below runs only when enough data is left.
  if (n > src->size - src->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// A buffer of fixed capacity owned by the caller; len stays at or below cap.
struct Sink {
  unsigned char* data;
  std::size_t cap;
  std::size_t len;
};

void WriteBytes(png_structp png, png_bytep in, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (n > sink->cap - sink->len) png_error(png, "image too large");
  std::memcpy(sink->data + sink->len, in, n);
  sink->len += n;
}

// Nothing to do for memory, but a null callback could make libpng fall back to its file version.
void Flush(png_structp /*png*/) {}

// rows: height pointers into a buffer of width * 4 bytes per row. False on any failure.
bool ReadImage(Source* src, std::uint32_t width, std::uint32_t height, png_bytep* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Returns zero on the first pass and non-zero when libpng has failed further down. png and info
  // are not changed after this point, so both are still valid for the clean-up.
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only by longjmp
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, src, ReadBytes);
  png_set_user_limits(png, width, height);
  // Problems libpng would only warn about (too much image data, a misplaced tRNS) refuse the image.
  png_set_benign_errors(png, 0);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  // Only the critical chunks and tRNS shape the pixels; everything else (gAMA, iCCP, text ...) is skipped
  // unread, so no colour-space information can change a pixel.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  // The row buffers were sized by the caller, so another size in the header must stop here, before
  // any row is written.
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_error(png, "size differs from IHDR");
  }
  // These steps bring all colour types to one layout: palettes and small grey depths are expanded,
  // tRNS becomes alpha, 16 bits shrink to 8, grey becomes RGB, and images without alpha get 0xFF.
  // They must be set before png_read_update_info, which computes the new row length.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // png_read_image trusts the row pointers, so a longer row than width * 4 would write past the
  // buffer.
  if (png_get_rowbytes(png, info) != png_size_t{width} * 4 || png_get_bit_depth(png, info) != 8) {
    png_error(png, "unexpected output layout");
  }
  png_read_image(png, rows);
  // Reads on to IEND, which also checks the remaining chunks and moves the source position to
  // where Decode expects it.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool WriteImage(Sink* sink, std::uint32_t width, std::uint32_t height, bool alpha, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only by longjmp
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, WriteBytes, Flush);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fixed settings: the canonical text of a drawing is compared byte for byte.
  png_set_compression_level(png, 9);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  // One fixed filter, so libpng does not choose one per row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<Size> CheckChunks(std::string_view png, std::uint32_t max_width, std::uint32_t max_height) {
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  const std::size_t n = png.size();
  if (n < sizeof kSignature || std::memcmp(p, kSignature, sizeof kSignature) != 0) return std::nullopt;
  std::size_t pos = sizeof kSignature;
  std::optional<Size> size;
  while (true) {
    // Length, type and checksum take 12 bytes, the smallest possible chunk. pos never passes n, so
    // the subtraction cannot wrap.
    if (n - pos < 12) return std::nullopt;
    const std::uint32_t len = BigEndian32(p + pos);
    // The length is compared with what is left after those 12 bytes, so a huge value is refused
    // without overflowing a sum.
    if (len > 0x7FFFFFFFu || n - pos - 12 < len) return std::nullopt;
    const unsigned char* type = p + pos + 4;
    const unsigned char* data = type + 4;
    // The checksum covers type and data but not the length field.
    uLong crc = crc32(0L, type, 4);
    crc = crc32(crc, data, len);
    if (crc != BigEndian32(data + len)) return std::nullopt;
    pos += std::size_t{len} + 12;
    if (!size) {
      // The header must be the first chunk and has 13 data bytes, of which only width and height
      // are read here. The limits apply before any pixel memory is allocated.
      if (std::memcmp(type, "IHDR", 4) != 0 || len != 13) return std::nullopt;
      const std::uint32_t w = BigEndian32(data);
      const std::uint32_t h = BigEndian32(data + 4);
      if (w < 1 || w > max_width || h < 1 || h > max_height) return std::nullopt;
      size = Size{w, h};
      continue;
    }
    if (std::memcmp(type, "IEND", 4) == 0) {
      // pos already points behind this chunk, so any byte after IEND refuses the image. The loop
      // ends because each round moves forward by at least 12 bytes.
      if (len != 0 || pos != n) return std::nullopt;
      return size;
    }
  }
}

std::optional<RGBA> Decode(std::string_view png, Size size) {
  RGBA img;
  img.width = size.width;
  img.height = size.height;
  // Computed as size_t so that large sizes do not overflow 32 bits. A width of 300 gives rows of
  // 1200 bytes.
  const std::size_t stride = std::size_t{size.width} * 4;
  img.pixels.assign(stride * size.height, 0);
  std::vector<png_bytep> rows(size.height);
  // The row pointers lead into img.pixels, which must not be resized until reading is done.
  for (std::uint32_t y = 0; y < size.height; ++y) rows[y] = img.pixels.data() + stride * y;
  Source src{reinterpret_cast<const unsigned char*>(png.data()), png.size(), 0};
  if (!ReadImage(&src, size.width, size.height, rows.data())) return std::nullopt;
  // Bytes that libpng left unread also refuse the image.
  if (src.pos != src.size) return std::nullopt;
  return img;
}

// Gives nothing if the result would exceed max_bytes. That much memory is allocated up front, so
// the limit is also the cost of each call.
std::optional<std::string> Encode(const RGBA& img, std::size_t max_bytes) {
  bool opaque = true;
  // Alpha is the fourth byte of a pixel, hence the start at 3. One pixel that is not fully opaque
  // keeps the channel for the whole image.
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) {
    if (img.pixels[i] != 0xFF) {
      opaque = false;
      break;
    }
  }
  const std::size_t channels = opaque ? 3 : 4;
  const std::size_t stride = std::size_t{img.width} * channels;
  std::vector<std::uint8_t> packed;
  if (opaque) {
    packed.reserve(stride * img.height);
    // Copies three of every four bytes: the pixel at 4 to 7 lands at 3 to 5 in the packed rows.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      packed.insert(packed.end(), img.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                    img.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
  } else {
    packed = img.pixels;
  }
  std::vector<png_bytep> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = packed.data() + stride * y;
  std::vector<unsigned char> out(max_bytes);
  Sink sink{out.data(), out.size(), 0};
  if (!WriteImage(&sink, img.width, img.height, !opaque, rows.data())) return std::nullopt;
  // Only the first sink.len bytes were written; the rest of the buffer is unused.
  return std::string(reinterpret_cast<const char*>(out.data()), sink.len);
}

}  // namespace veltrano::signatures::detail
