/*
 * Builds PNG and JPEG uploads in memory, feeds them to Sanitise through a scripted reader and
 * checks either the refusal or the pixels that come back. PNGSpec and JPEGSpec describe a picture,
 * EncodePNG and EncodeJPEG turn them into bytes, and other helpers forge, pad or damage such bytes
 * for the refusal table. ReadBack decodes the result with libpng itself, so the pixel checks do
 * not lean on the code under test. The tests share no state.
 */
#include "server/internal/platform/imagesanitize/imagesanitize.h"

#include <csetjmp>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::imagesanitize {
namespace {

// ---- fixtures -------------------------------------------------------------------------------------

class StringReader final : public io::Reader {
 public:
  // Hands out at most 64 KiB a read, so a larger body needs several. The end is reported on the
  // read after the last byte: fail when it is set, kEOF otherwise.
  explicit StringReader(std::string data, Error fail = {}) : data_(std::move(data)), fail_(std::move(fail)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(fail_);
      return Fail(errors::kEOF);
    }
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{65536}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  Error fail_;
  std::size_t pos_ = 0;
};

// Empty rows stand for an all-zero picture. Rows that are given must hold height equal strides,
// each padded to a whole byte, such as 0x40 for two 1-bit pixels.
struct PNGSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour_type = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  bool interlaced = false;
  std::vector<std::uint8_t> rows{};  // packed samples row after row, 16-bit ones big-endian
  std::vector<png_color> palette{};
  std::vector<png_byte> palette_alpha{};
  std::optional<png_color_16> colour_key{};  // tRNS for grey and RGB
  std::string text{};                        // a tEXt "Comment" when set
};

// libpng requires its error handler not to return, so this one jumps back to the setjmp in
// WritePNG.
void PNGFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PNGQuiet(png_structp, png_const_charp) {}
void PNGAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void PNGFlush(png_structp) {}

// Takes raw pointers and keeps no local with a destructor, because the jump from PNGFail would
// skip it; EncodePNG owns the buffers. On false, out may already hold part of a file.
bool WritePNG(const PNGSpec* s, png_bytep* rows, png_text* text, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGFail, PNGQuiet);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only by longjmp
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, PNGAppend, PNGFlush);
  png_set_IHDR(png, info, s->width, s->height, s->depth, s->colour_type,
               s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s->palette.empty()) png_set_PLTE(png, info, s->palette.data(), int(s->palette.size()));
  if (!s->palette_alpha.empty())
    png_set_tRNS(png, info, s->palette_alpha.data(), int(s->palette_alpha.size()), nullptr);
  if (s->colour_key) png_set_tRNS(png, info, nullptr, 0, &*s->colour_key);
  if (text != nullptr) png_set_text(png, info, text, 1);
  png_write_info(png, info);
  // Runs the Adam7 passes itself when the header asks for them, so rows is the full picture either
  // way.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Takes the spec by value since it fills in missing rows and gives libpng pointers into them.
// Height must not be zero, as the stride is found by dividing by it.
std::string EncodePNG(PNGSpec s) {
  if (s.rows.empty()) {
    const int channels = s.colour_type == 0 || s.colour_type == 3 ? 1
                         : s.colour_type == 4                     ? 2
                         : s.colour_type == 2                     ? 3
                                                                  : 4;
    // Each row is rounded up to whole bytes before the height is applied: 4x3 grey at 8 bits gives
    // (32 + 7) / 8 = 4 bytes a row, 12 in all.
    s.rows.assign((std::size_t(s.width) * channels * s.depth + 7) / 8 * s.height, 0);
  }
  const std::size_t stride = s.rows.size() / s.height;
  std::vector<png_bytep> rows(s.height);
  for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = s.rows.data() + stride * y;
  std::string key = "Comment";
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = key.data();
  text.text = s.text.data();
  text.text_length = s.text.size();
  std::string out;
  EXPECT_TRUE(WritePNG(&s, rows.data(), s.text.empty() ? nullptr : &text, &out));
  return out;
}

std::string GreyPNG(std::uint32_t w, std::uint32_t h) { return EncodePNG({.width = w, .height = h}); }

