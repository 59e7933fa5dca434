/*
 * Finds network printers by asking for several service types in one mDNS query and turning the
 * answers into device descriptors. Find runs collect under guarded: the transport returns raw
 * datagrams, each is parsed, and an aggregator gathers the records before joining service
 * instances to host addresses. Records may arrive in any order and spread over datagrams, so
 * descriptors() is called once, after the last add. Failures that still leave a result travel
 * beside the list as a partial error, which Find returns and Discover drops when the list is not
 * empty.
 */
#include "devices/printer/dnssd.h"

#include <algorithm>
#include <chrono>

#include "base/strconv.h"
#include "base/text.h"
#include "devices/printer/cups_port.h"
#include "devices/printer/errors.h"
#include "devices/printer/guarded.h"
#include "devices/printer/printer.h"

namespace veltrano::devices::printer {

namespace {

constexpr Clock::duration kDefaultTimeout = std::chrono::seconds(3);
// The query's context ends at the timeout, but guarded gets this much more, 3.5 s in all by
// default, so that parsing and merging can finish after the exchange.
constexpr Clock::duration kGuardSlack = std::chrono::milliseconds(500);

struct serviceType {
  std::string_view label;
  std::string_view word;
};
// Labels must be lower case, because transportOf lowers the name before comparing. The question
// count in encodeServiceQuery is written out as 4 and has to change with this table.
constexpr serviceType kServiceTypes[] = {
    {"_ipp", "ipp"}, {"_ipps", "ipps"}, {"_printer", "lpd"}, {"_pdl-datastream", "raw"}};

void putU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

}  // namespace

std::string encodeServiceQuery() {
  std::string out;
  // Header words: ID 0, flags 0, 4 questions and no records in the other three sections.
  for (const std::uint16_t v : {0, 0, 4, 0, 0, 0}) putU16(out, v);
  for (const auto& t : kServiceTypes) {
    for (const std::string_view label : {t.label, std::string_view("_tcp"), std::string_view("local")}) {
      // A label goes out as one length byte and its text, so "_ipp" is 4 and four characters. The
      // first question takes 5 + 5 + 6 bytes of labels, a root byte and 4 bytes of type and class,
      // 21 in all.
      out += static_cast<char>(label.size());
      out += label;
    }
    out += '\0';
    putU16(out, 0x000C);
    // Class 1 (IN) with the top bit set, which in an mDNS question asks for a unicast reply.
    putU16(out, 0x8001);
  }
  return out;
}

std::string transportOf(const dnsName& name) {
  // Also keeps the unsigned size() - 3 below from wrapping. "VT Label._ipp._tcp.local." has 4
  // labels, so index 1, "_ipp", is looked up and gives "ipp".
  if (name.labels.size() < 3) return "";
  const std::string label = text::ToLowerASCII(name.labels[name.labels.size() - 3]);
  for (const auto& t : kServiceTypes) {
    if (label == t.label) return std::string(t.word);
  }
  return "";
}

// DNS names match without regard to ASCII case, so the lowered text serves as the key for
// instances, hosts and printers alike. Escaping in String() keeps a label "a.b" apart from two
// labels.
std::string instanceKey(const dnsName& name) { return text::ToLowerASCII(name.String()); }

// Creates the entry on first sight and keeps that first spelling of the name. The reference stays
// valid when more instances are added, as map nodes do not move.
serviceInstance& aggregator::instanceFor(const dnsName& name) {
  auto [it, fresh] = instances_.try_emplace(instanceKey(name));
  if (fresh) it->second.instance = name;
  return it->second;
}

// May be called for one message after another; state accumulates. A PTR only makes the instance
// known, TXT strings are appended, and for SRV the last record sets port and target while the
// service words add up.
void aggregator::add(const std::vector<dnsRecord>& records) {
  for (const auto& r : records) {
    switch (r.Type) {
      case kTypeA:
      case kTypeAAAA:
        if (r.Addr.IsValid()) addresses_[instanceKey(r.Name)].push_back(r.Addr);
        break;
      case kTypePTR:
        if (!transportOf(r.Ptr).empty()) instanceFor(r.Ptr);
        break;
      case kTypeTXT:
        if (!transportOf(r.Name).empty()) {
          auto& txt = instanceFor(r.Name).txt;
          txt.insert(txt.end(), r.Txt.begin(), r.Txt.end());
        }
        break;
      case kTypeSRV:
        if (const std::string word = transportOf(r.Name); !word.empty()) {
          auto& inst = instanceFor(r.Name);
          inst.services.insert(word);
          inst.port = r.Srv.Port;
          inst.target = r.Srv.Target;
        }
        break;
      default: break;
    }
  }
}

std::vector<devices::Descriptor> aggregator::descriptors() const {
  // The instances map is ordered by instance key, so the merge order (and with it the first TXT value
  // of a key) does not depend on arrival order.
  std::map<std::string, serviceInstance> entries;
  for (const auto& [key, inst] : instances_) {
    // Without an SRV record there is no port or host to dial, so an instance known only from PTR
    // or TXT is left out.
    if (inst.port == 0 || inst.target.labels.empty()) continue;
    // Instances with the same host and port count as one printer, so an "_ipp" and an "_ipps"
    // service both at "p.local.", port 631, merge into one descriptor with both service words.
    const std::string printerKey = instanceKey(inst.target) + ":" + std::to_string(inst.port);
    auto [it, fresh] = entries.try_emplace(printerKey, inst);
    if (fresh) continue;
    serviceInstance& entry = it->second;
    entry.services.insert(inst.services.begin(), inst.services.end());
    entry.txt.insert(entry.txt.end(), inst.txt.begin(), inst.txt.end());
    // The smallest name by bytes wins, which can differ from the lower-cased map order: of "a" and
    // "B" the map visits "a" first, yet "B" becomes the name.
    if (inst.instance.String() < entry.instance.String()) entry.instance = inst.instance;
  }
  static const std::vector<net::Addr> kNone;
  std::vector<devices::Descriptor> out;
  for (const auto& [printerKey, entry] : entries) {
    devices::Descriptor d;
    // Hashed from host and port, so the ID survives a change of the instance name but not of host
    // or port.
    d.ID = "printer-" + shortHash(printerKey);
    d.Kind = devices::Kind::kPrinter;
    d.Mode = devices::Mode::kHardware;
    d.Name = entry.instance.labels.empty() ? entry.instance.String() : entry.instance.labels.front();
    auto addrs = addresses_.find(instanceKey(entry.target));
    d.Address = dialAddress(entry, addrs == addresses_.end() ? kNone : addrs->second);
    d.Model = modelFromTXT(entry.txt);
    d.Capabilities = capabilitiesFrom(entry);
    out.push_back(std::move(d));
  }
  sortDescriptors(out);
  return out;
}

// Prefers any IPv4 address, then the first IPv6 address that is neither link-local nor
// unspecified, then the host name. With port 631, fe80::1 and 2001:db8::1 give
// "[2001:db8::1]:631"; fe80::1 alone with target "p.local." gives "p.local:631".
std::string dialAddress(const serviceInstance& entry, const std::vector<net::Addr>& addresses) {
  const std::string port = std::to_string(entry.port);
  for (const auto& a : addresses) {
    if (a.Is4() || a.Is4In6()) return a.Unmap().String() + ":" + port;
  }
  for (const auto& a : addresses) {
    if (!a.IsLinkLocalUnicast() && !a.IsUnspecified()) return "[" + a.String() + "]:" + port;
  }
  std::string host = entry.target.String();
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host + ":" + port;
}

std::optional<std::string> txtValue(const std::vector<std::string>& strings, std::string_view key) {
  for (const auto& s : strings) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits, so "a=b=c" has the value "b=c". "rp=" yields an empty string,
    // which callers can tell from a missing key.
    if (text::EqualFold(std::string_view(s).substr(0, eq), key)) return s.substr(eq + 1);
  }
  return std::nullopt;
}

