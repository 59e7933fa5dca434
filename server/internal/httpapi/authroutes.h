// Signing in over the API: the sign-in and sign-out routes, the session view, the password change,
// and the throttle glue other areas reuse for their own password and PIN checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct authDeps {
  std::shared_ptr<SignInService> SignIn;
  std::shared_ptr<PINSignInService> PINSignIn;
  AccountsDeps Accounts;
  std::shared_ptr<const SessionOptions> Sessions;
  std::shared_ptr<AccountSessionService> AccountSessions;
  std::shared_ptr<auth::Throttle> LoginThrottle;
  std::shared_ptr<auth::Throttle> PasswordThrottle;
  std::shared_ptr<AccountRoster> Roster;
  std::optional<log::Logger> Logger;
  std::string activityDeviceID;
  // The id of the workstation this instance serves in a pharmacy; "" without one.
  std::function<Result<std::string>(const Context&, const tenant::ID&)> currentWorkstationID;
  std::function<std::string(const Context&)> pharmacyLanguage;
};

authDeps authDepsOf(const Options& options);

void registerAuthRoutes(http::ServeMux& mux, const std::shared_ptr<const authDeps>& deps);

// Marks the request as the device-session request of a workstation's device handler; its session
// answer then names the device ("device_id").
Context withDeviceSessionRequest(const Context& ctx);
bool isDeviceSessionRequest(const Context& ctx);
http::HandlerFn handleSession(std::shared_ptr<const authDeps> deps);

Result<auth::Reservation> reserveLogin(auth::Throttle* throttle, const http::Request& r);
Result<auth::Reservation> reservePassword(auth::Throttle* throttle, const http::Request& r);
// Counts the failure against the bucket, or releases it for failures that say nothing about a guess.
void settleFailure(const auth::Reservation& reservation, const Error& err);
void writeRetryAfter(http::ResponseWriter& w, const Error& err);

// Releases a reservation on every way out that did not settle it; settling twice changes nothing.
class releaseUnlessSettled {
 public:
  explicit releaseUnlessSettled(auth::Reservation r) : r_(std::move(r)) {}
  releaseUnlessSettled(const releaseUnlessSettled&) = delete;
  releaseUnlessSettled& operator=(const releaseUnlessSettled&) = delete;
  ~releaseUnlessSettled() { r_.Release(); }

 private:
  auth::Reservation r_;
};
authz::Role roleOf(std::string_view text);
Error validatePINLogin(std::string_view user_id, std::string_view pin);

// (user, role name, device, pharmacy) for the request log.
std::tuple<std::string, std::string, std::string, tenant::ID> activityOf(authz::Role role, std::string_view device,
                                                                         const auth::Session& session);
void noteRequestActivity(http::ResponseWriter& w, std::string_view user, std::string_view role, std::string_view device,
                         const tenant::ID& pharmacy);
// The server administrator acts: user "admin", role "server_admin".
void noteServerAdministrator(http::ResponseWriter& w);

}  // namespace veltrano::httpapi
