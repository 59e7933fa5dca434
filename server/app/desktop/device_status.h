// The device status probe of the window: whether the signed-in session still carries this
// workstation's devices. A gate reuses a confirmation for a few seconds, runs one check at a time and
// pauses after failures, so that a frequent probe never floods the server.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::app {

inline constexpr std::chrono::seconds kDeviceStatusFresh{5};
inline constexpr std::chrono::seconds kDeviceStatusCheck{3};
inline constexpr std::chrono::seconds kDeviceStatusMaxPause{4};
inline constexpr std::chrono::seconds kDeviceStatusReminder{60};

// The reason word of the outage log lines: "timeout", "unknown-role" or "unavailable".
std::string deviceStatusReason(const Error& err);

class deviceStatusGate {
 public:
  // The system clock when unset.
  std::function<time::Time()> now;

  time::Time clock() const;
  // A confirmation of this (non-empty) mark that is still to be reused.
  bool fresh(std::string_view mark);
  // No new check before the pause after a failure has passed.
  bool pausing();
  // Reused until five seconds from now, or the session's expiry when set and earlier.
  void confirmed(std::string_view mark, time::Time expiry);
  void ended();
  void failed(const Error& err);

 private:
  // With mu_ held.
  void recovered(time::Time at);

  std::mutex mu_;
  std::string mark_;
  time::Time until_;
  time::Time retryAt_;
  int failures_ = 0;
  time::Time since_;
  time::Time reported_;
};

}  // namespace veltrano::app
