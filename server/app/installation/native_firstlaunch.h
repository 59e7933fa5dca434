// Around the installation API: the server's configuration load, which writes a personal installation on
// the very first launch; the guard that refuses to install into a location that holds anything but the
// installation's own scaffolding; and the connection-file check behind the workstation's pairing pages.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/native/native_config.h"
#include "server/internal/config/lookup.h"

namespace veltrano::app {

inline constexpr std::size_t kServerConnectionLimit = 65536;

// ---- configuration load and first launch ----

// The server's configuration: the first launch, then the installed settings of kind "server" with the
// OS-protected key and the runtime. An unfinished installation answers NativeSetupRequired.
[[nodiscard]] Error LoadNativeServerConfig(Config& out);
[[nodiscard]] Error loadServerConfigWith(const InstalledSettingsLoader& loader, const OpenVault& opener, Config& out);
// The protected runtime; while a server recovery is pending, the server deployment's configuration of
// the recovery's source with the recovery attached, so that it starts into the recovery maintenance.
Result<Config> loadServerRuntime(const config::Lookup& lookup, std::string_view key);

[[nodiscard]] Error prepareNativeFirstLaunch(std::string_view kind);
[[nodiscard]] Error prepareUserFirstLaunch(const OpenVault& opener, const userInstallPlan& plan);

// ---- installation-location guard ----

// The guard's refusal (matches kErrExistingInstallation): the entries it found that are no part of a
// fresh installation, relative to the data directory, in byte order.
class foreignInstallationEntries final : public ErrorNode {
 public:
  explicit foreignInstallationEntries(std::vector<std::string> entries);
  std::string Message() const override;
  std::string TypeName() const override { return "*app.foreignInstallationEntries"; }
  std::vector<Error> Causes() const override { return {kErrExistingInstallation}; }
  const std::vector<std::string>& entries() const { return entries_; }
  // The first few entries, comma-separated, and how many more there are.
  std::string listed() const;

 private:
  std::vector<std::string> entries_;
};

// foreignInstallationEntries unless the data directory holds only the installation's own entries.
[[nodiscard]] Error guardNativeInstallationData(const config::Lookup& lookup);
// allowed: cleaned path to whether it is a directory.
[[nodiscard]] Error inspectNativeOwnedDirectory(const std::string& dir, const std::map<std::string, bool>& allowed);

// ---- connection-file check ----

struct serverConnectionCheckRequest {
  std::string serverConnection;
  std::string fingerprint;
  static void JsonFields(json::Fields<serverConnectionCheckRequest>& f) {
    f.Field("serverConnection", &serverConnectionCheckRequest::serverConnection);
    f.Field("fingerprint", &serverConnectionCheckRequest::fingerprint, json::kOmitEmpty);
  }
};

struct serverConnectionAnswer {
  bool reachable = false;
  std::string serverConnection;
  static void JsonFields(json::Fields<serverConnectionAnswer>& f) {
    f.Field("reachable", &serverConnectionAnswer::reachable, json::kOmitEmpty);
    f.Field("serverConnection", &serverConnectionAnswer::serverConnection, json::kOmitEmpty);
  }
};

// The pairing client's reach check (TCP, TLS against the pinned authority, GET /api/v1/info) and its
// fetch of the authority a server presents. Until the pairing client is built both answer
// "internal.unavailable".
using ServerReachCheck = std::function<Error(const Context&, std::string_view origin, std::string_view caPEM)>;
using PresentedServerCA = std::function<Result<std::string>(const Context&, std::string_view origin)>;
Error checkServerReach(const Context& ctx, std::string_view origin, std::string_view caPEM);
Result<std::string> presentedServerCA(const Context& ctx, std::string_view origin);

struct serverConnectionChecker {
  std::function<time::Time()> clock;
  ServerReachCheck reach;
  PresentedServerCA presented;
};
serverConnectionChecker defaultServerConnectionChecker();

// Reach (trust false) or re-pin (trust true); every failure is an API error.
Result<serverConnectionAnswer> checkServerConnection(const Context& ctx, std::string_view file,
                                                     std::string_view fingerprint, bool trust,
                                                     const serverConnectionChecker& checker);
// The route body: strict decoding, the size limit, the mode from the path.
void serveServerConnectionCheckWith(http::ResponseWriter& w, http::Request& r, const serverConnectionChecker& checker);

}  // namespace veltrano::app