std::string Be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A signature and an IHDR only: enough for the header check, nothing to decode.
std::string PNGHeaderOnly(std::uint32_t w, std::uint32_t h) {
  // The explicit length keeps the zero bytes, at the first of which the literal would otherwise
  // end. Two 4-byte sides and these five bytes make the 13 of an IHDR.
  std::string chunk = "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  // A PNG checksum covers the chunk type and data but not the length field. It is correct here, so
  // a dimension case cannot be refused for a bad checksum.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + chunk + Be32(std::uint32_t(crc));
}

struct JPEGSpec {
  int width = 16;
  int height = 16;
  std::uint8_t fill[4] = {128, 128, 128, 255};  // RGB, or CMYK when cmyk
  bool cmyk = false;
  bool progressive = false;
};

std::string EncodeJPEG(const JPEGSpec& s) {
  const int channels = s.cmyk ? 4 : 3;
  std::vector<unsigned char> px(std::size_t(s.width) * s.height * channels);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = s.fill[i % channels];
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0, TurboJPEG allocates the buffer, so it must go back through tjFree
  // once the bytes are copied. Pitch 0 means tightly packed rows.
  const int rc = tjCompress2(tj, px.data(), s.width, 0, s.height, s.cmyk ? TJPF_CMYK : TJPF_RGB, &out, &size,
                             TJSAMP_444, 95, s.progressive ? TJFLAG_PROGRESSIVE : 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// A comment segment right after SOI holding `pairs` byte pairs FF DA.
std::string WithScanMarkersInComment(const std::string& jpeg, int pairs) {
  std::string body;
  for (int i = 0; i < pairs; ++i) body += "\xff\xda";
  // A segment length counts its own two bytes: 64 pairs are 128 bytes and give 130, stored
  // big-endian as 00 82. The field has 16 bits, so pairs may not exceed 32766.
  const auto len = std::uint16_t(body.size() + 2);
  return jpeg.substr(0, 2) + "\xff\xfe" + char(len >> 8) + char(len & 0xFF) + body + jpeg.substr(2);
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour_type = 0, interlace = 0;
  std::vector<std::uint8_t> rgba;
  // The coordinates must lie inside a picture that ReadBack decoded; a failed decode leaves rgba
  // empty.
  std::array<int, 4> At(std::uint32_t x, std::uint32_t y) const {
    const auto* p = rgba.data() + (std::size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

// The result's IHDR as stored, and its pixels through libpng's simplified reader.
Decoded ReadBack(const std::string& png) {
  Decoded d;
  // 33 bytes are the 8-byte signature and a whole IHDR chunk. Its data starts at offset 16, so
  // after two 4-byte sides the depth is at 24, the colour type at 25 and the interlace method at
  // 28.
  if (png.size() < 33) return d;
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  d.depth = p[24];
  d.colour_type = p[25];
  d.interlace = p[28];
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) return d;
  // libpng converts to 8-bit RGBA whatever is stored, which is why the header fields are taken
  // from the raw bytes above. The format must be set after the header read, which fills in the
  // file's own, and before PNG_IMAGE_SIZE, which depends on it.
  img.format = PNG_FORMAT_RGBA;
  d.width = img.width;
  d.height = img.height;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  EXPECT_NE(png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr), 0);
  return d;
}

Result<Sanitised> SanitiseBytes(const std::string& body, std::int64_t declared = -1) {
  StringReader r(body);
  return Sanitise(r, declared);
}

// Success gives an empty string, so one comparison covers passing and refused cases. An error of
// another kind keeps its text, which makes a mismatch readable.
std::string CodeOf(const Result<Sanitised>& r) {
  if (r) return "";
  auto app = apperr::From(r.error());
  return app ? app->Code() : "not an apperr: " + r.error().Text();
}

// ---- the steps in order ---------------------------------------------------------------------------

TEST(Sanitise, EachStepRefusesWithItsCodeAndCause) {
  const std::string png = GreyPNG(4, 3);
  const std::string jpeg = EncodeJPEG({});
  std::string padded = png;
  padded.resize(std::size_t(kMaxBytes), '\0');  // bytes after IEND are never read by the decoder
  std::string cut_jpeg = EncodeJPEG({.width = 64, .height = 64});
  cut_jpeg.resize(cut_jpeg.size() / 2);
  std::string cut_png = GreyPNG(64, 64);
  // Twenty bytes take away the 12-byte IEND chunk, the 4-byte checksum before it and the last 4
  // bytes of the compressed pixels.
  cut_png.resize(cut_png.size() - 20);
  std::string bad_crc = png;
  // The IHDR checksum sits at offsets 29 to 32, so this flips one bit of it and leaves the
  // dimensions as they were.
  bad_crc[30] = char(bad_crc[30] ^ 1);

  struct Case {
    const char* name;
    std::string body;
    std::int64_t declared;
    const char* code;                   // "" passes
    std::optional<std::int64_t> limit;  // the "limit" or "max" parameter
    const char* cause;                  // the cause's exact text, "" to skip
  };
  // Several rows sit just beside a limit. 4096x2049 keeps both sides legal, but its area of
  // 8392704 is 4096 above kMaxArea; 4097x1 breaks only the side limit. The 600 letters push the
  // svg tag past the 512-byte markup window, so the body counts as plain markup. The scan rows add
  // 63 or 64 FF DA pairs to the one scan marker of the JPEG, making 64 or 65: pairs inside a
  // comment count too.
  const Case cases[] = {
      {"declared at the limit", png, kMaxBytes, "", {}, ""},
      {"declared above the limit", png, kMaxBytes + 1, "media.too_large", kMaxBytes, "declared 2097153 bytes"},
      {"declared unknown", png, -1, "", {}, ""},
      {"body at the limit", padded, -1, "", {}, ""},
      {"body above the limit", padded + "x", -1, "media.too_large", kMaxBytes,
       "the body is larger than the declared length"},
      {"empty", "", -1, "media.unreadable", {}, "empty body"},
      {"blanks then SVG",
       " \t\r\n\u2003<SVG xmlns='http://www.w3.org/2000/svg'/>",
       -1,
       "media.vector_refused",
       {},
       "SVG is executable markup, not a picture (ADR-0029)"},
      {"doctype svg", "<!DOCTYPE svg PUBLIC><x/>", -1, "media.vector_refused", {}, ""},
      {"html",
       "<html><body>hi</body></html>",
       -1,
       "media.unsupported_format",
       {},
       "the body begins as markup, not as an image"},
      {"svg after the window",
       "<" + std::string(600, 'a') + "<svg/>",
       -1,
       "media.unsupported_format",
       {},
       "the body begins as markup, not as an image"},
      {"byte-order mark then svg",
       "\xef\xbb\xbf<svg/>",
       -1,
       "media.unsupported_format",
       {},
       "the magic bytes name neither PNG nor JPEG"},
      {"zip",
       std::string("PK\x03\x04", 4) + std::string(40, '\0'),
       -1,
       "media.unsupported_format",
       {},
       "the magic bytes name neither PNG nor JPEG"},
      {"gif", "GIF89a\x01\x00\x01\x00", -1, "media.unsupported_format", {}, ""},
      {"4096x2049", PNGHeaderOnly(4096, 2049), -1, "media.dimensions_out_of_range", kMaxSide, "4096x2049"},
      {"4097x1", PNGHeaderOnly(4097, 1), -1, "media.dimensions_out_of_range", kMaxSide, "4097x1"},
      {"5000x3000", PNGHeaderOnly(5000, 3000), -1, "media.dimensions_out_of_range", kMaxSide, "5000x3000"},
      {"0x10", PNGHeaderOnly(0, 10), -1, "media.dimensions_out_of_range", {}, "a side is zero"},
      {"damaged IHDR", bad_crc, -1, "media.unreadable", {}, "png: IHDR checksum mismatch"},
      {"64 scans", WithScanMarkersInComment(jpeg, 63), -1, "", {}, ""},
      {"65 scans",
       WithScanMarkersInComment(jpeg, 64),
       -1,
       "media.unsupported_format",
       {},
       "more JPEG scans than any encoder writes"},
      {"cut JPEG", cut_jpeg, -1, "media.unreadable", {}, ""},
      {"cut PNG", cut_png, -1, "media.unreadable", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = SanitiseBytes(c.body, c.declared);
    ASSERT_EQ(CodeOf(r), c.code);
    if (r) {
      EXPECT_EQ(r->ContentType, "image/png");
      continue;
    }
    const auto app = apperr::From(r.error());
    // Size refusals name their parameter limit, dimension refusals max. A row without a limit
    // demands that no parameter is sent at all, as for 0x10.
    const char* param = std::string_view(c.code) == "media.too_large" ? "limit" : "max";
    if (c.limit) {
      ASSERT_NE(app->Params().Find(param), nullptr);
      EXPECT_EQ(app->Params().Find(param)->AsInt(), *c.limit);
    } else {
      EXPECT_TRUE(app->Params().empty());
    }
    if (*c.cause != '\0') {
      EXPECT_EQ(app->Cause().Text(), c.cause);
    }
    if (std::string_view(c.code) == "media.unreadable" && *c.cause == '\0') {
      EXPECT_FALSE(app->Cause().Text().empty());  // the decoder's own text
    }
  }
}

TEST(Sanitise, ReadErrorIsTheCause) {
  const Error broken = errors::New("connection reset");
  // Ten bytes arrive before the reader fails. The original error must still be found in the chain,
  // so the cause is the read failure and not a complaint about a short body.
  StringReader r(GreyPNG(2, 2).substr(0, 10), broken);
  const auto out = Sanitise(r, -1);
  ASSERT_EQ(CodeOf(out), "media.unreadable");
  EXPECT_TRUE(errors::Is(out.error(), broken));
}

// A reader that counts the reads: the declared length is refused before any.
TEST(Sanitise, DeclaredLengthIsRefusedBeforeReading) {
  struct Counting final : io::Reader {
    int reads = 0;
    Result<std::size_t> Read(std::span<char>) override {
      ++reads;
      return Fail(errors::kEOF);
    }
  } r;
  // 3 << 20 is 3145728, above the 2097152 allowed.
  EXPECT_EQ(CodeOf(Sanitise(r, 3 << 20)), "media.too_large");
  EXPECT_EQ(r.reads, 0);
}

TEST(Sanitise, LargestAreaPassesAndIsFitted) {
  // 4096 * 2048 is 8388608, exactly kMaxArea, and the width equals kMaxSide, so both limits are
  // inclusive. Both sides then shrink by 4.
  const auto r = SanitiseBytes(GreyPNG(4096, 2048));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Width, 1024);
  EXPECT_EQ(r->Height, 512);
}

TEST(Sanitise, FitsTheLongerSide) {
  struct Case {
    std::uint32_t w, h;
    int tw, th;
  };
  // The shorter side is scaled by 1024 over the longer: 1000 * 1024 / 3000 = 341.3 gives 341. For
  // 4000x3 the quotient is 0.77 and the expected side is 1, so a thin picture does not vanish.
  // Pictures already within 1024 keep their size.
  for (const Case c : {Case{2000, 1000, 1024, 512}, Case{1000, 3000, 341, 1024}, Case{4000, 3, 1024, 1},
                       Case{3, 4000, 1, 1024}, Case{1024, 1024, 1024, 1024}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto r = SanitiseBytes(GreyPNG(c.w, c.h));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Width, c.tw);
    EXPECT_EQ(r->Height, c.th);
    const auto back = ReadBack(r->Body);
    EXPECT_EQ(back.width, std::uint32_t(c.tw));
    EXPECT_EQ(back.height, std::uint32_t(c.th));
  }
  const auto jpeg = SanitiseBytes(EncodeJPEG({.width = 2000, .height = 1000}));
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(jpeg->ContentType, "image/png");
  EXPECT_EQ(jpeg->Width, 1024);
  EXPECT_EQ(ReadBack(jpeg->Body).colour_type, PNG_COLOR_TYPE_RGB_ALPHA);
}

// ---- pixels ---------------------------------------------------------------------------------------

// 2048x1 RGBA halved: each target pixel averages one left and one right source pixel.
std::array<int, 4> AveragePair(std::array<std::uint8_t, 4> left, std::array<std::uint8_t, 4> right) {
  // 2048 is twice kMaxResultSide, so a target pixel covers exactly two source pixels. Target 511
  // covers sources 1022 and 1023, the even one being left.
  PNGSpec s{.width = 2048, .height = 1, .colour_type = PNG_COLOR_TYPE_RGB_ALPHA};
  for (int x = 0; x < 2048; ++x) {
    const auto& px = x % 2 == 0 ? left : right;
    s.rows.insert(s.rows.end(), px.begin(), px.end());
  }
  const auto r = SanitiseBytes(EncodePNG(s));
  EXPECT_TRUE(r);
  if (!r) return {};
  const auto back = ReadBack(r->Body);
  EXPECT_EQ(back.width, 1024u);
  return back.At(511, 0);
}

// Colour is weighted by alpha and results round down. Opaque red beside transparent blue has alpha
// 255 / 2 = 127, while blue has weight 0, so red stays 255. Two opaque pixels average plainly, 255
// / 2 = 127. With both alphas 0 there is no weight to divide by, and the expected pixel is all
// zeros.
TEST(Sanitise, AveragesInPremultipliedAlpha) {
  using P = std::array<int, 4>;
  EXPECT_EQ(AveragePair({255, 0, 0, 255}, {0, 0, 255, 0}), (P{255, 0, 0, 127}));  // not purple
  EXPECT_EQ(AveragePair({10, 20, 30, 0}, {200, 100, 50, 0}), (P{0, 0, 0, 0}));
  EXPECT_EQ(AveragePair({255, 0, 0, 255}, {0, 0, 255, 255}), (P{127, 0, 127, 255}));
}

std::vector<std::uint8_t> Be16(std::initializer_list<std::uint16_t> samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    out.push_back(std::uint8_t(s >> 8));
    out.push_back(std::uint8_t(s));
  }
  return out;
}

TEST(Sanitise, EveryPNGColourModelGivesItsPixels) {
  using P = std::array<int, 4>;
  struct Case {
    const char* name;
    PNGSpec spec;
    P first, second;  // the pixels at (0,0) and (1,0)
  };
  // Samples below 8 bits are packed from the high bits down: 0x40 is 0 then 1, so black then
  // white; 0x90 is 10 then 01, so palette entry 2, then 1. A 4-bit grey is stretched by 17, 3
  // becoming 51. Of 16-bit samples the high byte is kept: 0xFF00 gives 255, where dividing by 257
  // would give 254. Fully transparent pixels come back as zeros, be it by alpha, colour key or
  // palette.
  const Case cases[] = {
      {"grey 1-bit", {.width = 2, .depth = 1, .rows = {0x40}}, {0, 0, 0, 255}, {255, 255, 255, 255}},
      {"grey 4-bit", {.width = 2, .depth = 4, .rows = {0x3F}}, {51, 51, 51, 255}, {255, 255, 255, 255}},
      {"grey 8-bit with a colour key",
       {.width = 2, .rows = {100, 7}, .colour_key = png_color_16{0, 0, 0, 0, 7}},
       {100, 100, 100, 255},
       {0, 0, 0, 0}},
      {"grey 16-bit",
       {.width = 2, .depth = 16, .rows = Be16({0x1234, 0xFFFF})},
       {0x12, 0x12, 0x12, 255},
       {255, 255, 255, 255}},
      {"grey and alpha 8-bit",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = {100, 128, 9, 0}},
       {100, 100, 100, 128},
       {0, 0, 0, 0}},
      {"grey and alpha 16-bit",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_GRAY_ALPHA, .depth = 16, .rows = Be16({0x8000, 0xFFFF, 1, 0})},
       {0x80, 0x80, 0x80, 255},
       {0, 0, 0, 0}},
      {"palette with tRNS",
       {.width = 2,
        .colour_type = PNG_COLOR_TYPE_PALETTE,
        .rows = {0, 1},
        .palette = {{255, 0, 0}, {0, 255, 0}},
        .palette_alpha = {255, 0}},
       {255, 0, 0, 255},
       {0, 0, 0, 0}},
      {"palette 2-bit",
       {.width = 2,
        .colour_type = PNG_COLOR_TYPE_PALETTE,
        .depth = 2,
        .rows = {0x90},
        .palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
       {7, 8, 9, 255},
       {4, 5, 6, 255}},
      {"RGB 8-bit",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_RGB, .rows = {1, 2, 3, 250, 251, 252}},
       {1, 2, 3, 255},
       {250, 251, 252, 255}},
      {"RGB 16-bit",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_RGB, .depth = 16, .rows = Be16({0xFF00, 0x8000, 0x0100, 0, 0, 0})},
       {255, 128, 1, 255},
       {0, 0, 0, 255}},
      {"RGBA 8-bit",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_RGB_ALPHA, .rows = {10, 20, 30, 255, 40, 50, 60, 0}},
       {10, 20, 30, 255},
       {0, 0, 0, 0}},
      {"RGBA 16-bit",
       {.width = 2,
        .colour_type = PNG_COLOR_TYPE_RGB_ALPHA,
        .depth = 16,
        .rows = Be16({0xFFFF, 0, 0, 0x8000, 0x1234, 0x5678, 0x9ABC, 0xFFFF})},
       {255, 0, 0, 128},
       {0x12, 0x56, 0x9A, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = SanitiseBytes(EncodePNG(c.spec));
    ASSERT_TRUE(r) << r.error().Text();
    const auto back = ReadBack(r->Body);
    // Fatal, because At would read past the pixels of a narrower or empty picture.
    ASSERT_EQ(back.width, 2u);
    EXPECT_EQ(back.At(0, 0), c.first);
    EXPECT_EQ(back.At(1, 0), c.second);
  }
}

