/*
 * Decodes, encodes, counts, maps and splits UTF-8 text, with ICU supplying the Unicode properties
 * beyond the ranges handled directly. DecodeRune is the one place that judges bytes; the walking
 * functions advance by the size it returns, which is at least 1 inside the string, so their loops
 * always end. AppendRune is its counterpart and writes only valid UTF-8. Nothing here keeps state
 * between calls, and TrimSpace and Fields return views that are good only while the input's bytes
 * live.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace veltrano::text {
namespace {

// The allowed range of the second byte after each kind of lead byte; later continuation bytes are
// always 0x80-0xBF. This is what keeps overlong forms and surrogates out.
struct LeadInfo {
  int size;              // 0: not a lead byte
  unsigned char lo, hi;  // second byte range
};

// The tests run in order, so the wide ranges rely on the single values before them: b < 0xF0 is
// reached only by E1-EC, EE and EF. ASCII must be handled by the caller, since 'A' would give size
// 0 here.
LeadInfo Lead(unsigned char b) {
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes and the overlong leads C0, C1
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // excludes the surrogates D800-DFFF
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

template <class F>
void ForEachRune(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    f(d, i);
    i += static_cast<std::size_t>(d.size);
  }
}

template <class MapFn>
std::string MapRunes(std::string_view s, MapFn map) {
  std::string out;
  // Only a first guess: an invalid byte grows from one byte to the three of U+FFFD, and a mapped
  // rune can change its length.
  out.reserve(s.size());
  ForEachRune(s, [&](DecodedRune d, std::size_t) { AppendRune(out, map(d.rune)); });
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  const LeadInfo lead = Lead(b0);
  // Checking the whole length here makes the reads of s[pos + 1] to s[pos + 3] below stay in
  // bounds. A cut-off E2 82 gives one error for E2, and the next call gives another for 82.
  if (lead.size == 0 || s.size() - pos < static_cast<std::size_t>(lead.size)) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < lead.lo || b1 > lead.hi) return {kRuneError, 1};
  // Example: C3 A4 gives 3 << 6 | 0x24 = 0xE4, which is U+00E4.
  if (lead.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (b2 < 0x80 || b2 > 0xBF) return {kRuneError, 1};
  // Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
  if (lead.size == 3) return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  const auto b3 = static_cast<unsigned char>(s[pos + 3]);
  if (b3 < 0x80 || b3 > 0xBF) return {kRuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    // The size matters: a real U+FFFD in the text decodes to the same rune, but with size 3.
    if (d.size == 1 && d.rune == kRuneError) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kRuneError) {
      // Only the first invalid byte of a run writes the replacement, and an empty one deletes the
      // run. The replacement is copied as given, so the result is valid UTF-8 only if the
      // replacement is.
      if (!in_invalid) out += replacement;
      in_invalid = true;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
      in_invalid = false;
    }
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

int RuneLen(char32_t r) {
  // Must come first, or 0xD800 would count as 3 bytes and 0x110000 as 4.
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // The replaced rune then takes the three-byte branch and comes out as EF BF BD.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Example: 0x20AC is split into 4, 6 and 6 bits, 2, 2 and 0x2C, and written as E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  ForEachRune(s, [&](DecodedRune, std::size_t) { ++n; });
  return n;
}

std::size_t UTF16Len(std::string_view s) {
  std::size_t n = 0;
  ForEachRune(s, [&](DecodedRune d, std::size_t) { n += d.rune > 0xFFFF ? 2 : 1; });
  return n;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Surrogates and values above U+10FFFF come back unchanged; only AppendRune turns them into
  // U+FFFD.
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

std::string ToLower(std::string_view s) {
  // The lambda selects the char32_t overload; the bare name ToLower would be ambiguous as a
  // template argument.
  return MapRunes(s, [](char32_t r) { return ToLower(r); });
}
std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToUpper(r); });
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Two offsets are needed because equal runes can differ in length: "k" is one byte, the Kelvin
  // sign three.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = DecodeRune(a, i);
    const DecodedRune rb = DecodeRune(b, j);
    i += static_cast<std::size_t>(ra.size);
    j += static_cast<std::size_t>(rb.size);
    if (ra.rune == rb.rune) continue;
    // Simple (one-to-one) folding: runes are equal when they fold to the same code point, which is
    // the same as sharing a case orbit.
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // The loop stops at the shorter input, so "a" and "ab" leave it with j at 1 of 2 and compare
  // unequal.
  return i == a.size() && j == b.size();
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0: return true;
      default: return false;
    }
  }
  return ValidRune(r) && u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // The mask has one bit for the rune's category, and U_GC_L_MASK joins the bits of Lu, Ll, Lt, Lm
  // and Lo.
  return ValidRune(r) && (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return ValidRune(r) && u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += static_cast<std::size_t>(d.size);
  }
  // Trailing: find the end of the last non-space rune by walking forward once.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += static_cast<std::size_t>(d.size);
    if (!IsSpace(d.rune)) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t field_start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      // A second space in a row finds in_field false, so no empty field is added.
      if (in_field) out.push_back(s.substr(field_start, i - field_start));
      in_field = false;
    } else if (!in_field) {
      field_start = i;
      in_field = true;
    }
    i += static_cast<std::size_t>(d.size);
  }
  // A field that runs to the end of s has no space after it to close it.
  if (in_field) out.push_back(s.substr(field_start));
  return out;
}

}  // namespace veltrano::text
