// The outer steps of the API chain and the small guards in its middle: panic recovery, the request
// identifier, the client address, the security headers, the device-token check and the installation
// guard. Each step wraps the next handler and works alone, so the administration surface and the
// workstation chains build their own chains from the same steps.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/log/log.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kDeviceTokenHeader = "X-Veltrano-Device-Token";

// The POST paths the installation surface serves before the server is installed; refused once this
// handler runs.
inline constexpr std::array<std::string_view, 10> kInstallationRoutes = {
    "/api/v1/installation/server",          "/api/v1/installation/resume",
    "/api/v1/installation/server/recover",  "/api/v1/installation/network/begin",
    "/api/v1/installation/network/prepare", "/api/v1/installation/network/poll",
    "/api/v1/installation/network/redeem",  "/api/v1/installation/network/renew",
    "/api/v1/installation/network/check",   "/api/v1/installation/network/trust",
};

// Recovers a panicking handler: "handler panicked" is logged, and the answer is "internal.error" unless
// it had started, in which case the connection is dropped. No logger means the default logger.
http::Middleware recoverPanics(std::optional<log::Logger> logger);

// Sets the answer's X-Request-Id: the caller's when acceptable, else a fresh one. Later steps read it
// back from the answer's header.
std::shared_ptr<http::Handler> requestID(std::shared_ptr<http::Handler> next);

// Keeps the client address in the request context: the last X-Forwarded-For hop when trust_proxy is
// set and that hop is an IP address, else the peer's address, else "unknown".
http::Middleware noteClientAddress(bool trust_proxy);
// The address noted by noteClientAddress; without one the host of the peer address, else the peer
// address as it is.
std::string clientAddress(const http::Request& r);

// The security header set of every answer, set before the inner handler runs.
std::shared_ptr<http::Handler> securityHeaders(std::shared_ptr<http::Handler> next);

// True for the transfers of a backup file through the administration surface: the restore upload and
// the download of one backup.
bool isServerBackupTransfer(const http::Request& r);

// Device-driving requests must carry the device token (compared in constant time), else
// "auth.required"; an empty token switches the check off.
http::Middleware requireDeviceToken(std::string token);

// Refuses POST on the installation routes with "setup.already_completed".
std::shared_ptr<http::Handler> rejectActiveInstallationRequests(std::shared_ptr<http::Handler> next);

}  // namespace veltrano::httpapi
