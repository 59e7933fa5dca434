/*
 * Loads the server's configuration, checks that a data directory holds nothing foreign before
 * installing, and tests or re-pins a connection file for an HTTP route. Loading runs the
 * first-launch step before the settings are read, because that step may write the installation the
 * loader then needs. The directory guard walks the tree against a map of permitted paths and
 * gathers the leftovers into one error. The connection check takes its clock and network calls
 * from a struct of functions, so its logic does not depend on a live server.
 */
#include "server/app/installation/native_firstlaunch.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/text.h"
#include "server/app/installation/native_fs.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/recovery.h"
#include "server/internal/bootstrap/tls_state.h"
#include "server/internal/config/paths.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

// An unset key and one holding only blanks both give an empty string, so callers need to test only
// for that.
std::string trimmedKey(const config::Lookup& lookup, const char* key) {
  return std::string(text::TrimSpace(config::Ask(lookup, key).value_or("")));
}

// Whether a path exists: true, false, or the look-up's failure.
Result<bool> exists(const std::string& path) {
  const int e = lookUp(path, nullptr);
  if (e == 0) return true;
  // ENOENT alone means absent. A failure such as EACCES becomes an error, so an unreadable path is
  // not mistaken for a free one.
  if (e == ENOENT) return false;
  return Fail(errors::Errorf("app: inspect %q: %w", path, errors::FromErrno(e)));
}

bool isDirectoryMode(mode_t m) { return S_ISDIR(m); }

}  // namespace

// ---- configuration load and first launch ----

Result<Config> loadServerRuntime(const config::Lookup& lookup, std::string_view key) {
  auto c = loadProtectedRuntime(lookup, key);
  // Success and every other error pass through unchanged; the code below runs only for a pending
  // recovery.
  if (c || !errors::Is(c.error(), bootstrap::kErrRecoveryMaintenance)) return c;
  // A server never falls back to a normal start while its recovery is pending.
  if (config::Ask(lookup, "VELTRANO_DEPLOYMENT") != std::optional<std::string>("server")) {
    // An unset variable ends here too, since an empty optional never equals a filled one.
    return Fail(bootstrap::kErrProfile);
  }
  const std::string dir = trimmedKey(lookup, "VELTRANO_BOOTSTRAP_DIR");
  auto source = bootstrap::InspectServerRecoverySource(dir, key);
  if (!source) return Fail(source.error());
  // Set up only once source is known to hold a value, and run on each later return, so the
  // listener keys are wiped even when building the configuration fails.
  Defer wipeListener([&] { wipeListenerKeys(source->Profile); });
  auto config = configFromRuntimeProfile(lookup, key, source->Profile);
  if (!config) return Fail(config.error());
  auto recovery = std::make_shared<ServerRecovery>();
  recovery->bootstrapDirectory = dir;
  // Only the record is moved out; the profile stays in place for the deferred wipe.
  recovery->state = std::move(source->Record);
  config->SetRecovery(std::move(recovery));
  return config;
}

Error loadServerConfigWith(const InstalledSettingsLoader& loader, const OpenVault& opener, Config& out) {
  auto settings = loader("server");
  if (!settings) return settings.error();
  auto c = loadConfiguredKeyWithRuntime(settings->lookup, opener, loadServerRuntime);
  if (!c) return c.error();
  // Assigned only on success, so a failed load leaves the caller's configuration untouched.
  out = std::move(*c);
  return Error();
}

Error LoadNativeServerConfig(Config& out) {
  if (Error err = prepareNativeFirstLaunch("server")) return err;
  return loadServerConfigWith([](std::string_view kind) { return loadInstalledSettings(kind); }, DefaultOpenVault(),
                              out);
}

Error prepareNativeFirstLaunch(std::string_view kind) {
  const std::string home = config::UserHome();
  if (home.empty()) return errors::New("app: the user's home directory is unknown");
  auto plan = userInstallPlanFor(config::CurrentPlatform(), config::EnvironmentLookup(), home, kind);
  if (!plan) return plan.error();
  return prepareUserFirstLaunch(DefaultOpenVault(), *plan);
}

