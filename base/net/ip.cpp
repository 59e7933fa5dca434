#include "base/net/ip.h"

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::net {

namespace {

// at is the rest of the text from where parsing stopped; left empty, the message has no "(at ...)"
// part. All text is copied, so the error may outlive the input.
Error AddrErr(std::string_view in, std::string msg, std::string_view at = {}) {
  return MakeError<ParseAddrError>(std::string(in), std::move(msg), std::string(at));
}

// Reads the dotted quad in[off:end] into fields; errors name the whole input.
Error ParseIPv4Fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* fields) {
  int val = 0;
  int pos = 0;
  int dig_len = 0;
  const std::string_view s = in.substr(off, end - off);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Refuses a second digit after a first 0, so "01" fails while a plain "0" passes.
      if (dig_len == 1 && val == 0) return AddrErr(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++dig_len;
      // Testing after each digit keeps val at 2559 or less (255 * 10 + 9), so long digit runs
      // cannot overflow it.
      if (val > 255) return AddrErr(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Covers a leading dot, a trailing dot and two dots in a row. As a trailing dot fails here,
      // the last field is known to have a digit once the loop ends.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrErr(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return AddrErr(in, "IPv4 address too long");
      fields[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return AddrErr(in, "unexpected character", s.substr(i));
    }
  }
  // pos counts the dots, and four fields need three. Empty input also ends here.
  if (pos < 3) return AddrErr(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(val);
  return {};
}

Result<Addr> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> f{};
  if (Error err = ParseIPv4Fields(s, 0, s.size(), f.data())) return Fail(err);
  return Addr::From4(f);
}

// Fills ip from the left, two bytes per group, and notes in ellipsis where "::" stood. Once the
// text is used up, the bytes after that point move to the end and the gap is zeroed.
Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off at the first '%' before any group is read, so it may contain any
  // characters, even another '%'.
  if (const std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(AddrErr(in, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  // A leading "::" is taken here because the loop expects each round to start with a digit; a
  // single leading colon therefore fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(std::string(zone));
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      // off counts from 0, so this rejects the fifth digit of a group, before acc can outgrow 32
      // bits.
      if (off > 3) return Fail(AddrErr(in, "each group must have 4 or less digits", s));
      if (acc > 0xffff) return Fail(AddrErr(in, "IPv6 field has value >=2^16", s));
    }
    // Also catches ":::", where a colon is left over after the "::" has been taken.
    if (off == 0) return Fail(AddrErr(in, "each colon-separated field must have at least one digit", s));

    if (off < s.size() && s[off] == '.') {
      // A trailing dotted quad fills the last four bytes.
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrErr(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(AddrErr(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // s is always a tail of the address part, so the quad starts s.size() before the end, once
      // the zone and its '%' are taken off. It is read again from its first digit, because acc has
      // read those digits as hex.
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(err);
      // Emptying s marks the input as used up; otherwise the trailing-garbage check below would
      // reject the address.
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrErr(in, "unexpected character, want colon", s));
    // Rejects a lone colon at the end, as in "1:". "1::" passes, since two characters are left.
    if (s.size() == 1) return Fail(AddrErr(in, "colon must be followed by more characters", s));
    s = s.substr(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrErr(in, "multiple :: in address", s));
      ellipsis = i;
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when all 16 bytes are full, as with a ninth group.
  if (!s.empty()) return Fail(AddrErr(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrErr(in, "address string too short"));
    const int n = 16 - i;
    // For "1::2", i is 4, ellipsis is 2 and n is 12: bytes 3 and 2 move to 15 and 14, then bytes 2
    // to 13 are cleared. Going downwards keeps a byte from being overwritten before it has moved
    // when the ranges overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // In 1:2:3:4:5:6:7::8 the eight groups already fill the address, leaving nothing for "::" to
    // stand for.
    return Fail(AddrErr(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::From16(ip).WithZone(std::string(zone));
}

void AppendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

// With pad all four digits are written. Without it leading zeros are skipped but inner ones stay,
// so 0x0a0b gives "a0b", and the shift == 0 test makes zero print as "0".
void AppendHex16(std::string& out, unsigned v, bool pad) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = pad;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 15;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

// Reads bytes 12 to 15 whatever the kind, so it suits IPv4 and mapped addresses only.
std::string Dotted(const std::array<std::uint8_t, 16>& b) {
  std::string s;
  for (int k = 12; k < 16; ++k) {
    if (k > 12) s.push_back('.');
    AppendDecimal(s, b[k]);
  }
  return s;
}

// Keeps the first bits of b, clearing the rest.
std::array<std::uint8_t, 16> Mask(std::array<std::uint8_t, 16> b, int bits) {
  for (int k = 0; k < 16; ++k) {
    // The number of bits to keep in byte k, held between 0 and 8. For bits = 100, bytes 0 to 11
    // stay whole, byte 12 keeps 4 bits (mask 0xf0) and the rest become 0.
    const int keep = std::min(std::max(bits - 8 * k, 0), 8);
    b[k] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return b;
}

// Empty text counts as no digits, so callers need no separate check for a missing number.
bool IsAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string ParseAddrError::Message() const {
  std::string s = "ParseAddr(" + Quote(in_) + "): " + msg_;
  if (!at_.empty()) s += " (at " + Quote(at_) + ")";
  return s;
}

std::string ParsePrefixError::Message() const { return "netip.ParsePrefix(" + Quote(in_) + "): " + msg_; }

// Addr is a text field here, not the class. With it set, the result reads like "address host:
// missing port in address".
std::string AddrError::Message() const { return Addr.empty() ? Err : "address " + Addr + ": " + Err; }

Addr Addr::From4(std::array<std::uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::V4;
  // The ff ff marker gives an IPv4 address the same bytes as its mapped IPv6 form; Dotted, Unmap
  // and the 96-bit offset rely on this layout.
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  for (int k = 0; k < 4; ++k) a.bytes_[12 + k] = b[k];
  return a;
}

Addr Addr::From16(std::array<std::uint8_t, 16> b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.bytes_ = b;
  return a;
}

// Only lengths 4 and 16 are accepted, and ok may be null. Sixteen bytes always give an IPv6
// address, even in mapped form; call Unmap to get IPv4.
Addr Addr::FromSlice(std::span<const std::uint8_t> b, bool* ok) {
  if (ok) *ok = true;
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return From16(a);
  }
  if (ok) *ok = false;
  return {};
}

Addr Addr::IPv6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::V4: return 32;
    case Kind::V6: return 128;
    default: return 0;
  }
}

bool Addr::Is4In6() const {
  // The kind has to be tested first, because a plain IPv4 address has the same bytes and would
  // pass the checks below.
  if (kind_ != Kind::V6) return false;
  for (int k = 0; k < 10; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// The result is built anew from four bytes, so a zone on the mapped address is lost.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

Addr Addr::WithZone(std::string zone) const {
  // Only IPv6 addresses carry a zone; for other kinds the argument is ignored without an error.
  if (kind_ != Kind::V6) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::IsLoopback() const {
  const Addr ip = Unmap();
  // All of 127/8 is loopback for IPv4, but just ::1 for IPv6. Bytes alone are compared, so a zone
  // makes no difference.
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    return ip.bytes_ == one;
  }
  return false;
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsPrivate() const {
  const Addr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) {
    // RFC 1918: 10/8, 172.16/12, 192.168/16.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  if (ip.Is6()) return (b[0] & 0xfe) == 0xfc;  // RFC 4193 fc00::/7
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  const Addr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 169 && b[13] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  const Addr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 224 && b[13] == 0 && b[14] == 0;
  // The low four bits of the second byte are the scope, 2 being link-local. The flag bits above
  // are ignored, so ff02 and ff12 both match.
  if (ip.Is6()) return b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::IsMulticast() const {
  const Addr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return (b[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return b[0] == 0xff;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const Addr ip = Unmap();
  // As package net: private IPv4 and ULA IPv6 still count as global unicast.
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

// Throws for an invalid address and for IPv6 that is not mapped, so check the kind before calling.
std::array<std::uint8_t, 4> Addr::As4() const {
  if (kind_ == Kind::V4 || Is4In6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  if (kind_ == Kind::Invalid) throw Panic("As4 called on IP zero value");
  throw Panic("As4 called on IPv6 address");
}

// A negative length fails for every kind. An invalid address otherwise gives an empty Prefix
// without an error, however large bits is.
Result<Prefix> Addr::PrefixOf(int bits) const {
  if (bits < 0) return Fail(errors::New("negative Prefix bits"));
  int effective = bits;
  switch (kind_) {
    case Kind::Invalid: return Prefix();
    case Kind::V4:
      if (bits > 32) return Fail(errors::New("prefix length " + std::to_string(bits) + " too large for IPv4"));
      effective += 96;
      break;
    case Kind::V6:
      if (bits > 128) return Fail(errors::New("prefix length " + std::to_string(bits) + " too large for IPv6"));
      break;
  }
  Addr masked = *this;
  masked.bytes_ = Mask(bytes_, effective);
  return Prefix(masked, bits);
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr a = *this;
  const int low = Is4() ? 12 : 0;
  for (int k = 15; k >= low; --k) {
    if (++a.bytes_[k] != 0) return a;
  }
  return {};  // wrapped past the last address
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  Addr a = *this;
  const int low = Is4() ? 12 : 0;
  for (int k = 15; k >= low; --k) {
    if (a.bytes_[k]-- != 0) return a;
  }
  return {};
}

std::string Addr::String() const {
  if (kind_ == Kind::Invalid) return "invalid IP";
  if (kind_ == Kind::V4) return Dotted(bytes_);
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + Dotted(bytes_);
  } else {
    auto group = [&](int g) {
      const auto i = 2 * static_cast<std::size_t>(g);
      return static_cast<unsigned>(bytes_[i] << 8 | bytes_[i + 1]);
    };
    // The longest run of two or more zero groups becomes "::"; the first wins a tie (RFC 5952).
    int zero_start = -1, zero_len = 0;
    for (int g = 0; g < 8; ++g) {
      int j = g;
      while (j < 8 && group(j) == 0) ++j;
      if (j - g >= 2 && j - g > zero_len) {
        zero_start = g;
        zero_len = j - g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zero_start) {
        out += "::";
        // Jumps to the first group after the zeros, which is printed without another colon. In
        // 2001:db8::1 the run starts at group 2 with length 5, so g becomes 7. A run that reaches
        // the end leaves no group to print.
        g += zero_len;
        if (g >= 8) break;
      } else if (g > 0) {
        out.push_back(':');
      }
      AppendHex16(out, group(g), false);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::string Addr::StringExpanded() const {
  if (kind_ != Kind::V6) return String();
  std::string out;
  for (std::size_t g = 0; g < 8; ++g) {
    if (g > 0) out.push_back(':');
    AppendHex16(out, static_cast<unsigned>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]), true);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

int Addr::Compare(const Addr& other) const {
  if (int d = BitLen() - other.BitLen(); d != 0) return d < 0 ? -1 : 1;
  if (auto c = bytes_ <=> other.bytes_; std::is_neq(c)) return std::is_lt(c) ? -1 : 1;
  if (auto c = zone_ <=> other.zone_; std::is_neq(c)) return std::is_lt(c) ? -1 : 1;
  return 0;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (const char c : s) {
    if (c == '.') return ParseIPv4(s);
    if (c == ':') return ParseIPv6(s);
    if (c == '%') return Fail(AddrErr(s, "missing IPv6 address"));
  }
  return Fail(AddrErr(s, "unable to parse IP"));
}

Addr MustParseAddr(std::string_view s) {
  auto a = ParseAddr(s);
  if (!a) throw Panic(a.error());
  return *a;
}

Prefix::Prefix(const Addr& ip, int bits) : ip_(ip.WithZone("")), bits_(bits) {
  if (bits < 0 || bits > ip.BitLen()) bits_ = -1;
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty()) return false;
  if (ip_.BitLen() == 0 || ip.BitLen() != ip_.BitLen()) return false;
  const int offset = ip.Is4() ? 96 : 0;
  return Mask(ip.bytes_, offset + bits_) == Mask(ip_.bytes_, offset + bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (ip_.BitLen() != o.ip_.BitLen()) return false;
  const int offset = ip_.Is4() ? 96 : 0;
  const int bits = offset + std::min(bits_, o.bits_);
  return Mask(ip_.bytes_, bits) == Mask(o.ip_.bytes_, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto m = ip_.PrefixOf(bits_);
  return m ? *m : Prefix();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return ip_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail(MakeError<ParsePrefixError>(std::string(s), "no '/'"));
  }
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return Fail(MakeError<ParsePrefixError>(std::string(s), ip.error().Text()));
  // Has to be refused here, since the Prefix constructor would drop the zone without a word.
  if (ip->Is6() && !ip->Zone().empty()) {
    return Fail(MakeError<ParsePrefixError>(std::string(s), "IPv6 zones cannot be present in a prefix"));
  }
  const std::string_view bits_str = s.substr(slash + 1);
  // A sign or a leading zero is refused; the digits must be plain decimal.
  const auto bad_bits = [&] {
    return Fail(MakeError<ParsePrefixError>(std::string(s), "bad bits after slash: " + Quote(bits_str)));
  };
  // "08" and "+8" fail the first test, and an empty length fails IsAllDigits. A single "0" is
  // allowed.
  if ((bits_str.size() > 1 && (bits_str[0] < '1' || bits_str[0] > '9')) || !IsAllDigits(bits_str)) {
    return bad_bits();
  }
  // Beyond an int64 the text is not a number at all (as Atoi says), not merely out of range.
  std::uint64_t value = 0;
  for (const char c : bits_str) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is rearranged so that it is tested before the multiplication, which therefore
    // cannot overflow.
    if (value > (0x7fffffffffffffffULL - d) / 10) return bad_bits();
    value = value * 10 + d;
  }
  if (value > static_cast<std::uint64_t>(ip->BitLen())) {
    return Fail(MakeError<ParsePrefixError>(std::string(s), "prefix length out of range"));
  }
  const int bits = static_cast<int>(value);
  return Prefix(*ip, bits);
}

Prefix MustParsePrefix(std::string_view s) {
  auto p = ParsePrefix(s);
  if (!p) throw Panic(p.error());
  return *p;
}

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  if (ip_.Is4()) return ip_.String() + ":" + std::to_string(port_);
  return "[" + ip_.String() + "]:" + std::to_string(port_);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // Splits at the last colon, as an IPv6 address has colons of its own.
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(errors::New("not an ip:port"));
  std::string_view ip = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Fail(errors::New("no IP"));
  if (port.empty()) return Fail(errors::New("no port"));
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail(errors::New("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned long value = 0;
  bool port_ok = IsAllDigits(port);
  for (std::size_t k = 0; port_ok && k < port.size(); ++k) {
    value = value * 10 + static_cast<unsigned>(port[k] - '0');
    // Stops at the first digit that passes 65535, so value cannot overflow however long the port
    // is.
    if (value > 0xffff) port_ok = false;
  }
  if (!port_ok) return Fail(errors::New("invalid port " + Quote(port) + " parsing " + Quote(s)));
  auto addr = ParseAddr(ip);
  if (!addr) return Fail(addr.error());
  if (v6 && addr->Is4()) {
    return Fail(errors::New("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses"));
  }
  if (!v6 && addr->Is6()) {
    return Fail(errors::New("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets"));
  }
  return AddrPort(*addr, static_cast<std::uint16_t>(value));
}

// The port is not checked: it may be a name or empty, so "host:" gives an empty port.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  auto fail = [&](const char* why) { return Fail(MakeError<AddrError>(why, std::string(hostport))); };

  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // Text follows the bracket. "[::1]:80:90" has a colon there and so too many of them;
    // "[::1]x:80" has no port where one belongs.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    // j and k make the searches below skip the one legal pair of brackets. For "[::1]:80", j is 1
    // and k is 5, so any bracket found from there is a stray one.
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// Brackets are added whenever the host has a colon, so SplitHostPort can find the port again. Pass
// the host without brackets, or they are doubled.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace veltrano::net
