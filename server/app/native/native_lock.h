// The single-instance lock: an owner-only lock file whose first byte one holder at a time locks,
// whether the other holder is another process or another handle in this one.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors.h"
#include "server/internal/config/lookup.h"

namespace veltrano::app {

inline constexpr std::string_view kBootstrapLockName = "bootstrap.lock";

inline const Error kErrAlreadyRunning = errors::New(
    "app: Veltrano is already running on this computer.\n"
    "Only one instance may use the pharmacy's data at a time; a second one would\n"
    "walk past the safeguards that keep two people from filling the same order.\n"
    "Switch to the window that is already open. If there is none, the previous\n"
    "instance is still shutting down \u2014 wait a moment and start again.\n"
    "Do not delete the lock file; it is released on its own.");
inline const Error kErrNoBootstrapDir =
    errors::New("app: no bootstrap directory configured; set VELTRANO_BOOTSTRAP_DIR");

class instanceLock {
 public:
  explicit instanceLock(int fd) : fd_(fd) {}
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;
  ~instanceLock();
  // Releases the lock; a lock without a file answers the invalid-argument error.
  [[nodiscard]] Error Close();

 private:
  int fd_;
};

// Takes over fd: locked, or closed again.
Result<std::unique_ptr<instanceLock>> takeInstanceFileLock(int fd);
[[nodiscard]] Error ensurePrivateRuntimeFile(std::string_view path);
Result<std::unique_ptr<instanceLock>> lockPrivateRuntimeFile(std::string_view path);
// The lock around the installation steps: "bootstrap.lock" in the private VELTRANO_BOOTSTRAP_DIR.
Result<std::unique_ptr<instanceLock>> takeNativeBootstrapLock(const config::Lookup& lookup);

}  // namespace veltrano::app
