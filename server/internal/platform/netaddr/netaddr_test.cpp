/*
 * Checks the reading of address literals and the public or non-public verdict, each with a table
 * of inputs and expected results. The verdict table parses its addresses with net::ParseAddr
 * directly, so a change to the trimming in Parse cannot disturb it.
 */
#include "server/internal/platform/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace veltrano::netaddr {
namespace {

// Brackets need not match, but a port is not removed: "[::1]:443" loses only its leading bracket,
// and the rest is no address. "[]" shrinks to nothing and is refused like the empty text.
TEST(NetaddrTest, ParseTrimsBlanksAndBracketsAndRefusesNames) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {" [2a01::8] ", true, "2a01::8"},
      {"\t[[2a01::8]]\n", true, "2a01::8"},
      {"5.6.7.8", true, "5.6.7.8"},
      {"[fe80::1%eth0]", true, "fe80::1%eth0"},
      {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"example.com", false, ""},
      {"localhost", false, ""},
      {"", false, ""},
      {"[]", false, ""},
      {"1.2.3.4:80", false, ""},
      {"[::1]:443", false, ""},
  };
  for (const auto& c : cases) {
    auto [addr, ok] = Parse(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr.String(), c.want) << c.text;
    } else {
      EXPECT_FALSE(addr.IsValid()) << c.text;
    }
  }
}

// Many rows stand on both sides of a range edge, so a bound moved by one shows up: 172.15 and
// 172.32 pass, 172.16 and 172.31 do not. 64:ff9b:1::1 is refused because the table holds the whole
// /32, while 64:ff9c::1 lies just past it.
TEST(NetaddrTest, IsPublicFollowsTheRangeTables) {
  struct Case {
    std::string_view addr;
    bool public_;
  };
  const Case cases[] = {
      // Ordinary public addresses, 6to4 and Teredo included.
      {"5.6.7.8", true},
      {"80.1.2.3", true},
      {"2a01::1", true},
      {"2002::1", true},
      {"2001::1", true},
      // Rule edges of the IPv4 table.
      {"0.1.2.3", false},
      {"10.255.0.1", false},
      {"127.0.0.1", false},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"169.254.1.1", false},
      {"169.253.1.1", true},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.0.1.1", false},
      {"192.1.0.1", true},
      {"192.88.99.7", false},
      {"192.88.98.7", true},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.200", false},
      {"198.51.101.1", true},
      {"203.0.113.9", false},
      {"203.0.114.9", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // Mapped addresses are judged as IPv4.
      {"::ffff:10.0.0.1", false},
      {"::ffff:5.6.7.8", true},
      // The IPv6 prefixes.
      {"::1", false},
      {"::", false},
      {"::5.6.7.8", false},
      {"0:ffff::1", false},
      {"64:ff9b::506:708", false},
      {"64:ff9b:1::1", false},
      {"64:ff9c::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      // A zone makes any address non-public.
      {"fe80::1%eth0", false},
      {"2a01::1%3", false},
  };
  for (const auto& c : cases) {
    auto addr = net::ParseAddr(c.addr);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(addr.has_value()) << c.addr;
    EXPECT_EQ(IsPublic(*addr), c.public_) << c.addr;
  }
  // A default-made address is not valid and has no text form for the table.
  EXPECT_FALSE(IsPublic(net::Addr()));
}

}  // namespace
}  // namespace veltrano::netaddr
