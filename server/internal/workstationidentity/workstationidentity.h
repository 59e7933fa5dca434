// The station id of the machine the desktop deployment runs on: derived from the operating system's
// installation id and a random seed kept in the data directory, so the stations repository finds
// this machine's workstation again after every restart.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/store/store.h"

namespace veltrano::workstationidentity {

// The installation id of the operating system, or why it cannot be read.
using InstallationIDFunc = std::function<Result<std::string>()>;

// The machine's workstation in the desktop deployment; none (and nothing read or written) in any
// other. installationID defaults to osInstallationID.
Result<std::optional<stations::Workstation>> Open(std::shared_ptr<store::Store> store,
                                                  InstallationIDFunc installationID, const config::Config& cfg);

namespace detail {

inline constexpr std::string_view kSeedFile = "workstation.identity";
inline constexpr std::string_view kTempPrefix = ".workstation-identity-";

// The stand-in for the Windows installation id: /etc/machine-id without its line end.
Result<std::string> osInstallationID();
// "client-" and 32 lower-case hex digits from the seed in dataDir and the installation id.
Result<stations::StationID> runtimeWorkstationID(std::string_view dataDir, std::string_view installationID);
// Makes sure something exists at path; an existing file is never rewritten.
[[nodiscard]] Error ensureWorkstationSeed(const std::string& path);

}  // namespace detail

}  // namespace veltrano::workstationidentity