// Success does not imply that something was installed: an existing manifest, legacy settings or a
// machine-wide path each end the step early without error. A failed look-up aborts it instead of
// counting as absent.
Error prepareUserFirstLaunch(const OpenVault& opener, const userInstallPlan& plan) {
  auto manifest = exists(plan.manifestPath);
  if (!manifest) return manifest.error();
  if (*manifest) return Error();
  // A personal installation that lost its manifest is never written over.
  if (Error err = guardAbsentPersonalInstallation(plan.manifestPath, plan.dataDir, plan.logDir, plan.vaultDir)) {
    return err;
  }
  // Comes after the guard, so legacy settings do not hide a personal installation that lost its
  // manifest.
  if (plan.legacySettings) return Error();
  // One hit is enough: a machine key file without its env file still prevents a personal
  // installation.
  for (const std::string& path : {plan.machineEnvFile, plan.machineKeyFile, plan.machineDataDir}) {
    auto found = exists(path);
    if (!found) return found.error();
    if (*found) return Error();
  }
  auto installed = installUserConfig(opener, plan);
  if (!installed) return installed.error();
  return Error();
}

// ---- installation-location guard ----

Error guardNativeInstallationData(const config::Lookup& lookup) {
  const std::string dataDir = trimmedKey(lookup, "VELTRANO_DATA_DIR");
  if (dataDir.empty()) return kErrPersonalInstallation;
  // Must precede the walk, which reports a directory it cannot list as an error.
  if (Error err = keyvault::EnsurePrivateDirectory(dataDir)) return err;
  const std::string bootstrapDir = trimmedKey(lookup, "VELTRANO_BOOTSTRAP_DIR");
  // Keys are cleaned because the walk compares whole paths as strings. True demands a directory,
  // false a regular file.
  std::map<std::string, bool> allowed = {
      {cleanPath(joinPath(trimmedKey(lookup, "VELTRANO_CONFIG_DIR"), "veltrano.env")), false},
      {cleanPath(trimmedKey(lookup, "VELTRANO_KEY_VAULT_DIR")), true},
      {cleanPath(trimmedKey(lookup, "VELTRANO_LOG_DIR")), true},
      {cleanPath(joinPath(bootstrapDir, "runtime.sealed")), false},
      {cleanPath(joinPath(bootstrapDir, "activation.sealed")), false},
      {cleanPath(joinPath(bootstrapDir, "bootstrap.lock")), false},
  };
  return inspectNativeOwnedDirectory(cleanPath(dataDir), allowed);
}

namespace {

// Collects, relative to root, every entry under dir that is no part of a fresh installation.
Error collectForeignEntries(const std::string& root, const std::string& dir, const std::map<std::string, bool>& allowed,
                            std::vector<std::string>& found) {
  auto names = listDir(dir);
  if (!names) return kErrPersonalInstallation;
  for (const std::string& name : *names) {
    const std::string full = cleanPath(joinPath(dir, name));
    // With root "/d" and full "/d/a/b", the cut starts at index 3 and leaves "a/b".
    const std::string shown = full.size() > root.size() + 1 ? full.substr(root.size() + 1) : name;
    struct stat st {};
    // Tested before the map, so a symbolic link is foreign even under a permitted name and is
    // never descended into.
    if (lookUp(full, &st) != 0 || S_ISLNK(st.st_mode)) {
      found.push_back(shown);
      continue;
    }
    // A permitted directory is accepted as a whole; its contents are not inspected.
    if (auto it = allowed.find(full); it != allowed.end()) {
      const bool ok = it->second ? isDirectoryMode(st.st_mode) : S_ISREG(st.st_mode);
      if (!ok) found.push_back(shown);
      continue;
    }
    bool leadsToAllowed = false;
    for (const auto& [path, isDir] : allowed) {
      // The added slash keeps "/d/boot" from passing as a parent of "/d/bootstrap/x".
      if (path.starts_with(full + "/")) leadsToAllowed = true;
    }
    if (!leadsToAllowed || !isDirectoryMode(st.st_mode)) {
      found.push_back(shown);
      continue;
    }
    // Reached only for a directory that is a parent of a permitted path. Its other entries are
    // still reported, relative to the unchanged root.
    if (Error err = collectForeignEntries(root, full, allowed, found)) return err;
  }
  return Error();
}

}  // namespace

