/*
 * Reduces text to one canonical spelling, so that inputs differing in case, width, accents or
 * spacing come out equal: " Müller" and "MUELLER" both end as "mueller". Normalize passes the
 * string through five functions in a fixed order, each returning a new string that the next one
 * reads. The order matters, since later steps match lower-case letters and expect German umlauts
 * to be expanded before accents are stripped. Changing a table or a step changes the output for
 * the same input, so anything derived from earlier output stops matching.
 */
#include <array>
#include <string_view>

#include <unicode/uchar.h>

#include "base/text.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/crypto/primitives.h"

namespace veltrano::crypto {
namespace {

// Step 4's range tables: the lower-case base letter of each code point, "." where it passes unchanged.
constexpr std::string_view kLatin1Fold = "aaaaaa.ceeeeiiiidnooooo.ouuuuy.y";  // U+00E0..U+00FF
// U+0132, U+0133 and U+0153 stay "." because one char can't hold two letters; Ligature and
// StripDiacritics expand those.
constexpr std::string_view kLatinExtendedAFold =                              // U+0100..U+017F
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii..jjkkkllllllllllnnnnnnnnnoooooo..rrrrrrssssssssttttttuuuuuu"
    "uuuuuuwwyyyzzzzzzs";
constexpr std::string_view kLatinExtendedAdditionalFold =  // U+1E00..U+1EFF
    "aabbbbbbccddddddddddeeeeeeeeeeffgghhhhhhhhhhiiiikkkkkkllllllllmmmmmmnnnnnnnnoooooooopppprrrrrrrrssssssssssttttt"
    "tttuuuuuuuuuuvvvvwwwwwwwwwwxxxxyyzzzzzzhtwyasss.daaaaaaaaaaaaaaaaaaaaaaaaeeeeeeeeeeeeeeeeiiiioooooooooooooooooooo"
    "oooouuuuuuuuuuuuuuyyyyyyyy..vvyy";
// StripLetter indexes by offset from the range's start without a bounds check, so each table must
// span its whole range. A letter lost from a literal would also shift all that follow it.
static_assert(kLatin1Fold.size() == 32);
static_assert(kLatinExtendedAFold.size() == 128);
static_assert(kLatinExtendedAdditionalFold.size() == 256);

constexpr char32_t kCombiningDiaeresis = 0x0308;

// General category C: control, format, surrogate, private use, unassigned.
bool IsOther(char32_t r) {
  // The categories come from the Unicode data of the linked ICU, so a code point unassigned there
  // is dropped, but is kept once ICU knows it as a letter.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: return true;
    default: return false;
  }
}

// Spacing combining marks (category Mc) don't count, so vowel signs of that category survive
// StripDiacritics.
bool IsMark(char32_t r) {
  const auto type = u_charType(static_cast<UChar32>(r));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

std::string_view Ligature(char32_t r) {
  switch (r) {
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05:
    case 0xFB06: return "st";
    // The capital is listed too, since this runs before LowerCase.
    case 0x0132:
    case 0x0133: return "ij";
    default: return {};
  }
}

// The German fold of ä ö ü ß, and of a o u when a combining diaeresis follows.
std::string_view GermanFold(char32_t r, bool diaeresis_follows) {
  switch (r) {
    case 0x00E4: return "ae";
    case 0x00F6: return "oe";
    case 0x00FC: return "ue";
    case 0x00DF: return "ss";
    // An empty result means no fold, so a plain "a" is copied as it is.
    case 'a': return diaeresis_follows ? "ae" : "";
    case 'o': return diaeresis_follows ? "oe" : "";
    case 'u': return diaeresis_follows ? "ue" : "";
    default: return {};
  }
}

// Step 4's letter for r, or 0 when r passes unchanged.
char StripLetter(char32_t r) {
  auto from = [r](std::string_view table, char32_t first) -> char {
    // For U+00E9 the offset is 9, which holds "e" in the Latin-1 table.
    const char c = table[r - first];
    return c == '.' ? 0 : c;
  };
  if (r >= 0x00E0 && r <= 0x00FF) return from(kLatin1Fold, 0x00E0);
  if (r >= 0x0100 && r <= 0x017F) return from(kLatinExtendedAFold, 0x0100);
  if (r >= 0x1E00 && r <= 0x1EFF) return from(kLatinExtendedAdditionalFold, 0x1E00);
  // Letters outside the three tables; lower-case forms suffice because LowerCase has already run.
  switch (r) {
    case 0x01A1:
    case 0x01D2: return 'o';
    case 0x01B0:
    case 0x01D4: return 'u';
    case 0x0219: return 's';
    case 0x021B: return 't';
    case 0x01CE: return 'a';
    case 0x01D0: return 'i';
    default: return 0;
  }
}

// Each step walks its input rune by rune; an invalid byte reads as U+FFFD, which no step removes.
template <class Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  for (std::size_t pos = 0; pos < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s, pos);
    // The second argument is the offset just past the rune, which FoldGerman uses to look ahead.
    fn(d.rune, pos + static_cast<std::size_t>(d.size));
    pos += static_cast<std::size_t>(d.size);
  }
}

