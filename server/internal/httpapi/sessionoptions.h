// The session machinery one API handler uses, shared with the workstation gate and the administration
// surface: the stored idle timeout, the token signer, the idle tracker and the cookie's attributes.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/auth/activity.h"
#include "server/internal/auth/auth.h"
#include "server/internal/sessionpolicy/sessionpolicy.h"

namespace veltrano::httpapi {

// Marks a request the client sends on its own (polling), which does not count as the user's activity.
inline constexpr std::string_view kBackgroundHeader = "X-Veltrano-Background";

struct CookieOptions {
  bool Secure = false;
  time::Duration Lifetime{};
};

struct SessionOptions {
  std::shared_ptr<sessionpolicy::SessionPolicy> Policy;
  std::shared_ptr<const auth::Signer> Signer;
  std::shared_ptr<auth::Activity> Activity;
  CookieOptions Cookie;
};

inline constexpr time::Duration kDefaultIdleTimeout = std::chrono::minutes(15);

// The installation's idle timeout: 15 minutes without options or policy store, and for a damaged stored
// policy (logged as an error, so staff can still sign in and repair it). A failed load is returned as it
// is; a loaded value outside the valid range is "internal.error".
Result<time::Duration> idleTimeout(const SessionOptions* options, const Context& ctx);

}  // namespace veltrano::httpapi
