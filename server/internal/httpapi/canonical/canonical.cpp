#include "server/internal/httpapi/canonical/canonical.h"

#include <memory>

#include "base/text.h"

namespace veltrano::canonical {

std::string targetOf(const http::Request& r) {
  std::string target = r.URL.EscapedPath();
  if (target.empty()) target = "/";
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  return target;
}

http::Middleware HostRedirect(const std::optional<net::URL>& public_origin) {
  if (!public_origin || public_origin->Scheme.empty() || public_origin->Host.empty()) {
    // Returns next itself, so an unusable origin adds no layer.
    return [](std::shared_ptr<http::Handler> next) { return next; };
  }
  std::string www = "www." + public_origin->Host;
  std::string base = public_origin->Scheme + "://" + public_origin->Host;
  return [www, base](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([www, base, next](http::ResponseWriter& w, http::Request& r) {
      if (!text::EqualFold(r.Host, www)) {
        next->ServeHTTP(w, r);
        return;
      }
      w.Header().Set("Location", base + targetOf(r));
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(http::kStatusMovedPermanently);
    });
  };
}

}  // namespace veltrano::canonical
