/*
 * Turns local print queues into descriptors and merges them with the printers a network search
 * reports. To find duplicates, a queue's device URI and an announcement are both reduced to keys
 * with the prefixes "uuid:", "host:" and "dnssd:", and one shared key is enough to drop the
 * announcement in favour of the queue. Combined::Find runs both searches before it judges their
 * errors, so that one failing side does not hide what the other found.
 */
#include "devices/printer/local.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/net/ip.h"
#include "base/text.h"
#include "devices/printer/dnssd.h"
#include "devices/printer/errors.h"
#include "devices/printer/fit.h"

namespace veltrano::devices::printer {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string lowerTrimmed(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The text behind a queue's descriptor ID, so a change here changes IDs. The name is part of it
// even when there is a URI, because two queues can share one device. Case and outer blanks do not
// count: " Q1 " and "q1" give the same identity.
std::string identity(const LocalQueue& q) {
  const std::string uri = lowerTrimmed(q.DeviceURI);
  if (uri.empty()) return lowerTrimmed(q.Name);
  return uri + "\n" + lowerTrimmed(q.Name);
}

// The path without outer slashes: " /ipp/print/ " becomes "ipp/print". A path that is blank or
// made of slashes alone falls back to "printers/" and the queue name.
std::string resourcePath(const LocalQueue& q) {
  std::string_view p = text::TrimSpace(q.ResourcePath);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "printers/" + q.Name;
  return std::string(p);
}

std::string deviceUUID(std::string_view deviceURI) {
  backendURI u;
  if (!parseBackendURI(deviceURI, u)) return "";
  return u.uuid();
}

std::string withoutFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Lets partialOf recognise that a network printer is already present through a local queue.
bool someQueueCameOffTheNetwork(const std::vector<LocalQueue>& queues) {
  for (const auto& q : queues) {
    backendURI u;
    if (parseBackendURI(q.DeviceURI, u) && (u.scheme == "dnssd" || u.scheme == "mdns")) return true;
  }
  return false;
}

// The value of a hex digit in either case, or -1, which percentDecode takes as a sign to leave the
// text alone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToString(LocalTransport t) {
  switch (t) {
    case LocalTransport::kIPP: return "ipp";
    case LocalTransport::kSpooler: return "spooler";
  }
  return "unknown";
}

devices::Descriptor LocalQueue::Descriptor() const {
  devices::Descriptor d;
  d.Kind = devices::Kind::kPrinter;
  d.Mode = devices::Mode::kHardware;
  // Description, model and media are left out of the hash, so the ID stays the same when they are
  // edited.
  d.ID = "printer-" + shortHash("local:" + identity(*this));
  const std::string description = trimmed(Description);
  d.Name = description.empty() ? Name : description;
  d.Address = Address;
  d.Model = Model;
  d.Capabilities.push_back(ToString(Transport));
  if (Transport == LocalTransport::kIPP) d.Capabilities.push_back(KeyValue("rp", resourcePath(*this)));
  if (!Media.empty()) {
    d.Capabilities.push_back(KeyValue("media-default", Media));
    d.Media = ParseMedia(Media);
  }
  if (const std::string uuid = deviceUUID(DeviceURI); !uuid.empty()) d.Capabilities.push_back("uuid=" + uuid);
  // Gives a fixed order that does not depend on which of the optional entries were added.
  std::sort(d.Capabilities.begin(), d.Capabilities.end());
  return d;
}

printer::Status LocalQueue::Status() const {
  printer::Status s;
  s.State = State;
  s.Reasons = Reasons;
  s.AcceptingJobs = Accepting;
  s.Model = Model;
  return s;
}

void sortDescriptors(std::vector<devices::Descriptor>& descriptors) {
  // Stable, so descriptors with equal name and ID stay in the order they were given.
  std::stable_sort(descriptors.begin(), descriptors.end(),
                   [](const devices::Descriptor& a, const devices::Descriptor& b) {
                     if (a.Name != b.Name) return a.Name < b.Name;
                     return a.ID < b.ID;
                   });
}

std::vector<devices::Descriptor> descriptorsOf(const std::vector<LocalQueue>& queues) {
  std::vector<devices::Descriptor> out;
  for (const auto& q : queues) {
    if (text::TrimSpace(q.Name).empty()) continue;
    out.push_back(q.Descriptor());
  }
  sortDescriptors(out);
  return out;
}

Result<std::vector<devices::Descriptor>> LocalQueueDiscoverer::Discover(const Context& ctx) {
  if (!source_) return Fail(kErrNoLocalPrintService);
  auto queues = source_->Queues(ctx);
  // Wrapped with %w so that callers can still test for the cause.
  if (!queues) return Fail(errors::Errorf("printer: local queues: %w", queues.error()));
  return descriptorsOf(*queues);
}

std::shared_ptr<Combined> NewCombinedDiscoverer(std::shared_ptr<LocalQueues> local,
                                                std::shared_ptr<devices::Discoverer> network) {
  return std::make_shared<Combined>(std::move(local), std::move(network));
}

std::pair<Found, Error> Combined::Find(const Context& ctx) {
  std::vector<LocalQueue> queues;
  Error localErr;
  if (!local_) {
    localErr = kErrNoLocalPrintService;
  } else if (auto q = local_->Queues(ctx)) {
    queues = std::move(*q);
  } else {
    localErr = q.error();
  }
  std::vector<devices::Descriptor> network;
  // Stays empty when there is no network discoverer, so that case does not count as a failure,
  // whereas missing local queues do.
  Error networkErr;
  if (network_) {
    // The DNS-SD discoverer tells a partial list apart; other discoverers give a list or an error.
    if (const auto* dnssd = dynamic_cast<const printer::Discoverer*>(network_.get())) {
      std::tie(network, networkErr) = dnssd->Find(ctx);
    } else if (auto n = network_->Discover(ctx)) {
      network = std::move(*n);
    } else {
      networkErr = n.error();
    }
  }
  Found found;
  // Fails outright when both searches failed and nothing was found. If one side succeeded, even
  // with an empty list, that is a real answer. A local failure alone is not reported.
  if (queues.empty() && network.empty() && localErr && networkErr) {
    return {std::move(found),
            errors::Errorf("printer: no printer could be looked for: %w", errors::Join({localErr, networkErr}))};
  }
  found.Printers = descriptorsOf(queues);
  // Goes over the raw queues, so blank-named ones, absent from Printers, are in the map too. Of
  // queues with equal IDs the later one stays.
  for (const auto& q : queues) found.Queues[q.Descriptor().ID] = q;
  for (auto& d : unclaimed(queues, network)) found.Printers.push_back(std::move(d));
  // Sorted again because the announcements were appended behind the already sorted queues.
  sortDescriptors(found.Printers);
  // The count includes announcements that a queue has claimed, since it asks whether the network
  // search saw anything at all.
  Error partial = partialOf(networkErr, network.size(), queues);
  return {std::move(found), std::move(partial)};
}

Result<std::vector<devices::Descriptor>> Combined::Discover(const Context& ctx) {
  auto [found, err] = Find(ctx);
  // A partial list is still the list: its error travels only with Find.
  if (err && found.Printers.empty()) return Fail(err);
  // A member of a local object is not moved implicitly on return, so without the move the list
  // would be copied.
  return std::move(found.Printers);
}

std::vector<devices::Descriptor> unclaimed(const std::vector<LocalQueue>& queues,
                                           const std::vector<devices::Descriptor>& announcements) {
  // Pooled over the queues, so one queue may claim several announcements, for instance one by name
  // and another by uuid.
  std::set<std::string> claims;
  for (const auto& q : queues) {
    for (auto& k : backendKeys(q.DeviceURI)) claims.insert(std::move(k));
  }
  if (claims.empty()) return announcements;
  std::vector<devices::Descriptor> out;
  for (const auto& a : announcements) {
    const auto keys = announcementKeys(a);
    const bool claimed =
        std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return claims.contains(k); });
    if (!claimed) out.push_back(a);
  }
  return out;
}

