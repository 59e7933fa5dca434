// The DSN as the summary shows it. libpq, not a URL parser, reads the DSN (a password may hold '#'
// or '?' unescaped), so the credentials and the query are found the way libpq finds them. Where
// libpq would refuse those parts, or read the string so that part of a typed password falls outside
// the credentials, nothing of the string is shown.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/url.h"
#include "server/internal/config/config.h"

namespace veltrano::config {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libpq's decoding of URI parts: every '%' starts two hex digits, and %00 is refused.
std::optional<std::string> Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

// Where the query of the part after the credentials begins (after its '?'), npos without one;
// nullopt when libpq would refuse the host list. Follows libpq's walk over host[:port] pairs.
std::optional<std::size_t> QueryStart(std::string_view rest) {
  std::size_t p = 0;
  for (;;) {
    if (p < rest.size() && rest[p] == '[') {
      const std::size_t close = rest.find(']', p);
      if (close == std::string_view::npos || close == p + 1) return std::nullopt;
      p = close + 1;
      if (p < rest.size() && std::string_view(":/?,").find(rest[p]) == std::string_view::npos) return std::nullopt;
    } else {
      p = std::min(rest.find_first_of(":/?,", p), rest.size());
    }
    if (p < rest.size() && rest[p] == ':') {
      const std::size_t port = p + 1;
      p = std::min(rest.find_first_of("/?,", port), rest.size());
      // libpq takes only digits as a port; a word there is usually a password without its '@host'.
      for (std::size_t i = port; i < p; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      }
    }
    if (p >= rest.size() || rest[p] != ',') break;
    ++p;
  }
  if (p < rest.size() && rest[p] == '/') p = rest.find('?', p);
  if (p == std::string_view::npos || p >= rest.size()) return std::string_view::npos;
  return p + 1;
}

// The query with every secret value replaced, in key order; nullopt when libpq would refuse it.
std::optional<std::string> RedactQuery(std::string_view query) {
  net::Values values;
  bool secret = false;
  // libpq allows one trailing '&' but no empty pair inside.
  for (std::size_t start = 0; start < query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.find('=', eq + 1) != std::string_view::npos) return std::nullopt;
    auto key = Decode(pair.substr(0, eq));
    auto value = Decode(pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    if (IsSecretKey(*key)) {
      secret = true;
      values.Set(*key, "****");
    } else {
      values.Add(*key, *value);
    }
    start = end + 1;
  }
  if (!secret) return std::string(query);
  return values.Encode();
}

}  // namespace

std::string RedactDSN(std::string_view dsn) {
  if (dsn.empty()) return "<unset>";
  std::string_view prefix;
  for (std::string_view p : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
    if (dsn.substr(0, p.size()) == p) prefix = p;
  }
  // The key=value form, and anything libpq does not take as a URI.
  if (prefix.empty()) return std::string(kRedacted);

  std::string out(prefix);
  std::string_view rest = dsn.substr(prefix.size());
  const std::size_t end = rest.find_first_of("@/");
  if (end != std::string_view::npos && rest[end] == '@') {
    const std::string_view info = rest.substr(0, end);
    auto user = Decode(info.substr(0, info.find(':')));
    if (!user || !Decode(info.substr(std::min(info.find(':'), info.size())))) return std::string(kRedacted);
    out += net::User(user->empty() ? "****" : *user + ":****").String();
    out += '@';
    rest = rest.substr(end + 1);
  }
  // A further '@' means libpq ended the credentials early, inside the password.
  if (rest.find('@') != std::string_view::npos) return std::string(kRedacted);

  auto query = QueryStart(rest);
  if (!query) return std::string(kRedacted);
  if (*query == std::string_view::npos) return out + std::string(rest);
  auto redacted = RedactQuery(rest.substr(*query));
  if (!redacted) return std::string(kRedacted);
  return out + std::string(rest.substr(0, *query)) + *redacted;
}

}  // namespace veltrano::config
