// The session a request carries: the cookie turned into a verified session, the idle timeout, the
// station of a paired workstation, the write identity, and the pharmacy scope handlers act for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/http.h"
#include "server/internal/auth/auth.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kSessionCookie = "veltrano_session";
inline constexpr std::string_view kSessionEndedHeader = "X-Veltrano-Session-Ended";
inline constexpr std::string_view kAPIPrefix = "/api/v1/";

struct carriedSession {
  auth::Session session;
  std::string key;
};

std::optional<auth::Session> SessionFrom(const Context& ctx);
std::optional<std::string> SessionKeyFrom(const Context& ctx);
std::optional<carriedSession> carriedFrom(const Context& ctx);
Context withCarriedSession(const Context& ctx, carriedSession carried);
// A copy of r whose context counts as carrying no session.
http::Request withoutSession(const http::Request& r);

// The device identifier of the request, noted by the activity step.
Context withDeviceID(const Context& ctx, std::string device_id);
std::string deviceIDFrom(const Context& ctx);

// Tells the caller to drop its session cookie: X-Veltrano-Session-Ended and an expired cookie.
void clearSession(http::ResponseWriter& w, const SessionOptions& options);

authz::Principal principalFrom(const Context& ctx, const auth::Session& session);

// The pharmacy a handler acts for; a refusal is already answered when the flag is false.
std::pair<tenant::ID, bool> pharmacyTenant(http::ResponseWriter& w, const http::Request& r);
std::pair<tenant::ID, bool> sessionTenantOrNoTenantData(http::ResponseWriter& w, const http::Request& r);
std::pair<tenant::ID, bool> sessionTenantOrUnknown(http::ResponseWriter& w, const http::Request& r);
// A refusal is already answered when false.
bool requireCapability(http::ResponseWriter& w, const http::Request& r, authz::Capability capability,
                       const tenant::ID& pharmacy);
void refuseUnavailable(http::ResponseWriter& w);

// Who performs a write: a carried actor as it is, else the request's device, station, client version
// and user; "server" as the source of work no person or device caused.
zeredivawrites::Actor WriteActor(const Context& ctx);

// The session user's id and display name; "Demo-Benutzer" in the demonstration pharmacy.
std::pair<std::string, std::string> sessionUserOf(const Context& ctx, const Options& options);
// The label of a station: the paired workstation's own when it is that station, else the pharmacy's
// station list; "" when unknown or unreadable.
std::string stationLabelOf(const Context& ctx, const tenant::ID& pharmacy, std::string_view station_id,
                           const Options& options);
LockIdentity lockIdentityOf(const Context& ctx, const tenant::ID& pharmacy, std::string_view station_id,
                            const Options& options);

// Station-domain errors as API errors; errors that already carry a code and others pass unchanged.
Error stationFault(const Error& err);

// Chain steps; the session steps return next unchanged without session options.
http::Middleware authenticateSession(std::shared_ptr<const SessionOptions> options);
http::Middleware enforceIdleTimeout(std::shared_ptr<const SessionOptions> options);
http::Middleware trustedWorkstation(std::shared_ptr<const stations::Workstation> workstation);
http::Middleware noteWriteIdentity(std::shared_ptr<const Options> options);

}  // namespace veltrano::httpapi