bool txtBool(const std::vector<std::string>& strings, std::string_view key) {
  const auto v = txtValue(strings, key);
  if (!v) return false;
  const std::string b = text::ToLowerASCII(text::TrimSpace(*v));
  return b == "1" || b == "t" || b == "yes" || b == "true";
}

std::string announcedUUID(const std::vector<std::string>& strings) {
  const auto v = txtValue(strings, "UUID");
  if (!v) return "";
  std::string u = text::ToLowerASCII(text::TrimSpace(*v));
  constexpr std::string_view kPrefix = "urn:uuid:";
  // Lowered before this check, so "URN:UUID:AB" also loses its prefix and becomes "ab".
  if (u.starts_with(kPrefix)) u.erase(0, kPrefix.size());
  return u;
}

// An empty "ty" counts as missing and falls back to "product", whose enclosing parentheses are
// removed: "(Laser 5)" becomes "Laser 5".
std::string modelFromTXT(const std::vector<std::string>& strings) {
  if (auto ty = txtValue(strings, "ty"); ty && !ty->empty()) return *ty;
  auto product = txtValue(strings, "product");
  if (!product) return "";
  std::string_view p = *product;
  if (p.starts_with('(')) p.remove_prefix(1);
  if (p.ends_with(')')) p.remove_suffix(1);
  return std::string(p);
}

