/*
 * Prepares the data directory by one of two routes. A run goes through ensureDataDir, which
 * creates a missing directory and then tests writing by creating and deleting a probe file. The
 * install command goes through installConfiguredDataDirWith, which first loads the settings and
 * requires the key, and any runtime they name, to load, and only then creates the directory. The
 * replaceable probe opener is the one piece of mutable state here, guarded by a mutex.
 */
#include "server/app/native/native_datadir.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/installation/native_manifest.h"
#include "server/internal/config/paths.h"
#include "server/internal/install/install.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

// Guards the function object behind probeOpen(); openProbe and SetProbeOpen both take it before
// touching that object.
std::mutex probeMu;
ProbeOpen& probeOpen() {
  static ProbeOpen open;
  return open;
}

int openProbe(const std::string& path) {
  ProbeOpen open;
  {
    // Copies the opener under the lock and calls it after release, so a replacement that itself
    // calls SetProbeOpen cannot deadlock.
    std::lock_guard lock(probeMu);
    open = probeOpen();
  }
  // Without O_EXCL, a probe file left by an interrupted run is simply reopened instead of failing
  // the next start.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (open) return open(path.c_str(), flags, 0660);
  return ::open(path.c_str(), flags, 0660);
}

bool permissionFailure(int e) { return e == EACCES || e == EPERM; }

std::string adminHint() {
  return config::CurrentPlatform() == "windows" ? "start /wait \"\" veltrano.exe install-datadir"
                                                : "sudo veltrano-server install-datadir";
}

