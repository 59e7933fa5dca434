/*
 * Checks the queue descriptors, the merged search and the URI helpers without a print service or a
 * network. Two fakes return a fixed result, a list or an error, and Combined runs its real merging
 * over them. The expected strings pin down IDs, key forms and error texts, so a change to any of
 * these formats shows up here.
 */
#include "devices/printer/local.h"

#include <gtest/gtest.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

// Returns a copy of the stored result, so repeated calls see the same list or error.
class fakeQueues : public LocalQueues {
 public:
  explicit fakeQueues(Result<std::vector<LocalQueue>> r) : r_(std::move(r)) {}
  Result<std::vector<LocalQueue>> Queues(const Context&) override { return r_; }

 private:
  Result<std::vector<LocalQueue>> r_;
};

// Not a DNS-SD discoverer, so Combined::Find reaches it through plain Discover, which gives either
// a list or an error.
class fakeNetwork : public devices::Discoverer {
 public:
  explicit fakeNetwork(Result<std::vector<devices::Descriptor>> r) : r_(std::move(r)) {}
  Result<std::vector<devices::Descriptor>> Discover(const Context&) override { return r_; }

 private:
  Result<std::vector<devices::Descriptor>> r_;
};

LocalQueue queue(std::string name, std::string uri = "", LocalTransport t = LocalTransport::kSpooler) {
  LocalQueue q;
  q.Name = std::move(name);
  // Copied from the member, because the parameter has already been moved from.
  q.Address = q.Name;
  q.DeviceURI = std::move(uri);
  q.Transport = t;
  return q;
}

devices::Descriptor announced(std::string name, std::string address, std::vector<std::string> caps = {}) {
  devices::Descriptor d;
  // Built before name is moved into the descriptor below.
  d.ID = "net-" + name;
  d.Kind = devices::Kind::kPrinter;
  d.Mode = devices::Mode::kHardware;
  d.Name = std::move(name);
  d.Address = std::move(address);
  d.Capabilities = std::move(caps);
  return d;
}

TEST(LocalQueue, DescriptorIDsNamesAndCapabilities) {
  // Literal IDs guard the hash input: a change to the prefix or to the identity text would give
  // known queues new IDs. The next line expects the same ID for " Q1 ", since blanks and case are
  // folded.
  EXPECT_EQ(queue("q1").Descriptor().ID, "printer-d2d7d571e993");
  EXPECT_EQ(queue(" Q1 ").Descriptor().ID, "printer-d2d7d571e993");
  EXPECT_EQ(queue("label", "ipp://192.168.1.20:631/ipp/print").Descriptor().ID, "printer-d8d85fad5c35");

  LocalQueue named = queue("q1");
  named.Description = "  Front desk ";
  EXPECT_EQ(named.Descriptor().Name, "Front desk");
  // A description of blanks counts as none, so the queue name shows.
  named.Description = "   ";
  EXPECT_EQ(named.Descriptor().Name, "q1");

  LocalQueue ipp = queue("zebra", "", LocalTransport::kIPP);
  ipp.Media = "oe_62x29mm_2.44x1.14in";
  const auto d = ipp.Descriptor();
  // No path was set, so rp falls back to "printers/zebra". The entries come out sorted, with "ipp"
  // first.
  EXPECT_EQ(d.Capabilities,
            (std::vector<std::string>{"ipp", "media-default=oe_62x29mm_2.44x1.14in", "rp=printers/zebra"}));
  EXPECT_EQ(d.Kind, devices::Kind::kPrinter);
  EXPECT_EQ(d.Mode, devices::Mode::kHardware);
  ipp.ResourcePath = " /ipp/print/ ";
  ipp.DeviceURI = "dnssd://X._ipp._tcp.local/?uuid=ABC";
  EXPECT_EQ(ipp.Descriptor().Capabilities,
            (std::vector<std::string>{"ipp", "media-default=oe_62x29mm_2.44x1.14in", "rp=ipp/print", "uuid=abc"}));
  LocalQueue spooler = queue("s");
  spooler.Media = "custom_62x29mm_62x29mm";
  // A spooler queue gets no rp entry, since the path is added for IPP queues alone.
  EXPECT_EQ(spooler.Descriptor().Capabilities,
            (std::vector<std::string>{"media-default=custom_62x29mm_62x29mm", "spooler"}));
  EXPECT_EQ(spooler.Descriptor().Media, (devices::Media{"custom_62x29mm_62x29mm", 62, 29}));
  EXPECT_EQ(ToString(LocalTransport{7}), "unknown");
}

