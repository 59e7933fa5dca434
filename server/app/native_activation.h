// The pieces of a new server's activation that stand on their own: the request check, the listener
// proposed on the installation page from the machine's interfaces, the recovery-key fingerprint and the
// mapping of publication failures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/app/native_database.h"
#include "server/app/native_install.h"

namespace veltrano::app {

inline constexpr std::string_view kNativeDefaultPort = "17483";
inline constexpr std::string_view kNativeDefaultListenHost = "0.0.0.0";

// "request.invalid_parameter" or "validation.failed", or none.
[[nodiscard]] Error validateNativeServerRequest(const nativeServerRequest& r);

// The machine's interfaces from getifaddrs.
Result<std::vector<nativeNetworkInterface>> discoverNativeServerInterfaces();
// 0.0.0.0:17483 and the origin of the best private, then public, IPv4 address of an interface that is up.
nativeServerDefaults nativeNetworkDefaults(const nativeServerSetup& setup);

// The recovery key's 16 hex digits: "setup.recovery_key_typo" for a checksum mismatch, else
// "setup.recovery_key_invalid".
Result<std::string> nativeRecoveryKeyFingerprint(std::string_view recoveryKey);

// None stays none; an existing runtime profile is "setup.already_completed"; anything else
// "internal.unavailable".
Error nativeServerPublicationError(const Error& err);

}  // namespace veltrano::app
