#include "base/http/mediatype.h"

#include "base/format.h"

namespace veltrano::http {
namespace {

bool TokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpaces(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The leading token of s; rest gets what follows.
std::string_view ConsumeToken(std::string_view s, std::string_view& rest) {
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
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return true;
    }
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
  auto minor = ConsumeToken(rest.substr(1), rest);
  return !minor.empty() && rest.empty();
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
  auto semi = v.find(';');
  std::string_view base = TrimSpaces(v.substr(0, semi));
  if (base.empty()) return Fail(kErrNoMediaType);
  if (!ValidType(base)) return Fail(errors::New("mime: expected token after slash"));
  MediaType mt;
  mt.type = ToLowerASCII(base);
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = v.substr(semi);
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';')
      return Fail(errors::Errorf("mime: invalid media parameter: %w", kErrInvalidMediaParameter));
    rest = TrimLeft(rest.substr(1));
    if (TrimSpaces(rest).empty()) break;  // a trailing ";" is allowed
    std::string_view after;
    auto name = ConsumeToken(rest, after);
    after = TrimLeft(after);
    if (name.empty() || after.empty() || after.front() != '=') return Fail(kErrInvalidMediaParameter);
    std::string value;
    if (!ConsumeValue(TrimLeft(after.substr(1)), value, rest)) return Fail(kErrInvalidMediaParameter);
    auto [it, fresh] = mt.params.emplace(ToLowerASCII(name), std::move(value));
    if (!fresh) return Fail(errors::New("mime: duplicate parameter name"));
  }
  return mt;
}

}  // namespace veltrano::http
