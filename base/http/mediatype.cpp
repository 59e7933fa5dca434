/*
 * Parses and writes media type values with their parameters. ParseMediaType cuts the type off at
 * the first semicolon and then walks the remainder as a view, from which ConsumeToken and
 * ConsumeValue take pieces and hand back what follows. FormatMediaType goes the other way and
 * picks a plain, quoted or percent-encoded form for each value. Both rely on TokenByte for what
 * may stand unquoted, and neither returns a partial result on bad input.
 */
#include "base/http/mediatype.h"

#include "base/format.h"
#include "base/http/internal.h"

namespace veltrano::http {
namespace {

bool TokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

using internal::TrimLeftLWSP;
using internal::TrimLWSP;

// The leading token of s; rest gets what follows.
std::string_view ConsumeToken(std::string_view s, std::string_view& rest) {
  // When the first byte is no token byte, the result is empty and rest is all of s; callers test
  // for that.
  std::size_t n = 0;
  while (n < s.size() && TokenByte(static_cast<unsigned char>(s[n]))) ++n;
  rest = s.substr(n);
  return s.substr(0, n);
}

// A token or a quoted string; false when neither.
bool ConsumeValue(std::string_view s, std::string& value, std::string_view& rest) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    auto tok = ConsumeToken(s, rest);
    value = std::string(tok);
    return !tok.empty();
  }
  value.clear();
  // Starts past the opening quote. Running off the end means the quote was never closed, which
  // fails.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return true;
    }
    // A backslash takes the next byte literally, so an escaped quote does not end the value. The
    // line break test comes afterwards and thus refuses escaped CR and LF too.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ValidType(std::string_view t) {
  std::string_view rest;
  auto major = ConsumeToken(t, rest);
  if (major.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  // A second slash stays in rest: "a/b/c" leaves "/c" and is refused.
  auto minor = ConsumeToken(rest.substr(1), rest);
  return !minor.empty() && rest.empty();
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!TokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// Runes outside the printable ASCII range other than tab; a byte at or above 0x80 starts one.
bool NeedsEncoding(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// RFC 2231 attribute-char: US-ASCII except space, controls, "*", "'", "%" and the specials.
bool AttributeByte(unsigned char c) { return TokenByte(c) && c != '*' && c != '\'' && c != '%'; }

}  // namespace

std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string, std::less<>>& params) {
  std::string out;
  if (auto slash = type.find('/'); slash == std::string_view::npos) {
    if (!IsToken(type)) return "";
    out = ToLowerASCII(type);
  } else {
    // Only the first slash splits, so in "a/b/c" the second half "b/c" is no token.
    if (!IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1))) return "";
    out = ToLowerASCII(type);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {
    if (!IsToken(name)) return "";
    out += "; ";
    out += ToLowerASCII(name);
    // Decided before quoting, because the quoted form escapes only quotes and backslashes and
    // would let a line break through.
    if (NeedsEncoding(value)) {
      out += "*=utf-8''";
      for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (AttributeByte(c)) {
          out.push_back(ch);
        } else {
          out.push_back('%');
          // High four bits first: 0xC3 becomes %C3.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        }
      }
      continue;
    }
    out.push_back('=');
    // An empty value is no token and is written as a pair of quotes.
    if (IsToken(value)) {
      out += value;
      continue;
    }
    out.push_back('"');
    for (char ch : value) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  return out;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  auto semi = v.find(';');
  std::string_view base = TrimLWSP(v.substr(0, semi));
  if (base.empty()) return Fail(kErrNoMediaType);
  if (!ValidType(base)) return Fail(errors::New("mime: expected token after slash"));
  MediaType mt;
  mt.type = ToLowerASCII(base);
  if (semi == std::string_view::npos) return mt;
  // Begins at the semicolon, as each turn of the loop expects.
  std::string_view rest = v.substr(semi);
  while (true) {
    rest = TrimLeftLWSP(rest);
    if (rest.empty()) break;
    if (rest.front() != ';')
      return Fail(errors::Errorf("mime: invalid media parameter: %w", kErrInvalidMediaParameter));
    rest = TrimLeftLWSP(rest.substr(1));
    if (TrimLWSP(rest).empty()) break;  // a trailing ";" is allowed
    std::string_view after;
    auto name = ConsumeToken(rest, after);
    after = TrimLeftLWSP(after);
    if (name.empty() || after.empty() || after.front() != '=') return Fail(kErrInvalidMediaParameter);
    std::string value;
    // Moves rest past the value: "; a=1; b=2" leaves "; b=2" for the next turn.
    if (!ConsumeValue(TrimLeftLWSP(after.substr(1)), value, rest)) return Fail(kErrInvalidMediaParameter);
    // Names are lowered before the insert, so "a=1; A=2" counts as a repeat.
    auto [it, fresh] = mt.params.emplace(ToLowerASCII(name), std::move(value));
    if (!fresh) return Fail(errors::New("mime: duplicate parameter name"));
  }
  return mt;
}

}  // namespace veltrano::http
