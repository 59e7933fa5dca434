// The host redirect: a request addressed to "www." plus the public host name is sent, permanently, to
// the same path and query on the public origin, so that callers stay on one host name.
#pragma once

#include <optional>
#include <string>

#include "base/http/http.h"
#include "base/net/url.h"

namespace veltrano::canonical {

// The redirect step; the handler unchanged when public_origin is missing or lacks a scheme or a host.
http::Middleware HostRedirect(const std::optional<net::URL>& public_origin);

// The escaped path of r ("/" when empty), then "?" and the raw query when there is one.
std::string targetOf(const http::Request& r);

}  // namespace veltrano::canonical