// Neither a personal installation, the environment nor a machine-wide one configures the deployment.
bool unconfigured(std::string_view deployment) {
  const std::string home = config::UserHome();
  // Without a home directory the paths cannot be worked out, so the answer is false and the caller
  // goes on with what the loader reported.
  if (home.empty()) return false;
  auto plan = userInstallPlanFor(config::CurrentPlatform(), config::EnvironmentLookup(), home, deployment);
  if (!plan || plan->legacySettings) return false;
  for (const std::string& path : {plan->manifestPath, plan->machineEnvFile, plan->machineKeyFile}) {
    struct stat st {};
    // A path counts as absent only on ENOENT. An entry that cannot be examined, or a dangling
    // symlink (lstat does not follow it), means something may be configured.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

}  // namespace

void SetProbeOpen(ProbeOpen open) {
  std::lock_guard lock(probeMu);
  probeOpen() = std::move(open);
}

// Wraps no other error, so errors::Is does not match kErrDataDirNotWritable here, unlike with
// notPermitted.
Error diskFull(std::string_view path, std::string_view detail) {
  return errors::New(
      Sprintf("app: lokale Installationsdateien lassen sich nicht schreiben: '%s'.\n%s\n"
              "Schaffen Sie Platz auf dem Datentraeger oder heben Sie den Schreibschutz\n"
              "auf und starten Sie die Anwendung erneut. Vorhandene lokale Dateien\n"
              "werden nicht ersetzt. Die Apothekendaten liegen in PostgreSQL.",
              path, detail));
}

Error notPermitted(std::string_view path, std::string_view verb) {
  return errors::Errorf(
      "%w: app: cannot %s the data directory '%s'.\n"
      "It holds local installation files, generated documents and backups.\n"
      "For this headless installation, run the install step with\n"
      "administrator rights:\n"
      "    %s\n"
      "or point the application somewhere it may write:\n"
      "    VELTRANO_DATA_DIR=\u2026 ",
      kErrDataDirNotWritable, verb, path, adminHint());
}

// Sorts by errno: ENOSPC and EDQUOT give the disk-full text, EROFS the read-only one. Everything
// else, EIO included, is reported as not writable.
Error probeFault(std::string_view path, const Error& err) {
  const int e = errors::ErrnoOf(err);
  if (e == ENOSPC || e == EDQUOT) return diskFull(path, kDiskFullDetail);
  if (e == EROFS) return diskFull(path, kReadOnlyDetail);
  return notPermitted(path, "write to");
}

Error ensureDataDir(std::string_view path) {
  if (path.empty()) return kErrNoDataDir;
  const std::string dir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return errors::Errorf("app: the data directory %s exists but is a file", dir);
  } else {
    // Kept at once, because later calls may overwrite errno.
    const int e = errno;
    if (e != ENOENT) {
      if (permissionFailure(e)) return notPermitted(dir, "reach");
      return errors::Errorf("app: cannot inspect the data directory %s: %w", dir, errors::FromErrno(e));
    }
    // Reached only for a missing directory; an existing one goes straight to the probe and keeps
    // its mode.
    if (Error err = install::Apply(dir, "", std::nullopt, config::CurrentPlatform())) {
      if (permissionFailure(errors::ErrnoOf(err))) return notPermitted(dir, "create");
      return errors::Errorf("app: cannot create the data directory %s: %w", dir, err);
    }
  }
  // A successful stat says nothing about a read-only mount or missing write permission, so a file
  // is really created.
  const std::string probe = dir + "/" + std::string(kWriteProbeName);
  const int fd = openProbe(probe);
  if (fd < 0) return probeFault(dir, errors::FromErrno(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return Error();
}

Error InstallDataDir(std::string_view path) {
  // Owner-only on every platform: the store refuses a personal installation's directory otherwise.
  return keyvault::EnsurePrivateDirectory(path);
}

Result<std::string> installConfiguredDataDirWith(std::string_view deployment, const OpenVault& openVault) {
  // Any other deployment name is turned away before settings are read.
  if (deployment != "desktop" && deployment != "server") return Fail(kErrPersonalInstallation);
  auto settings = loadInstalledSettings(deployment);
  // Checked before the loader's own error, so a user with nothing configured is told which command
  // to run first. If a configuration file exists but fails to load, unconfigured is false and the
  // loader's error is returned below.
  if ((!settings || !settings->personal) && unconfigured(deployment)) {
    const std::string program = deployment == "server" ? "veltrano-server" : "veltrano-desktop";
    return Fail(errors::Errorf("%w; run \"%s install-config\" first, then \"%s install-datadir\"", kErrNoInstallConfig,
                               program, program));
  }
  if (!settings) return Fail(settings.error());
  const config::Lookup& lookup = settings->lookup;
  std::string dir;
  if (settings->personal) {
    if (config::Ask(lookup, "VELTRANO_KEY_PROVIDER") != "os") return Fail(kErrPersonalInstallation);
    auto key = readConfiguredOSKey(lookup, openVault);
    if (!key) return Fail(key.error());
    // Declared before the checks that use the key, so their early returns wipe it too.
    secret::WipeOnExit wipe(*key);
    // The bootstrap directory takes precedence: when it is set, the runtime profile is not looked
    // at. Both results serve only as proof that the key opens them; the directory is still taken
    // from the lookup.
    if (auto boot = config::Ask(lookup, "VELTRANO_BOOTSTRAP_DIR")) {
      auto inspected = inspectActivatedRuntime(lookup, *key, *boot);
      if (!inspected) return Fail(inspected.error());
    } else if (auto profile = config::Ask(lookup, "VELTRANO_RUNTIME_PROFILE")) {
      auto loaded =
          bootstrap::LoadFile(text::TrimSpace(*profile), *key, config::Ask(lookup, "VELTRANO_DEPLOYMENT").value_or(""));
      if (!loaded) return Fail(loaded.error());
    }
    dir = config::Ask(lookup, "VELTRANO_DATA_DIR").value_or("");
  } else {
    // Here the directory comes from the loaded configuration, not directly from the lookup as in
    // the personal case.
    auto loaded = loadConfiguredKeyWithRuntime(lookup, openVault, loadProtectedRuntime);
    if (!loaded) return Fail(loaded.error());
    dir = loaded->Inner().DataDir;
  }
  if (Error err = InstallDataDir(dir)) return Fail(err);
  return dir;
}

Result<std::string> InstallConfiguredDataDir(std::string_view deployment) {
  return installConfiguredDataDirWith(deployment, DefaultOpenVault());
}

}  // namespace veltrano::app
