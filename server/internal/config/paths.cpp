/*
 * Builds installation paths as text from a platform word, a Lookup of settings and a home
 * directory. The Default* functions skip blank variables and return a plain string without
 * checking it. UserInstallPaths and MachineInstallPaths instead pass settings through
 * InstallPathValue, where a blank or relative value is an error. Both families join their parts
 * with JoinFor, directly or through JoinInstallPath. In the install functions the order matters:
 * defaults are computed first, and the VELTRANO_* overrides are applied to them afterwards.
 */
#include "server/internal/config/paths.h"

#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

#include "base/text.h"

namespace veltrano::config {

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool BeginsUNC(std::string_view p) {
  return p.size() >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'));
}

// The trimmed value of a platform variable when set and not blank.
std::optional<std::string> PlatformVar(const Lookup& lookup, const std::string& key) {
  auto v = Ask(lookup, key);
  if (!v) return std::nullopt;
  std::string t(text::TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// A variable that is set replaces the whole fallback list, not just its first part:
// XDG_CONFIG_HOME=/cfg yields {"/cfg"} in place of {home, ".config"}.
std::vector<std::string> VarOr(const Lookup& lookup, const std::string& key, std::vector<std::string> fallback) {
  if (auto v = PlatformVar(lookup, key)) return {*v};
  return fallback;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both install functions call this before choosing a layout, so their final else branches need not
// consider unknown words. The Default* functions skip it and have a home-based layout for other
// platforms.
bool SupportedInstallPlatform(std::string_view platform) {
  return platform == "windows" || platform == "darwin" || platform == "linux";
}

// A path setting: a present key replaces the default, even when blank, and must be absolute.
Result<std::string> InstallPathValue(std::string_view platform, const Lookup& lookup, const std::string& key,
                                     const std::string& def) {
  std::string path = def;
  // A blank value trims to "" and is then refused below. The default is checked too: with
  // XDG_CONFIG_HOME unset and a home of "a", the path is "a/.config" and the error names
  // XDG_CONFIG_HOME.
  if (auto v = Ask(lookup, key)) path = std::string(text::TrimSpace(*v));
  if (!AbsoluteInstallPath(platform, path)) {
    return Fail(errors::Errorf("config: %s must resolve to an absolute path", key));
  }
  return path;
}

const Error kErrUnknownRole = errors::New("config: unknown installation role");
const Error kErrDevInstance = errors::New("config: VELTRANO_DEV_INSTANCE=1 requires a macOS development desktop");
const Error kErrHomeNotAbsolute = errors::New("config: user home must resolve to an absolute path");
const Error kErrUNCRoot = errors::New("config: the Windows user installation root must not be a UNC share");

// The isolated macOS development installation; nullopt when it does not apply.
std::optional<Result<UserPaths>> DevelopmentInstallPaths(std::string_view platform, const Lookup& lookup,
                                                         std::string_view home, int deployment) {
  // The lookup is called directly from here on, and calling an empty std::function throws, so an
  // empty one has to leave first.
  if (!lookup) return std::nullopt;
  auto dev = lookup("VELTRANO_DEV_INSTANCE");
  // Only an absent key leads back to the ordinary layout. Once the key is present, any value other
  // than exactly "1", even an empty one, ends in kErrDevInstance.
  if (!dev) return std::nullopt;
  auto env = lookup("VELTRANO_ENV");
  if (*dev != "1" || platform != "darwin" || deployment != static_cast<int>(Deployment::kDesktop) || !env ||
      *env != "development") {
    return Result<UserPaths>(Fail(kErrDevInstance));
  }
  static const char* const kConflicts[] = {
      "VELTRANO_CONFIG_DIR",    "VELTRANO_DATA_DIR",        "VELTRANO_LOG_DIR",    "VELTRANO_KEY_VAULT_DIR",
      "VELTRANO_BOOTSTRAP_DIR", "VELTRANO_RUNTIME_PROFILE", "VELTRANO_MASTER_KEY", "VELTRANO_MASTER_KEY_FILE",
      "VELTRANO_KEY_PROVIDER",  "VELTRANO_DB_DSN",
  };
  // Presence alone is a conflict, even with an empty value. The first key found in list order is
  // the one named in the error.
  for (const char* key : kConflicts) {
    if (lookup(key)) {
      return Result<UserPaths>(
          Fail(errors::Errorf("config: %s conflicts with the isolated development installation", key)));
    }
  }
  if (!AbsoluteInstallPath(platform, home)) return Result<UserPaths>(Fail(kErrHomeNotAbsolute));
  const std::string h(home);
  UserPaths p;
  // The env file and the vault both hang off data_dir, while logs go to a separate tree. No
  // setting can move these paths, because the keys that could were refused above.
  p.data_dir = JoinInstallPath(platform, {h, "Library", "Application Support", "Veltrano (Test)"});
  p.env_file = JoinInstallPath(platform, {p.data_dir, "veltrano.env"});
  p.log_dir = JoinInstallPath(platform, {h, "Library", "Logs", "Veltrano (Test)"});
  p.key_vault_dir = JoinInstallPath(platform, {p.data_dir, "vault"});
  return Result<UserPaths>(p);
}

}  // namespace

Lookup NoLookup() {
  // Returns a real callable, so unlike an empty Lookup it can be invoked without going through
  // Ask.
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

Lookup EnvironmentLookup() {
  // The variable is read at each call, not captured when the lookup is made. One that is set but
  // empty gives an empty string, not nullopt, and callers such as InstallPathValue treat the two
  // differently.
  return [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> Ask(const Lookup& lookup, const std::string& key) {
  if (!lookup) return std::nullopt;
  return lookup(key);
}

std::string_view CurrentPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Any build that is neither Windows nor Apple gets this word, so the layouts for other platforms
  // are reached only when a caller passes a different word.
  return "linux";
#endif
}

std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // pw_dir points into storage that a later getpwuid call may overwrite; returning it as
  // std::string copies it at once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return pw->pw_dir;
  }
  // The error_code overload reports failure through ec instead of throwing, for example when the
  // working directory has been deleted, so the "." fallback can be reached.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd.string();
  return ".";
}

// Strips separators of both kinds from both ends of each part, drops parts left empty and joins
// the rest with one separator. Separators inside a part are kept as they are.
std::string JoinFor(std::string_view platform, const std::vector<std::string>& parts) {
  const std::string sep = platform == "windows" ? "\\" : "/";
  std::string out;
  for (const auto& part : parts) {
    std::string_view p = part;
    while (!p.empty() && IsSlash(p.front())) p.remove_prefix(1);
    while (!p.empty() && IsSlash(p.back())) p.remove_suffix(1);
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  // The loop has also stripped the root slash, so it is put back here: {"/var/lib/", "/veltrano/"}
  // becomes "var/lib/veltrano" and then "/var/lib/veltrano". Only the first part decides, so an
  // empty home gives a relative path.
  if (platform != "windows" && !parts.empty() && !parts.front().empty() && parts.front()[0] == '/') {
    out.insert(out.begin(), '/');
  }
  return out;
}

std::string JoinInstallPath(std::string_view platform, const std::vector<std::string>& parts) {
  std::string out = JoinFor(platform, parts);
  // JoinFor strips the two leading separators of a share, which would turn \\srv\share into a
  // relative path. They return as backslashes even if the part began with "//".
  if (platform == "windows" && !parts.empty() && BeginsUNC(parts.front())) out = "\\\\" + out;
  return out;
}

bool AbsoluteInstallPath(std::string_view platform, std::string_view path) {
  // A NUL inside the path would end it early in any call that takes a C string, so the path used
  // would differ from the one checked.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (platform != "windows") return path[0] == '/';
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The separator after the colon is required because "C:foo" is relative to the current directory
  // of drive C, and "C:" alone names no directory.
  if (path.size() > 2 && ascii_letter(path[0]) && path[1] == ':' && IsSlash(path[2])) return true;
  std::string p(path);
  for (auto& c : p)
    if (c == '/') c = '\\';
  // With slashes unified, one test covers both spellings of a share. A single leading separator,
  // as in "/x", depends on the current drive and fails here.
  if (p.size() < 2 || p[0] != '\\' || p[1] != '\\') return false;
  std::string_view rest = std::string_view(p).substr(2);
  const auto cut = rest.find('\\');
  if (cut == std::string_view::npos) return false;
  const std::string_view server = rest.substr(0, cut);
  std::string_view share = rest.substr(cut + 1);
  if (const auto next = share.find('\\'); next != std::string_view::npos) share = share.substr(0, next);
  return !server.empty() && server != "?" && server != "." && !share.empty();
}

// The three known platforms get a machine-wide directory and ignore home; only an unknown platform
// word falls back to a folder under it.
std::string DefaultDataDir(std::string_view platform, const Lookup& lookup, std::string_view home) {
  const std::string h(home);
  if (platform == "windows")
    return JoinFor(platform, Concat(VarOr(lookup, "ProgramData", {"C:\\ProgramData"}), {"Veltrano"}));
  if (platform == "darwin") return JoinFor(platform, {"/Library/Application Support/Veltrano"});
  if (platform == "linux") return JoinFor(platform, {"/var/lib/veltrano"});
  return JoinFor(platform, {h, ".veltrano", "data"});
}

std::string DefaultConfigDir(std::string_view platform, const Lookup& lookup, std::string_view home) {
  const std::string h(home);
  if (platform == "windows") {
    return JoinFor(platform, Concat(VarOr(lookup, "LOCALAPPDATA", {h, "AppData", "Local"}), {"Veltrano"}));
  }
  if (platform == "darwin") return JoinFor(platform, {h, "Library", "Application Support", "Veltrano"});
  if (platform == "linux")
    return JoinFor(platform, Concat(VarOr(lookup, "XDG_CONFIG_HOME", {h, ".config"}), {"veltrano"}));
  return JoinFor(platform, {h, ".veltrano"});
}

// On Windows the logs sit in the machine-wide ProgramData tree, whereas macOS and Linux keep them
// per user under home or XDG_STATE_HOME.
std::string DefaultLogDir(std::string_view platform, const Lookup& lookup, std::string_view home) {
  const std::string h(home);
  if (platform == "windows") {
    return JoinFor(platform, Concat(VarOr(lookup, "ProgramData", {"C:\\ProgramData"}), {"Veltrano", "logs"}));
  }
  if (platform == "darwin") return JoinFor(platform, {h, "Library", "Logs", "Veltrano"});
  if (platform == "linux") {
    return JoinFor(platform, Concat(VarOr(lookup, "XDG_STATE_HOME", {h, ".local", "state"}), {"veltrano"}));
  }
  return JoinFor(platform, {h, ".veltrano", "logs"});
}

std::string DefaultDemoDataDir(std::string_view platform, const Lookup& lookup, std::string_view home) {
  const std::string h(home);
  if (platform == "windows") {
    return JoinFor(platform, Concat(VarOr(lookup, "LOCALAPPDATA", {h, "AppData", "Local"}), {"Veltrano (Demo)"}));
  }
  if (platform == "darwin") return JoinFor(platform, {h, "Library", "Application Support", "Veltrano (Demo)"});
  if (platform == "linux") {
    return JoinFor(platform, Concat(VarOr(lookup, "XDG_DATA_HOME", {h, ".local", "share"}), {"veltrano-demo"}));
  }
  return JoinFor(platform, {h, ".veltrano", "demo-data"});
}

std::string DataDir(const Lookup& lookup) { return DefaultDataDir(CurrentPlatform(), lookup, UserHome()); }
std::string ConfigDir(const Lookup& lookup) { return DefaultConfigDir(CurrentPlatform(), lookup, UserHome()); }
std::string LogDir(const Lookup& lookup) { return DefaultLogDir(CurrentPlatform(), lookup, UserHome()); }
std::string DemoDataDir(const Lookup& lookup) { return DefaultDemoDataDir(CurrentPlatform(), lookup, UserHome()); }

Result<UserPaths> UserInstallPaths(std::string_view platform, const Lookup& lookup, std::string_view home,
                                   int deployment) {
  // deployment is a plain int, so it may hold a value outside the enum. This runs before the
  // platform check, so a bad role is reported first when both are wrong.
  if (deployment != static_cast<int>(Deployment::kServer) && deployment != static_cast<int>(Deployment::kDesktop)) {
    return Fail(kErrUnknownRole);
  }
  if (!SupportedInstallPlatform(platform)) {
    return Fail(errors::Errorf("config: unsupported installation platform %q", platform));
  }
  // A non-empty optional holds a finished Result, either paths or an error, and both are returned
  // unchanged. The ordinary layout is used only for nullopt.
  if (auto dev = DevelopmentInstallPaths(platform, lookup, home, deployment)) return *dev;

  const bool desktop = deployment == static_cast<int>(Deployment::kDesktop);
  const std::string h(home);
  std::string config_dir, data_dir, log_dir;
  if (platform == "windows") {
    const std::string folder = desktop ? "Veltrano" : "Veltrano Server";
    auto root = InstallPathValue(platform, lookup, "LOCALAPPDATA", JoinInstallPath(platform, {h, "AppData", "Local"}));
    if (!root) return Fail(root.error());
    // InstallPathValue accepts a share such as \\srv\share\x as absolute, so that case needs a
    // separate check before the folder is joined on.
    if (BeginsUNC(*root)) return Fail(kErrUNCRoot);
    config_dir = data_dir = JoinInstallPath(platform, {*root, folder});
    log_dir = JoinInstallPath(platform, {*root, folder, "logs"});
  } else if (platform == "darwin") {
    const std::string folder = desktop ? "Veltrano" : "Veltrano Server";
    // No variable can replace the home-based root here, so home is checked directly. The other
    // branches catch a relative home when InstallPathValue checks the default built from it.
    if (!AbsoluteInstallPath(platform, home)) return Fail(kErrHomeNotAbsolute);
    config_dir = data_dir = JoinInstallPath(platform, {h, "Library", "Application Support", folder});
    log_dir = JoinInstallPath(platform, {h, "Library", "Logs", folder});
  } else {
    const std::string folder = desktop ? "veltrano" : "veltrano-server";
    auto cfg = InstallPathValue(platform, lookup, "XDG_CONFIG_HOME", JoinInstallPath(platform, {h, ".config"}));
    if (!cfg) return Fail(cfg.error());
    auto dat = InstallPathValue(platform, lookup, "XDG_DATA_HOME", JoinInstallPath(platform, {h, ".local", "share"}));
    if (!dat) return Fail(dat.error());
    auto st = InstallPathValue(platform, lookup, "XDG_STATE_HOME", JoinInstallPath(platform, {h, ".local", "state"}));
    if (!st) return Fail(st.error());
    // Linux splits configuration, data and logs over three XDG roots, so config_dir and data_dir
    // differ here, unlike on the other two platforms.
    config_dir = JoinInstallPath(platform, {*cfg, folder});
    data_dir = JoinInstallPath(platform, {*dat, folder});
    log_dir = JoinInstallPath(platform, {*st, folder});
  }
  UserPaths p;
  // The vault stays with the installation even when the data directory is moved.
  p.key_vault_dir = JoinInstallPath(platform, {data_dir, "vault"});
  auto c = InstallPathValue(platform, lookup, "VELTRANO_CONFIG_DIR", config_dir);
  if (!c) return Fail(c.error());
  auto d = InstallPathValue(platform, lookup, "VELTRANO_DATA_DIR", data_dir);
  if (!d) return Fail(d.error());
  auto l = InstallPathValue(platform, lookup, "VELTRANO_LOG_DIR", log_dir);
  if (!l) return Fail(l.error());
  p.data_dir = *d;
  p.log_dir = *l;
  // The configuration directory is not returned itself; VELTRANO_CONFIG_DIR shows only as the
  // folder of the env file.
  p.env_file = JoinInstallPath(platform, {*c, "veltrano.env"});
  return p;
}

Result<MachinePaths> MachineInstallPaths(std::string_view platform, const Lookup& lookup) {
  if (!SupportedInstallPlatform(platform)) {
    return Fail(errors::Errorf("config: unsupported installation platform %q", platform));
  }
  std::string def;
  if (platform == "windows") {
    // Unlike DefaultDataDir, which skips a blank ProgramData, this refuses a blank or relative
    // one.
    auto root = InstallPathValue(platform, lookup, "ProgramData", "C:\\ProgramData");
    if (!root) return Fail(root.error());
    def = JoinInstallPath(platform, {*root, "Veltrano"});
  } else {
    def = DefaultDataDir(platform, lookup, UserHome());
  }
  // Fixed before VELTRANO_DATA_DIR is read, so moving the data directory moves neither the env
  // file nor the default master key.
  const std::string config_root = platform == "linux" ? "/etc/veltrano" : def;
  auto data = InstallPathValue(platform, lookup, "VELTRANO_DATA_DIR", def);
  if (!data) return Fail(data.error());
  // This setting names the key file itself, not the directory that holds it.
  auto key = InstallPathValue(platform, lookup, "VELTRANO_MASTER_KEY_FILE",
                              JoinInstallPath(platform, {config_root, "master.key"}));
  if (!key) return Fail(key.error());
  MachinePaths p;
  p.data_dir = *data;
  p.master_key_file = *key;
  p.env_file = JoinInstallPath(platform, {config_root, "veltrano.env"});
  return p;
}

}  // namespace veltrano::config
