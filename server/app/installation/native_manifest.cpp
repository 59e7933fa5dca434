/*
 * Creates a personal installation and loads its settings again. Installing turns platform paths
 * into a plan and the plan into one exact manifest text, then creates directories, master key and
 * manifest in that order, so a manifest is written only once its key exists. Loading validates the
 * manifest on its own before the environment may add anything. Both ways refuse what doesn't match
 * instead of repairing or overwriting it, and both depend on the path helpers at the top, which
 * don't follow symbolic links in the last component.
 */
#include "server/app/installation/native_manifest.h"

#include <cerrno>
#include <filesystem>
#include <optional>

#include <dirent.h>
#include <sys/stat.h>

#include "base/secret.h"
#include "base/text.h"
#include "server/app/installation/native_fs.h"
#include "server/internal/config/envfile.h"
#include "server/internal/config/paths.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {

// Works on the text alone: the path need not exist and links are not resolved. "/a/./b/../c/"
// becomes "/a/c", the root stays "/" and an empty path becomes ".", so two cleaned paths can be
// compared as strings.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Doesn't normalise. An empty directory gives "/name", not a relative path.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Returns 0 or the errno. Because lstat looks at the link itself, a dangling symbolic link counts
// as present. st may be null when only existence matters.
int lookUp(const std::string& path, struct stat* st) {
  struct stat local {};
  return ::lstat(path.c_str(), st != nullptr ? st : &local) == 0 ? 0 : errno;
}

// No value means that the directory could not be read, which callers must keep apart from an empty
// list. Hidden entries are included.
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Taken before closedir, which may change errno.
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  return names;
}

