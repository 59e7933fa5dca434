// The data directory of a run (local installation files, generated documents, backups): prepared before
// the store opens, with plain-word reasons when it cannot be used, and the "install-datadir" command
// that prepares it ahead of time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"
#include "server/app/native/native_config.h"

namespace veltrano::app {

inline constexpr std::string_view kWriteProbeName = ".write-probe";
inline constexpr std::string_view kDiskFullDetail = "Es ist kein Platz mehr auf dem Datentraeger.";
inline constexpr std::string_view kReadOnlyDetail = "Der Datentraeger ist schreibgeschuetzt eingehaengt.";

inline const Error kErrDataDirNotWritable = errors::New("app: the data directory may not be written");
inline const Error kErrNoDataDir = errors::New("app: no data directory configured; set VELTRANO_DATA_DIR");
// install-datadir before install-config: nothing says where the data directory is yet.
inline const Error kErrNoInstallConfig = errors::New("app: this user has no installation configuration yet");

// Prepares the directory of a run that was not loaded with the operating-system key provider.
[[nodiscard]] Error ensureDataDir(std::string_view path);
// Prepares the owner-only directory of a per-user installation.
[[nodiscard]] Error InstallDataDir(std::string_view path);
// The operation behind "install-datadir": the prepared directory.
Result<std::string> InstallConfiguredDataDir(std::string_view deployment);
Result<std::string> installConfiguredDataDirWith(std::string_view deployment, const OpenVault& openVault);

Error probeFault(std::string_view path, const Error& err);
Error diskFull(std::string_view path, std::string_view detail);
Error notPermitted(std::string_view path, std::string_view verb);

// How the probe opens its file; tests put a failing one in place.
using ProbeOpen = std::function<int(const char* path, int flags, mode_t mode)>;
void SetProbeOpen(ProbeOpen open);

}  // namespace veltrano::app