TEST(Sanitise, InterlacedSixteenBitBecomesPlainEightBit) {
  // Nine by seven is large enough for each of the seven Adam7 passes to hold pixels.
  PNGSpec s{.width = 9, .height = 7, .colour_type = PNG_COLOR_TYPE_RGB, .depth = 16, .interlaced = true};
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      // The value sits in the high byte, so the 8-bit result is exact: x * 28 reaches 224 and y *
      // 36 reaches 216. Each position has its own colour, so a misplaced pixel shows.
      const auto v = Be16({std::uint16_t((x * 28) << 8), std::uint16_t((y * 36) << 8), 0x4000});
      s.rows.insert(s.rows.end(), v.begin(), v.end());
    }
  }
  s.text = "made by a scanner, serial 12345";
  const auto r = SanitiseBytes(EncodePNG(s));
  ASSERT_TRUE(r) << r.error().Text();
  const auto back = ReadBack(r->Body);
  EXPECT_EQ(back.depth, 8);
  EXPECT_EQ(back.colour_type, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(back.interlace, PNG_INTERLACE_NONE);
  // EncodePNG stores the text uncompressed, so a plain search would find it if it had been carried
  // over.
  EXPECT_EQ(r->Body.find("tEXt"), std::string::npos);
  EXPECT_EQ(r->Body.find("serial"), std::string::npos);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      ASSERT_EQ(back.At(x, y), (std::array<int, 4>{int(x * 28), int(y * 36), 0x40, 255})) << x << "," << y;
    }
  }
}

