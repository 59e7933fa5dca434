/*
 * Turns the stored policy's seconds into the timeout the session code applies; only a missing or
 * damaged policy falls back to the default.
 */
#include "server/internal/httpapi/sessionoptions.h"

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::httpapi {

Result<time::Duration> idleTimeout(const SessionOptions* options, const Context& ctx) {
  if (options == nullptr || !options->Policy) return kDefaultIdleTimeout;
  auto seconds = options->Policy->Load(ctx);
  if (!seconds.has_value()) {
    if (!errors::Is(seconds.error(), sessionpolicy::kErrDamaged)) return Fail(seconds.error());
    log::Error("httpapi: the stored session policy is damaged; using the default idle timeout until it is saved again",
               log::Err(seconds.error()));
    return kDefaultIdleTimeout;
  }
  // Checked on reading too: a stored 45 ends as "internal.error", not as a timeout of 45 seconds.
  if (Error err = sessionpolicy::Validate(*seconds)) return Fail(apperr::Internal(err));
  return time::Duration(std::chrono::seconds(*seconds));
}

}  // namespace veltrano::httpapi
