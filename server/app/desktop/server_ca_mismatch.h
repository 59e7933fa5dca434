// When the server presents a CA that this workstation does not trust: the error that names the server
// and the CA it presents now, a hint for the administrator, and the route on which the administrator
// confirms that CA by the fingerprint the workstation has just shown.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/app/pairing/pairing_reach.h"

namespace veltrano::app {

inline constexpr std::string_view kServerCAConfirmPath = "/api/v1/server-ca/confirm";
// A reading of the presented CA is reused this long.
inline constexpr std::chrono::seconds kPresentedCAReuse{30};
// At most one hint in the log per this span.
inline constexpr std::chrono::seconds kMismatchLogSpan{60};
// A fingerprint can be confirmed this long after a mismatch answer last showed it.
inline constexpr std::chrono::seconds kConfirmWindow{30};
inline constexpr std::chrono::seconds kConfirmBudget{120};

class serverCAMismatch final : public desktopCAMismatch {
 public:
  serverCAMismatch(std::string origin, ClockFunc now, DialFunc dial, std::optional<log::Logger> logger = {});

  Error fault(const Context& ctx, const Error& err) override;
  Error expired(const Error& err) override;

  struct hostPort {
    std::string host;
    std::string port;  // "" when the origin names none
  };
  hostPort address() const;
  // The fingerprint of the CA the server presents, reused for 30 s; "" when it cannot be read.
  std::string presented(const Context& ctx);
  // Stores the presented CA when its fingerprint is the one given, the one last shown, within 30 s.
  [[nodiscard]] Error confirm(const Context& ctx, desktopTrustFollower* follower, std::string_view fingerprint);

  const log::Logger& logger() const { return log_; }

 private:
  const std::string origin_;
  const ClockFunc now_;
  const DialFunc dial_;
  const log::Logger log_;
  hostPort address_;

  std::mutex mu_;
  std::string fingerprint_;
  time::Time read_;
  time::Time logged_;
  // The fingerprint the last mismatch answer carried, and when.
  std::string shown_;
  time::Time shownAt_;
};

// POST only, a strict {"fingerprint"} body, 204 on success. mismatch may be null.
void serveServerCAConfirm(http::ResponseWriter& w, http::Request& r, serverCAMismatch* mismatch,
                          desktopTrustFollower* follower);

// The confirmation route behind the outer steps of the local chain: panic recovery, request id,
// security headers, the request line, the 120 s budget, the origin guard and the JSON body guard.
std::shared_ptr<http::Handler> serverCAConfirmHandler(std::shared_ptr<desktopCAMismatch> mismatch,
                                                      std::shared_ptr<desktopTrustFollower> follower,
                                                      std::optional<log::Logger> logger = {});

}  // namespace veltrano::app
