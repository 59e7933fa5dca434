// The transport's rules as small steps of their own, for the transport and its tests. Package internal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/header.h"
#include "base/net/url.h"

namespace veltrano::transport::internal {

// A URL's origin: the scheme https, the host in lower case without brackets, the port only when it is
// not 443. Kept as parts so that hosts and ports can never run into each other.
struct Origin {
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};
Origin OriginOf(const net::URL& target);

// The target rules: 1 to 8,192 bytes, parseable, scheme https, no user information.
Result<net::URL> ParseTarget(std::string_view text);

// Every name in canonical form, every value kept in order, without Host, Connection,
// Transfer-Encoding and Content-Length.
http::Header NormalizedHeader(const http::Header& header);

// Only the fields that may follow a redirect to another origin.
http::Header CrossOriginHeader(const http::Header& header);

std::chrono::nanoseconds EffectiveTimeout(std::chrono::nanoseconds requested);
std::int64_t EffectiveCeiling(std::int64_t requested);
int EffectiveRedirects(int requested);

}  // namespace veltrano::transport::internal