foreignInstallationEntries::foreignInstallationEntries(std::vector<std::string> entries)
    : entries_(std::move(entries)) {}

std::string foreignInstallationEntries::Message() const {
  return kErrExistingInstallation.Text() + " (found " + listed() + ")";
}

std::string foreignInstallationEntries::listed() const {
  constexpr std::size_t kShown = 8;
  std::string out;
  for (std::size_t i = 0; i < entries_.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += entries_[i];
  }
  // Ten entries give eight names and " and 2 more"; exactly eight give no suffix.
  if (entries_.size() > kShown) out += Sprintf(" and %d more", entries_.size() - kShown);
  return out;
}

Error inspectNativeOwnedDirectory(const std::string& dir, const std::map<std::string, bool>& allowed) {
  std::vector<std::string> found;
  if (Error err = collectForeignEntries(dir, dir, allowed, found)) return err;
  if (found.empty()) return Error();
  // Makes the message, which shows only the first names, independent of the listing order.
  std::sort(found.begin(), found.end());
  return Error(std::make_shared<foreignInstallationEntries>(std::move(found)));
}

// ---- connection-file check ----

serverConnectionChecker defaultServerConnectionChecker() {
  return {[] { return time::Now(); },
          [](const Context& ctx, std::string_view origin, std::string_view caPEM) {
            return checkServerReach(ctx, origin, caPEM);
          },
          [](const Context& ctx, std::string_view origin) { return presentedServerCA(ctx, origin); }};
}

Result<serverConnectionAnswer> checkServerConnection(const Context& ctx, std::string_view file,
                                                     std::string_view fingerprint, bool trust,
                                                     const serverConnectionChecker& checker) {
  // Read once, so parsing and re-pinning judge the file at the same moment.
  const time::Time now = checker.clock();
  auto descriptor = bootstrap::ParseServerConnection(file, now);
  if (!descriptor) return Fail(apperr::New("setup.file_unreadable").Wrap(descriptor.error()));
  serverConnectionAnswer out;
  // Without trust the fingerprint is ignored, and the answer carries no connection file.
  if (!trust) {
    if (Error err = checker.reach(ctx, descriptor->Origin(), std::string(descriptor->CACertificatePEM()))) {
      return Fail(err);
    }
    out.reachable = true;
    return out;
  }
  // Refused before any network call, as there would be nothing to compare the presented authority
  // with.
  if (fingerprint.empty()) return Fail(apperr::New("resource.conflict"));
  auto presented = checker.presented(ctx, descriptor->Origin());
  if (!presented) return Fail(apperr::New("resource.conflict").Wrap(presented.error()));
  // The presented authority is pinned only if it matches the fingerprint the caller supplied;
  // otherwise whichever server answered would be accepted.
  if (bootstrap::ServerTLSFingerprint(*presented) != fingerprint) return Fail(apperr::New("resource.conflict"));
  auto repinned = bootstrap::RepinServerConnection(file, *presented, now);
  if (!repinned) return Fail(apperr::New("setup.file_unreadable").Wrap(repinned.error()));
  out.serverConnection = std::move(*repinned);
  return out;
}

void serveServerConnectionCheckWith(http::ResponseWriter& w, http::Request& r, const serverConnectionChecker& checker) {
  serverConnectionCheckRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // Measures the decoded string: 65536 bytes pass, 65537 are refused before parsing.
  if (body.serverConnection.size() > kServerConnectionLimit) {
    return response::Error(w, apperr::New("request.body_too_large"));
  }
  // Only this exact path re-pins; any other path routed here gets the reach check.
  const bool trust = r.URL.Path == std::string(kInstallNetworkPrefix) + "trust";
  auto answer = checkServerConnection(r.Context(), body.serverConnection, body.fingerprint, trust, checker);
  if (!answer) return response::Error(w, answer.error());
  response::JSON(w, 200, *answer);
}

void nativeInstallationHandler::serveServerConnectionCheck(http::ResponseWriter& w, http::Request& r) {
  serveServerConnectionCheckWith(w, r, defaultServerConnectionChecker());
}

}  // namespace veltrano::app