std::vector<std::string> backendKeys(std::string_view deviceURI) {
  std::vector<std::string> keys;
  backendURI u;
  if (!parseBackendURI(deviceURI, u)) return keys;
  if (const std::string uuid = u.uuid(); !uuid.empty()) keys.push_back("uuid:" + uuid);
  static const std::set<std::string, std::less<>> hostSchemes = {"ipp", "ipps", "http",  "https",
                                                                 "lpd", "smb",  "socket"};
  if (hostSchemes.contains(u.scheme)) {
    if (const std::string h = hostOf(u.host); !h.empty()) keys.push_back("host:" + h);
  } else if (u.scheme == "dnssd" || u.scheme == "mdns") {
    if (const std::string l = text::ToLower(firstLabel(u.host)); !l.empty()) keys.push_back("dnssd:" + l);
  }
  return keys;
}

// Has to use the same prefixes and lower case as backendKeys, or equal printers would not match.
// The announced name serves as the dnssd key.
std::vector<std::string> announcementKeys(const devices::Descriptor& d) {
  std::vector<std::string> keys;
  if (const std::string n = lowerTrimmed(d.Name); !n.empty()) keys.push_back("dnssd:" + n);
  if (const std::string h = hostOf(d.Address); !h.empty()) keys.push_back("host:" + h);
  for (const auto& c : d.Capabilities) {
    // The length check skips an empty "uuid=", which would otherwise match nothing useful.
    if (c.size() > 5 && c.starts_with("uuid=")) keys.push_back("uuid:" + text::ToLower(std::string_view(c).substr(5)));
  }
  return keys;
}

