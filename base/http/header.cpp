/*
 * Keeps header values under canonical keys, and reads and writes cookies and HTTP dates. Header's
 * lookups go through FindKey, which canonicalises the key where needed, and Set and Add insert
 * under the canonical form, so spellings that differ in case meet in one entry. The cookie parsers
 * check names against the token table and reject values with bad bytes, while Cookie::String goes
 * the other way and drops such bytes. Dates are written from fixed English name tables, so the
 * locale can't change them.
 */
#include "base/http/header.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <time.h>

namespace veltrano::http {

namespace {

// The token bytes of RFC 9110 §5.6.2, ASCII only whatever the process's locale.
constexpr auto kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 'a' + 'A')] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Taking an unsigned char keeps the index within the 256 entries; a plain char may be negative,
// which is why callers cast first.
bool IsTokenByte(unsigned char c) { return kTokenBytes[c]; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The result is a view into the caller's text, so it must not outlive it. Just spaces and tabs go;
// other control bytes stay for the later checks to reject.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Space and comma pass here although they need quoting; SanitizeCookieValue adds the quotes when
// writing.
bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool ValidCookieName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

// The cookie value without surrounding quotes, or nullopt when it holds a byte cookies may not carry.
std::optional<std::string> ParseCookieValue(std::string_view raw) {
  // The size test keeps a lone quote from counting as both the opening and the closing one. It
  // then stays in the value and fails the byte check below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw)
    if (!ValidCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(raw);
}

std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v)
    if (ValidCookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  // front() and back() below need at least one character.
  if (out.empty()) return out;
  if (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ',') return "\"" + out + "\"";
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order must stay.
// ParseHTTPDate also takes its month numbers from kMonths.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before a letter changes, so a key with a bad byte near its end comes
  // back untouched, not half converted.
  for (char c : key)
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Going through Add canonicalises the keys and merges entries that differ just in case. A key with
// an empty value list leaves no entry.
Header::Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) {
  for (const auto& [k, v] : init)
    for (const auto& s : v) Add(k, s);
}

namespace {

// Whether CanonicalHeaderKey would give key back unchanged, so that a lookup needs no copy of it.
bool IsCanonical(std::string_view key) {
  // This must follow the same case rule as CanonicalHeaderKey; if the two drift apart, FindKey
  // searches for a key that was stored under another spelling.
  bool upper = true;
  for (char c : key) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return true;  // such a key stays as it is
    // A key such as "foo bar" stops here at the f, before its space is seen. That costs a copy,
    // but CanonicalHeaderKey returns the same text and the lookup still works.
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// A template so that const and non-const maps get their own iterator type. The map's std::less<>
// lets find take a string_view without building a string.
template <typename M>
auto FindKey(M& m, std::string_view key) {
  return IsCanonical(key) ? m.find(key) : m.find(CanonicalHeaderKey(key));
}

}  // namespace

std::string Header::Get(std::string_view key) const {
  auto it = FindKey(m_, key);
  // An entry can have an empty value list if it was put in through map(), and front() on that
  // would be undefined. Use Has to tell a missing key from an empty value.
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = FindKey(m_, key);
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

void Header::Set(std::string_view key, std::string value) {
  if (auto it = FindKey(m_, key); it != m_.end()) {
    it->second.assign(1, std::move(value));
  } else {
    // The key must go in canonical, since FindKey looks for that form. A non-token key is stored
    // as written.
    m_.emplace(CanonicalHeaderKey(key), std::vector<std::string>{std::move(value)});
  }
}

void Header::Add(std::string_view key, std::string value) {
  if (auto it = FindKey(m_, key); it != m_.end()) {
    it->second.push_back(std::move(value));
  } else {
    m_.emplace(CanonicalHeaderKey(key), std::vector<std::string>{std::move(value)});
  }
}

void Header::Del(std::string_view key) {
  // Removes the key with its whole value list; an absent key is no error.
  auto it = FindKey(m_, key);
  if (it != m_.end()) m_.erase(it);
}

bool Header::Has(std::string_view key) const { return FindKey(m_, key) != m_.end(); }

// Codes without a case, such as 306, give an empty string, so a caller that needs a phrase must
// supply its own.
std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Cookie::String() const {
  // An invalid name can't be repaired by dropping bytes without naming another cookie, so the
  // whole result is empty.
  if (!ValidCookieName(Name)) return "";
  std::string b = Name + "=" + SanitizeCookieValue(Value);
  if (!Path.empty()) {
    std::string p;
    // A semicolon would end the attribute and let the rest of the path be read as further
    // attributes, so it is dropped along with control and non-ASCII bytes.
    for (char c : Path)
      if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != ';') p.push_back(c);
    b += "; Path=" + p;
  }
  if (!Domain.empty()) {
    std::string_view d = Domain;
    // ".example.com" is written as "example.com". A lone "." becomes empty, which the check below
    // must catch itself because all_of is true for an empty range.
    if (d.front() == '.') d.remove_prefix(1);
    bool ok = !d.empty() && std::all_of(d.begin(), d.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
    });
    // Unlike Path, a domain with a bad character is left out as a whole, not filtered.
    if (ok) b += "; Domain=" + std::string(d);
  }
  if (Expires) b += "; Expires=" + FormatHTTPDate(*Expires);
  if (MaxAge > 0)
    b += "; Max-Age=" + std::to_string(MaxAge);
  else if (MaxAge < 0)
    b += "; Max-Age=0";
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSiteMode) {
    case SameSite::kDefault: break;
    case SameSite::kNone: b += "; SameSite=None"; break;
    case SameSite::kLax: b += "; SameSite=Lax"; break;
    case SameSite::kStrict: b += "; SameSite=Strict"; break;
  }
  return b;
}

