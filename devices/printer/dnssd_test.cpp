/*
 * Feeds hand-built DNS messages to the discoverer through fake transports and checks the printer
 * descriptors and the error that come back. The small builders nest: a record builder makes rdata,
 * rr wraps it with owner, type, class and length, and response puts a header in front. discover
 * then runs one search over a list of such datagrams. Later tests cover damaged input, a transport
 * that never returns, the search combined with local queues, and, when an environment variable is
 * set, a real announcement on the network.
 */
#include "devices/printer/dnssd.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "devices/guard.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

using namespace std::chrono_literals;

// Answers a query at once with the datagrams and error given at construction. Both can be set
// together, which is how the tests stage a search that received something and still failed in
// part.
class scriptedTransport : public Transport {
 public:
  scriptedTransport(std::vector<std::string> datagrams, Error err = {})
      : datagrams_(std::move(datagrams)), err_(std::move(err)) {}
  std::pair<std::vector<std::string>, Error> Query(const Context&, std::string_view packet) override {
    packet_ = std::string(packet);
    // Both members are copied out, so a second query on the same transport gets the same answer.
    return {datagrams_, err_};
  }
  std::string packet_;

 private:
  std::vector<std::string> datagrams_;
  Error err_;
};

// Big-endian, as DNS puts numbers on the wire: 631 (0x0277) becomes the bytes 02 77.
std::string u16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Encodes a dotted name as length-prefixed labels closed by a zero byte, without compression
// pointers. "_ipp._tcp.local" becomes 5 + 5 + 6 + 1 = 17 bytes, a figure that QueryPacket relies
// on for its offsets.
std::string name(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    // Without a further dot the whole rest is consumed, since dot + 1 would wrap around to 0 on
    // npos and the loop would not end.
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
  }
  return out + '\0';
}

// The time to live is a 32-bit field, written here as a zero high half and 120 in the low half.
// The rdata length is taken from the actual bytes, so a record is consistent until a test cuts it.
std::string rr(std::string_view owner, int type, const std::string& rdata) {
  return name(owner) + u16(type) + u16(0x8001) + u16(0) + u16(120) + u16(static_cast<int>(rdata.size())) + rdata;
}
std::string ptr(std::string_view owner, std::string_view target) { return rr(owner, 12, name(target)); }
// The rdata starts with priority and weight, both 0, ahead of the port and the target.
std::string srv(std::string_view owner, int port, std::string_view target) {
  return rr(owner, 33, u16(0) + u16(0) + u16(port) + name(target));
}
// Each string gets a single length byte in front, so none may be longer than 255 bytes.
std::string txt(std::string_view owner, std::vector<std::string> strings) {
  std::string rdata;
  for (const auto& s : strings) rdata += static_cast<char>(s.size()) + s;
  return rr(owner, 16, rdata);
}
std::string a(std::string_view owner, std::array<int, 4> b) {
  return rr(owner, 1,
            {static_cast<char>(b[0]), static_cast<char>(b[1]), static_cast<char>(b[2]), static_cast<char>(b[3])});
}
std::string aaaa(std::string_view owner, std::string_view text) {
  const auto b = net::MustParseAddr(text).As16();
  return rr(owner, 28, std::string(b.begin(), b.end()));
}
// The record count in the header comes from the list, and all the records go into the answer
// section. With qr false the flags are 0, which makes the same records look like part of a query.
std::string response(std::vector<std::string> records, bool qr = true) {
  return u16(0) + u16(qr ? 0x8400 : 0) + u16(0) + u16(static_cast<int>(records.size())) + u16(0) + u16(0) + [&] {
    std::string s;
    for (const auto& r : records) s += r;
    return s;
  }();
}

std::pair<std::vector<devices::Descriptor>, Error> discover(std::vector<std::string> datagrams, Error err = {}) {
  return NewDiscoverer(std::make_shared<scriptedTransport>(std::move(datagrams), std::move(err)))->Find(Context());
}

