/*
 * Checks the DNS parser, the interface filter and the multicast transport, using wire bytes built
 * by hand and sockets on loopback. The small byte builders assemble messages for parseDNSMessage,
 * whose error text, record count and decoded fields are then compared. The transport tests replace
 * both the destinations and the interface list, so Query talks to responder peers, each of which
 * serves one query from its own thread on a port the kernel picked. A responder has to exist
 * before its address goes into Destinations and must outlive the Query call. The window test
 * measures real time, so it needs at least four seconds.
 */
#include "devices/printer/dns.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

using namespace std::chrono_literals;

// Takes ints so that values such as 0x84 and characters can share one list; each is narrowed to a
// single byte. Appending one char at a time keeps embedded zeros, at which a string built from a
// plain C literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A header with the given counts (response flag set).
std::string header(int qd, int an) { return bytes({0, 0, 0x84, 0, 0, qd, 0, an, 0, 0, 0, 0}); }

// An answer record owned by "a." of the type, class and rdata.
std::string record(int type, int cls, const std::string& rdata) {
  // After the 3-byte owner name come type, class, a TTL of 120 and the rdata length. Type and
  // class are split high byte first, so a class of 0x8001 becomes 0x80, 0x01. The high byte of the
  // length is fixed at 0, so rdata must stay below 256 bytes.
  return bytes({1, 'a', 0, type >> 8, type & 0xFF, cls >> 8, cls & 0xFF, 0, 0, 0, 120, 0,
                static_cast<int>(rdata.size())}) +
         rdata;
}

// Each case pairs a broken message with its exact error text and the number of records that
// survive. Positions in the texts count from the start of the message, so the first byte after the
// header is 12. A bad name in a question or in PTR rdata gets a prefix saying where it stood.
TEST(DNSMessage, MalformedInputFailsWithItsPosition) {
  std::string loop;  // 128 labels "x", then a pointer back to the first: the 129th label fails.
  for (int i = 0; i < 128; ++i) loop += bytes({1, 'x'});
  loop += bytes({0xC0, 12});
  // 128 labels closed by a root byte instead of a pointer. This name must parse at the end of the
  // test, which pins the limit: 128 labels pass, the 129th fails.
  std::string exact;
  for (int i = 0; i < 128; ++i) exact += bytes({1, 'x'});
  exact += bytes({0});
  // "A of 5 bytes" announces two answers and expects 1 record, because the good one before the
  // fault is kept. "rdata past the message" keeps the header (12 bytes), the owner name (3) and
  // type, class and TTL (8), then writes its own length of 9 followed by a single byte.
  const struct {
    const char* what;
    std::string message;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"11 bytes", std::string(11, '\0'), "printer: malformed DNS message: 11 bytes is shorter than a header", 0},
      {"question past the end", header(1, 0) + bytes({1, 'a', 0, 0, 12}),
       "printer: malformed DNS message: question 0 ends past the message", 0},
      {"pointer to itself", header(1, 0) + bytes({0xC0, 12, 0, 12, 0, 1}),
       "question 0: printer: malformed DNS message: compression pointer at 12 aims at 12, not backwards", 0},
      {"pointer to a later byte", header(1, 0) + bytes({0xC0, 14, 0, 0, 12, 0, 1}),
       "question 0: printer: malformed DNS message: compression pointer at 12 aims at 14, not backwards", 0},
      {"label loop", header(1, 0) + loop + bytes({0, 12, 0, 1}),
       "question 0: printer: malformed DNS message: name has more than 128 labels", 0},
      {"reserved 0x40", header(1, 0) + bytes({0x40, 0, 0, 0, 0}),
       "question 0: printer: malformed DNS message: reserved label type 0x40", 0},
      {"reserved 0x80", header(1, 0) + bytes({0x80, 0, 0, 0, 0}),
       "question 0: printer: malformed DNS message: reserved label type 0x80", 0},
      {"A of 5 bytes", header(0, 2) + record(1, 1, bytes({1, 2, 3, 4})) + record(1, 1, bytes({1, 2, 3, 4, 5})),
       "printer: malformed DNS message: A rdata is 5 bytes, want 4", 1},
      {"AAAA of 4 bytes", header(0, 1) + record(28, 1, bytes({1, 2, 3, 4})),
       "printer: malformed DNS message: AAAA rdata is 4 bytes, want 16", 0},
      {"SRV of 6 bytes", header(0, 1) + record(33, 1, bytes({0, 0, 0, 0, 2, 0x77})),
       "printer: malformed DNS message: SRV rdata is 6 bytes", 0},
      {"TXT past its rdata", header(0, 1) + record(16, 1, bytes({4, 'a', 'b', 'c'})),
       "printer: malformed DNS message: TXT string runs past its rdata", 0},
      {"rdata past the message", (header(0, 1) + record(16, 1, "")).substr(0, 12 + 3 + 8) + bytes({0, 9, 1}),
       "printer: malformed DNS message: rdata of 9 bytes runs past the message", 0},
      {"record header cut", header(0, 1) + bytes({1, 'a', 0, 0, 1}),
       "printer: malformed DNS message: record header ends past the message", 0},
      {"truncated pointer", header(0, 1) + bytes({0xC0}),
       "printer: malformed DNS message: truncated compression pointer", 0},
      {"PTR name past the end", header(0, 1) + record(12, 1, bytes({3, 'a'})),
       "PTR rdata: printer: malformed DNS message: label runs past the end of the message", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const dnsMessage m = parseDNSMessage(c.message);
    EXPECT_TRUE(errors::Is(m.err, kErrMalformedDNS));
    EXPECT_EQ(m.err.Text(), c.text);
    EXPECT_EQ(m.records.size(), c.records);
  }
  const dnsMessage ok = parseDNSMessage(header(1, 0) + exact + bytes({0, 12, 0, 1}));
  EXPECT_FALSE(ok.err) << ok.err.Text();
}

