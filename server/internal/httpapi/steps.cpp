/*
 * Wraps handlers around an inner one: each step does its work on the request or the answer's
 * headers and then calls next, or answers by itself and stops. The client address travels in the
 * request context from noteClientAddress to clientAddress, so the noting step has to sit outside
 * whatever reads it. Request identifier and security headers go onto the answer before next runs,
 * because headers are settled once an answer has started.
 */
#include "server/internal/httpapi/steps.h"

#include <algorithm>
#include <memory>

#include "agentkit/clientaddr/clientaddr.h"
#include "agentkit/httpresponse/httpresponse.h"
#include "agentkit/httpserver/httpserver.h"
#include "base/net/ip.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/httpapi/devices.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {
namespace {

// Private to this file, so the address is written only by noteClientAddress and read only by
// clientAddress.
const ContextKey<std::string> kClientAddressKey;

}  // namespace

http::Middleware recoverPanics(std::optional<log::Logger> logger) {
  return httpserver::RecoverWith(std::move(logger),
                                 [](http::ResponseWriter& w) { response::Error(w, apperr::New("internal.error")); });
}

std::shared_ptr<http::Handler> requestID(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
    httpresponse::AdoptRequestID(w, r);
    next->ServeHTTP(w, r);
  });
}

http::Middleware noteClientAddress(bool trust_proxy) {
  // Zero hops leaves the forwarded header out of account; one hop takes its last entry, the one
  // added by the nearest proxy.
  const int hops = trust_proxy ? 1 : 0;
  return [hops](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([hops, next](http::ResponseWriter& w, http::Request& r) {
      std::string address =
          clientaddr::ClientAddress(r.RemoteAddr, clientaddr::ForwardedFor(r.Header.Values("X-Forwarded-For")), hops);
      // The address lives in this new request, so next must get noted; handed r, clientAddress
      // would fall back to the peer.
      http::Request noted = r.WithContext(WithValue(r.Context(), kClientAddressKey, std::move(address)));
      next->ServeHTTP(w, noted);
    });
  };
}

std::string clientAddress(const http::Request& r) {
  if (const std::string* noted = r.Context().Value(kClientAddressKey); noted != nullptr && !noted->empty())
    return *noted;
  auto split = net::SplitHostPort(r.RemoteAddr);
  if (split.has_value() && !split->host.empty()) return split->host;
  return r.RemoteAddr;
}

std::shared_ptr<http::Handler> securityHeaders(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Header();
    // Set replaces a value that is already there, so each of these headers goes out once.
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "same-origin");
    h.Set("Cross-Origin-Opener-Policy", "same-origin");
    h.Set("Cross-Origin-Resource-Policy", "same-origin");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
    h.Set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
          "frame-src 'self' blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri "
          "'none'; form-action 'self'; frame-ancestors 'none'");
    next->ServeHTTP(w, r);
  });
}

bool isServerBackupTransfer(const http::Request& r) {
  const std::string& path = r.URL.Path;
  if (r.Method == "POST") return path == "/api/v1/server-management/backups/restore";
  if (r.Method != "GET") return false;
  constexpr std::string_view kPrefix = "/api/v1/server-management/backups/";
  constexpr std::string_view kSuffix = "/file";
  // The length check keeps prefix and suffix from sharing a slash: ".../backups/file" matches
  // both, yet names no backup.
  if (path.size() <= kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return false;
  std::string_view segment = std::string_view(path).substr(kPrefix.size());
  segment.remove_suffix(kSuffix.size());
  // A further slash means a deeper path, such as "a/b/file", not one backup.
  return !segment.empty() && segment.find('/') == std::string_view::npos;
}

http::Middleware requireDeviceToken(std::string token) {
  return [token](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    // Decided while the chain is built: without a token no wrapper is added and next comes back
    // itself.
    if (token.empty()) return next;
    return http::MakeHandler([token, next](http::ResponseWriter& w, http::Request& r) {
      if (drivesADevice(r) && !crypto::EqualSecretString(r.Header.Get(kDeviceTokenHeader), token)) {
        response::Error(w, apperr::New("auth.required"));
        return;
      }
      next->ServeHTTP(w, r);
    });
  };
}

std::shared_ptr<http::Handler> rejectActiveInstallationRequests(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
    // The path must match exactly, so the same path with a trailing slash, or with another method,
    // passes.
    if (r.Method == "POST" && std::ranges::find(kInstallationRoutes, r.URL.Path) != kInstallationRoutes.end()) {
      response::Error(w, apperr::New("setup.already_completed"));
      return;
    }
    next->ServeHTTP(w, r);
  });
}

}  // namespace veltrano::httpapi
