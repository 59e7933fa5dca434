/*
 * Turns a person name in UTF-8 into a key that can be compared byte for byte. Fold passes over the
 * bytes once: each step decodes one code point, lowers its case, then drops it, holds it back as a
 * blank or writes its replacement. Lowering comes before the lookup because the table has
 * lower-case keys only. Letters the table lacks are written back as UTF-8, so precomposed ones
 * keep their accents.
 */
#include "server/internal/personname/personname.h"

#include <unordered_map>
#include <vector>

#include <unicode/uchar.h>

namespace veltrano::personname {
namespace {

// Decodes one code point at s[i]; an invalid or truncated sequence, a surrogate or an overlong form
// consumes one byte and gives U+FFFD.
char32_t DecodeRune(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Tests the index first, so a sequence cut off by the end of the string counts as a missing
  // continuation byte.
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k]) & 0x3F); };
  char32_t r = 0;
  std::size_t n = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    r = b0 & 0x1F, n = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    r = b0 & 0x0F, n = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    r = b0 & 0x07, n = 4, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A failure moves on by one byte only, so the bytes after it are decoded again: a final E2 82
  // gives U+FFFD for E2 and another for the stray 82.
  for (std::size_t k = 1; k < n; ++k) {
    if (!cont(i + k)) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | at(i + k);
  }
  // Well-formed bytes can still carry a bad value: E0 80 80 gives 0, below the 0x800 a three-byte
  // form must reach, and F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Lower-case Latin letters and their plain replacements. The umlauts fold to the bare vowel.
const std::unordered_map<char32_t, std::string_view>& Table() {
  // Built on the first call, once even with several threads, and never freed. The values are views
  // of string literals, so they outlive rows.
  static const auto* table = [] {
    auto* t = new std::unordered_map<char32_t, std::string_view>();
    const std::vector<std::pair<std::string_view, std::vector<char32_t>>> rows = {
        {"a", {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0x101, 0x103, 0x105}},
        {"ae", {0xE6}},
        {"c", {0xE7, 0x107, 0x10D}},
        {"d", {0x10F, 0x111, 0xF0}},
        {"e", {0xE8, 0xE9, 0xEA, 0xEB, 0x113, 0x117, 0x119, 0x11B}},
        {"i", {0xEC, 0xED, 0xEE, 0xEF, 0x12B, 0x12F}},
        {"l", {0x142, 0x13A, 0x13E}},
        {"n", {0xF1, 0x144, 0x148}},
        {"o", {0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0x14D, 0x151}},
        {"r", {0x155, 0x159}},
        {"s", {0x15B, 0x161, 0x15F}},
        {"t", {0x165, 0x163}},
        {"u", {0xF9, 0xFA, 0xFB, 0xFC, 0x16B, 0x16F, 0x171}},
        {"y", {0xFD, 0xFF}},
        {"z", {0x17A, 0x17C, 0x17E}},
        {"th", {0xFE}},
    };
    for (const auto& [replacement, letters] : rows) {
      for (char32_t c : letters) t->emplace(c, replacement);
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string Fold(std::string_view name) {
  const auto& table = Table();
  std::string out;
  out.reserve(name.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < name.size();) {
    // Simple (one-to-one) case mapping, code point by code point.
    const auto r = static_cast<char32_t>(u_tolower(static_cast<UChar32>(DecodeRune(name, i))));
    if (u_isUWhiteSpace(static_cast<UChar32>(r))) {
      // A run of blanks only sets the flag, and the next written letter spends it. Leading blanks
      // find out empty, and trailing ones are never written.
      pending_blank = !out.empty();
      continue;
    }
    if (u_charType(static_cast<UChar32>(r)) == U_NON_SPACING_MARK) continue;
    if (pending_blank) {
      out.push_back(' ');
      pending_blank = false;
    }
    // Lowering turns the capital U+1E9E into U+00DF, so both forms become "ss".
    if (r == 0xDF) {
      out += "ss";
    } else if (auto it = table.find(r); it != table.end()) {
      out += it->second;
    } else {
      AppendRune(out, r);
    }
  }
  return out;
}

}  // namespace veltrano::personname
