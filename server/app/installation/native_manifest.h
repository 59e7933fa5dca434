// The per-user installation: the manifest "veltrano.env" that fixes where the key, the data and the logs
// of one user's installation live, the installer that writes it once beside a new vault key, and the
// installed settings read back from it at every start.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/internal/config/lookup.h"
#include "server/internal/keyvault/vault.h"

namespace veltrano::app {

// The deployment word: "server" or "desktop".
using Deployment = std::string;

inline constexpr std::int64_t kManifestLimit = 65536;
inline constexpr std::string_view kManifestComment = "# Veltrano current-user installation; no secrets.\n";

inline const Error kErrPersonalInstallation = errors::New(
    "app: the personal installation configuration is missing or invalid; preserve existing data and restore a "
    "valid configuration before starting");
inline const Error kErrExistingInstallation = errors::New(
    "app: existing installation cannot be used for fresh setup; preserve its data and encryption key and select "
    "an empty installation location");
inline const Error kErrManifestTooLarge = errors::New("app: installation configuration exceeds its size limit");
inline const Error kErrManifestDisappeared =
    errors::New("app: installed user configuration disappeared before verification");

// Opens the key vault of a deployment in a directory.
using OpenVault =
    std::function<Result<std::shared_ptr<keyvault::Store>>(std::string_view dir, std::string_view deployment)>;
// The vault of the running user (keyvault::Open with the default protection).
OpenVault DefaultOpenVault();

struct userInstallPlan {
  std::string platform;
  Deployment deployment;
  std::string manifestPath, dataDir, logDir, vaultDir;
  std::string machineEnvFile, machineDataDir, machineKeyFile;
  // Settings of an older, unprotected installation are in the environment.
  bool legacySettings = false;

  std::string manifestDir() const;
  std::string bootstrapDir() const;
};

Result<userInstallPlan> userInstallPlanFor(std::string_view platform, const config::Lookup& environment,
                                           std::string_view home, std::string_view deployment);

std::map<std::string, std::string> userInstallValues(const userInstallPlan& plan);
// "%s='%s'\n" per key in ascending byte order under the comment line.
Result<std::string> serializeUserInstallManifest(const std::map<std::string, std::string>& values, bool allowEmpty);
Result<std::string> userInstallManifest(const userInstallPlan& plan);

// Whether an identical, valid manifest is installed at path.
Result<bool> existingUserManifest(std::string_view path, std::string_view expected);
[[nodiscard]] Error guardFreshUserInstallation(const userInstallPlan& plan);
[[nodiscard]] Error guardEmptyInstallationDirectory(std::string_view directory, std::string_view allowedSubdirectory,
                                                    const std::vector<std::string>& allowedEmptyDirectories);

// Writes the installation of plan (manifest, directories, key) and verifies it; the manifest path.
Result<std::string> installUserConfig(const OpenVault& openVault, const userInstallPlan& plan);
Result<std::string> installUserConfigFor(std::string_view platform, const config::Lookup& environment,
                                         std::string_view home, std::string_view deployment,
                                         const OpenVault& openVault);
Result<std::string> installNativeUserConfig(std::string_view deployment);

struct InstalledSettings {
  config::Lookup lookup;
  // A per-user installation was found (always true on success).
  bool personal = false;
};

Result<InstalledSettings> loadInstalledSettings(std::string_view deployment);
Result<InstalledSettings> loadUserSettingsFrom(std::string_view deployment, const config::Lookup& environment,
                                               std::string_view manifestPath, std::string_view dataDir,
                                               std::string_view logDir, std::string_view vaultDir);

[[nodiscard]] Error guardAbsentPersonalInstallation(std::string_view manifestPath, std::string_view dataDir,
                                                    std::string_view logDir, std::string_view vaultDir);
[[nodiscard]] Error validatePersonalManifest(const std::map<std::string, std::string>& manifest,
                                             std::string_view manifestPath, std::string_view dataDir,
                                             std::string_view logDir, std::string_view vaultDir,
                                             std::string_view deployment);
[[nodiscard]] Error validateDevelopmentManifest(const std::map<std::string, std::string>& manifest,
                                                std::string_view manifestPath, std::string_view dataDir,
                                                std::string_view logDir, std::string_view vaultDir,
                                                const config::Lookup& environment);

}  // namespace veltrano::app