// The records refer back to each other by byte offset, so resizing any piece shifts the targets of
// the pointers that aim past it.
TEST(DNSMessage, DecodesRecordsAndFollowsPointers) {
  // PTR "_ipp._tcp.local." -> "VT Label" + pointer; SRV target by pointer; TXT; NSEC kept bare.
  std::string m = bytes({0, 0, 0x84, 0, 0, 0, 0, 5, 0, 0, 0, 0});
  m += bytes({4, '_', 'i', 'p', 'p', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0});  // at 12
  m += bytes({0, 12, 0, 1, 0, 0, 0, 10, 0, 11, 8, 'V', 'T', ' ', 'L', 'a', 'b', 'e', 'l', 0xC0, 12});
  // 12 header bytes, 17 of owner name and 10 of type, class, TTL and length put the PTR rdata at
  // 39. Its label takes 1 + 8 bytes, so instance + 9 = 48 is the pointer that ends it. The SRV
  // target therefore reaches offset 12 through two pointers in a row.
  const std::size_t instance = 12 + 17 + 10;  // the PTR rdata start
  m += bytes({0xC0, static_cast<int>(instance),    0, 33, 0x80, 1, 0, 0, 0, 10, 0, 8, 0, 0, 0, 0, 2, 0x77,
              0xC0, static_cast<int>(instance + 9)});
  m += bytes({0xC0, static_cast<int>(instance), 0, 16, 0x80, 1, 0, 0, 0, 10, 0, 5, 3, 'a', 'b', 'c', 0});
  m += bytes({0xC0, 12, 0, 47, 0, 1, 0, 0, 0, 10, 0, 2, 0, 0});
  m += bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 169, 254, 10, 1});
  const dnsMessage r = parseDNSMessage(m);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.response);
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[0].Ptr.String(), "VT Label._ipp._tcp.local.");
  EXPECT_EQ(r.records[1].Name.String(), "VT Label._ipp._tcp.local.");
  // The cache-flush bit 0x8000 is still set here, so code that compares classes has to allow for
  // it.
  EXPECT_EQ(r.records[1].Class, 0x8001);
  // The port bytes 2 and 0x77 give 2 * 256 + 119 = 631.
  EXPECT_EQ(r.records[1].Srv.Port, 631);
  EXPECT_EQ(r.records[1].Srv.Target.String(), "_ipp._tcp.local.");
  // The 5 rdata bytes are a length of 3 with "abc" and a length of 0; the zero-length string stays
  // as an entry of its own.
  EXPECT_EQ(r.records[2].Txt, (std::vector<std::string>{"abc", ""}));
  // The rdata of type 47 is stepped over rather than rejected, so the A record after it still
  // decodes.
  EXPECT_EQ(r.records[3].Type, 47);
  EXPECT_EQ(r.records[3].TTL, 10u);
  EXPECT_EQ(r.records[4].Addr, net::MustParseAddr("169.254.10.1"));
}