TEST(DNSSD, QueryPacket) {
  const std::string q = encodeServiceQuery();
  // The 12 header bytes are followed by four questions, each a name plus 4 bytes of type and
  // class. The first takes 17 + 4 = 21 bytes and the last 28 + 4 = 32, which leaves 47 for the two
  // between.
  ASSERT_EQ(q.size(), 112u);
  EXPECT_EQ(q.substr(0, 12), u16(0) + u16(0) + u16(4) + u16(0) + u16(0) + u16(0));
  EXPECT_EQ(q.substr(12, 17), name("_ipp._tcp.local"));
  EXPECT_EQ(q.substr(29, 4), u16(12) + u16(0x8001));
  EXPECT_EQ(q.substr(q.size() - 4 - 28), name("_pdl-datastream._tcp.local") + u16(12) + u16(0x8001));
  // The query must also pass the package's own parser and must not be taken for a response.
  const dnsMessage m = parseDNSMessage(q);
  EXPECT_FALSE(m.err);
  EXPECT_FALSE(m.response);
}

// Records are joined across datagrams: the address arrives in the first and also serves the port
// 9100 service in the third. The ipp and ipps services share host and port, compared without
// regard to case, and become one printer, while port 9100 makes a second. "Lonely" has no SRV
// record, hence no port to dial, and yields nothing.
TEST(DNSSD, InstancesBecomePrinters) {
  const std::string host = "printer.local";
  auto [found, err] = discover({
      response({srv("Label._ipp._tcp.local", 631, host), txt("Label._ipp._tcp.local", {"ty=VT", "rp=ipp/print"}),
                a(host, {192, 168, 1, 20})}),
      response({ptr("_ipp._tcp.local", "Lonely._ipp._tcp.local"), txt("Lonely._ipp._tcp.local", {"ty=X"})}),
      response({srv("Label._IPPS._tcp.local", 631, "PRINTER.local"), txt("Label._ipps._tcp.local", {"RP=other"}),
                srv("Label._pdl-datastream._tcp.local", 9100, host)}),
      // Heard on the link, not an answer.
      response({srv("Query._ipp._tcp.local", 631, "other.local")}, false),
  });
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(found.size(), 2u);
  // The order of the results is not assumed, so the two are told apart by their port.
  const devices::Descriptor& ipp = found[0].Address.ends_with(":631") ? found[0] : found[1];
  const devices::Descriptor& raw = found[0].Address.ends_with(":631") ? found[1] : found[0];
  EXPECT_EQ(ipp.ID, "printer-ddda5d00839c");
  EXPECT_EQ(ipp.Name, "Label");
  EXPECT_EQ(ipp.Kind, devices::Kind::kPrinter);
  EXPECT_EQ(ipp.Mode, devices::Mode::kHardware);
  EXPECT_EQ(ipp.Address, "192.168.1.20:631");
  EXPECT_EQ(ipp.Model, "VT");
  // The merged printer lists both services but a single rp, the one from the ipp announcement and
  // not "other" from ipps.
  EXPECT_EQ(ipp.Capabilities, (std::vector<std::string>{"ipp", "ipps", "rp=ipp/print"}));
  EXPECT_EQ(raw.Capabilities, (std::vector<std::string>{"raw"}));
  EXPECT_EQ(raw.Address, "192.168.1.20:9100");
}

// Two differently named instances on one host and port collapse into one printer. Its name must
// not depend on which datagram came in first.
TEST(DNSSD, MergedNameIsTheSmallerInEitherOrder) {
  const std::string b = response({srv("B._ipp._tcp.local", 631, "p.local")});
  const std::string a = response({srv("A._ipps._tcp.local", 631, "p.local")});
  for (const auto& order : {std::vector{a, b}, std::vector{b, a}}) {
    auto [found, err] = discover(order);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Name, "A");
  }
}

