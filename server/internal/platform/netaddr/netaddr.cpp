/*
 * Reads address literals and decides whether an address is public. Parse only strips blanks and
 * brackets before the library parser; IsPublic turns down invalid and zoned addresses first, then
 * judges IPv4 by octet rules and other IPv6 addresses against a prefix table.
 */
#include "server/internal/platform/netaddr/netaddr.h"

#include <array>

#include "base/text.h"

namespace veltrano::netaddr {

namespace {

// Non-public IPv6 ranges; the whole NAT64 /32 and the whole first /16 (unspecified, loopback and the
// IPv4-compatible forms) are meant.
const std::array<net::Prefix, 7>& NonPublicIPv6() {
  static const std::array<net::Prefix, 7> table = {
      net::MustParsePrefix("2001:db8::/32"), net::MustParsePrefix("64:ff9b::/32"), net::MustParsePrefix("fc00::/7"),
      net::MustParsePrefix("fe80::/10"),     net::MustParsePrefix("fec0::/10"),    net::MustParsePrefix("ff00::/8"),
      net::MustParsePrefix("::/16"),
  };
  return table;
}

bool IsPublicIPv4(const std::array<std::uint8_t, 4>& o) {
  const int a = o[0], b = o[1], c = o[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && (b == 168 || b == 0)) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

}  // namespace

std::pair<net::Addr, bool> Parse(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  auto addr = net::ParseAddr(s);
  if (!addr) return {net::Addr(), false};
  return {*addr, true};
}

bool IsPublic(const net::Addr& addr) {
  if (!addr.IsValid()) return false;
  if (addr.Is6() && !addr.Zone().empty()) return false;
  if (addr.Is4() || addr.Is4In6()) return IsPublicIPv4(addr.As4());
  for (const auto& p : NonPublicIPv6())
    if (p.Contains(addr)) return false;
  return true;
}

}  // namespace veltrano::netaddr