std::vector<std::string> capabilitiesFrom(const serviceInstance& entry) {
  // A set, so repeated entries collapse and the returned list is sorted.
  std::set<std::string> caps(entry.services.begin(), entry.services.end());
  if (txtBool(entry.txt, "Duplex")) caps.insert("duplex");
  if (txtBool(entry.txt, "Color")) caps.insert("color");
  if (auto rp = txtValue(entry.txt, "rp"); rp && !rp->empty()) caps.insert(KeyValue("rp", *rp));
  if (const std::string u = announcedUUID(entry.txt); !u.empty()) caps.insert(KeyValue("uuid", u));
  if (auto pdl = txtValue(entry.txt, "pdl")) {
    std::string_view rest = *pdl;
    // Walks the comma-separated list and skips blank items: "a,, b" adds "a" and "b". The last
    // item has no comma, and that ends the loop.
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view t = text::TrimSpace(rest.substr(0, comma));
      if (!t.empty()) caps.insert(KeyValue("pdl", t));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {caps.begin(), caps.end()};
}

Error partialError(const Error& transportErr, std::size_t unreadable, const Error& firstUnreadable) {
  if (transportErr && unreadable > 0) {
    return errors::Errorf("%w: %v; %d unreadable response(s), first: %v", kErrDiscoveryIncomplete, transportErr,
                          unreadable, firstUnreadable);
  }
  if (transportErr) return errors::Errorf("%w: %v", kErrDiscoveryIncomplete, transportErr);
  if (unreadable > 0) {
    return errors::Errorf("%w: %d unreadable response(s), first: %v", kErrDiscoveryIncomplete, unreadable,
                          firstUnreadable);
  }
  return {};
}

namespace {

std::pair<discoveryResult, Error> collect(const Context& ctx, Transport& transport) {
  auto [datagrams, transportErr] = transport.Query(ctx, encodeServiceQuery());
  // Only an error with no datagrams at all fails the search; with some datagrams it becomes part
  // of the partial error.
  if (datagrams.empty() && transportErr) return {{}, transportErr};
  aggregator agg;
  std::size_t unreadable = 0;
  Error firstUnreadable;
  for (const auto& d : datagrams) {
    dnsMessage m = parseDNSMessage(d);
    if (m.err) {
      // No skip here: records read before the fault are still added below. Every bad message is
      // counted, but only the first error is kept.
      if (unreadable++ == 0) firstUnreadable = m.err;
    }
    if (m.response) agg.add(m.records);
  }
  return {{agg.descriptors(), partialError(transportErr, unreadable, firstUnreadable)}, {}};
}

}  // namespace

std::pair<std::vector<devices::Descriptor>, Error> Discoverer::Find(const Context& ctx) const {
  // Copied so that the lambda owns the transport and timeout and does not depend on this object's
  // lifetime.
  auto transport = transport_;
  const Clock::duration timeout = timeout_;
  auto r = guarded(ctx, timeout + kGuardSlack, [transport, timeout](const Context& c) -> Result<discoveryResult> {
    auto [cctx, cancel] = WithTimeout(c, timeout);
    auto [result, err] = collect(cctx, *transport);
    cancel();
    if (err) return Fail(err);
    return std::move(result);
  });
  if (!r) return {{}, r.error()};
  return {std::move(r->descriptors), std::move(r->partial)};
}

Result<std::vector<devices::Descriptor>> Discoverer::Discover(const Context& ctx) {
  // An empty list with an error is a failure, while an empty list without one means that no
  // printer answered.
  auto [found, err] = Find(ctx);
  // A partial list is still the list: its error travels only with Find.
  if (err && found.empty()) return Fail(err);
  return std::move(found);
}

std::shared_ptr<Discoverer> NewDiscoverer(std::shared_ptr<Transport> transport) {
  return std::make_shared<Discoverer>(std::move(transport), kDefaultTimeout);
}

std::shared_ptr<Discoverer> NewNetworkDiscoverer() { return NewDiscoverer(NewMulticastTransport()); }

std::shared_ptr<Combined> NewSystemDiscoverer() {
  return NewCombinedDiscoverer(std::make_shared<cupsQueues>(), NewNetworkDiscoverer());
}

}  // namespace veltrano::devices::printer