std::string hostOf(std::string_view address) {
  const std::string_view a = text::TrimSpace(address);
  if (a.empty()) return "";
  if (auto hp = net::SplitHostPort(a)) return text::ToLower(hp->host);
  return withoutFinalDot(text::ToLower(a));
}

// Cuts at "._", where the service type begins, and not at the first dot, because an instance name
// may contain dots itself. A host that starts with "._" is not cut there.
std::string firstLabel(std::string_view host) {
  if (const auto i = host.find("._"); i != std::string_view::npos && i > 0) return std::string(host.substr(0, i));
  return withoutFinalDot(host);
}

Error partialOf(const Error& networkFailure, std::size_t networkPrinters, const std::vector<LocalQueue>& queues) {
  if (!networkFailure) return {};
  // When the search saw no printer but a queue came from DNS-SD, the failure is dropped.
  if (networkPrinters == 0 && someQueueCameOffTheNetwork(queues)) return {};
  // Already marked as incomplete, so it is passed on as it is and does not get the prefix twice.
  if (errors::Is(networkFailure, kErrDiscoveryIncomplete)) return networkFailure;
  return errors::Errorf("%w: %v", kErrDiscoveryIncomplete, networkFailure);
}

bool parseBackendURI(std::string_view s, backendURI& out) {
  const std::string_view t = text::TrimSpace(s);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = text::ToLower(t.substr(0, sep));
  std::string_view rest = t.substr(sep + 3);
  // The caller may reuse the struct, so an old query must go. On the false return above nothing
  // has been written.
  out.query.clear();
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Decoded after the cut at the slash, so an encoded slash cannot end the host early. A port
  // stays in: "Host%20A:631" becomes "Host A:631".
  out.host = percentDecode(rest.substr(0, rest.find('/')));
  return true;
}

std::string backendURI::uuid() const {
  std::string_view q = query;
  while (true) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    // Decoding follows the split at '&', so an encoded '&' stays inside the value. The first
    // "uuid=" decides, even when its value is empty.
    if (part.starts_with("uuid=")) return lowerTrimmed(percentDecode(part.substr(5)));
    if (amp == std::string_view::npos) return "";
    q = q.substr(amp + 1);
  }
}

std::string percentDecode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so "x%4" stays as it is. For "%41" the result is 4 * 16 + 1 = 65,
    // which is 'A'. Decoded text is not decoded again.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace veltrano::devices::printer
