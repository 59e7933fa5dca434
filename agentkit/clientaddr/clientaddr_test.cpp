/*
 * Checks the choice of client address with a table of peer, header and hop count, and the joining
 * of header lines.
 */
#include "agentkit/clientaddr/clientaddr.h"

#include <gtest/gtest.h>

namespace veltrano::clientaddr {
namespace {

TEST(ClientAddress, PeerAndForwardedEntries) {
  struct Case {
    const char* remote;
    const char* forwarded;
    int hops;
    const char* want;
  };
  // The first three rows raise the hop count from 1 to 3 over two entries; the third asks for more
  // hops than there are entries and gets the leftmost. A host name, the empty entry after a
  // trailing comma and an address with a zone fall back to the peer. Hop counts of 0 and -1 ignore
  // the header, even when there is no peer to use.
  const Case cases[] = {
      {"192.0.2.1:4000", "203.0.113.7, 10.0.0.2", 1, "10.0.0.2"},
      {"192.0.2.1:4000", "203.0.113.7, 10.0.0.2", 2, "203.0.113.7"},
      {"192.0.2.1:4000", "203.0.113.7, 10.0.0.2", 3, "203.0.113.7"},
      {"[2001:db8::1]:5000", "203.0.113.7", 0, "2001:db8::1"},
      {"[2001:DB8:0:0::1]:5000", "", 1, "2001:db8::1"},
      {"192.0.2.1:4000", "proxy.local", 1, "192.0.2.1"},
      {"192.0.2.1:4000", "203.0.113.7,", 1, "192.0.2.1"},
      {"192.0.2.1:4000", "  ::ffff:203.0.113.9  ", 1, "203.0.113.9"},
      {"[::ffff:192.0.2.5]:80", "", 0, "192.0.2.5"},
      {"192.0.2.1", "", 0, "192.0.2.1"},
      {"[fe80::1%eth0]:80", "", 0, "unknown"},
      {"192.0.2.1:4000", "fe80::1%eth0", 1, "192.0.2.1"},
      {"peer.local:80", "", 0, "unknown"},
      {"", "", 0, "unknown"},
      {"", "203.0.113.7", 0, "unknown"},
      {"", "203.0.113.7", -1, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(c.remote, c.forwarded, c.hops), c.want)
        << c.remote << " | " << c.forwarded << " | " << c.hops;
  }
}

TEST(ForwardedFor, JoinsHeaderLines) {
  EXPECT_EQ(ForwardedFor({}), "");
  EXPECT_EQ(ForwardedFor({"203.0.113.7, 10.0.0.1", "10.0.0.2"}), "203.0.113.7, 10.0.0.1,10.0.0.2");
  // Lines joined this way count their entries as one list.
  EXPECT_EQ(ClientAddress("192.0.2.1:1", ForwardedFor({"203.0.113.7", "10.0.0.2"}), 2), "203.0.113.7");
}

}  // namespace
}  // namespace veltrano::clientaddr