namespace {

// The eight keys that only the manifest answers.
constexpr std::string_view kInstallationKeys[] = {
    "VELTRANO_LOG_DIR",      "VELTRANO_DATA_DIR",      "VELTRANO_CONFIG_DIR",    "VELTRANO_DEPLOYMENT",
    "VELTRANO_KEY_PROVIDER", "VELTRANO_BOOTSTRAP_DIR", "VELTRANO_KEY_VAULT_DIR", "VELTRANO_RUNTIME_PROFILE",
};

bool installationKey(std::string_view key) {
  for (auto k : kInstallationKeys)
    if (k == key) return true;
  return false;
}

// "/home/u/app.env" gives "/home/u", "/app.env" gives "/" and a bare "app.env" gives ".". Only "/"
// separates here; Windows paths are cut in manifestDir.
std::string parentDir(std::string_view p) {
  const std::string c = cleanPath(p);
  const auto cut = c.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : c.substr(0, cut);
}

// Refuses what could not stand in one single-quoted line and be read back unchanged: blank ends,
// line breaks, NUL and the quote itself. An empty value is refused too.
bool unsafeValue(std::string_view v) {
  if (v.empty() || text::TrimSpace(v).size() != v.size()) return true;
  // The explicit length keeps the NUL in the set. Without it the view would end after the line
  // feed and lose the quote as well.
  return v.find_first_of(std::string_view("\r\n\0'", 4)) != std::string_view::npos;
}

// A symbolic link to a directory doesn't count, because lookUp doesn't follow it.
bool realDirectory(const std::string& path) {
  struct stat st {};
  return lookUp(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Wraps the sentinel, so callers can still recognise it with errors::Is whatever the text says.
Error existing(std::string_view what) { return errors::Errorf("%w: %s", kErrExistingInstallation, what); }

// Keeps an absent key apart from one set to an empty value.
std::optional<std::string> find(const std::map<std::string, std::string>& m, const std::string& key) {
  if (auto it = m.find(key); it != m.end()) return it->second;
  return std::nullopt;
}

// Not blank, absolute and not a file-system root.
bool installationDirectory(const std::optional<std::string>& v) {
  if (!v || text::TrimSpace(*v).empty()) return false;
  if (!config::AbsoluteInstallPath(config::CurrentPlatform(), *v)) return false;
  // Compared after cleaning, so "/x/.." is recognised as the root too.
  return cleanPath(*v) != "/";
}

}  // namespace

OpenVault DefaultOpenVault() {
  return [](std::string_view dir, std::string_view deployment) { return keyvault::Open(dir, deployment); };
}

// parentDir knows only "/", so a Windows path is cut at its last backslash instead.
std::string userInstallPlan::manifestDir() const {
  if (platform == "windows") return manifestPath.substr(0, manifestPath.find_last_of('\\'));
  return parentDir(manifestPath);
}
// The same "runtime" directory beside the manifest that the validation on loading demands.
std::string userInstallPlan::bootstrapDir() const {
  return config::JoinInstallPath(platform, {manifestDir(), "runtime"});
}

// Collects paths and flags for later steps. The user paths are where the installation goes; the
// machine paths are only checked for an installation that already exists there.
Result<userInstallPlan> userInstallPlanFor(std::string_view platform, const config::Lookup& environment,
                                           std::string_view home, std::string_view deployment) {
  // -1 marks a deployment that is neither "server" nor "desktop".
  int role = -1;
  if (deployment == "server") role = static_cast<int>(config::Deployment::kServer);
  if (deployment == "desktop") role = static_cast<int>(config::Deployment::kDesktop);
  if (role < 0) return Fail(errors::Errorf("app: unknown deployment %q", deployment));
  auto user = config::UserInstallPaths(platform, environment, home, role);
  if (!user) return Fail(user.error());
  auto machine = config::MachineInstallPaths(platform, environment);
  if (!machine) return Fail(machine.error());
  userInstallPlan plan;
  plan.platform = std::string(platform);
  plan.deployment = std::string(deployment);
  plan.manifestPath = user->env_file;
  plan.dataDir = user->data_dir;
  plan.logDir = user->log_dir;
  plan.vaultDir = user->key_vault_dir;
  plan.machineEnvFile = machine->env_file;
  plan.machineDataDir = machine->data_dir;
  plan.machineKeyFile = machine->master_key_file;
  // A key or database setting already in the environment marks an older configuration, which
  // blocks a fresh installation. A blank value doesn't count.
  for (const char* key : {"VELTRANO_MASTER_KEY", "VELTRANO_MASTER_KEY_FILE", "VELTRANO_DB_DSN"}) {
    auto v = config::Ask(environment, key);
    if (v && !text::TrimSpace(*v).empty()) plan.legacySettings = true;
  }
  return plan;
}

// The map is sorted by key, so the same plan gives the same text each time, which the byte
// comparison in existingUserManifest needs. Neither a key nor a database address is among the
// values.
std::map<std::string, std::string> userInstallValues(const userInstallPlan& plan) {
  const std::string manifestDir = plan.manifestDir();
  std::map<std::string, std::string> v{
      {"VELTRANO_ENV", "production"},
      {"VELTRANO_DEPLOYMENT", plan.deployment},
      {"VELTRANO_KEY_PROVIDER", "os"},
      {"VELTRANO_KEY_VAULT_DIR", plan.vaultDir},
      {"VELTRANO_DATA_DIR", plan.dataDir},
      {"VELTRANO_CONFIG_DIR", manifestDir},
      {"VELTRANO_BOOTSTRAP_DIR", plan.bootstrapDir()},
      {"VELTRANO_LOG_DIR", plan.logDir},
  };
  if (plan.deployment == "desktop") v.emplace("VELTRANO_QES_STATION", "pcsc");
  return v;
}

// Writes one KEY='value' line per entry after the fixed comment. Nothing is escaped; a value that
// would need it is refused, and the error names the key but not the value.
Result<std::string> serializeUserInstallManifest(const std::map<std::string, std::string>& values, bool allowEmpty) {
  std::string out(kManifestComment);
  for (const auto& [key, value] : values) {
    // allowEmpty exempts only the empty value, written as KEY=''. Other values are checked in
    // either mode.
    if ((!value.empty() || !allowEmpty) && unsafeValue(value)) {
      return Fail(errors::Errorf("app: unsafe installation configuration value for %s", key));
    }
    out.append(key).append("='").append(value).append("'\n");
  }
  // The limit covers the comment as well and is the one used for reading, so a manifest that could
  // not be read back isn't produced.
  if (out.size() > static_cast<std::size_t>(kManifestLimit)) return Fail(kErrManifestTooLarge);
  return out;
}

Result<std::string> userInstallManifest(const userInstallPlan& plan) {
  return serializeUserInstallManifest(userInstallValues(plan), false);
}

// Has three outcomes: false when there is no manifest, true when it equals the expected text byte
// for byte, and an error for anything else. A file with the same settings in another order
// therefore counts as different.
Result<bool> existingUserManifest(std::string_view path, std::string_view expected) {
  auto read = keyvault::ReadCiphertext(path, kManifestLimit);
  if (!read) {
    // Only a missing file counts as absent. An unreadable one is treated as an existing
    // installation, so the caller doesn't install over it.
    if (errors::Is(read.error(), keyvault::kErrKeyMissing)) return false;
    return Fail(
        errors::Errorf("%w: user configuration cannot be verified (%v)", kErrExistingInstallation, read.error()));
  }
  std::string bytes = std::move(*read);
  secret::WipeOnExit wipe(bytes);
  if (bytes != expected) return Fail(existing("user configuration differs; it was not overwritten"));
  if (!config::ParseEnvFile(bytes, config::kManifestSource)) return Fail(existing("user configuration is invalid"));
  return true;
}

Error guardEmptyInstallationDirectory(std::string_view directory, std::string_view allowedSubdirectory,
                                      const std::vector<std::string>& allowedEmptyDirectories) {
  const std::string dir(directory);
  struct stat st {};
  const int e = lookUp(dir, &st);
  if (e == ENOENT) return Error();
  if (e != 0 || !S_ISDIR(st.st_mode)) return existing("data directory cannot be safely inspected");
  auto names = listDir(dir);
  if (!names) return existing("data directory cannot be read");
  const std::string allowedSub = allowedSubdirectory.empty() ? std::string() : cleanPath(allowedSubdirectory);
  for (const auto& name : *names) {
    const std::string full = cleanPath(joinPath(dir, name));
    // The contents of this subdirectory are not looked at here; installUserConfig has the vault
    // validated separately.
    if (!allowedSub.empty() && full == allowedSub && realDirectory(full)) continue;
    bool allowed = false;
    for (const auto& empty : allowedEmptyDirectories) {
      // A link or a plain file under an allowed name doesn't match, so the entry stays refused.
      if (full != cleanPath(empty) || !realDirectory(full)) continue;
      auto inner = listDir(full);
      // A directory that can't be listed is not taken for an empty one.
      allowed = inner && inner->empty();
      break;
    }
    if (!allowed) return existing("existing data is present");
  }
  return Error();
}

// Looks for any trace of an earlier installation: environment settings, machine-wide files, then
// the data directories.
Error guardFreshUserInstallation(const userInstallPlan& plan) {
  if (plan.legacySettings) return existing("existing key/database configuration is present");
  for (const auto& path : {plan.machineEnvFile, plan.machineKeyFile}) {
    // Anything but "no such file" refuses, including a missing permission, since the file might
    // then exist unseen.
    if (lookUp(path, nullptr) != ENOENT) {
      return existing("machine-wide configuration or key exists or cannot be inspected");
    }
  }
  // When both plans share a directory, the strict check without exceptions would refuse the user's
  // own vault and log directories, so only the check below applies.
  if (cleanPath(plan.machineDataDir) != cleanPath(plan.dataDir)) {
    if (Error err = guardEmptyInstallationDirectory(plan.machineDataDir, "", {})) return err;
  }
  return guardEmptyInstallationDirectory(plan.dataDir, plan.vaultDir, {plan.manifestDir(), plan.logDir});
}

// Can be run again: with an identical manifest in place it creates nothing and only verifies
// manifest and key. In a fresh run the manifest is written last, so a run broken off after the key
// was made is still fresh next time and picks up that key.
Result<std::string> installUserConfig(const OpenVault& openVault, const userInstallPlan& plan) {
  auto manifest = userInstallManifest(plan);
  if (!manifest) return Fail(manifest.error());
  auto installed = existingUserManifest(plan.manifestPath, *manifest);
  if (!installed) return Fail(installed.error());
  bool fresh = !*installed;
  if (fresh) {
    if (Error guard = guardFreshUserInstallation(plan)) {
      // Another installer may have finished meanwhile.
      auto again = existingUserManifest(plan.manifestPath, *manifest);
      if (!again) return Fail(again.error());
      // Still no manifest, so no other installer explains what the guard found, and its refusal
      // stands.
      if (!*again) return Fail(guard);
      fresh = false;
    }
  }
  const auto unverifiable = [] { return existing("protected storage contains unverifiable installation files"); };
  // A missing vault is fine at this point. Any other finding gets one general error that doesn't
  // tell what was found.
  const auto checkVault = [&]() -> Error {
    Error err = keyvault::ValidateVaultContents(plan.vaultDir, plan.deployment);
    if (err && !errors::Is(err, keyvault::kErrKeyMissing)) return unverifiable();
    return Error();
  };
  if (fresh) {
    // The vault directory is left out on purpose of order: it is made only after the store could
    // be opened and asked for a key.
    for (const auto& dir : {plan.manifestDir(), plan.dataDir, plan.logDir}) {
      if (Error err = keyvault::EnsurePrivateDirectory(dir)) return Fail(err);
    }
    if (Error err = checkVault()) return Fail(err);
  }
  auto store = openVault(plan.vaultDir, plan.deployment);
  if (!store) return Fail(store.error());
  // With false, loading doesn't create a key, so a missing one is reported and can be judged
  // below.
  auto loaded = keyvault::Load(*store, false);
  std::string key;
  // Set up before the key is filled in, so each return from here on wipes it.
  secret::WipeOnExit wipeKey(key);
  if (loaded) {
    key = std::move(*loaded);
    // A moved-from string may still hold its old bytes, so the source is wiped as well.
    secret::Wipe(*loaded);
  }
  const bool missing = !loaded && errors::Is(loaded.error(), keyvault::kErrKeyMissing);
  // A missing key is acceptable only in a fresh run. If the manifest was already there, a new key
  // would silently replace the one the installation was made with.
  if (!loaded && (!fresh || !missing)) return Fail(loaded.error());
  if (fresh) {
    if (Error err = keyvault::EnsurePrivateDirectory(plan.vaultDir)) return Fail(err);
    // Checked again because files may have appeared since the first check, before the store was
    // opened.
    if (Error err = checkVault()) return Fail(err);
  }
  if (fresh && missing) {
    // A new key is made only in an empty vault, so leftovers of another key are not mixed with it.
    if (Error err = guardEmptyInstallationDirectory(plan.vaultDir, "", {})) return Fail(err);
    auto created = keyvault::Load(*store, true);
    if (!created) return Fail(created.error());
    key = std::move(*created);
    secret::Wipe(*created);
  }
  if (fresh) {
    Error err = keyvault::CreateCiphertext(plan.manifestPath, *manifest, kManifestLimit);
    // An existing file is no failure yet: another installer may have written it first, and the
    // comparison below decides whether it is the same manifest.
    if (err && !errors::Is(err, keyvault::kErrKeyExists)) return Fail(err);
  }
  auto verified = existingUserManifest(plan.manifestPath, *manifest);
  if (!verified) return Fail(verified.error());
  if (!*verified) return Fail(kErrManifestDisappeared);
  // Loads the key afresh from the store. Success is reported only if what a later start will read
  // equals the key in hand and has the full length.
  auto again = keyvault::Load(*store, false);
  if (!again) return Fail(again.error());
  std::string readback = std::move(*again);
  secret::WipeOnExit wipeReadback(readback);
  secret::Wipe(*again);
  if (readback.size() != keyvault::kMasterKeySize || readback != key) return Fail(keyvault::kErrReadbackFailed);
  return plan.manifestPath;
}

Result<std::string> installUserConfigFor(std::string_view platform, const config::Lookup& environment,
                                         std::string_view home, std::string_view deployment,
                                         const OpenVault& openVault) {
  auto plan = userInstallPlanFor(platform, environment, home, deployment);
  if (!plan) return Fail(plan.error());
  return installUserConfig(openVault, *plan);
}

Result<std::string> installNativeUserConfig(std::string_view deployment) {
  return installUserConfigFor(config::CurrentPlatform(), config::EnvironmentLookup(), config::UserHome(), deployment,
                              DefaultOpenVault());
}

// Judges the manifest without the environment. The data and log directories need only be absolute
// and not the root, while the vault and configuration directories must be the expected ones, so a
// manifest copied from elsewhere is refused.
Error validatePersonalManifest(const std::map<std::string, std::string>& manifest, std::string_view manifestPath,
                               std::string_view /*dataDir*/, std::string_view /*logDir*/, std::string_view vaultDir,
                               std::string_view deployment) {
  // An absent key gives no value, which equals no string, so it fails like a wrong one.
  if (find(manifest, "VELTRANO_KEY_PROVIDER") != "os") return kErrPersonalInstallation;
  if (find(manifest, "VELTRANO_DEPLOYMENT") != std::string(deployment)) return kErrPersonalInstallation;
  for (const char* key : {"VELTRANO_MASTER_KEY", "VELTRANO_MASTER_KEY_FILE", "VELTRANO_DB_DSN"}) {
    // Mere presence refuses, even with an empty value.
    if (manifest.contains(key)) return kErrPersonalInstallation;
  }
  for (const char* key : {"VELTRANO_KEY_VAULT_DIR", "VELTRANO_DATA_DIR", "VELTRANO_CONFIG_DIR", "VELTRANO_LOG_DIR"}) {
    if (!installationDirectory(find(manifest, key))) return kErrPersonalInstallation;
  }
  // The loop above has established that these keys are present, so their values can be read
  // directly.
  if (cleanPath(*find(manifest, "VELTRANO_KEY_VAULT_DIR")) != cleanPath(vaultDir)) return kErrPersonalInstallation;
  const std::string manifestDir = parentDir(manifestPath);
  if (cleanPath(*find(manifest, "VELTRANO_CONFIG_DIR")) != manifestDir) return kErrPersonalInstallation;
  // May be absent, but if present it is compared as written: "/x/runtime/" fails where
  // "/x/runtime" is expected.
  if (auto boot = find(manifest, "VELTRANO_BOOTSTRAP_DIR"); boot && *boot != joinPath(manifestDir, "runtime")) {
    return kErrPersonalInstallation;
  }
  return Error();
}

// Applies only to a development instance and is stricter: data, log and bootstrap directories must
// be exactly the instance's own, and a separate runtime profile is refused. This keeps it from
// working in another installation's directories.
Error validateDevelopmentManifest(const std::map<std::string, std::string>& manifest, std::string_view manifestPath,
                                  std::string_view dataDir, std::string_view logDir, std::string_view /*vaultDir*/,
                                  const config::Lookup& environment) {
  if (!config::Ask(environment, "VELTRANO_DEV_INSTANCE")) return Error();
  const auto same = [&](const char* key, std::string_view want) {
    auto v = find(manifest, key);
    return v && cleanPath(*v) == cleanPath(want);
  };
  if (!same("VELTRANO_DATA_DIR", dataDir) || !same("VELTRANO_LOG_DIR", logDir) ||
      !same("VELTRANO_BOOTSTRAP_DIR", joinPath(parentDir(manifestPath), "runtime")) ||
      manifest.contains("VELTRANO_RUNTIME_PROFILE")) {
    return kErrPersonalInstallation;
  }
  return Error();
}

// For the case without a manifest: a vault or runtime directory left over, or one that can't be
// inspected, means that the installation isn't simply absent.
Error guardAbsentPersonalInstallation(std::string_view manifestPath, std::string_view /*dataDir*/,
                                      std::string_view /*logDir*/, std::string_view vaultDir) {
  for (const auto& path : {std::string(vaultDir), joinPath(parentDir(manifestPath), "runtime")}) {
    if (lookUp(path, nullptr) != ENOENT) return kErrPersonalInstallation;
  }
  return Error();
}

// Nothing is returned before the validations have passed. A missing manifest gives
// kErrPersonalInstallation, while other read errors are passed on unchanged.
Result<InstalledSettings> loadUserSettingsFrom(std::string_view deployment, const config::Lookup& environment,
                                               std::string_view manifestPath, std::string_view dataDir,
                                               std::string_view logDir, std::string_view vaultDir) {
  auto read = keyvault::ReadCiphertext(manifestPath, kManifestLimit);
  if (!read) {
    if (errors::Is(read.error(), keyvault::kErrKeyMissing)) return Fail(kErrPersonalInstallation);
    return Fail(read.error());
  }
  std::string bytes = std::move(*read);
  secret::WipeOnExit wipe(bytes);
  // Parsed on its own first, so that the environment can't make a wrong manifest look right.
  auto alone = config::ParseEnvFile(bytes, config::kManifestSource);
  if (!alone) return Fail(alone.error());
  if (Error err = validatePersonalManifest(*alone, manifestPath, dataDir, logDir, vaultDir, deployment)) {
    return Fail(err);
  }
  if (Error err = validateDevelopmentManifest(*alone, manifestPath, dataDir, logDir, vaultDir, environment)) {
    return Fail(err);
  }
  auto layered = config::FromBytesThenEnvironment(bytes, environment ? environment : config::NoLookup());
  if (!layered) return Fail(layered.error());
  // Moved only now that validation is done. Copies of the lookup share this one map, which lives
  // as long as the last of them.
  auto manifest = std::make_shared<const std::map<std::string, std::string>>(std::move(*alone));
  InstalledSettings out;
  out.personal = true;
  // An installation key absent from the manifest stays absent and is not sought in the
  // environment: a VELTRANO_DATA_DIR set there has no effect. Other keys go to the layered lookup.
  out.lookup = [manifest, layered = std::move(*layered)](const std::string& key) -> std::optional<std::string> {
    if (installationKey(key)) return find(*manifest, key);
    return layered(key);
  };
  return out;
}

Result<InstalledSettings> loadInstalledSettings(std::string_view deployment) {
  // Tested before the plan is made, so an unknown kind gives the same error as a missing
  // installation instead of the plan's own.
  if (deployment != "server" && deployment != "desktop") return Fail(kErrPersonalInstallation);
  const config::Lookup environment = config::EnvironmentLookup();
  auto plan = userInstallPlanFor(config::CurrentPlatform(), environment, config::UserHome(), deployment);
  if (!plan) return Fail(plan.error());
  return loadUserSettingsFrom(deployment, environment, plan->manifestPath, plan->dataDir, plan->logDir, plan->vaultDir);
}

}  // namespace veltrano::app