TEST(DNSMessage, NameText) {
  // A dot inside one label is escaped so that the text cannot be mistaken for two labels. Numeric
  // escapes are decimal: 0xC3 becomes 195 and 0xA9 becomes 169, so one two-byte UTF-8 letter
  // yields two escapes.
  EXPECT_EQ((dnsName{{"a.b"}}).String(), "a\\.b.");
  EXPECT_EQ((dnsName{{"\x07"}}).String(), "\\007.");
  EXPECT_EQ((dnsName{{"x\\y", "\xC3\xA9"}}).String(), "x\\\\y.\\195\\169.");
  EXPECT_EQ(dnsName{}.String(), ".");
}

// The first five interfaces differ only in their addresses; the other four each have one
// unsuitable flag. A link-local IPv4 address is enough to be kept, a link-local IPv6 address alone
// is not, and "global6" passes on its second address.
TEST(MulticastInterfaces, KeepsOnlyThoseWorthQuerying) {
  auto iface = [](std::string name, std::vector<net::Addr> addrs) {
    // Filled by position: Up, Multicast, Loopback, PointToPoint. Reordering these bools in
    // netInterface would still compile but change what the tests describe.
    return netInterface{std::move(name), true, true, false, false, std::move(addrs)};
  };
  std::vector<netInterface> all = {
      iface("ll6", {net::MustParseAddr("fe80::1")}), iface("ll4", {net::MustParseAddr("169.254.10.10")}),
      iface("mapped", {net::MustParseAddr("::ffff:10.0.0.1")}),
      iface("global6", {net::MustParseAddr("fe80::2"), net::MustParseAddr("2001:db8::1")}), iface("none", {})};
  netInterface down = iface("down", {net::MustParseAddr("10.0.0.2")});
  down.Up = false;
  netInterface lo = iface("lo", {net::MustParseAddr("127.0.0.1")});
  lo.Loopback = true;
  netInterface ppp = iface("ppp", {net::MustParseAddr("10.0.0.3")});
  ppp.PointToPoint = true;
  netInterface quiet = iface("quiet", {net::MustParseAddr("10.0.0.4")});
  quiet.Multicast = false;
  for (auto& i : {down, lo, ppp, quiet}) all.push_back(i);
  std::vector<std::string> kept;
  for (const auto& i : worthQuerying(all)) kept.push_back(i.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{"ll4", "mapped", "global6"}));
  // Indexes 2 and 4 are "mapped" and "none"; the list is intact because worthQuerying takes its
  // argument by value. The IPv4-mapped address comes back as plain IPv4.
  EXPECT_EQ(interfaceAddrs(all[2]).value(), std::vector<net::Addr>{net::MustParseAddr("10.0.0.1")});
  EXPECT_EQ(interfaceAddrs(all[4]).error().Text(), "interface has no address");
}

