// The pieces of a new server's activation that stand on their own: the request check, the listener
// proposed on the installation page from the machine's interfaces, the recovery-key fingerprint and the
// mapping of publication failures.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/app/installation/native_database.h"
#include "server/app/installation/native_install.h"

namespace veltrano::app {

inline constexpr std::string_view kNativeDefaultPort = "17483";
inline constexpr std::string_view kNativeDefaultListenHost = "0.0.0.0";

// "request.invalid_parameter" or "validation.failed", or none.
[[nodiscard]] Error validateNativeServerRequest(const nativeServerRequest& r);

// The machine's interfaces from getifaddrs.
Result<std::vector<nativeNetworkInterface>> discoverNativeServerInterfaces();
// 0.0.0.0:17483 and the origin of the best private, then public, IPv4 address of an interface that is up.
nativeServerDefaults nativeNetworkDefaults(const nativeServerSetup& setup);

// The 32 key bytes of a typed recovery key, refused as nativeRecoveryKeyFingerprint refuses it.
Result<std::string> decodeNativeRecoveryKey(std::string_view recoveryKey);
// A new server that reuses a recovery key: the vault takes it unless the database already holds an
// installation (under this key or another). The caller wipes the key it returns.
Result<std::string> adoptRecoveryKey(const Context& ctx, const nativeServerSetup& setup,
                                     const nativeInstallationInspection& in, const nativeServerRequest& request);
// The steps of a new server after the key is settled.
[[nodiscard]] Error activateNewServer(const Context& ctx, const nativeServerSetup& setup,
                                      nativeInstallationInspection& in, const nativeServerRequest* request);

// The recovery key's 16 hex digits: "setup.recovery_key_typo" for a checksum mismatch, else
// "setup.recovery_key_invalid".
Result<std::string> nativeRecoveryKeyFingerprint(std::string_view recoveryKey);

// A new server (awaiting-choice, with the request) or the completion of a prepared one (resume, without):
// database preparation, then the runtime profile and the activation record. An API error on failure.
[[nodiscard]] Error activateNativeServer(const Context& ctx, const nativeServerSetup& setup,
                                         nativeInstallationInspection& in, const nativeServerRequest* request);
// Writes the two sealed files for profile and checks each step by reading it back.
[[nodiscard]] Error publishNativeServer(const Context& ctx, const nativeServerSetup& setup,
                                        const nativeInstallationInspection& in, const bootstrap::Profile& profile);
// The profile check, then the database probe with key.
[[nodiscard]] Error verifyNativeServer(const Context& ctx, const nativeServerSetup& setup, const config::Lookup& lookup,
                                       std::string_view key, const bootstrap::Profile& profile);
[[nodiscard]] Error validateNativeServerProfile(const config::Lookup& lookup, std::string_view key,
                                                const bootstrap::Profile& profile, time::Time now);
// The commit of the activation record; replaceable so that tests can fail the final step.
using NativeActivationCommit = std::function<Error(std::string_view dir, std::string_view key, std::string_view role)>;
void setNativeActivationCommit(NativeActivationCommit commit);

// A server recovered from its database with the recovery key: the vault takes the recovery key, then
// the installation is published; a failed publication puts the fresh key back.
[[nodiscard]] Error recoverNativeServer(const Context& ctx, const nativeServerSetup& setup,
                                        nativeInstallationInspection& in, const nativeServerRecoveryRequest& request);
// Puts the fresh key back into the vault unless a runtime profile sealed under the adopted key exists.
void restoreFreshKey(const config::Lookup& lookup, const OpenVault& open, std::string_view fresh,
                     std::string_view adopted);

// None stays none; an existing runtime profile is "setup.already_completed"; anything else
// "internal.unavailable".
Error nativeServerPublicationError(const Error& err);

}  // namespace veltrano::app
