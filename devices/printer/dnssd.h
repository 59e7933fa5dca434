// Network printers found with DNS service discovery over multicast DNS.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "devices/devices.h"
#include "devices/printer/dns.h"
#include "devices/printer/local.h"

namespace veltrano::devices::printer {

class Discoverer : public devices::Discoverer {
 public:
  Discoverer(std::shared_ptr<Transport> transport, Clock::duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  // The descriptors, sorted; with an error wrapping kErrDiscoveryIncomplete they are what could be built.
  std::pair<std::vector<devices::Descriptor>, Error> Find(const Context& ctx) const;
  Result<std::vector<devices::Descriptor>> Discover(const Context& ctx) override;

 private:
  std::shared_ptr<Transport> transport_;
  Clock::duration timeout_;
};

std::shared_ptr<Discoverer> NewDiscoverer(std::shared_ptr<Transport> transport);
std::shared_ptr<Discoverer> NewNetworkDiscoverer();
std::shared_ptr<Combined> NewSystemDiscoverer();

struct discoveryResult {
  std::vector<devices::Descriptor> descriptors;
  Error partial;
};

// The PTR query for the four printing service types, asking for unicast answers.
std::string encodeServiceQuery();
// "ipp", "ipps", "lpd", "raw" by the third label from the end; empty for any other name.
std::string transportOf(const dnsName& name);
std::string instanceKey(const dnsName& name);

struct serviceInstance {
  dnsName instance;
  std::set<std::string> services;
  std::uint16_t port = 0;
  dnsName target;
  std::vector<std::string> txt;
};

class aggregator {
 public:
  void add(const std::vector<dnsRecord>& records);
  std::vector<devices::Descriptor> descriptors() const;

 private:
  serviceInstance& instanceFor(const dnsName& name);
  std::map<std::string, serviceInstance> instances_;
  std::map<std::string, std::vector<net::Addr>> addresses_;
};

std::string dialAddress(const serviceInstance& entry, const std::vector<net::Addr>& addresses);
// The value of the first "key=value" string whose key matches without case; nullopt when none does.
std::optional<std::string> txtValue(const std::vector<std::string>& strings, std::string_view key);
bool txtBool(const std::vector<std::string>& strings, std::string_view key);
std::string announcedUUID(const std::vector<std::string>& strings);
std::string modelFromTXT(const std::vector<std::string>& strings);
std::vector<std::string> capabilitiesFrom(const serviceInstance& entry);
[[nodiscard]] Error partialError(const Error& transportErr, std::size_t unreadable, const Error& firstUnreadable);

}  // namespace veltrano::devices::printer