// Each case gives one service on p.local with different address records. IPv4 wins even when
// listed after IPv6, and an IPv4 address mapped into IPv6 is unwrapped to its dotted form. A
// global IPv6 address is put in brackets. A link-local fe80::1 is passed over, so with nothing
// better, or with an address for another host only, the host name itself is dialled.
TEST(DNSSD, DialAddress) {
  const struct {
    std::vector<std::string> addresses;
    std::string want;
  } cases[] = {
      {{aaaa("p.local", "fe80::1"), a("p.local", {192, 168, 1, 20})}, "192.168.1.20:631"},
      {{aaaa("p.local", "fe80::1")}, "p.local:631"},
      {{aaaa("p.local", "fe80::1"), aaaa("p.local", "2001:db8::5")}, "[2001:db8::5]:631"},
      {{aaaa("p.local", "::ffff:10.0.0.9"), aaaa("p.local", "2001:db8::5")}, "10.0.0.9:631"},
      {{a("other.local", {10, 0, 0, 1})}, "p.local:631"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> records = {srv("P._ipp._tcp.local", 631, "p.local")};
    records.insert(records.end(), c.addresses.begin(), c.addresses.end());
    auto [found, err] = discover({response(records)});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Address, c.want);
  }
}

// Keys match in any letter case and the first match wins; a string without "=" has no value. An
// empty ty falls through to product, whose surrounding parentheses are removed.
TEST(DNSSD, TXTReading) {
  EXPECT_EQ(txtValue({"plain", "rp=ipp/print", "RP=other"}, "rp"), "ipp/print");
  EXPECT_EQ(txtValue({"rp"}, "rp"), std::nullopt);
  EXPECT_TRUE(txtBool({"Duplex=T"}, "Duplex"));
  EXPECT_FALSE(txtBool({"Duplex=F"}, "Duplex"));
  EXPECT_TRUE(txtBool({"color= Yes "}, "Color"));
  EXPECT_EQ(modelFromTXT({"ty=", "product=(Label Printer)"}), "Label Printer");
  EXPECT_EQ(modelFromTXT({"product=Label"}), "Label");
  EXPECT_EQ(announcedUUID({"UUID= URN:UUID:ABC"}), "abc");
  serviceInstance entry;
  entry.services = {"ipp"};
  entry.txt = {"UUID=URN:UUID:ABC", "Duplex=T", "Color=0", "pdl=application/pdf, image/urf,,application/pdf", "rp="};
  // The list comes out sorted and without duplicates: pdl is split at commas, trimmed and stripped
  // of its empty item. Color=0 and the empty rp add nothing.
  EXPECT_EQ(capabilitiesFrom(entry),
            (std::vector<std::string>{"duplex", "ipp", "pdl=application/pdf", "pdl=image/urf", "uuid=abc"}));
}

TEST(DNSSD, PartialAndFailedDiscoveries) {
  // Broken inside its third record: the first two still count.
  std::string broken = response(
      {srv("P._ipp._tcp.local", 631, "p.local"), a("p.local", {10, 0, 0, 7}), txt("P._ipp._tcp.local", {"ty=X"})});
  // The last record's rdata is 5 bytes, a length byte and "ty=X". Cutting 3 leaves 2, so the
  // parser fails on that record, and the model stays empty because it was announced only there.
  broken.resize(broken.size() - 3);
  auto [found, err] = discover({broken});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Address, "10.0.0.7:631");
  EXPECT_EQ(found[0].Model, "");
  EXPECT_TRUE(errors::Is(err, kErrDiscoveryIncomplete));
  EXPECT_EQ(err.Text(),
            "printer: discovery was incomplete: 1 unreadable response(s), first: printer: malformed DNS message: "
            "rdata of 5 bytes runs past the message");

  const Error lost = errors::New("eth0: 224.0.0.251:5353: network is unreachable");
  // Both kinds of loss at once: the transport's error comes first in the text, then the count of
  // unreadable datagrams.
  std::tie(found, err) = discover({response({srv("P._ipp._tcp.local", 631, "p.local")}), "short"}, lost);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(err.Text(),
            "printer: discovery was incomplete: eth0: 224.0.0.251:5353: network is unreachable; 1 unreadable "
            "response(s), first: printer: malformed DNS message: 5 bytes is shorter than a header");
  // An empty but well-formed response counts as having heard something, so the transport's error
  // is reported as an incomplete discovery instead of being returned bare.
  std::tie(found, err) = discover({response({})}, lost);
  EXPECT_EQ(err.Text(), "printer: discovery was incomplete: eth0: 224.0.0.251:5353: network is unreachable");

  // Nothing came and the transport failed: the discovery fails with its error.
  std::tie(found, err) = discover({}, kErrNoMulticastInterface);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(err, kErrNoMulticastInterface);
  // Silence without a transport error is a success with an empty list.
  EXPECT_EQ(NewDiscoverer(std::make_shared<scriptedTransport>(std::vector<std::string>{}))->Discover(Context()).value(),
            std::vector<devices::Descriptor>{});
}

