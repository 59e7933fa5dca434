#include "server/internal/integrations/telemedicine/entities.h"

#include <algorithm>

#include "base/text.h"

namespace veltrano::telemedicine {
namespace {

// Windows-1252 for the references 0x80 to 0x9F, as browsers read them.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest name that is also valid without ";".
constexpr std::size_t kLongestWithoutSemicolon = 6;

void appendEntity(std::string& out, const htmlEntity& e) {
  text::AppendRune(out, e.first);
  if (e.second != 0) text::AppendRune(out, e.second);
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference at the start of s ("&..."): appends its text and answers the bytes consumed.
std::size_t unescapeOne(std::string_view s, std::string& out) {
  std::size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    std::uint32_t x = 0;
    std::size_t digits = 0;
    while (i < s.size()) {
      const char c = s[i++];
      const int d = hex ? hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d >= 0) {
        // Saturates: anything above the last code point is replaced anyway.
        x = std::min<std::uint32_t>(x * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
        ++digits;
        continue;
      }
      if (c != ';') --i;
      break;
    }
    if (digits == 0) {  // no reference without a digit
      out += '&';
      return 1;
    }
    char32_t c = x;
    if (x >= 0x80 && x <= 0x9F) {
      c = kWindows1252[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      c = 0xFFFD;
    }
    text::AppendRune(out, c);
    return i;
  }
  while (i < s.size()) {
    const char c = s[i++];
    if (alnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  const std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const htmlEntity* e = findHTMLEntity(name)) {
      appendEntity(out, *e);
      return i;
    }
    for (std::size_t j = std::min(name.size() - 1, kLongestWithoutSemicolon); j > 1; --j) {
      if (const htmlEntity* e = findHTMLEntity(name.substr(0, j)); e != nullptr && e->second == 0) {
        appendEntity(out, *e);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::span<const htmlEntity> htmlEntities() { return {kHTMLEntities, kHTMLEntityCount}; }

const htmlEntity* findHTMLEntity(std::string_view name) {
  const auto all = htmlEntities();
  const auto it = std::lower_bound(all.begin(), all.end(), name,
                                   [](const htmlEntity& e, std::string_view n) { return e.name < n; });
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

std::string unescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t amp = s.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(s.substr(at));
      break;
    }
    out.append(s.substr(at, amp - at));
    at = amp + unescapeOne(s.substr(amp), out);
  }
  return out;
}

}  // namespace veltrano::telemedicine
