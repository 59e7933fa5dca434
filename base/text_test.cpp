/*
 * Checks the UTF-8 functions mostly with tables of cases, each row giving an input and the results
 * wanted from one or more functions. Broken input is written as byte escapes, and the rows sit at
 * the edges where a decoding rule changes, such as the first and last code point of each encoded
 * length. The case, space and letter tests depend on ICU's Unicode data as well as on the code in
 * text.cpp. A row that fails is named by a trace or by a printed code point.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace veltrano::text {
namespace {

// Labels a failing case by its bytes, which stays readable when the input is not valid UTF-8.
std::string Hex(std::string_view s) { return codec::HexEncode(s); }

TEST(DecodeRune, ValidFormsAndOneReplacementPerInvalidByte) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int size;
  };
  // The NUL case needs the explicit length 1, since a string_view built from a plain literal stops
  // at the first zero byte. The rejected forms come in pairs around a limit: E0 9F BF fails while
  // E0 A0 80 is U+0800, and F4 90 80 80 fails while F4 8F BF BF is U+10FFFF.
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {std::string_view("\x00", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa4", U'ä', 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", U'€', 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real replacement character is valid
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"", kRuneError, 0},
      {"\x80", kRuneError, 1},  // stray continuation
      {"\xbf", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},      // overlong NUL
      {"\xc1\xbf", kRuneError, 1},      // overlong
      {"\xe0\x80\x80", kRuneError, 1},  // overlong three-byte
      {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xf0\x80\x80\x80", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},  // cut off
      {"\xe2\x82", kRuneError, 1},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xc3\x28", kRuneError, 1},  // bad continuation
      {"\xe2\x28\xa1", kRuneError, 1},
      {"\xf0\x9f\x98\x28", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(static_cast<std::uint32_t>(d.rune), static_cast<std::uint32_t>(c.rune));
    EXPECT_EQ(d.size, c.size);
    // Only U+FFFD with size 1 marks bad input. The empty string gives size 0 and the real
    // replacement character size 3, and both are valid.
    EXPECT_EQ(ValidUTF8(c.in), !(c.rune == kRuneError && c.size == 1));
  }
  // Offsets: walking from the middle, and past the end.
  const std::string_view s = "a\xc3\xa4\xff";
  // The bytes are 61, C3, A4 and FF, so offset 1 is a whole two-byte rune, offset 2 lands inside
  // it and offset 4 is the end.
  EXPECT_EQ(DecodeRune(s, 1).rune, U'ä');
  EXPECT_EQ(DecodeRune(s, 2).size, 1);  // a continuation byte on its own
  EXPECT_EQ(DecodeRune(s, 3).size, 1);
  EXPECT_EQ(DecodeRune(s, 4).size, 0);
  EXPECT_EQ(DecodeRune(s, 99).size, 0);
}

TEST(ToValidUTF8, ReplacesEachRunOnce) {
  struct Case {
    std::string_view in, replacement, want;
  };
  // The literal with b and c is split because a hex escape takes every hex digit that follows:
  // "\xffb" would be read as a single escape. In "a\xffz" the z ends the escape by itself.
  const std::vector<Case> cases = {
      {"", "\uFFFD", ""},
      {"plain äöü €", "\uFFFD", "plain äöü €"},
      {"a\xffz", "\uFFFD", "a\uFFFDz"},
      {"a\xff\xfe\xfdz", "\uFFFD", "a\uFFFDz"},
      {"\xed\xa0\x80", "\uFFFD", "\uFFFD"},  // a surrogate is three invalid bytes, one run
      {"\xc0\x80x\xc0\x80", "?", "?x?"},
      {"\xff\uFFFD\xff", "?", "?\uFFFD?"},  // a real U+FFFD ends a run and stays
      {"a\xff"
       "b\xff"
       "c",
       "", "abc"},
      {"\xe2\x82", "<bad>", "<bad>"},
      {"x\xf0\x9f\x98", "?", "x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.want);
  }
  // Broken bytes at the start and at the end, with valid text between them; the default
  // replacement must leave a string that passes the validity check.
  EXPECT_TRUE(ValidUTF8(ToValidUTF8("\xff\x80 ok \xed\xbf\xbf")));
}

TEST(RuneCount, CountsInvalidBytesOneEach) {
  struct Case {
    std::string_view in;
    std::size_t runes, utf16;
  };
  // Both counts follow the decoder's view of bad input: F0 9F 98 lacks its last byte, so F0 fails,
  // then 9F and 98 are strays, which makes three. With the fourth byte 80 the same text is one
  // rune and two UTF-16 units.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"ä€", 2, 2},
      {"\xf0\x9f\x98\x80", 1, 2},  // outside the BMP: a surrogate pair
      {"a\xf0\x9f\x98\x80z", 3, 4},
      {"\xff\xfe", 2, 2},
      {"\xf0\x9f\x98", 3, 3},  // a cut-off four-byte sequence is three invalid bytes
      {"\xed\xa0\x80", 3, 3},
      {"\xef\xbf\xbd", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(RuneCount(c.in), c.runes);
    EXPECT_EQ(UTF16Len(c.in), c.utf16);
  }
  std::string astral;
  for (int i = 0; i < 64; ++i) astral += "\xf0\x9f\x98\x80";
  // 64 runes of four bytes each, at two units per rune.
  EXPECT_EQ(UTF16Len(astral), 128u);
  EXPECT_EQ(RuneCount(astral), 64u);
}

TEST(EncodeRune, WritesUTF8AndReplacesWhatItCannotCarry) {
  struct Case {
    char32_t r;
    std::string_view want;
    int len;
  };
  // The rows stand on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000. For the last three rows the text is that of U+FFFD, while RuneLen says -1 and not
  // 3.
  const std::vector<Case> cases = {
      {U'a', "a", 1},
      {0x7F, "\x7f", 1},
      {0x80, "\xc2\x80", 2},
      {0x7FF, "\xdf\xbf", 2},
      {0x800, "\xe0\xa0\x80", 3},
      {0xFFFF, "\xef\xbf\xbf", 3},
      {0x10000, "\xf0\x90\x80\x80", 4},
      {0x10FFFF, "\xf4\x8f\xbf\xbf", 4},
      {0xD800, "\xef\xbf\xbd", -1},
      {0xDFFF, "\xef\xbf\xbd", -1},
      {0x110000, "\xef\xbf\xbd", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.r));
    EXPECT_EQ(EncodeRune(c.r), c.want);
    EXPECT_EQ(RuneLen(c.r), c.len);
    // A replaced rune cannot make the round trip, because its bytes decode to U+FFFD and not to
    // c.r.
    if (c.len > 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(DecodeRune(c.want).rune), static_cast<std::uint32_t>(c.r));
    }
  }
  // AppendRune adds to what the string already holds.
  std::string out = "x";
  AppendRune(out, U'€');
  EXPECT_EQ(out, "x€");
}

TEST(CaseMapping, SimplePerCodePoint) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // The mappings need not undo each other. The Kelvin sign lowers to a one-byte k, yet its upper
  // case is itself, and the title-case digraph changes in both directions. A surrogate written as
  // three bytes becomes three U+FFFD, one for each byte.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"HeLLo 123", "hello 123", "HELLO 123"},
      {"ÄÖÜäöü", "äöüäöü", "ÄÖÜÄÖÜ"},
      {"straße", "straße", "STRAßE"},         // simple mapping: ß has no one-letter upper case
      {"ǅ", "ǆ", "Ǆ"},                        // title-case digraph
      {"İ", "i", "İ"},                        // simple: no combining dot added
      {"ΣΑΣ", "σασ", "ΣΑΣ"},                  // no final-sigma rule
      {"\xe2\x84\xaa", "k", "\xe2\x84\xaa"},  // Kelvin sign
      {"a\xffZ", "a\uFFFDz", "A\uFFFDZ"},     // invalid bytes become U+FFFD
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
      {"😀", "😀", "😀"},
      {"𐐀", "𐐨", "𐐀"},  // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
  EXPECT_EQ(ToUpper(U'ß'), U'ß');
  // The single-rune overload hands a surrogate back as it is; the string overload can never meet
  // one, since the decoder has already replaced it.
  EXPECT_EQ(ToLower(char32_t{0xD800}), char32_t{0xD800});
}

TEST(ToLowerASCII, KeepsEveryOtherByte) {
  // '@' and '[' are the neighbours of 'A' and 'Z', and '`' comes just before 'a', so a range that
  // is off by one would change one of them.
  EXPECT_EQ(ToLowerASCII("HeLLo-Z@[`"), "hello-z@[`");
  // Two hosts that differ in invalid bytes must not become one (as they would through U+FFFD).
  EXPECT_EQ(ToLowerASCII("\xff.EXAMPLE"), "\xff.example");
  EXPECT_NE(ToLowerASCII("\xff.example"), ToLowerASCII("\xfe.example"));
  EXPECT_EQ(ToLowerASCII("\xe2\x84\xaa\xc3\x84"), "\xe2\x84\xaa\xc3\x84");  // Kelvin sign and Ä untouched
}

TEST(EqualFold, SimpleFolding) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // "straße" and "STRASSE" part at the fifth rune, where ß folds to itself and S to s. Dotted İ
  // and dotless ı have no simple folding to i, so both stay unequal to it. The two 0xFF bytes
  // match because each decodes to U+FFFD.
  const std::vector<Case> cases = {
      {"", "", true},    {"Go", "GO", true}, {"ÄRGER", "ärger", true},     {"k", "\xe2\x84\xaa", true},  // Kelvin sign
      {"s", "ſ", true},                                                                                  // long s
      {"σ", "ς", true},  {"ǅ", "ǆ", true},   {"straße", "STRASSE", false}, {"İ", "i", false},
      {"ı", "I", false}, {"a", "ab", false}, {"ab", "a", false},           {"a\xff", "A\xff", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Equality must hold both ways, including for pairs whose lengths differ in bytes or in runes.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(IsLetterIsDigit, CategoriesBeyondASCII) {
  struct Case {
    char32_t r;
    // Being a number is not enough for IsDigit: superscript two (U+00B2) and Roman numeral five
    // (U+2164) are not of category Nd. The combining accent U+0301 is a mark, so it is no letter
    // either.
    bool letter, digit;
  } cases[] = {
      {U'a', true, false},       {U'Z', true, false},
      {U'7', false, true},       {U'_', false, false},
      {U'\u00DF', true, false},  {U'\u01C5', true, false},
      {U'\u02B0', true, false},  {U'\u05D0', true, false},
      {U'\u0663', false, true},  {U'\uFF15', false, true},
      {U'\u00B2', false, false}, {U'\u2164', false, false},
      {U'\u0301', false, false}, {static_cast<char32_t>(0xD800), false, false},
      {0x110000, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLetter(c.r), c.letter) << static_cast<std::uint32_t>(c.r);
    EXPECT_EQ(IsDigit(c.r), c.digit) << static_cast<std::uint32_t>(c.r);
  }
}

TEST(IsSpace, LatinOneListAndWhiteSpaceProperty) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000},
        char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<std::uint32_t>(r);
  }
  // kRuneError must not be a space, because each invalid byte decodes to it and TrimSpace and
  // Fields would otherwise drop broken bytes. U+001C and U+001F are turned down by the Latin-1
  // switch, without asking ICU.
  for (char32_t r : {U'a', U'0', char32_t{0}, char32_t{0x1C}, char32_t{0x1F}, char32_t{0xAD}, char32_t{0x180E},
                     char32_t{0x200B}, char32_t{0xFEFF}, kRuneError, char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<std::uint32_t>(r);
  }
}

TEST(CharacterClasses, GeneralCategories) {
  struct Case {
    char32_t r;
    bool letter, digit, control, format;
  };
  // A code point has one general category, so a row has at most one true column, and the space,
  // U+FFFD and the number signs that are not decimal digits have none.
  const std::vector<Case> cases = {
      {U'a', true, false, false, false},
      {U'\u00df', true, false, false, false},      // Ll
      {U'\u01c5', true, false, false, false},      // Lt
      {U'\u02b0', true, false, false, false},      // Lm
      {U'\u4e2d', true, false, false, false},      // Lo
      {U'\U0001D400', true, false, false, false},  // Lu outside the BMP
      {U'7', false, true, false, false},
      {U'\u0663', false, true, false, false},   // Arabic-Indic three
      {U'\u00b2', false, false, false, false},  // superscript two is No, not Nd
      {U'\u2167', false, false, false, false},  // Roman numeral eight is Nl
      {U'\0', false, false, true, false},
      {U'\x1f', false, false, true, false},
      {U'\x7f', false, false, true, false},
      {U'\u0085', false, false, true, false},
      {U'\u009f', false, false, true, false},
      {U'\u00a0', false, false, false, false},
      {U'\u00ad', false, false, false, true},  // soft hyphen
      {U'\u200b', false, false, false, true},
      {U'\ufeff', false, false, false, true},
      {U'\U000E0001', false, false, false, true},
      {U' ', false, false, false, false},
      {U'\ufffd', false, false, false, false},
      {static_cast<char32_t>(0xD800), false, false, false, false},
      {static_cast<char32_t>(0x110000), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.r));
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsControl(c.r), c.control);
    EXPECT_EQ(IsFormat(c.r), c.format);
  }
}

TEST(TrimSpaceAndFields, UnicodeWhiteSpace) {
  struct Case {
    std::string_view in, trimmed;
    std::vector<std::string_view> fields;
  };
  // U+00A0 inside the text shows how the two functions differ: TrimSpace keeps it between x and y,
  // while Fields splits there. The bytes E2 80 start U+2028 but lack its end, so they decode to
  // two U+FFFD and remain as a field.
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t\n ", "", {}},
      {"x", "x", {"x"}},
      {" \t a b \r\n", "a b", {"a", "b"}},
      {"\u3000x\u00a0y\u2029", "x\u00a0y", {"x", "y"}},
      {"\u0085abc\u2028", "abc", {"abc"}},
      {"a\u200bb", "a\u200bb", {"a\u200bb"}},  // zero-width space is no white space
      {" \xff a\xfe ", "\xff a\xfe", {"\xff", "a\xfe"}},
      {"\xe2\x80", "\xe2\x80", {"\xe2\x80"}},  // a cut-off U+2028 is not space
      {"a  b\t\tc", "a  b\t\tc", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
    // The fields are views into c.in, but string_view compares contents, so they can be checked
    // against separate literals.
    EXPECT_EQ(Fields(c.in), c.fields);
  }
}

}  // namespace
}  // namespace veltrano::text
