// Where the programs keep their data, configuration, logs, key vault and master-key file. Paths are
// computed as text over a platform word ("windows", "darwin", "linux") so every platform's rules hold
// wherever the code runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/internal/config/lookup.h"

namespace veltrano::config {

// The platform word of this build.
std::string_view CurrentPlatform();

// Plain defaults for the running platform and the current user's home.
std::string DataDir(const Lookup& lookup);
std::string ConfigDir(const Lookup& lookup);
std::string LogDir(const Lookup& lookup);
std::string DemoDataDir(const Lookup& lookup);

// The same for a given platform and home.
std::string DefaultDataDir(std::string_view platform, const Lookup& lookup, std::string_view home);
std::string DefaultConfigDir(std::string_view platform, const Lookup& lookup, std::string_view home);
std::string DefaultLogDir(std::string_view platform, const Lookup& lookup, std::string_view home);
std::string DefaultDemoDataDir(std::string_view platform, const Lookup& lookup, std::string_view home);

struct UserPaths {
  std::string env_file, data_dir, log_dir, key_vault_dir;
};
struct MachinePaths {
  std::string env_file, data_dir, master_key_file;
};

// Per-user installation of the server (0) or workstation (1) program.
Result<UserPaths> UserInstallPaths(std::string_view platform, const Lookup& lookup, std::string_view home,
                                   int deployment);
// Machine-wide installation.
Result<MachinePaths> MachineInstallPaths(std::string_view platform, const Lookup& lookup);

// Joining and the absolute-path rule, per platform.
std::string JoinFor(std::string_view platform, const std::vector<std::string>& parts);
std::string JoinInstallPath(std::string_view platform, const std::vector<std::string>& parts);
bool AbsoluteInstallPath(std::string_view platform, std::string_view path);

// The user's home directory; the working directory, then ".", when it cannot be found.
std::string UserHome();

}  // namespace veltrano::config
