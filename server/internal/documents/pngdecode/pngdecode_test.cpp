/*
 * Checks the decoder against PNG files made in memory by libpng's own writer, so no fixture files
 * are needed. A Spec describes a picture, write() encodes it, and the tests compare Decode's
 * planes or its error text with the expected ones. Damaged inputs are made by editing or cutting
 * the bytes of a well-formed file.
 */
#include "server/internal/documents/pngdecode/pngdecode.h"

#include <csetjmp>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

namespace veltrano::documents::pngdecode {
namespace {

// The tests fill this by position, so a new or moved field shifts their values. An empty palette
// or trans leaves that chunk out of the file.
struct Spec {
  std::uint32_t width = 2, height = 2;
  int colorType = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  int interlace = PNG_INTERLACE_NONE;
  std::vector<png_color> palette;
  std::vector<png_byte> trans;  // palette alpha
  std::vector<png_byte> rows;   // packed rows, as libpng takes them
};

// libpng calls this for each piece of output. The io pointer is the std::string that write()
// registers with png_set_write_fn.
void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// A PNG file written by libpng's own writer; empty when libpng refused the description.
std::string write(const Spec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The vector is built before setjmp, so a libpng error that jumps back does not skip its
  // destructor.
  std::vector<png_bytep> rows(s.height);
  // The height must not be zero, and the rows must be of equal length: 48 bytes for 4 rows give a
  // stride of 12, which is four RGB pixels.
  const std::size_t stride = s.rows.size() / s.height;
  for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(s.rows.data() + y * stride);
  // With no error callback set, libpng reports a failure by jumping back here. The partly written
  // bytes are dropped, so callers can tell failure by the empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    out.clear();
    return out;
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colorType, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trans.empty()) png_set_tRNS(png, info, s.trans.data(), static_cast<int>(s.trans.size()), nullptr);
  png_write_info(png, info);
  if (s.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Builds the string byte by byte, because a zero inside a plain literal would end it when
// converted to std::string.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(PNGDecode, DecodesEachColourTypeToRGBAndAlpha) {
  // The tRNS list in the palette case has two entries, for indices 0 and 1. Pixel 1 therefore gets
  // alpha 128, and pixel 19, which lies past the list, is opaque at 255.
  std::vector<png_color> palette(20, png_color{0, 0, 0});
  palette[1] = {200, 100, 50};
  palette[19] = {1, 2, 3};
  struct Case {
    const char* name;
    Spec spec;
    std::string rgb, alpha;
  };
  for (const Case& c : std::vector<Case>{
           {"rgb",
            {2, 1, PNG_COLOR_TYPE_RGB, 8, 0, {}, {}, {255, 0, 0, 0, 128, 255}},
            bytes({255, 0, 0, 0, 128, 255}),
            ""},
           {"rgba",
            {2, 1, PNG_COLOR_TYPE_RGBA, 8, 0, {}, {}, {10, 20, 30, 255, 40, 50, 60, 0}},
            bytes({10, 20, 30, 40, 50, 60}),
            bytes({255, 0})},
           {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, 0, {}, {}, {0, 77}}, bytes({0, 0, 0, 77, 77, 77}), ""},
           {"grey+alpha",
            {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, 0, {}, {}, {77, 255, 200, 100}},
            bytes({77, 77, 77, 200, 200, 200}),
            bytes({255, 100})},
           {"palette+tRNS",
            {2, 1, PNG_COLOR_TYPE_PALETTE, 8, 0, palette, {255, 128}, {1, 19}},
            bytes({200, 100, 50, 1, 2, 3}),
            bytes({128, 255})},
       }) {
    std::string file = write(c.spec);
    // Keeps a refusal by the writer apart from a fault in the decoder.
    ASSERT_FALSE(file.empty()) << c.name;
    auto img = Decode(file);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    EXPECT_EQ(img->Width, 2) << c.name;
    EXPECT_EQ(img->Height, 1) << c.name;
    EXPECT_EQ(img->RGB, c.rgb) << c.name;
    // For the opaque cases the expected alpha is empty, not a plane filled with 255.
    EXPECT_EQ(img->Alpha, c.alpha) << c.name;
  }
}

TEST(PNGDecode, RefusesWhatItDoesNotTake) {
  const std::string good = write({2, 2, PNG_COLOR_TYPE_RGB, 8, 0, {}, {}, std::vector<png_byte>(12, 9)});
  ASSERT_FALSE(good.empty());
  // A forged IHDR: 100000 x 100000 pixels in a file of a few bytes.
  std::string forged = good;
  // Offsets 16 and 20 are the width and height in IHDR. 0x000186A0 is 65536 + 34304 + 160 =
  // 100000. The chunk's CRC no longer fits, but the size is refused before libpng gets to check
  // it.
  for (int i : {16, 20}) {
    forged[i] = 0;
    forged[i + 1] = 1;
    forged[i + 2] = static_cast<char>(0x86);
    forged[i + 3] = static_cast<char>(0xA0);
  }
  // Only 5000 pixels in total, so it is the side limit that refuses this one.
  std::string wide = write({5000, 1, PNG_COLOR_TYPE_GRAY, 8, 0, {}, {}, std::vector<png_byte>(5000, 1)});
  std::string crc = good;
  // IEND fills the last 12 bytes and the CRC of IDAT the 4 before it, so this byte still belongs
  // to the IDAT data.
  crc[crc.size() - 20] ^= 0x55;  // inside the image data
  // The header stays valid, so the refusal comes from the file size and not from the signature
  // check.
  std::string huge = good + std::string(kMaxFileBytes, '\0');
  struct Case {
    const char* name;
    std::string file, text;
  };
  // The texts are compared in full, so each case must fail at its own check. If write() had
  // refused a description, its empty string would give "not a PNG" and fail the cases that expect
  // another text.
  for (const Case& c : std::vector<Case>{
           {"empty", "", "pngdecode: not a PNG"},
           {"jpeg", "\xFF\xD8\xFF\xE0 not a png at all, just bytes", "pngdecode: not a PNG"},
           {"signature only", good.substr(0, 8), "pngdecode: not a PNG"},
           {"too large", huge, "pngdecode: the file exceeds 5242880 bytes"},
           {"forged size", forged, "pngdecode: 100000x100000 pixels exceed the limit"},
           {"too wide", wide, "pngdecode: 5000x1 pixels exceed the limit"},
           {"interlaced",
            write({4, 4, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, {}, {}, std::vector<png_byte>(48, 3)}),
            "pngdecode: interlaced PNG"},
           {"16-bit", write({2, 1, PNG_COLOR_TYPE_RGB, 16, 0, {}, {}, std::vector<png_byte>(12, 3)}),
            "pngdecode: bit depth other than 8"},
           {"4-bit palette",
            write({2, 1, PNG_COLOR_TYPE_PALETTE, 4, 0, std::vector<png_color>(4, png_color{1, 2, 3}), {}, {0x12}}),
            "pngdecode: bit depth other than 8"},
       }) {
    auto got = Decode(c.file);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
  // These three keep an intact header and reach libpng, whose message wording is not fixed here.
  // Only the prefix is checked, and that the text is not the one for a failed header.
  for (const std::string& broken : {crc, good.substr(0, good.size() - 30), good.substr(0, 40)}) {
    auto got = Decode(broken);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("pngdecode: ")) << got.error().Text();
    EXPECT_NE(got.error().Text(), "pngdecode: not a PNG");
  }
}

}  // namespace
}  // namespace veltrano::documents::pngdecode
