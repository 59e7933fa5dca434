/*
 * Reads PNG and JPEG headers, decodes both formats into tightly packed rasters and encodes an RGBA
 * raster as PNG. Decoding takes a header read earlier, sizes the buffer from it and refuses the
 * data if the library then reports other sides. For PNG, one PNGState carries the input position
 * or the output string through libpng's callbacks and brings the error text back after a jump.
 * JPEG work goes through a TurboJPEG handle released at the end of its scope. Library failures
 * come back as error values prefixed "png: " or "jpeg: ".
 */
#include "server/internal/platform/imagesanitize/codec.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

namespace veltrano::imagesanitize::detail {

namespace {

constexpr unsigned char kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Each byte is widened to unsigned before its shift; as a promoted int, a high byte shifted by 24
// would reach the sign bit. The bytes 00 00 01 00 give 256.
std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Which depths are valid depends on the colour type: palette pictures (3) stop at 8 bits, and
// types with several channels (2, 4, 6) start there.
bool ValidDepth(int colour_type, int depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// libpng reports failures through the error callback, which copies the text here and jumps back to the
// setjmp in RunRead / RunWrite. Those frames and every callback own nothing with a destructor, because the
// jump skips destructors; the buffers they fill belong to their callers.
struct PNGState {
  // Reading uses data, size and pos, with pos never above size; writing uses out alone.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::string* out = nullptr;
  char message[200] = {};
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* st = static_cast<PNGState*>(png_get_error_ptr(png));
  // Cuts the text to the buffer and terminates it, so message is a valid C string after the jump.
  // It is copied because the original may live in a frame that the jump discards.
  std::snprintf(st->message, sizeof st->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}
void OnWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PNGState*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding n to pos, a sum that could wrap; the subtraction
  // cannot, as pos stays within size.
  if (n > st->size - st->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void WriteBytes(png_structp png, png_bytep in, png_size_t n) {
  auto* st = static_cast<PNGState*>(png_get_io_ptr(png));
  // A C++ exception must not pass through libpng's C frames, and a jump out of the handler would
  // leave the exception unfinished. The failure is therefore noted here and raised after the
  // handler has ended.
  bool ok = true;
  try {
    st->out->append(reinterpret_cast<const char*>(in), n);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void Flush(png_structp /*png*/) {}

// Decodes into rows (height pointers, each row width * 4 samples of bytes_per_sample). False with
// st->message set on failure.
bool RunRead(PNGState* st, png_uint_32 width, png_uint_32 height, std::size_t row_bytes, png_bytep* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(st->message, sizeof st->message, "%s", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(st->message, sizeof st->message, "%s", "out of memory");
    return false;
  }
  // setjmp gives 0 on the direct call and a nonzero value when OnError jumps back, so this branch
  // cleans up after any failure below. png and info are not reassigned between here and the final
  // cleanup, so both still hold their values after a jump.
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only by longjmp
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, st, ReadBytes);
  // Makes libpng refuse sides larger than those the caller sized the buffer for.
  png_set_user_limits(png, width, height);
  // Nothing but the critical chunks and tRNS shapes a pixel: the ancillary ones (text, profiles, gamma)
  // are skipped unread.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  // The limits above stop larger sides; this stops smaller ones too, so the rows match the picture
  // exactly.
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_error(png, "the header changed between reads");
  }
  // Palette to RGB, tRNS to alpha, low bit depths up to 8; grey to RGB; opaque pictures get an opaque
  // alpha channel. 16-bit samples stay 16-bit.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  // Lets png_read_image combine the passes of an interlaced file into full rows.
  png_set_interlace_handling(png);
  // Applies the transformations set above to info. Only after this does png_get_rowbytes give the
  // length of an output row, and a transformation set later would not be counted.
  png_read_update_info(png, info);
  // The last check before libpng writes through rows: a longer row would run into the next one
  // and, at the end, past the buffer.
  if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected output layout");
  png_read_image(png, rows);
  // Reads on to the closing chunk, so a file cut after its last row still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The counterpart of RunRead, with the same error path. The rows must hold 8-bit RGBA samples, the
// one layout declared to libpng here.
bool RunWrite(PNGState* st, png_uint_32 width, png_uint_32 height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(st->message, sizeof st->message, "%s", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st->message, sizeof st->message, "%s", "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only by longjmp
    png_destroy_write_struct(&png, &info);
    // Bytes already appended to st->out stay there; EncodePNG drops the string on failure.
    return false;
  }
  png_set_write_fn(png, st, WriteBytes, Flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct TJHandle {
  // Null when the library cannot create a handle, so users test h first.
  tjhandle h = tjInitDecompress();
  ~TJHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TJHandle() = default;
  // A copy would destroy the same handle a second time.
  TJHandle(const TJHandle&) = delete;
  TJHandle& operator=(const TJHandle&) = delete;
};

Error TJError(tjhandle h) { return errors::New(std::string("jpeg: ") + tjGetErrorStr2(h)); }

// Turns a failed allocation into null, which the decoders report as an error. The memory is not
// initialised, so a picture may be used only after its decoder has succeeded.
std::unique_ptr<std::uint8_t[]> Allocate(std::size_t n) {
  try {
    return std::make_unique_for_overwrite<std::uint8_t[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Result<Header> ReadPNGHeader(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // The signature (8), chunk length (4), name (4), data (13) and checksum (4) make 33 bytes, so
  // all fixed offsets below are in range.
  if (data.size() < 33) return Fail(errors::New("png: the header is cut short"));
  if (std::memcmp(p, kPNGSignature, sizeof kPNGSignature) != 0) return Fail(errors::New("png: not a PNG signature"));
  if (BigEndian32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) {
    return Fail(errors::New("png: the first chunk is not a 13-byte IHDR"));
  }
  // The checksum covers name and data, 4 + 13 = 17 bytes from offset 12, and is stored right
  // behind them at 12 + 17 = 29.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), p + 12, 17);
  if (crc != BigEndian32(p + 29)) return Fail(errors::New("png: IHDR checksum mismatch"));
  const std::uint32_t w = BigEndian32(p + 16);
  const std::uint32_t h = BigEndian32(p + 20);
  // A side of zero passes here, which leaves the caller to refuse it with an error of its own.
  if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return Fail(errors::New("png: a side is beyond 2^31-1"));
  const int depth = p[24];
  const int colour = p[25];
  if (!ValidDepth(colour, depth)) {
    return Fail(errors::Errorf("png: bit depth %d is invalid for colour type %d", depth, colour));
  }
  if (p[26] != 0 || p[27] != 0 || p[28] > 1) return Fail(errors::New("png: unknown compression, filter or interlace"));
  return Header{.width = w, .height = h, .bit_depth = depth};
}

// Decodes no pixels; bit_depth keeps its default of 8.
Result<Header> ReadJPEGHeader(std::string_view data) {
  TJHandle tj;
  if (tj.h == nullptr) return Fail(errors::New("jpeg: out of memory"));
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &colourspace) != 0) {
    return Fail(TJError(tj.h));
  }
  return Header{.width = w, .height = h};
}

// The sides are narrowed to int and multiplied into a buffer size, so the caller must have bounded
// them before.
Result<Picture> DecodePNG(std::string_view data, const Header& header) {
  Picture pic{.width = static_cast<int>(header.width),
              .height = static_cast<int>(header.height),
              .layout = header.bit_depth == 16 ? Layout::kRGBA16 : Layout::kRGBA8};
  // Four channels of one or two bytes: at width 10 a row takes 40 bytes, or 80 with 16-bit
  // samples.
  const std::size_t row_bytes = std::size_t(pic.width) * (header.bit_depth == 16 ? 8 : 4);
  pic.pixels = Allocate(row_bytes * std::size_t(pic.height));
  if (!pic.pixels) return Fail(errors::New("png: out of memory"));
  std::vector<png_bytep> rows(static_cast<std::size_t>(pic.height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pic.pixels.get() + y * row_bytes;
  PNGState st{.data = reinterpret_cast<const unsigned char*>(data.data()), .size = data.size()};
  if (!RunRead(&st, png_uint_32(pic.width), png_uint_32(pic.height), row_bytes, rows.data())) {
    return Fail(errors::New(std::string("png: ") + st.message));
  }
  return pic;
}

Result<Picture> DecodeJPEG(std::string_view data, const Header& header) {
  TJHandle tj;
  if (tj.h == nullptr) return Fail(errors::New("jpeg: out of memory"));
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(tj.h, src, size, &w, &h, &subsamp, &colourspace) != 0) return Fail(TJError(tj.h));
  // The sides in header are the ones the caller has checked, and the buffer below relies on them.
  if (w != header.width || h != header.height) return Fail(errors::New("jpeg: the header changed between reads"));
  // TurboJPEG converts nothing from CMYK; those pictures come out as CMYK and are converted here.
  const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  Picture pic{.width = w, .height = h, .layout = cmyk ? Layout::kCMYK8 : Layout::kRGB8};
  const int channels = cmyk ? 4 : 3;
  // Rows are packed without padding, which the pitch of 0 below asks for: 10 x 2 pixels take 60
  // bytes as RGB and 80 as CMYK.
  pic.pixels = Allocate(std::size_t(w) * std::size_t(h) * std::size_t(channels));
  if (!pic.pixels) return Fail(errors::New("jpeg: out of memory"));
  // Stop on warnings: a cut file is refused instead of being padded with grey.
  if (tjDecompress2(tj.h, src, size, pic.pixels.get(), w, 0, h, cmyk ? TJPF_CMYK : TJPF_RGB,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return Fail(TJError(tj.h));
  }
  return pic;
}

Result<std::string> EncodePNG(const std::uint8_t* rgba, int width, int height) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // Row y begins after y full rows of 4 bytes a pixel; at width 10, row 2 begins at byte 80.
    rows[y] = const_cast<png_bytep>(rgba + y * std::size_t(width) * 4);  // libpng's API is not const
  }
  std::string out;
  PNGState st{.out = &out};
  if (!RunWrite(&st, png_uint_32(width), png_uint_32(height), rows.data())) {
    return Fail(errors::New(std::string("png: ") + st.message));
  }
  return out;
}

}  // namespace veltrano::imagesanitize::detail
