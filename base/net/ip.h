// IP addresses, prefixes and address:port pairs with the parsing rules, canonical text and error
// texts of Go's net/netip, plus net.SplitHostPort and net.JoinHostPort.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::net {

// ParseAddr's failure ("netip.parseAddrError"): ParseAddr("in"): msg (at "rest").
class ParseAddrError : public ErrorNode {
 public:
  ParseAddrError(std::string in, std::string msg, std::string at = "")
      : in_(std::move(in)), msg_(std::move(msg)), at_(std::move(at)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "netip.parseAddrError"; }

 private:
  std::string in_, msg_, at_;
};

// ParsePrefix's failure ("netip.parsePrefixError"): netip.ParsePrefix("in"): msg.
class ParsePrefixError : public ErrorNode {
 public:
  ParsePrefixError(std::string in, std::string msg) : in_(std::move(in)), msg_(std::move(msg)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "netip.parsePrefixError"; }

 private:
  std::string in_, msg_;
};

// SplitHostPort's failure ("*net.AddrError"): "address <addr>: <err>".
class AddrError : public ErrorNode {
 public:
  AddrError(std::string err, std::string addr) : Err(std::move(err)), Addr(std::move(addr)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*net.AddrError"; }

  std::string Err;
  std::string Addr;
};

// An IPv4 or IPv6 address (with an optional zone), or the zero value, which is no address.
class Addr {
 public:
  Addr() = default;

  static Addr From4(std::array<std::uint8_t, 4> b);
  static Addr From16(std::array<std::uint8_t, 16> b);
  // 4 or 16 bytes; anything else gives the zero Addr and false.
  static Addr FromSlice(std::span<const std::uint8_t> b, bool* ok = nullptr);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return kind_ != Kind::Invalid; }
  // 0, 32 or 128.
  int BitLen() const;
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 form of a mapped address (zone dropped); other addresses unchanged.
  Addr Unmap() const;
  const std::string& Zone() const { return zone_; }
  // The address with the zone replaced; IPv4 and invalid addresses are returned unchanged.
  Addr WithZone(std::string zone) const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // The 4 bytes of an IPv4 (or mapped) address; panics for other addresses, as As4 does.
  std::array<std::uint8_t, 4> As4() const;
  // The 16-byte form (IPv4 as mapped).
  std::array<std::uint8_t, 16> As16() const { return bytes_; }

  // The address masked to its first bits, as a Prefix; errors for bits out of range.
  Result<class Prefix> PrefixOf(int bits) const;
  // Neighbours; the zero Addr past either end.
  Addr Next() const;
  Addr Prev() const;

  // "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0"; "invalid IP" for the zero value.
  std::string String() const;
  // As String, with IPv6 written in full: eight groups of four digits, no "::".
  std::string StringExpanded() const;

  // Orders by family (invalid, v4, v6), then bytes, then zone.
  int Compare(const Addr& other) const;
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) { return a.Compare(b) <=> 0; }

 private:
  enum class Kind : std::uint8_t { Invalid, V4, V6 };
  friend class Prefix;

  Kind kind_ = Kind::Invalid;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 kept in mapped form in the last 4 bytes
  std::string zone_;
};

// Parses an IPv4 dotted quad or an IPv6 address with an optional zone ("fe80::1%eth0").
Result<Addr> ParseAddr(std::string_view s);
// As ParseAddr; panics on an error (for constants).
Addr MustParseAddr(std::string_view s);

// An address with a prefix length; not masked unless Masked() is asked for.
class Prefix {
 public:
  Prefix() = default;
  // An invalid Prefix when bits is out of range for the address; the zone is dropped.
  Prefix(const Addr& ip, int bits);

  const Addr& addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == ip_.BitLen(); }
  // ip lies in the prefix: same family, no zone, leading bits equal. Mapped addresses are IPv6.
  bool Contains(const Addr& ip) const;
  bool Overlaps(const Prefix& o) const;
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr ip_;
  int bits_ = -1;
};

// Parses "addr/bits" (no zone, bits in decimal without sign or leading zero).
Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

// An address and a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr ip, std::uint16_t port) : ip_(std::move(ip)), port_(port) {}

  const Addr& addr() const { return ip_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80"; "invalid AddrPort" for the zero value.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
    return a.port_ <=> b.port_;
  }

 private:
  Addr ip_;
  std::uint16_t port_ = 0;
};

// Parses "1.2.3.4:80" or "[::1]:80" (brackets required for IPv6 and refused for IPv4).
Result<AddrPort> ParseAddrPort(std::string_view s);

// Splits "host:port", "[host]:port" or "[host%zone]:port"; "host:" gives an empty port.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with brackets when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace veltrano::net
