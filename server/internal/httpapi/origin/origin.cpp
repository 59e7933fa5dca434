/*
 * Refuses state-changing requests that come from a foreign web origin. Guard reduces the public
 * origin to canonical form once and wraps the next handler; for each request trusted looks at the
 * method first, then at Origin, and at Sec-Fetch-Site only when Origin is absent. originIsOurs
 * judges a single Origin value and reduces it with the same canonicalOrigin, so both sides of the
 * comparison have one form.
 */
#include "server/internal/httpapi/origin/origin.h"

#include <memory>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::origin {

std::string canonicalOrigin(const net::URL& u) {
  if (u.Scheme.empty() || u.Host.empty()) return "";
  std::string scheme = text::ToLower(u.Scheme);
  std::string host = text::ToLower(u.Host);
  // The colon is part of the suffix, so "host:8080" keeps its port.
  if (scheme == "http" && host.size() > 2 && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.size() > 3 && host.ends_with(":443")) host.resize(host.size() - 4);
  return scheme + "://" + host;
}

bool isDesktopShell(const net::URL& u) {
  return text::EqualFold(u.Scheme, kDesktopShellScheme) || text::EqualFold(u.Host, kDesktopShellHost);
}

bool originIsOurs(std::string_view value, std::string_view canonical) {
  std::string_view v = text::TrimSpace(value);
  if (v.empty() || v == "null") return false;
  auto parsed = net::ParseURL(v);
  if (!parsed.has_value()) return false;
  const net::URL& u = *parsed;
  if (u.Scheme.empty() || u.Host.empty()) return false;
  // An origin is only scheme, host and port; ForceQuery catches a bare "?" whose query is empty.
  if (u.User.has_value() || !u.Opaque.empty()) return false;
  if (u.ForceQuery || !u.RawQuery.empty()) return false;
  if (!u.Fragment.empty() || !u.RawFragment.empty()) return false;
  if (!u.Path.empty() && u.Path != "/") return false;
  if (isDesktopShell(u)) return true;
  return !canonical.empty() && canonical == canonicalOrigin(u);
}

bool trusted(const http::Request& r, std::string_view canonical) {
  // These methods pass before any header is read, so a route must not change state under them.
  if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS") return true;
  auto origins = r.Header.Values("Origin");
  if (origins.size() > 1) return false;
  if (origins.size() == 1) return originIsOurs(origins.front(), canonical);
  auto site = r.Header.Values("Sec-Fetch-Site");
  if (site.empty()) return true;
  if (site.size() > 1) return false;
  std::string s = text::ToLowerASCII(text::TrimSpace(site.front()));
  return s == "same-origin" || s == "none";
}

http::Middleware Guard(const std::optional<net::URL>& public_origin) {
  std::string canonical = public_origin ? canonicalOrigin(*public_origin) : std::string();
  // The canonical form is captured by value because the handler outlives this call, and the
  // referenced argument may not.
  return [canonical](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([canonical, next](http::ResponseWriter& w, http::Request& r) {
      if (!trusted(r, canonical)) {
        response::Error(w, apperr::New("authz.untrusted_origin"));
        return;
      }
      next->ServeHTTP(w, r);
    });
  };
}

}  // namespace veltrano::origin
