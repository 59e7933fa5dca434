#include "server/internal/platform/pgdsn/pgdsn.h"

#include <algorithm>

#include "base/net/ip.h"
#include "base/net/url.h"
#include "base/text.h"

namespace veltrano::pgdsn {
namespace {

constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// C0 controls, DEL and the C1 range (U+0080 to U+009F, two bytes in UTF-8).
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number within [lo, hi]; leading zeros allowed, nothing else.
bool DecimalIn(std::string_view s, long lo, long hi, long& out) {
  if (!AllDigits(s)) return false;
  long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > hi) return false;
  }
  if (v < lo) return false;
  out = v;
  return true;
}

bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<net::URL> ParseBounded(std::string_view text) {
  if (text.size() > kMaxLength) return Fail(kErrUnsupportedSealedConnection);
  auto u = net::ParseURL(text);
  if (!u || u->ForceQuery) return Fail(kErrUnsupportedSealedConnection);
  return u;
}

}  // namespace

namespace detail {

bool ValidHost(std::string_view host) {
  if (auto ip = net::ParseAddr(host)) return ip->Zone().empty();
  if (host.empty() || host.size() > 253) return false;
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    if (!ValidLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool LoopbackHost(std::string_view host) {
  if (auto ip = net::ParseAddr(host)) return ip->Zone().empty() && ip->IsLoopback();
  return text::EqualFold(host, "localhost") && host.size() == 9;
}

}  // namespace detail

Result<DSN> Parse(std::string_view text) {
  const Error refuse = kErrUnsupportedSealedConnection;
  auto parsed = ParseBounded(text);
  if (!parsed) return Fail(refuse);
  const net::URL& u = *parsed;
  if (u.Scheme != "postgres" && u.Scheme != "postgresql") return Fail(refuse);
  if (!u.Opaque.empty()) return Fail(refuse);
  if (!u.User || u.User->Username().empty()) return Fail(refuse);
  DSN d;
  d.Host = u.Hostname();
  if (d.Host.empty() || !detail::ValidHost(d.Host)) return Fail(refuse);
  // Any "#" starts a fragment, even an empty one.
  if (!u.Fragment.empty() || text.find('#') != std::string_view::npos) return Fail(refuse);
  if (u.Path.size() < 2 || u.Path.front() != '/') return Fail(refuse);
  d.Database = u.Path.substr(1);
  if (d.Database.find('/') != std::string::npos) return Fail(refuse);
  if (u.Host.find('@') != std::string::npos || u.Host.ends_with(":")) return Fail(refuse);
  d.User = u.User->Username();
  d.Password = u.User->Password().first;
  if (HasControl(d.User) || HasControl(d.Password) || HasControl(d.Database)) return Fail(refuse);

  d.Port = 5432;
  if (std::string port = u.Port(); !port.empty()) {
    long v = 0;
    if (!DecimalIn(port, 1, 65535, v)) return Fail(refuse);
    d.Port = static_cast<std::uint16_t>(v);
  }

  auto query = net::ParseQuery(u.RawQuery);
  if (!query) return Fail(refuse);
  for (const auto& [key, values] : *query) {
    if (key != "sslmode" && key != "connect_timeout") return Fail(refuse);
    if (values.size() != 1 || values.front().empty()) return Fail(refuse);
  }
  d.ConnectTimeout = kDefaultConnectTimeout;
  if (query->Has("connect_timeout")) {
    long v = 0;
    if (!DecimalIn(query->Get("connect_timeout"), 1, 60, v)) return Fail(refuse);
    d.ConnectTimeout = std::chrono::seconds(v);
  }
  const bool loopback = detail::LoopbackHost(d.Host);
  d.SSLMode = query->Get("sslmode");
  if (d.SSLMode.empty() && loopback) d.SSLMode = "disable";
  if (d.SSLMode != "verify-full" && !(d.SSLMode == "disable" && loopback)) return Fail(refuse);
  return d;
}

Result<std::string> WithDefaultTLS(std::string_view text) {
  auto parsed = ParseBounded(text);
  if (!parsed) return Fail(kErrUnsupportedSealedConnection);
  net::URL u = *parsed;
  auto query = net::ParseQuery(u.RawQuery);
  if (!query) return Fail(kErrUnsupportedSealedConnection);
  if (!query->Has("sslmode")) query->Set("sslmode", detail::LoopbackHost(u.Hostname()) ? "disable" : "verify-full");
  u.RawQuery = query->Encode();
  std::string out = u.String();
  if (!Parse(out)) return Fail(kErrUnsupportedSealedConnection);
  return out;
}

Result<std::string> FromFields(std::string_view host, std::string_view user, std::string_view password,
                               std::string_view database) {
  if (HasControl(host) || HasControl(user)) return Fail(kErrUnsupportedSealedConnection);
  net::URL u;
  u.Scheme = "postgres";
  u.User = net::UserPassword(std::string(text::TrimSpace(user)), std::string(password));
  u.Host = std::string(text::TrimSpace(host));
  u.Path = "/" + std::string(database);
  return WithDefaultTLS(u.String());
}

}  // namespace veltrano::pgdsn