// Reports no local queues and no error, so whatever the combined search returns comes from the
// network side.
class noQueues : public LocalQueues {
 public:
  Result<std::vector<LocalQueue>> Queues(const Context&) override { return std::vector<LocalQueue>{}; }
};

// The unreadable datagram must not cost the printer that was found: list and error are returned
// side by side.
TEST(DNSSD, CombinedSearchKeepsAPartialList) {
  auto network = NewDiscoverer(std::make_shared<scriptedTransport>(
      std::vector<std::string>{response({srv("P._ipp._tcp.local", 631, "p.local")}), "short"}));
  auto [found, err] = NewCombinedDiscoverer(std::make_shared<noQueues>(), network)->Find(Context());
  ASSERT_EQ(found.Printers.size(), 1u);
  EXPECT_EQ(found.Printers[0].Name, "P");
  EXPECT_EQ(err.Text(),
            "printer: discovery was incomplete: 1 unreadable response(s), first: printer: malformed DNS message: 5 "
            "bytes is shorter than a header");
}

// Blocks until release_ is cancelled and ignores the context it is given, so only a limit outside
// the transport can end the search.
class hangingTransport : public Transport {
 public:
  std::pair<std::vector<std::string>, Error> Query(const Context&, std::string_view) override {
    release_.Wait();
    return {};
  }
  Context release_ = WithCancel(Context()).first;
};

TEST(DNSSD, GuardLimitsAStuckTransport) {
  auto [release, cancel] = WithCancel(Context());
  auto t = std::make_shared<hangingTransport>();
  // Has to happen before Find: cancel() below acts on this context, not on the one the member
  // starts with.
  t->release_ = release;
  auto [found, err] = Discoverer(t, 50ms).Find(Context());
  // Lets the stuck Query return. Cancelling before Find came back would defeat the test, as the
  // transport would no longer hang.
  cancel();
  EXPECT_TRUE(errors::Is(err, devices::kErrTimeout)) << err.Text();
  // The limit is the 50 ms passed in plus 500 ms on top.
  EXPECT_EQ(err.Text(), devices::kErrTimeout.Text() + " after 550ms");
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace veltrano::devices::printer

namespace veltrano::devices::printer {
namespace {

// Runs in namespace b of devices/devicetest/mdns-fixture.sh, with avahi announcing "VT Label" across the veth.
TEST(MDNSNamespace, AvahisAnnouncementBecomesOneDescriptor) {
  // Skipping returns from the test here, so without the variable no real network search is
  // started.
  if (std::getenv("VT_MDNS_FIXTURE") == nullptr) GTEST_SKIP() << "mDNS fixture: needs root (network namespaces)";
  auto [found, err] = NewNetworkDiscoverer()->Find(Context());
  // As the programs do at exit: the collection's thread ends before the process does.
  EXPECT_TRUE(devices::AwaitAbandonedCalls(5s));
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(found.size(), 1u);
  const devices::Descriptor& d = found[0];
  EXPECT_EQ(d.Name, "VT Label");
  // A link-local IPv4 address is dialled as it is, unlike the link-local IPv6 address in
  // DialAddress.
  EXPECT_EQ(d.Address, "169.254.10.1:631");
  EXPECT_EQ(d.Model, "VT-Label");
  EXPECT_EQ(d.Capabilities, (std::vector<std::string>{"ipp", "pdl=application/pdf", "rp=ipp/print",
                                                      "uuid=0b1f6c2e-1111-4222-8333-944455556666"}));
}

}  // namespace
}  // namespace veltrano::devices::printer
