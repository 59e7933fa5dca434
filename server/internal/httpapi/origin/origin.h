// The origin guard: a state-changing request that a browser made on behalf of another site is refused
// with "authz.untrusted_origin". The installation's public origin and the desktop window shell's own
// pages are ours; requests without browser origin information (non-browser clients) pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/net/url.h"

namespace veltrano::origin {

// The custom URL scheme and the local host name under which the desktop window shells load their
// pages. The shells register the scheme as secure and CORS-enabled, so that their pages send a real
// Origin ("veltrano-app://app.veltrano.localhost") rather than "null".
inline constexpr std::string_view kDesktopShellScheme = "veltrano-app";
inline constexpr std::string_view kDesktopShellHost = "app.veltrano.localhost";

// The guard step for public_origin; its canonical form is computed once.
http::Middleware Guard(const std::optional<net::URL>& public_origin);

// Whether r may pass the guard, given the canonical public origin ("" when there is none).
bool trusted(const http::Request& r, std::string_view canonical);
// Whether one Origin header value names the desktop shell or the canonical origin.
bool originIsOurs(std::string_view value, std::string_view canonical);
// The scheme is the shell's scheme, or the host its host name, both without regard to case.
bool isDesktopShell(const net::URL& u);
// Lower-case scheme "://" lower-case host, without ":80" for http and ":443" for https; "" when the
// URL lacks a scheme or a host.
std::string canonicalOrigin(const net::URL& u);

}  // namespace veltrano::origin
