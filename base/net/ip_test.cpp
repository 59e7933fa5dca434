/*
 * Checks address, prefix and host:port handling against tables of literal inputs with exact
 * expected text, so a change in wording or canonical form counts as a failure. Good and bad inputs
 * sit in separate tables. The loops assert that a Result holds what the row expects before reading
 * its value or error, and such a failed assertion ends that test, leaving later rows unrun. Many
 * expectations are built with MustParseAddr and MustParsePrefix, so a parser fault can show up in
 * tests of other operations as well. The tests share no state and can run in any order.
 */
#include "base/net/ip.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::net {
namespace {

// Parses each input, compares its printed form and bit length, then parses the printed form again.
// The rows mix text that is already canonical with longer spellings that must shrink to it.
TEST(ParseAddr, CanonicalText) {
  struct Case {
    std::string in, want;
    int bits;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.168.140.255", "192.168.140.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"0:0:0:0:0:0:0:1", "::1", 128},
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", 128},
      {"fd7a:115c::626b:430b", "fd7a:115c::626b:430b", 128},
      {"fd7a:115c:a1e0:ab12:4843:cd96::", "fd7a:115c:a1e0:ab12:4843:cd96::", 128},
      // A single zero group is never shortened to "::".
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b::", "fd7a:115c:a1e0:ab12:4843:cd96:626b:0", 128},
      {"fd7a:115c:a1e0::4843:cd96:626b:430b", "fd7a:115c:a1e0:0:4843:cd96:626b:430b", 128},
      // The longest zero run wins; of equal runs the first.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 128},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"1::", "1::", 128},
      // Mapped IPv4 prints as a dotted quad; the old IPv4-compatible form does not.
      {"::ffff:192.168.140.255", "::ffff:192.168.140.255", 128},
      {"::ffff:c0a8:8cff", "::ffff:192.168.140.255", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128},
      {"::%3", "::%3", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->BitLen(), c.bits);
    // Equality covers family, bytes and zone, so this catches text that looks right but loses one
    // of them, such as a mapped address coming back as plain IPv4.
    EXPECT_EQ(ParseAddr(a->String()).value(), *a);
  }
  EXPECT_EQ(ParseAddr("2001:db8::1").value().StringExpanded(), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// Compares the whole message, including the quoted remainder after "at". That remainder starts
// where parsing stopped, and the "at" part is absent when the fault belongs to the address as a
// whole, as with "1:2".
TEST(ParseAddr, ErrorsNameInputAndPlace) {
  // The remainder does not always start at the offending character: "12345::" is quoted from the
  // start of the oversized group, while "1::2::3" gives ":3" because the first colon of the second
  // pair is already consumed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"bad", "ParseAddr(\"bad\"): unable to parse IP"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"300.0.0.0", "ParseAddr(\"300.0.0.0\"): IPv4 field has value >255"},
      {"010.0.0.1", "ParseAddr(\"010.0.0.1\"): IPv4 field has octet with leading zero"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {".1.2.3", "ParseAddr(\".1.2.3\"): IPv4 field must have at least one digit (at \".1.2.3\")"},
      {"1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")"},
      {"1.2.3.4:80", "ParseAddr(\"1.2.3.4:80\"): unexpected character (at \":80\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"12345::", "ParseAddr(\"12345::\"): each group must have 4 or less digits (at \"12345::\")"},
      {":::1", "ParseAddr(\":::1\"): each colon-separated field must have at least one digit (at \":1\")"},
      {"ffff::g", "ParseAddr(\"ffff::g\"): each colon-separated field must have at least one digit (at \"g\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"1:2", "ParseAddr(\"1:2\"): address string too short"},
      {"1:2:", "ParseAddr(\"1:2:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7:8::", "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least one field of zeros"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the "
       "address (at \"1.2.3.4\")"},
      {"::ffff:1.2.3", "ParseAddr(\"::ffff:1.2.3\"): IPv4 address too short"},
      {"::ffff:192.168.140.bad", "ParseAddr(\"::ffff:192.168.140.bad\"): unexpected character (at \"bad\")"},
      {"1:2x", "ParseAddr(\"1:2x\"): unexpected character, want colon (at \"x\")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto a = ParseAddr(in);
    // On an unexpected success this prints the parsed address and leaves the test before error()
    // is called on a Result that holds none.
    ASSERT_FALSE(a.has_value()) << a->String();
    EXPECT_EQ(a.error().Text(), want);
    EXPECT_EQ(a.error().TypeName(), "netip.parseAddrError");
  }
  EXPECT_THROW(MustParseAddr("bad"), Panic);
}

// A mapped address and its IPv4 counterpart hold the same 16 bytes and differ only in family, so
// these checks fix which operations see through that difference and which do not.
TEST(Addr, MappedForms) {
  const Addr mapped = MustParseAddr("::ffff:1.2.3.4");
  const Addr v4 = MustParseAddr("1.2.3.4");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_FALSE(mapped.Is4());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, v4);  // same bytes, different family
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ(v4.Unmap(), v4);
  // Unmap has to drop the zone as well as change the family, since equality compares zones and v4
  // has none.
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4%eth0").Unmap(), v4);
  EXPECT_FALSE(v4.Is4In6());
  // The last four bytes match those of the mapped address, but the ffff group before them is
  // missing, so this is ordinary IPv6.
  EXPECT_FALSE(MustParseAddr("::1.2.3.4").Is4In6());
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(mapped.As4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_THROW((void)MustParseAddr("::1").As4(), Panic);
  // IPv4 takes no zone.
  EXPECT_EQ(v4.WithZone("eth0").Zone(), "");
  EXPECT_EQ(MustParseAddr("fe80::1").WithZone("eth0").String(), "fe80::1%eth0");
  // The flag starts false, is set by the four-byte call and must be cleared by the three-byte
  // call, so each check proves that FromSlice wrote to it.
  bool ok = false;
  const std::uint8_t four[] = {10, 0, 0, 1};
  EXPECT_EQ(Addr::FromSlice(four, &ok), MustParseAddr("10.0.0.1"));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(Addr::FromSlice(std::span<const std::uint8_t>(four, 3), &ok).IsValid());
  EXPECT_FALSE(ok);
}

// Each row gives the expected answer of six predicates for one address. Private addresses also
// count as global unicast, so the flags are not mutually exclusive.
TEST(Addr, Classification) {
  struct Case {
    std::string in;
    bool loopback, unspecified, private_, link_local, multicast, global;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false},
      {"::", false, true, false, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, false, false, false},
      {"10.0.0.1", false, false, true, false, false, true},
      {"172.16.0.1", false, false, true, false, false, true},
      {"172.31.255.255", false, false, true, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, true},
      {"::ffff:10.0.0.1", false, false, true, false, false, true},
      {"fc00::1", false, false, true, false, false, true},
      {"fd7a:115c::1", false, false, true, false, false, true},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.1", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Addr a = MustParseAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsPrivate(), c.private_);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  // The zero Addr has all-zero bytes, the same as "::", so the predicates must take the family
  // into account to keep it from passing as unspecified.
  const Addr zero;
  EXPECT_FALSE(zero.IsValid() || zero.IsLoopback() || zero.IsUnspecified() || zero.IsPrivate() ||
               zero.IsLinkLocalUnicast() || zero.IsMulticast() || zero.IsGlobalUnicast() || zero.Is4() || zero.Is6());
}

TEST(Addr, OrderAndNeighbours) {
  std::vector<Addr> got = {
      MustParseAddr("fe80::1%eth0"), MustParseAddr("::ffff:1.2.3.4"), MustParseAddr("::1"),
      MustParseAddr("fe80::1"),      MustParseAddr("8.8.8.8"),        Addr(),
      MustParseAddr("::"),           MustParseAddr("1.2.3.4"),        MustParseAddr("255.255.255.255")};
  std::sort(got.begin(), got.end());
  std::vector<std::string> texts;
  for (const auto& a : got) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid IP", "1.2.3.4", "8.8.8.8", "255.255.255.255", "::", "::1",
                                             "::ffff:1.2.3.4", "fe80::1", "fe80::1%eth0"}));
  EXPECT_EQ(MustParseAddr("1.2.3.255").Next(), MustParseAddr("1.2.4.0"));
  EXPECT_EQ(MustParseAddr("1.2.4.0").Prev(), MustParseAddr("1.2.3.255"));
  // The range of IPv4 ends at its own four bytes; a carry must not run on into the mapped prefix
  // stored in front of them.
  EXPECT_FALSE(MustParseAddr("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(MustParseAddr("::").Prev().IsValid());
  // The carry leaves the last 16-bit group: ffff plus one is 1:0.
  EXPECT_EQ(MustParseAddr("::ffff").Next(), MustParseAddr("::1:0"));
}

TEST(Prefix, ParseMaskAndPrint) {
  struct Case {
    std::string in, text, masked;
    int bits;
  };
  // Masking in the middle of a byte or group, by hand: 31 is 00011111, and /12 keeps its top four
  // bits, giving 16. /33 keeps one bit of the third group, turning ffff into 8000. For a mapped
  // address the length counts over 128 bits, so /120 clears just the last byte.
  const std::vector<Case> cases = {
      {"192.168.0.0/16", "192.168.0.0/16", "192.168.0.0/16", 16},
      {"192.168.1.2/16", "192.168.1.2/16", "192.168.0.0/16", 16},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", 32},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0", 0},
      {"172.31.5.6/12", "172.31.5.6/12", "172.16.0.0/12", 12},
      {"::/0", "::/0", "::/0", 0},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32", 32},
      {"2001:db8:ffff::1/33", "2001:db8:ffff::1/33", "2001:db8:8000::/33", 33},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", 120},
      {"1.2.3.4/9", "1.2.3.4/9", "1.0.0.0/9", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // Parsing must keep the host bits as written; they go away only through Masked(), which is
    // checked next.
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_EQ(p->Bits(), c.bits);
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // The constructor has no error to return, so a length beyond the family's 32 bits shows up as an
  // invalid Prefix. PrefixOf reports the same mistake as an error.
  EXPECT_FALSE(Prefix(MustParseAddr("1.2.3.4"), 33).IsValid());
  // Building a Prefix from a zoned address drops the zone silently, whereas ParsePrefix rejects
  // text that contains one.
  EXPECT_EQ(Prefix(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  EXPECT_EQ(MustParseAddr("10.1.2.3").PrefixOf(8).value().String(), "10.0.0.0/8");
  EXPECT_EQ(MustParseAddr("10.1.2.3").PrefixOf(33).error().Text(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").PrefixOf(-1).error().Text(), "negative Prefix bits");
}

TEST(Prefix, ParseErrors) {
  // The limit depends on the family: 33 is too long for IPv4, 129 for IPv6. 9999 reads as a number
  // and is then out of range, but the twenty-digit value does not fit even 64 bits and is reported
  // as bad bits. An address failure is nested inside the prefix message, while the error type
  // stays that of the prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"::1/129", "netip.ParsePrefix(\"::1/129\"): prefix length out of range"},
      {"1.2.3.4/9999", "netip.ParsePrefix(\"1.2.3.4/9999\"): prefix length out of range"},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"1.2.3.4/01", "netip.ParsePrefix(\"1.2.3.4/01\"): bad bits after slash: \"01\""},
      {"1.2.3.4/+8", "netip.ParsePrefix(\"1.2.3.4/+8\"): bad bits after slash: \"+8\""},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"1.2.3.4/8a", "netip.ParsePrefix(\"1.2.3.4/8a\"): bad bits after slash: \"8a\""},
      {"1.2.3.4/99999999999999999999",
       "netip.ParsePrefix(\"1.2.3.4/99999999999999999999\"): bad bits after slash: \"99999999999999999999\""},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"bad/8", "netip.ParsePrefix(\"bad/8\"): ParseAddr(\"bad\"): unable to parse IP"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto p = ParsePrefix(in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), want);
    EXPECT_EQ(p.error().TypeName(), "netip.parsePrefixError");
  }
  // A lone "0" is a valid length; the ban on leading zeros applies only when more digits follow.
  EXPECT_EQ(ParsePrefix("1.2.3.4/0").value().Bits(), 0);
}

// Membership needs the same family, no zone and equal leading bits. A length of 0 leaves no bits
// to compare, so the /0 rows isolate the family rule.
TEST(Prefix, Contains) {
  struct Case {
    std::string prefix, addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.200.0.1", true},        // host bits of the prefix do not matter
      {"10.0.0.0/8", "::ffff:10.1.2.3", false},  // a mapped address is IPv6
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "2001:db8::1%eth0", false},  // zoned addresses are in no prefix
      {"::/0", "fe80::1", true},
      {"::ffff:0.0.0.0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParsePrefix(c.prefix).Contains(MustParseAddr(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  // An invalid Prefix contains nothing, and an invalid address lies in no prefix, not even one of
  // length 0.
  EXPECT_FALSE(Prefix().Contains(MustParseAddr("1.2.3.4")));
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Contains(Addr()));
  EXPECT_TRUE(MustParsePrefix("10.0.0.0/8").Overlaps(MustParsePrefix("10.1.0.0/16")));
  EXPECT_FALSE(MustParsePrefix("10.0.0.0/16").Overlaps(MustParsePrefix("10.1.0.0/16")));
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Overlaps(MustParsePrefix("::/0")));
}

TEST(AddrPort, ParseAndPrint) {
  // The inputs are already canonical, so String() must return them unchanged. Ports 0 and 65535
  // are the two ends of the 16-bit range.
  const std::vector<std::pair<std::string, std::uint16_t>> good = {
      {"1.2.3.4:80", 80},        {"[::1]:8080", 8080},     {"[fe80::1%eth0]:80", 80},
      {"[::ffff:1.2.3.4]:0", 0}, {"1.2.3.4:65535", 65535},
  };
  for (const auto& [in, port] : good) {
    auto ap = ParseAddrPort(in);
    ASSERT_TRUE(ap.has_value()) << in << ": " << ap.error().Text();
    EXPECT_EQ(ap->Port(), port);
    EXPECT_EQ(ap->String(), in);
  }
  EXPECT_EQ(ParseAddrPort("[2001:0db8::0001]:443").value().String(), "[2001:db8::1]:443");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");

  // Brackets must match the family in both directions. "::1:80" would also read as a complete IPv6
  // address, which is why an unbracketed one is refused rather than split at a guess. A failure in
  // the address part keeps ParseAddr's own message with nothing put in front.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:http", "invalid port \"http\" parsing \"1.2.3.4:http\""},
      {"1.2.3.4:-1", "invalid port \"-1\" parsing \"1.2.3.4:-1\""},
      {"[1.2.3.4]:80", "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"::1:80", "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"bad:80", "ParseAddr(\"bad\"): unable to parse IP"},
  };
  for (const auto& [in, want] : bad) {
    auto ap = ParseAddrPort(in);
    ASSERT_FALSE(ap.has_value()) << in;
    EXPECT_EQ(ap.error().Text(), want);
  }
}

TEST(HostPort, SplitHostPort) {
  struct Good {
    std::string in, host, port;
  };
  // Splitting looks at colons and brackets only: service names, zones on plain host names and
  // empty parts pass through unchecked. "[]:80" and ":80" give the same result, so the brackets
  // cannot be recovered from it.
  const std::vector<Good> good = {
      {"localhost:http", "localhost", "http"},
      {"www.google.com:80", "www.google.com", "80"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"[::1]:", "::1", ""},
      {"localhost:", "localhost", ""},
      {":", "", ""},
      {"[]:", "", ""},
  };
  for (const auto& c : good) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  // A port counts only when its colon directly follows the closing bracket, so "[foo]bar:baz" is
  // missing one despite having a colon. Without brackets a second colon is ambiguous and is
  // refused, as in "fe80::1%lo0:80".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"golang.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"localhost%lo0", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo:bar", "missing ']' in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
  };
  for (const auto& [in, why] : bad) {
    auto hp = SplitHostPort(in);
    ASSERT_FALSE(hp.has_value()) << in;
    EXPECT_EQ(hp.error().Text(), Sprintf("address %s: %s", in, why));
    // The concrete error must be reachable from the returned one, so callers can read the bare
    // reason in Err without cutting up the message.
    const auto* ae = errors::As<AddrError>(hp.error());
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Err, why);
  }
  // With an empty address the message drops its "address ...: " prefix, so this case cannot share
  // the format used in the loop.
  EXPECT_EQ(SplitHostPort("").error().Text(), "missing port in address");
}

// Joining and then splitting must give back the same host and port. This holds for these hosts
// because none contains a bracket.
TEST(HostPort, JoinHostPortRoundTrips) {
  // A colon in the host is what triggers brackets; a zone alone does not, as "localhost%lo0"
  // shows. An empty port still leaves the trailing colon, without which the split would report a
  // missing port.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "0", ":0"},
      {"host", "80", "host:80"},
      {"::1", "80", "[::1]:80"},
      {"fe80::1%lo0", "80", "[fe80::1%lo0]:80"},
      {"localhost%lo0", "80", "localhost%lo0:80"},
      {"127.0.0.1", "", "127.0.0.1:"},
  };
  for (const auto& [host, port, want] : cases) {
    EXPECT_EQ(JoinHostPort(host, port), want);
    auto back = SplitHostPort(want);
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, port);
  }
}

}  // namespace
}  // namespace veltrano::net