// A UDP peer on loopback that answers each query with the given datagrams.
class responder {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The thread starts last, once the socket and the addresses are set. It captures this,
  // which stays valid because the class can be neither copied nor moved.
  responder(int family, std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_addr = in6addr_loopback;
      len = sizeof *s;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    bound_ = ss;
    boundLen_ = len;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    addr_ = net::AddrPort(net::MustParseAddr(family == AF_INET ? "127.0.0.1" : "::1"), port_);
    thread_ = std::thread([this] {
      char buf[512];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // An error or an empty datagram ends the thread without an answer; the destructor relies on
      // the second.
      if (n <= 0) return;
      // Stored before the first answer goes out, so it is already filled when a test has collected
      // that answer.
      received_.assign(buf, static_cast<std::size_t>(n));
      for (const auto& a : answers_) ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    });
  }
  ~responder() {
    // An empty datagram to itself ends a responder that was never asked.
    const int self = ::socket(addr_.addr().Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    ::sendto(self, "", 0, 0, reinterpret_cast<const sockaddr*>(&bound_), boundLen_);
    ::close(self);
    // The socket is closed only after the join, so the thread never works on a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  const net::AddrPort& addr() const { return addr_; }
  // Read only after the query has returned.
  const std::string& received() const { return received_; }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  sockaddr_storage bound_{};
  socklen_t boundLen_ = 0;
  std::uint16_t port_ = 0;
  net::AddrPort addr_;
  std::string received_;
  std::thread thread_;
};

// Sets the Loopback flag, for which worthQuerying would drop the interface. The tests hand it over
// through Interfaces, and Query uses that list as given.
netInterface loopback(std::string name, std::vector<net::Addr> addrs) {
  return netInterface{std::move(name), true, true, true, false, std::move(addrs)};
}

TEST(MulticastTransport, AsksEachDestinationOfItsFamilyAndKeepsEveryDatagram) {
  responder v4(AF_INET, {"one", "two", "two"});
  // Not asked, since the only interface has no IPv6 address: "six" must not appear among the
  // datagrams, and the thread ends through the destructor.
  responder v6(AF_INET6, {"six"});
  MulticastTransport t;
  t.Destinations = {v4.addr(), v6.addr()};
  t.Window = 300ms;
  // Only IPv4 on the first interface: its IPv6 destination is skipped without error.
  t.Interfaces = [] { return std::vector<netInterface>{loopback("lo4", {net::MustParseAddr("127.0.0.1")})}; };
  auto [datagrams, err] = t.Query(Context(), "query");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(datagrams, (std::vector<std::string>{"one", "two", "two"}));
  EXPECT_EQ(v4.received(), "query");
}

// One Query covers an interface that cannot bind, one that works and one without a usable address
// family. The answers from the working one must arrive together with an error that names only the
// other two.
TEST(MulticastTransport, ReportsAnInterfaceWhereEveryDestinationFailed) {
  responder v4(AF_INET, {"a", "b", "c"});
  MulticastTransport t;
  t.Destinations = {v4.addr()};
  t.Window = 300ms;
  t.Interfaces = [] {
    // 192.0.2.1 is on no interface of this machine: its socket cannot be bound.
    return std::vector<netInterface>{loopback("bad", {net::MustParseAddr("192.0.2.1")}),
                                     loopback("lo", {net::MustParseAddr("127.0.0.1")}),
                                     loopback("v6only", {net::MustParseAddr("::1")})};
  };
  auto [datagrams, err] = t.Query(Context(), "q");
  EXPECT_EQ(datagrams, (std::vector<std::string>{"a", "b", "c"}));
  const std::string text = err.Text();
  EXPECT_NE(text.find("bad: " + v4.addr().String() + ": bind 192.0.2.1: "), std::string::npos) << text;
  EXPECT_NE(text.find("v6only: no address for any destination family"), std::string::npos) << text;
  EXPECT_EQ(text.find("lo:"), std::string::npos) << text;
}

// A failed listing is reported with its cause in the text, while a listing that succeeds but is
// empty gives kErrNoMulticastInterface.
TEST(MulticastTransport, ListingFailures) {
  MulticastTransport t;
  t.Interfaces = []() -> Result<std::vector<netInterface>> { return Fail(errors::New("no netlink")); };
  EXPECT_EQ(t.Query(Context(), "q").second.Text(), "printer: listing interfaces: no netlink");
  t.Interfaces = [] { return std::vector<netInterface>{}; };
  EXPECT_EQ(t.Query(Context(), "q").second, kErrNoMulticastInterface);
}

// Window stays at zero, so the 3 s default applies until a 1 s context deadline shortens it.
// Silence is not an error in either case. The responder reads only the first query; later ones
// stay unread in its socket.
TEST(MulticastTransport, WindowAndDeadline) {
  responder v4(AF_INET, {});
  MulticastTransport t;
  t.Destinations = {v4.addr()};
  t.Interfaces = [] { return std::vector<netInterface>{loopback("lo", {net::MustParseAddr("127.0.0.1")})}; };
  auto start = Clock::now();
  EXPECT_FALSE(t.Query(Context(), "q").second);
  const auto full = Clock::now() - start;
  EXPECT_GE(full, 3s);
  EXPECT_LT(full, 4s);

  auto [ctx, cancel] = WithTimeout(Context(), 1s);
  start = Clock::now();
  EXPECT_FALSE(t.Query(ctx, "q").second);
  const auto shortened = Clock::now() - start;
  cancel();
  EXPECT_GE(shortened, 1s);
  EXPECT_LT(shortened, 2s);

  // A cancellation ends the exchange at once, without an error.
  auto [cancelled, cancelNow] = WithCancel(Context());
  // The cancel may land before or during Query. Either way the call must return in under 2 s,
  // which a full 3 s window could not.
  std::thread canceller([&] { cancelNow(); });
  start = Clock::now();
  EXPECT_FALSE(t.Query(cancelled, "q").second);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace veltrano::devices::printer