// Cookies come out in the order sent, and repeated names are kept. A bad pair is skipped without
// losing its neighbours.
std::vector<Cookie> ParseCookieHeader(const Header& h) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part;
      auto semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = TrimSpace(part);
      if (part.empty()) continue;
      // The first '=' splits the pair, so the value may contain more of them. The name is not
      // trimmed here: "a =1" has the name "a " and is dropped.
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq);
      if (!ValidCookieName(name)) continue;
      auto value = ParseCookieValue(part.substr(eq + 1));
      if (!value) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::move(*value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    auto semi = line.find(';');
    // Runs at least once, so parts[0] exists even for an empty line. With no semicolon left, npos
    // makes substr take the rest.
    parts.push_back(TrimSpace(line.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    line = line.substr(semi + 1);
  }
  auto eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimSpace(parts[0].substr(0, eq));
  if (!ValidCookieName(name)) return std::nullopt;
  auto value = ParseCookieValue(TrimSpace(parts[0].substr(eq + 1)));
  if (!value) return std::nullopt;
  Cookie c;
  c.Name = std::string(name);
  c.Value = std::move(*value);
  // Unknown attributes are ignored, and for a repeated one the later usable value overwrites the
  // earlier. An attribute without '=' has an empty val.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = parts[i], val;
    if (auto e = attr.find('='); e != std::string_view::npos) {
      val = TrimSpace(attr.substr(e + 1));
      attr = TrimSpace(attr.substr(0, e));
    }
    if (EqualFold(attr, "path")) {
      c.Path = std::string(val);
    } else if (EqualFold(attr, "domain")) {
      c.Domain = std::string(val);
    } else if (EqualFold(attr, "max-age")) {
      int secs = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      // The whole value must be a number that fits an int, without a leading zero: "0" passes,
      // while "007", "5x" and an empty value leave MaxAge as it was.
      if (ec != std::errc() || p != val.data() + val.size() || (val.size() > 1 && val[0] == '0')) continue;
      // Zero seconds becomes -1 because a MaxAge of 0 means that the attribute is absent. String()
      // turns -1 back into "Max-Age=0".
      c.MaxAge = secs <= 0 ? -1 : secs;
    } else if (EqualFold(attr, "expires")) {
      // An unreadable date leaves Expires unset without failing the cookie.
      c.Expires = ParseHTTPDate(val);
    } else if (EqualFold(attr, "secure")) {
      c.Secure = true;
    } else if (EqualFold(attr, "httponly")) {
      c.HttpOnly = true;
    } else if (EqualFold(attr, "samesite")) {
      if (EqualFold(val, "lax"))
        c.SameSiteMode = Cookie::SameSite::kLax;
      else if (EqualFold(val, "strict"))
        c.SameSiteMode = Cookie::SameSite::kStrict;
      else if (EqualFold(val, "none"))
        c.SameSiteMode = Cookie::SameSite::kNone;
    }
  }
  return c;
}

std::vector<Cookie> ParseSetCookies(const Header& h) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Set-Cookie"))
    if (auto c = ParseSetCookie(line)) out.push_back(std::move(*c));
  return out;
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // gmtime_r gives UTC, as the fixed "GMT" demands, and fills the caller's struct instead of a
  // shared one.
  gmtime_r(&secs, &tm);
  char buf[64];
  // Cannot fail, and the fields fit the buffer whatever the year.
  (void)std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                      kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The helpers below consume s from the front, so their calls must follow the order of the text.
// After the weekday, a letter means the month comes first and the year last; otherwise the day
// comes first.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  // Accepts "Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT" and
  // "Mon Jan  2 15:04:05 2006".
  auto skip_sep = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '-' || s.front() == ',')) s.remove_prefix(1);
  };
  auto word = [&] {
    std::size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  };
  auto number = [&](int& out) {
    std::size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n == 0) return false;
    std::from_chars(s.data(), s.data() + n, out);
    s.remove_prefix(n);
    return true;
  };
  // Letter case is ignored, but the name must be exactly three letters. The -1 for an unknown
  // month is caught by the range check at the end.
  auto month_of = [](std::string_view w) {
    for (int i = 0; i < 12; ++i)
      if (EqualFold(w, kMonths[i])) return i;
    return -1;
  };
  struct tm tm {};
  s = TrimSpace(s);
  // The weekday is skipped and not compared with the date.
  word();
  skip_sep();
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, mon = -1;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s.front()))) {
    mon = month_of(word());
    skip_sep();
    if (!number(day)) return std::nullopt;
    skip_sep();
    if (!number(hh) || s.empty() || s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!number(mm) || s.empty() || s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!number(ss)) return std::nullopt;
    skip_sep();
    if (!number(year)) return std::nullopt;
  } else {
    if (!number(day)) return std::nullopt;
    skip_sep();
    mon = month_of(word());
    skip_sep();
    std::size_t before = s.size();
    if (!number(year)) return std::nullopt;
    // Decided by the number of digits, not the value: "06" becomes 2006 and "94" becomes 1994,
    // with 70 as the first year put in the 1900s. A four-digit year is left alone.
    if (before - s.size() == 2) year += year < 70 ? 2000 : 1900;
    skip_sep();
    if (!number(hh) || s.empty() || s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!number(mm) || s.empty() || s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!number(ss)) return std::nullopt;
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  // Negative values can't occur, as number() reads digits alone.
  if (mon < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, where mktime would apply the process's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace veltrano::http