TEST(LocalQueueDiscoverer, SkipsBlankNamesAndSortsByBytes) {
  // The blank name is dropped, and 'B' (66) sorts before 'a' (97) because bytes are compared, not
  // letters.
  auto src = std::make_shared<fakeQueues>(std::vector<LocalQueue>{queue("b"), queue(" "), queue("B"), queue("a")});
  auto list = LocalQueueDiscoverer(src).Discover(Context::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& d : *list) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));

  auto none = LocalQueueDiscoverer(nullptr).Discover(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "printer: no local print service");
  auto failing = LocalQueueDiscoverer(std::make_shared<fakeQueues>(Fail(errors::New("boom"))));
  // The cause follows the prefix in the text.
  EXPECT_EQ(failing.Discover(Context::Background()).error().Text(), "printer: local queues: boom");
}

TEST(Combined, QueuesMapKeepsBlankNamesAndTheLaterOfEqualIDs) {
  // "Lab" and "lab" fold to the same identity and so share an ID. The list keeps both of them, but
  // the map has room for one and keeps the later. The blank queue is in the map although it is not
  // in the list.
  LocalQueue first = queue("Lab"), second = queue("lab"), blank = queue(" ");
  first.Model = "first";
  second.Model = "second";
  Combined c(std::make_shared<fakeQueues>(std::vector<LocalQueue>{first, second, blank}), nullptr);
  auto [found, err] = c.Find(Context::Background());
  EXPECT_FALSE(err);
  ASSERT_EQ(found.Printers.size(), 2U);
  EXPECT_EQ(found.Printers[0].ID, found.Printers[1].ID);
  EXPECT_EQ(found.Queues.at(first.Descriptor().ID).Model, "second");
  EXPECT_TRUE(found.Queues.contains(blank.Descriptor().ID));
}

TEST(Combined, QueuesClaimAnnouncements) {
  const std::vector<devices::Descriptor> net = {
      announced("LABEL PRINTER", "10.0.0.9:631"),
      announced("Other", "10.0.0.8:631", {"uuid=AbC"}),
      announced("Office", "192.168.1.20:8631"),
      announced("Spare", "10.0.0.7:631"),
  };
  // The names that must remain when one queue with this URI is present. The first row drops two
  // announcements, one by its name in another case and one by its uuid. The second matches by host
  // although the ports differ, 631 against 8631. An empty URI and a usb one claim nothing.
  struct row {
    std::string uri;
    std::vector<std::string> stays;
  } rows[] = {
      {"dnssd://Label%20Printer._ipp._tcp.local./?uuid=ABC", {"Office", "Spare"}},
      {"ipp://192.168.1.20:631/ipp/print", {"LABEL PRINTER", "Other", "Spare"}},
      {"", {"LABEL PRINTER", "Office", "Other", "Spare"}},
      {"usb://Zebra/ZD421", {"LABEL PRINTER", "Office", "Other", "Spare"}},
  };
  for (const auto& r : rows) {
    Combined c(std::make_shared<fakeQueues>(std::vector<LocalQueue>{queue("local", r.uri)}),
               std::make_shared<fakeNetwork>(net));
    auto [found, err] = c.Find(Context::Background());
    EXPECT_FALSE(err) << r.uri;
    std::vector<std::string> names;
    for (const auto& d : found.Printers) {
      // Leaves out the queue itself, whose name is "local", so that the network printers remain,
      // in sorted order.
      if (d.Name != "local") names.push_back(d.Name);
    }
    EXPECT_EQ(names, r.stays) << r.uri;
  }
}

