// DNS messages as multicast DNS responders send them, and the transport that asks every suitable
// network interface at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/ip.h"

namespace veltrano::devices::printer {

struct dnsName {
  std::vector<std::string> labels;

  // Each label followed by "."; "." and "\" escaped, other bytes outside 0x20-0x7E as "\%03d"; "." when
  // there are no labels.
  std::string String() const;
  friend bool operator==(const dnsName&, const dnsName&) = default;
};

struct srvRecord {
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
  std::uint16_t Port = 0;
  dnsName Target;
};

struct dnsRecord {
  dnsName Name;
  std::uint16_t Type = 0;
  // As on the wire: the cache-flush bit stays.
  std::uint16_t Class = 0;
  std::uint32_t TTL = 0;
  dnsName Ptr;
  srvRecord Srv;
  std::vector<std::string> Txt;
  net::Addr Addr;
};

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;

struct dnsMessage {
  bool response = false;
  // On a fault inside the records, those before it; on an earlier fault, none.
  std::vector<dnsRecord> records;
  Error err;
};

dnsMessage parseDNSMessage(std::string_view message);
// The name at position and the position after it (after the first pointer when one was followed).
Result<std::pair<dnsName, std::size_t>> parseName(std::string_view message, std::size_t position);

// The packet goes out unchanged; every datagram received in the window comes back unparsed, duplicates
// included. An error may come with datagrams (some paths failed) or alone (nothing could be asked).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::pair<std::vector<std::string>, Error> Query(const Context& ctx, std::string_view packet) = 0;
};

struct netInterface {
  std::string Name;
  bool Up = false;
  bool Multicast = false;
  bool Loopback = false;
  bool PointToPoint = false;
  // In the platform's order.
  std::vector<net::Addr> Addrs;
};

// The interface's addresses; "interface has no address" when it has none.
Result<std::vector<net::Addr>> interfaceAddrs(const netInterface& i);
bool hasDialableAddress(const std::vector<net::Addr>& addrs);
// The machine's interfaces that can carry an mDNS query, in the listed order.
Result<std::vector<netInterface>> multicastInterfaces();
// Those that are up, multicast, neither loopback nor point-to-point, with a dialable address.
std::vector<netInterface> worthQuerying(std::vector<netInterface> all);

class MulticastTransport : public Transport {
 public:
  // Empty: the IPv4 and IPv6 mDNS groups.
  std::vector<net::AddrPort> Destinations;
  // Absent: multicastInterfaces.
  std::function<Result<std::vector<netInterface>>()> Interfaces;
  // 3 s when not above 0.
  Clock::duration Window{};

  std::pair<std::vector<std::string>, Error> Query(const Context& ctx, std::string_view packet) override;
};

std::shared_ptr<MulticastTransport> NewMulticastTransport();

}  // namespace veltrano::devices::printer
