// The client address of a request, from the peer address or from X-Forwarded-For behind a configured
// number of trusted proxy hops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::clientaddr {

// The client's address as canonical IP text (IPv4, also when written IPv4-mapped, as a dotted quad; IPv6
// in its shortest lower-case form), or "unknown". With trusted_hops above 0 the forwarded entry of the
// nearest untrusted hop is used when it is an IP address; otherwise the host of remote_addr. Host names
// and addresses with a zone are no addresses.
std::string ClientAddress(std::string_view remote_addr, std::string_view forwarded_for, int trusted_hops);

// The values of every X-Forwarded-For header line joined with "," and nothing between them.
std::string ForwardedFor(const std::vector<std::string>& values);

}  // namespace veltrano::clientaddr
