/*
 * Picks one forwarded entry by counting from the right, falls back to the peer address, and turns
 * either into canonical text through Canonical.
 */
#include "agentkit/clientaddr/clientaddr.h"

#include <optional>

#include "base/net/ip.h"
#include "base/text.h"

namespace veltrano::clientaddr {
namespace {

std::optional<std::string> Canonical(std::string_view s) {
  Result<net::Addr> addr = net::ParseAddr(s);
  if (!addr || !addr->Zone().empty()) return std::nullopt;
  return addr->Unmap().String();
}

}  // namespace

std::string ClientAddress(std::string_view remote_addr, std::string_view forwarded_for, int trusted_hops) {
  if (trusted_hops > 0 && !forwarded_for.empty()) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = forwarded_for.find(',', start);
      entries.push_back(forwarded_for.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // With 2 entries, 1 hop gives index 1 and 2 hops index 0; more hops than entries give the
    // leftmost. Signed, because an unsigned difference would wrap instead of going below 0.
    long long pos = static_cast<long long>(entries.size()) - trusted_hops;
    if (pos < 0) pos = 0;
    // An entry that is no address falls through to the peer; its neighbours are not tried.
    if (auto ip = Canonical(text::TrimSpace(entries[static_cast<std::size_t>(pos)]))) return *ip;
  }
  if (!remote_addr.empty()) {
    std::string_view host = remote_addr;
    Result<net::HostPort> hp = net::SplitHostPort(remote_addr);
    std::string split_host;
    // A remote_addr without a port fails the split and is parsed whole. split_host is declared
    // outside this block because host only views it.
    if (hp) {
      split_host = hp->host;
      host = split_host;
    }
    if (auto ip = Canonical(host)) return *ip;
  }
  return "unknown";
}

std::string ForwardedFor(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

}  // namespace veltrano::clientaddr