TEST(Combined, FailuresAndPartialResults) {
  const auto bg = Context::Background();
  const Error netDown = errors::New("no multicast");
  {
    // Both sides fail, so nothing could be searched. The local error comes first in the joined
    // text, and each cause can still be found in the chain.
    Combined c(std::make_shared<fakeQueues>(Fail(errors::New("spooler down"))),
               std::make_shared<fakeNetwork>(Fail(netDown)));
    auto [found, err] = c.Find(bg);
    EXPECT_EQ(err.Text(), "printer: no printer could be looked for: spooler down\nno multicast");
    EXPECT_TRUE(errors::Is(err, netDown));
  }
  {
    // The network list is complete, so the spooler failure is not reported.
    Combined c(std::make_shared<fakeQueues>(Fail(errors::New("spooler down"))),
               std::make_shared<fakeNetwork>(std::vector{announced("a", "h:1"), announced("b", "i:1")}));
    auto [found, err] = c.Find(bg);
    EXPECT_FALSE(err);
    EXPECT_EQ(found.Printers.size(), 2U);
  }
  {
    // The queue came from DNS-SD, so the failed search is not reported.
    Combined c(std::make_shared<fakeQueues>(std::vector{queue("q", "dnssd://Q._ipp._tcp.local/")}),
               std::make_shared<fakeNetwork>(Fail(netDown)));
    EXPECT_FALSE(c.Find(bg).second);
  }
  {
    // Same failure, but this queue has no device URI that points to the network. The list is
    // returned together with the error.
    Combined c(std::make_shared<fakeQueues>(std::vector{queue("q")}), std::make_shared<fakeNetwork>(Fail(netDown)));
    auto [found, err] = c.Find(bg);
    EXPECT_EQ(err.Text(), "printer: discovery was incomplete: no multicast");
    EXPECT_TRUE(errors::Is(err, kErrDiscoveryIncomplete));
    EXPECT_EQ(found.Printers.size(), 1U);
  }
  // An error that already says incomplete comes back unchanged, without a second prefix.
  EXPECT_EQ(partialOf(kErrDiscoveryIncomplete, 0, {}), kErrDiscoveryIncomplete);
}

TEST(BackendURI, HostsLabelsAndDecoding) {
  // With a port, splitting removes the brackets of an IPv6 address and the host's final dot stays.
  // Without a port, one final dot is removed.
  struct hostRow {
    const char* in;
    const char* host;
  } hosts[] = {
      {" Printer.local.:631 ", "printer.local."},
      {"Printer.local.", "printer.local"},
      {"[FE80::1]:631", "fe80::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"  ", ""},
  };
  for (const auto& r : hosts) EXPECT_EQ(hostOf(r.in), r.host) << r.in;
  EXPECT_EQ(firstLabel("Label Printer._ipp._tcp.local"), "Label Printer");
  // The "._" at the start is not a cut, so just the final dot goes.
  EXPECT_EQ(firstLabel("._ipp.local."), "._ipp.local");

  backendURI u;
  // Outer blanks and the scheme's case are dropped, while the host keeps its case, its decoded
  // blank and its port.
  ASSERT_TRUE(parseBackendURI("  IPP://Host%20A:631/ipp/print?uuid=X&y=1 ", u));
  EXPECT_EQ(u.scheme, "ipp");
  EXPECT_EQ(u.host, "Host A:631");
  EXPECT_EQ(u.query, "uuid=X&y=1");
  EXPECT_EQ(u.uuid(), "x");
  EXPECT_FALSE(parseBackendURI("://host", u));
  // A single slash after the colon is not enough, since the parser looks for "://".
  EXPECT_FALSE(parseBackendURI("usb:/dev/lp0", u));

  EXPECT_EQ(percentDecode("a%20b"), "a b");
  EXPECT_EQ(percentDecode("x%4"), "x%4");
  // An invalid escape is copied through and decoding goes on behind it, so "%41" still becomes
  // 'A'.
  EXPECT_EQ(percentDecode("%zz%41"), "%zzA");
  // The query is split off first, so the host is right even without a slash before '?'. "%41B"
  // decodes to "AB" and is then lower-cased.
  EXPECT_EQ(backendKeys("socket://10.0.0.5:9100?uuid=%41B"), (std::vector<std::string>{"uuid:ab", "host:10.0.0.5"}));
}

}  // namespace
}  // namespace veltrano::devices::printer
