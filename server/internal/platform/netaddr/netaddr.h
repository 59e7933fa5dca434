// Public address classification: whether an IP address is a publicly routable unicast address that
// outbound connections may be opened to, and the reading of address literals as they appear in URL
// hosts and user input. Pure functions, safe from any thread.
#pragma once

#include <string_view>
#include <utility>

#include "base/net/ip.h"

namespace veltrano::netaddr {

// Reads an IPv4 dotted quad or an IPv6 literal (a zone after "%" allowed), after removing white space
// at both ends and then every leading "[" and trailing "]". Host names and anything else give the zero
// address and false; nothing is ever resolved.
std::pair<net::Addr, bool> Parse(std::string_view text);

// True for a publicly routable address. The zero address and zoned IPv6 addresses are never public;
// IPv4 and IPv4-mapped addresses are judged on their first three octets; other IPv6 addresses are
// public unless a documentation, NAT64, unique-local, link-local, site-local, multicast or ::/16 prefix
// holds them. Deliberately stricter than the loopback/private tests of net::Addr.
bool IsPublic(const net::Addr& addr);

}  // namespace veltrano::netaddr