std::string CompatibilityFold(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  ForEachRune(in, [&](char32_t r, std::size_t) {
    // Unicode white space (U+0085 and U+00A0 among it) becomes a blank before category C is dropped.
    if (text::IsSpace(r)) {
      out.push_back(' ');
    } else if (IsOther(r)) {
      // dropped
    } else if (r >= 0xFF01 && r <= 0xFF5E) {
      // Full-width forms lie 0xFEE0 above their ASCII twins: U+FF21 becomes 0x41, "A", which
      // LowerCase then folds.
      out.push_back(static_cast<char>(r - 0xFEE0));
    } else if (std::string_view lig = Ligature(r); !lig.empty()) {
      out.append(lig);
    } else {
      text::AppendRune(out, r);
    }
  });
  return out;
}

std::string LowerCase(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  ForEachRune(in, [&](char32_t r, std::size_t) { text::AppendRune(out, text::ToLower(r)); });
  return out;
}

// Handles both encodings of an umlaut: U+00FC and "u" followed by U+0308 each give "ue". Must
// precede StripDiacritics, which would reduce both to a bare "u".
std::string FoldGerman(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool skip_diaeresis = false;
  ForEachRune(in, [&](char32_t r, std::size_t next) {
    if (skip_diaeresis) {
      skip_diaeresis = false;
      if (r == kCombiningDiaeresis) return;
    }
    const bool diaeresis_follows = next < in.size() && text::DecodeRune(in, next).rune == kCombiningDiaeresis;
    if (std::string_view fold = GermanFold(r, diaeresis_follows); !fold.empty()) {
      out.append(fold);
      // The diaeresis is already accounted for in the fold, so the next call swallows it.
      skip_diaeresis = diaeresis_follows;
    } else {
      text::AppendRune(out, r);
    }
  });
  return out;
}

std::string StripDiacritics(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  ForEachRune(in, [&](char32_t r, std::size_t) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (IsMark(r)) {
      // dropped
    } else if (r == 0x00E6) {
      // Expanded here because StripLetter returns a single char.
      out.append("ae");
    } else if (r == 0x0153) {
      out.append("oe");
    } else if (const char c = StripLetter(r); c != 0) {
      out.push_back(c);
    } else {
      text::AppendRune(out, r);
    }
  });
  return out;
}

// Drops leading and trailing blanks and shrinks inner runs to one: "  a  b " gives "a b". Runs
// last because removing a mark that stood between two blanks leaves them adjacent.
std::string CollapseBlanks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    // With no blank left, find returns npos and min cuts it to the end of the input, so the last
    // word is still copied.
    const std::size_t end = std::min(in.find(' ', pos), in.size());
    if (end > pos) {
      if (!out.empty()) out.push_back(' ');
      out.append(in.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string Normalize(std::string_view text) {
  // The intermediate forms hold the clear value: wiped as each step is done with.
  std::string folded = CompatibilityFold(text);
  // Each guard is declared after its string and so is destroyed before it, while the buffer still
  // exists.
  detail::WipeOnExit wipe_folded(folded);
  std::string lower = LowerCase(folded);
  detail::WipeOnExit wipe_lower(lower);
  std::string german = FoldGerman(lower);
  detail::WipeOnExit wipe_german(german);
  std::string stripped = StripDiacritics(german);
  detail::WipeOnExit wipe_stripped(stripped);
  return CollapseBlanks(stripped);
}

}  // namespace veltrano::crypto