TEST(Sanitise, JPEGColourModels) {
  struct Case {
    const char* name;
    JPEGSpec spec;
    std::array<int, 3> rgb;
  };
  // In the CMYK rows each colour sample is multiplied by the black one: 255 * 128 / 255 = 128 and
  // 0 * 128 / 255 = 0, hence 0, 128, 128.
  const Case cases[] = {
      {"baseline", {.fill = {200, 40, 90}}, {200, 40, 90}},
      {"progressive", {.fill = {20, 140, 230}, .progressive = true}, {20, 140, 230}},
      // Adobe's inverted CMYK: 255 is no ink.
      {"CMYK without ink", {.fill = {255, 255, 255, 255}, .cmyk = true}, {255, 255, 255}},
      {"CMYK cyan at half black", {.fill = {0, 255, 255, 128}, .cmyk = true}, {0, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = SanitiseBytes(EncodeJPEG(c.spec));
    ASSERT_TRUE(r) << r.error().Text();
    const auto px = ReadBack(r->Body).At(3, 3);
    // JPEG is lossy, so a channel may be off by 3.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[std::size_t(i)], c.rgb[std::size_t(i)], 3) << i;
    EXPECT_EQ(px[3], 255);
  }
}

}  // namespace
}  // namespace veltrano::imagesanitize
