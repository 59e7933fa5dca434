/*
 * Runs the drawing checks, the canonical rewriting and the container and certificate helpers
 * against PNG files that testpng builds in memory. Many cases go through Check, which wraps PNG
 * bytes in base64 and calls Drawing::Validate, so the text rules, the chunk walk, the decoding and
 * the ink test run in that order. Others call the detail functions directly to look at single
 * pixels or at the size limit. An Error converts to true when it holds a failure, so EXPECT_FALSE
 * on one means that the input was accepted.
 */
#include "server/internal/domain/signatures/signatures.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "server/internal/domain/signatures/png_codec.h"
#include "server/internal/domain/signatures/test_png.h"

namespace veltrano::signatures {
namespace {

using testpng::Form;
using testpng::Pixel;

constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kBlack{0, 0, 0, 255};
// With alpha 0 both sides of the ink test are 0, so this black counts as background.
constexpr Pixel kClear{0, 0, 0, 0};
constexpr Pixel kGreyInk{40, 40, 40, 255};

// A dark diagonal stroke on a background.
std::function<Pixel(std::uint32_t, std::uint32_t)> Stroke(Pixel background, Pixel ink = kBlack) {
  // Each row holds at most two ink pixels, at columns y and y + 1, so an image three or more
  // pixels wide has background in every row. The colours are captured by value because the
  // returned function outlives the parameters.
  return [=](std::uint32_t x, std::uint32_t y) { return x == y || x == y + 1 ? ink : background; };
}

std::function<Pixel(std::uint32_t, std::uint32_t)> Plain(Pixel p) {
  return [=](std::uint32_t, std::uint32_t) { return p; };
}

std::string Text(const std::string& png) { return codec::Base64Encode(png); }

Error Check(const std::string& png) { return Drawing{Text(png)}.Validate(); }

TEST(Container, WordsAndQualification) {
  struct Case {
    int value;
    const char* word;
    bool qualified;
  };
  // 7 and 255 match no enumerator, yet the cast is well defined because the enum's underlying type
  // is std::uint8_t.
  for (const Case& c : {Case{0, "unknown", false}, Case{1, "raw-pkcs11", false}, Case{2, "simulated", false},
                        Case{3, "cades", true}, Case{7, "unknown", false}, Case{255, "unknown", false}}) {
    const auto container = static_cast<Container>(c.value);
    EXPECT_EQ(String(container), c.word) << c.value;
    EXPECT_EQ(Qualified(container), c.qualified) << c.value;
  }
}

TEST(Certificate, CloneHasItsOwnChain) {
  const Certificate source{"CN=Dr. Anna Beispiel,O=Apotheke", "12ab", {"MIIB", "MIIC"}};
  Certificate copy = source.Clone();
  copy.Chain.emplace_back("MIID");
  copy.Chain[0] = "changed";
  EXPECT_EQ(source.Chain, (std::vector<std::string>{"MIIB", "MIIC"}));

  auto cloned = Clone(std::optional<Certificate>(source));
  ASSERT_TRUE(cloned);
  EXPECT_EQ(*cloned, source);
  // Clone is overloaded for both types, so the empty optional has to be typed; a bare std::nullopt
  // would be ambiguous.
  EXPECT_FALSE(Clone(std::optional<Certificate>()));
  EXPECT_FALSE(Clone(std::optional<Drawing>()));
}

// Every colour type decodes to the pixels it holds: palette entries with their tRNS alpha, grey as RGB,
// 16-bit samples by their high byte (the gAMA chunk of the 16-bit fixture changes nothing).
TEST(Drawing, EveryColourTypeDecodesToItsPixels) {
  struct Case {
    const char* name;
    Form form;
    Pixel background;
    Pixel ink;
    bool interlaced;
  };
  // Half-transparent, but still ink: alpha gives 128 * 257 = 32896, green gives 10 * 257 * 128 /
  // 255 = 1290, and the gap of 31606 is well above 4095.
  const Pixel half{200, 10, 30, 128};
  for (const Case& c : {
           Case{"palette with tRNS", Form::kPalette, kClear, half, false},
           Case{"grey", Form::kGray8, kWhite, kGreyInk, false},
           Case{"grey and alpha", Form::kGrayAlpha8, Pixel{255, 255, 255, 0}, Pixel{20, 20, 20, 200}, false},
           Case{"RGB", Form::kRGB8, kWhite, Pixel{10, 20, 200, 255}, false},
           Case{"RGBA", Form::kRGBA8, kClear, half, false},
           Case{"RGBA 16-bit", Form::kRGBA16, Pixel{250, 251, 252, 253}, Pixel{1, 2, 239, 255}, false},
           Case{"RGB interlaced", Form::kRGB8, kWhite, kBlack, true},
       }) {
    SCOPED_TRACE(c.name);
    const auto at = Stroke(c.background, c.ink);
    const std::string png = testpng::Make(c.form, 21, 9, at, c.interlaced);
    // Make returns an empty string when libpng fails to write, which would otherwise show up as a
    // refused drawing.
    ASSERT_FALSE(png.empty());
    EXPECT_FALSE(Check(png));
    // Decode needs the size that CheckChunks read from IHDR, so the two run in the same order as
    // in DecodeImage.
    const auto size = detail::CheckChunks(png, kMaxDrawingWidth, kMaxDrawingHeight);
    ASSERT_TRUE(size);
    const auto img = detail::Decode(png, *size);
    ASSERT_TRUE(img);
    for (std::uint32_t y = 0; y < 9; ++y) {
      for (std::uint32_t x = 0; x < 21; ++x) {
        // Four bytes per pixel and no row padding: pixel (2, 1) starts at byte (1 * 21 + 2) * 4 =
        // 92.
        const std::uint8_t* p = img->pixels.data() + (std::size_t{y} * 21 + x) * 4;
        ASSERT_EQ((Pixel{p[0], p[1], p[2], p[3]}), at(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(Drawing, SizeOfThePad) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool ok;
  };
  // Both limits are inclusive and each is exceeded by one on its own. At 3 x 1 the stroke covers
  // columns 0 and 1, which leaves column 2 as the one background pixel the ink rule needs.
  for (const Case& c : {Case{1600, 600, true}, Case{1601, 600, false}, Case{1600, 601, false}, Case{3, 1, true}}) {
    const std::string png = testpng::Make(Form::kRGB8, c.width, c.height, Stroke(kWhite));
    EXPECT_EQ(!Check(png), c.ok) << c.width << "x" << c.height;
  }
  // A header claiming 0 x 0 (with a correct CRC): no PNG encoder writes one.
  std::string png = testpng::Make(Form::kRGB8, 2, 1, Stroke(kWhite));
  // IHDR's data starts at 16, after the 8-byte signature, the 4-byte length and the 4-byte type.
  // It is 13 bytes long, width and height first, and its CRC ends at 33.
  std::string ihdr = png.substr(16, 13);
  ihdr.replace(0, 8, std::string(8, '\0'));
  png = png.substr(0, 8) + testpng::Chunk("IHDR", ihdr) + png.substr(33);
  EXPECT_TRUE(errors::Is(Check(png), kErrInvalidDrawing));
}

TEST(Drawing, RefusesDamagedFiles) {
  const std::string good = testpng::Make(Form::kRGB8, 30, 10, Stroke(kWhite));
  ASSERT_FALSE(Check(good));
  // The explicit length keeps the text after the NUL that separates keyword and value; built from
  // the bare literal, the string would stop at "Comment".
  const std::string text_chunk = testpng::Chunk("tEXt", std::string("Comment\0drawn", 13));
  EXPECT_FALSE(Check(testpng::InsertBeforeEnd(good, text_chunk)));  // an intact ancillary chunk is fine
  struct Case {
    const char* name;
    std::string png;
  };
  std::string bad_idat_crc = good;
  // IEND takes the last 12 bytes, so the byte before it closes the preceding chunk. Flipping one
  // bit guarantees a different value.
  bad_idat_crc[bad_idat_crc.size() - 13] ^= 1;  // the last byte of IDAT's CRC
  for (const Case& c : {
           Case{"one byte after IEND", good + '\0'},
           Case{"bad CRC in an ancillary chunk",
                testpng::InsertBeforeEnd(good, testpng::Chunk("tEXt", std::string("Comment\0drawn", 13), 1))},
           Case{"bad CRC in IDAT", bad_idat_crc},
           Case{"cut before IEND", good.substr(0, good.size() - 12)},
           Case{"no signature", good.substr(8)},
           Case{"not a PNG", "GIF89a, certainly not a PNG image"},
           Case{"two images", good + good.substr(8)},
       }) {
    EXPECT_TRUE(errors::Is(Check(c.png), kErrInvalidDrawing)) << c.name;
  }
}

TEST(Drawing, NeedsInkAndBackground) {
  struct Case {
    const char* name;
    std::function<Pixel(std::uint32_t, std::uint32_t)> at;
    bool ok;
  };
  // One pixel at (3, 2) differs from the rest, so each case using this turns on how that single
  // pixel is classed.
  auto one = [](Pixel background, Pixel p) {
    return [=](std::uint32_t x, std::uint32_t y) { return x == 3 && y == 2 ? p : background; };
  };
  // The cases sit on both sides of the 4095 threshold. Opaque 239 lies 65535 - 61423 = 4112 below
  // full and is ink, while 240 lies 3855 below and is background. Black at alpha 16 gives 16 * 257
  // = 4112, at alpha 15 only 3855.
  for (const Case& c : {
           Case{"all white", Plain(kWhite), false},
           Case{"all transparent", Plain(kClear), false},
           Case{"all black", Plain(kBlack), false},
           Case{"all 239 in red", Plain(Pixel{239, 255, 255, 255}), false},
           Case{"one 239 red pixel on white", one(kWhite, Pixel{239, 255, 255, 255}), true},
           Case{"one 240 grey pixel on white", one(kWhite, Pixel{240, 240, 240, 255}), false},
           Case{"black pixel on 240 grey", one(Pixel{240, 240, 240, 255}, kBlack), true},
           Case{"ink on transparent", one(kClear, Pixel{0, 0, 0, 255}), true},
           Case{"faint black is background", one(kWhite, Pixel{0, 0, 0, 15}), false},
           Case{"black at alpha 16 is ink", one(kWhite, Pixel{0, 0, 0, 16}), true},
       }) {
    EXPECT_EQ(!Check(testpng::Make(Form::kRGBA8, 8, 5, c.at)), c.ok) << c.name;
  }
}

// A PNG whose length leaves a remainder of rem after division by 3, so its base64 text ends in padding.
std::string WithRemainder(std::size_t rem) {
  std::string png = testpng::Make(Form::kRGB8, 8, 4, Stroke(kWhite));
  // Each chunk adds 22 bytes, one more than a multiple of 3.
  while (png.size() % 3 != rem) {
    png = testpng::InsertBeforeEnd(png, testpng::Chunk("tEXt", std::string("Comment\0xy", 10)));
  }
  return png;
}

TEST(Drawing, OnlyCanonicalBase64) {
  const std::string one = Text(WithRemainder(1));  // ends in "=="
  const std::string two = Text(WithRemainder(2));  // ends in "="
  ASSERT_EQ(one.substr(one.size() - 2), "==");
  // The second-last character is data here, so this text has at most one padding character.
  ASSERT_EQ(two.substr(two.size() - 2, 1).find('='), std::string::npos);
  ASSERT_FALSE(Drawing{one}.Validate());
  ASSERT_FALSE(Drawing{two}.Validate());

  auto stray_bits = [](std::string t, std::size_t pos) {
    // With two padding characters the last data character carries 2 real bits and 4 zero bits,
    // with one it carries 4 and 2. Its lowest bit is therefore zero, and adding 1 sets that bit
    // alone, as in 'Q' to 'R'. A lenient decoder would yield the same bytes, so the comparison
    // with the re-encoded text has to catch it.
    t[pos] = t[pos] == 'A' ? 'B' : static_cast<char>(t[pos] + 1);  // low bits the padding should zero
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {
           Case{"empty", ""},
           Case{"line break", one.substr(0, 76) + "\n" + one.substr(76)},
           Case{"CRLF at the end", one + "\r\n"},
           Case{"blank at the start", " " + one},
           Case{"no padding (two)", one.substr(0, one.size() - 2)},
           Case{"no padding (one)", two.substr(0, two.size() - 1)},
           Case{"padding bits set (two)", stray_bits(one, one.size() - 3)},
           Case{"padding bits set (one)", stray_bits(two, two.size() - 2)},
           Case{"URL alphabet", std::string("-_") + one.substr(2)},
           Case{"longer than the limit", std::string(kMaxDrawingText + 4, 'A')},
           // 262145 bytes: the text is within its limit, the bytes are not.
           Case{"one byte too many", Text(std::string(kMaxDrawingBytes + 1, 'x'))},
       }) {
    EXPECT_TRUE(errors::Is(Drawing{c.text}.Validate(), kErrInvalidDrawing)) << c.name;
    EXPECT_FALSE(ParseDrawing(c.text)) << c.name;
  }
  // 262145 is 3 * 87381 + 2, which makes 87382 groups of four, or 349528 characters. The largest
  // allowed file has the same text length, so the text limit cannot replace the check on decoded
  // bytes.
  EXPECT_EQ(Text(std::string(kMaxDrawingBytes + 1, 'x')).size(), kMaxDrawingText);
}

// The colour type follows the signature (8), chunk length and type (8), width and height (8) and
// bit depth (1), hence offset 25.
std::uint8_t ColourType(const std::string& png) { return static_cast<std::uint8_t>(png[25]); }

TEST(Drawing, ParseDrawingWritesTheCanonicalForm) {
  const std::string client = testpng::InsertBeforeEnd(testpng::Make(Form::kRGBA8, 40, 12, Stroke(kWhite)),
                                                      testpng::Chunk("tEXt", std::string("Software\0pad", 12)));
  const Drawing sent{Text(client)};
  EXPECT_FALSE(sent.Validate());
  // Valid but not canonical: the client's file carries a text chunk and an alpha channel although
  // every pixel is opaque.
  EXPECT_TRUE(errors::Is(sent.ValidateCanonical(), kErrInvalidDrawing));

  auto first = ParseDrawing(sent.Image);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ValidateCanonical());
  // Parsing canonical text again must change nothing, since ValidateCanonical works by comparing
  // the text with its own rewriting.
  auto second = ParseDrawing(first->Image);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Image, first->Image);

  auto png = first->PNG();
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, *codec::Base64Decode(first->Image));
  EXPECT_EQ(ColourType(*png), PNG_COLOR_TYPE_RGB);  // every pixel opaque
  EXPECT_EQ(png->find("tEXt"), std::string::npos);

  // PNG gives the bytes as sent, not a re-encoding.
  EXPECT_EQ(*sent.PNG(), client);

  // One image in any form gives one canonical text.
  for (Form form : {Form::kRGB8, Form::kPalette, Form::kRGBA16}) {
    // The palette form is also interlaced, so that the layout of the rows is shown not to reach
    // the canonical text.
    auto other = ParseDrawing(Text(testpng::Make(form, 40, 12, Stroke(kWhite), form == Form::kPalette)));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Image, first->Image);
  }

  // Transparency is kept: RGBA out.
  auto clear = ParseDrawing(Text(testpng::Make(Form::kGrayAlpha8, 40, 12, Stroke(kClear))));
  ASSERT_TRUE(clear);
  EXPECT_FALSE(clear->ValidateCanonical());
  EXPECT_EQ(ColourType(*clear->PNG()), PNG_COLOR_TYPE_RGB_ALPHA);
}

TEST(Drawing, CanonicalFormMustFitTheLimit) {
  detail::RGBA noise{64, 64, std::vector<std::uint8_t>(std::size_t{64} * 64 * 4)};
  std::uint32_t state = 1;
  // A fixed seed gives the same noise on each run. Noise hardly compresses, so the 16384 bytes of
  // pixels fit in 1 MiB but not in 4096 bytes. ParseDrawing turns such an empty result into
  // kErrInvalidDrawing.
  for (auto& b : noise.pixels) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  EXPECT_TRUE(detail::Encode(noise, 1 << 20));
  EXPECT_FALSE(detail::Encode(noise, 4096));
}

TEST(Drawing, MissingDrawingAndJSON) {
  const std::optional<Drawing> none;
  EXPECT_TRUE(errors::Is(Validate(none), kErrInvalidDrawing));
  EXPECT_TRUE(errors::Is(ValidateCanonical(none), kErrInvalidDrawing));
  EXPECT_FALSE(PNG(none));

  auto d = ParseDrawing(Text(testpng::Make(Form::kRGB8, 4, 4, Stroke(kWhite))));
  ASSERT_TRUE(d);
  EXPECT_FALSE(ValidateCanonical(std::optional<Drawing>(*d)));
  auto text = json::Marshal(*d);
  ASSERT_TRUE(text);
  // Base64 text goes into the JSON string unescaped, so the expected text can be built by plain
  // concatenation.
  EXPECT_EQ(*text, "{\"image\":\"" + d->Image + "\"}");
  Drawing back;
  ASSERT_FALSE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, *d);
}

}  // namespace
}  // namespace veltrano::signatures
