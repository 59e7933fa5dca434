// The installation API that the server window serves until the installation is complete: the embedded
// interface, the state record, the database and installation routes under their locks, and the
// continuation through which the first state poll after a completed installation starts the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/app/installation/native_database.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/native/native_config.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/profile.h"
#include "server/internal/config/lookup.h"

namespace veltrano::app {

inline constexpr std::string_view kSetupStatePath = "/api/v1/setup/state";
inline constexpr std::string_view kSetupDatabasesPath = "/api/v1/setup/databases";
inline constexpr std::string_view kSetupDatabasePath = "/api/v1/setup/database";
inline constexpr std::string_view kInstallServerPath = "/api/v1/installation/server";
inline constexpr std::string_view kInstallResumePath = "/api/v1/installation/resume";
inline constexpr std::string_view kInstallRecoveryKeyPath = "/api/v1/installation/recovery-key";
inline constexpr std::string_view kInstallRecoverPath = "/api/v1/installation/server/recover";
inline constexpr std::string_view kInstallNetworkPrefix = "/api/v1/installation/network/";

// The installed settings of a deployment kind (loadInstalledSettings in production).
using InstalledSettingsLoader = std::function<Result<InstalledSettings>(std::string_view kind)>;

// The workstation pairing client's routes; the server has none.
class nativeNetworkController {
 public:
  virtual ~nativeNetworkController() = default;
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

// The pairing controller of a kind: the workstation's ("desktop") over the loader, the opener and the
// system's random source, "internal.unavailable" when one is missing; none and no error for any other.
Result<std::shared_ptr<nativeNetworkController>> defaultNativeNetworkController(std::string_view kind,
                                                                                const InstalledSettingsLoader& load,
                                                                                const OpenVault& open);

// What one request learnt of the installation: wiped when the request ends.
struct nativeInstallationInspection {
  config::Lookup lookup;
  OpenVault open;   // the key vault the key was read from
  std::string key;  // the 32-byte master key
  std::string state;
  std::optional<bootstrap::Profile> profile;

  nativeInstallationInspection() = default;
  nativeInstallationInspection(const nativeInstallationInspection&) = delete;
  nativeInstallationInspection& operator=(const nativeInstallationInspection&) = delete;
  nativeInstallationInspection(nativeInstallationInspection&&) = default;
  nativeInstallationInspection& operator=(nativeInstallationInspection&&) = default;
  ~nativeInstallationInspection() { wipe(); }
  // The listener's private keys, then the key copy.
  void wipe();
};

// Overwrites the listener private key and CA private key of a profile.
void clearNativeServerProfile(std::optional<bootstrap::Profile>& profile);

// The listener proposed to a new server.
struct nativeServerDefaults {
  std::string listenAddr;
  std::string origin;
  static void JsonFields(json::Fields<nativeServerDefaults>& f) {
    f.Field("listenAddr", &nativeServerDefaults::listenAddr);
    f.Field("origin", &nativeServerDefaults::origin);
  }
};

struct nativeInstallationState {
  bool installationDemo = false;
  bool setupRequired = true;
  bool installationRequired = true;
  std::string installationRole;
  bool installationPairingPending = false;
  bool installationPrepared = false;
  // A workstation whose server refused its pairing; its pairing is discarded and a fresh one is offered.
  bool installationRevoked = false;
  std::map<std::string, bool> installationCapabilities;
  bool restartRequired = false;
  std::optional<nativeServerDefaults> installationServerDefaults;
  static void JsonFields(json::Fields<nativeInstallationState>& f) {
    using S = nativeInstallationState;
    f.Field("installationDemo", &S::installationDemo, json::kOmitEmpty);
    f.Field("setupRequired", &S::setupRequired);
    f.Field("installationRequired", &S::installationRequired);
    f.Field("installationRole", &S::installationRole);
    f.Field("installationPairingPending", &S::installationPairingPending, json::kOmitEmpty);
    f.Field("installationPrepared", &S::installationPrepared);
    f.Field("installationRevoked", &S::installationRevoked, json::kOmitEmpty);
    f.Field("installationCapabilities", &S::installationCapabilities);
    f.Field("restartRequired", &S::restartRequired, json::kOmitEmpty);
    f.Field("installationServerDefaults", &S::installationServerDefaults, json::kOmitEmpty);
  }
};

// POST /api/v1/installation/server.
struct nativeServerRequest {
  nativeDatabaseFields database;
  std::optional<nativeSchemaOwner> schemaOwner;
  std::string listenAddr;
  std::string origin;
  bool resetDatabase = false;
  std::string recoveryKey;

  std::string String() const { return "native server request (redacted)"; }
  static void JsonFields(json::Fields<nativeServerRequest>& f) {
    using S = nativeServerRequest;
    f.Field("database", &S::database);
    f.Field("schemaOwner", &S::schemaOwner, json::kOmitEmpty);
    f.Field("listenAddr", &S::listenAddr);
    f.Field("origin", &S::origin);
    f.Field("resetDatabase", &S::resetDatabase, json::kOmitEmpty);
    f.Field("recoveryKey", &S::recoveryKey, json::kOmitEmpty);
  }
};

// POST /api/v1/installation/server/recover.
struct nativeServerRecoveryRequest {
  nativeDatabaseFields database;
  std::string listenAddr;
  std::string origin;
  std::string recoveryKey;

  std::string String() const { return "native server recovery (redacted)"; }
  static void JsonFields(json::Fields<nativeServerRecoveryRequest>& f) {
    using S = nativeServerRecoveryRequest;
    f.Field("database", &S::database);
    f.Field("listenAddr", &S::listenAddr);
    f.Field("origin", &S::origin);
    f.Field("recoveryKey", &S::recoveryKey);
  }
};

// POST /api/v1/installation/recovery-key.
struct nativeRecoveryKeyRequest {
  std::string recoveryKey;

  std::string String() const { return "native recovery key (redacted)"; }
  static void JsonFields(json::Fields<nativeRecoveryKeyRequest>& f) {
    f.Field("recoveryKey", &nativeRecoveryKeyRequest::recoveryKey);
  }
};

// The body of POST /api/v1/installation/resume: no member at all.
struct nativeEmptyRequest {
  static void JsonFields(json::Fields<nativeEmptyRequest>&) {}
};

// The steps that write an installation, each an API error on failure. Absent steps answer
// "internal.unavailable".
struct nativeInstallationSteps {
  // A new server (awaiting-choice) or the completion of a prepared one (awaiting-activation, no request).
  std::function<Error(const Context&, const nativeServerSetup&, nativeInstallationInspection&,
                      const nativeServerRequest*)>
      activate;
  std::function<Error(const Context&, const nativeServerSetup&, nativeInstallationInspection&,
                      const nativeServerRecoveryRequest&)>
      recover;
  // The recovery key's fingerprint.
  std::function<Result<std::string>(std::string_view recoveryKey)> fingerprint;
  // The listener proposed in the state record.
  std::function<nativeServerDefaults(const nativeServerSetup&)> networkDefaults;
};

// The running server's handler for a configuration, or why it could not be built.
using NativeActivation = std::function<Result<std::shared_ptr<http::Handler>>(const Config&)>;

class nativeInstallationHandler : public http::Handler {
 public:
  std::mutex mu;
  Deployment kind;
  InstalledSettingsLoader load;
  OpenVault open;
  std::shared_ptr<http::Handler> assets;
  nativeServerSetup server;
  std::shared_ptr<nativeNetworkController> network;
  nativeInstallationSteps steps;
  // Told the request's key copy and the continuation's configuration after they were wiped.
  std::function<void(std::string_view key, const Config* config)> wipedForTest;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { serveHTTP(w, r, nullptr); }
  void serveHTTP(http::ResponseWriter& w, http::Request& r, const NativeActivation& activate);

  Result<nativeInstallationInspection> inspect();
  Result<nativeInstallationInspection> inspectFrom(const config::Lookup& lookup);
  Result<nativeInstallationState> stateRecord(const nativeInstallationInspection& in);

  // The pairing routes: POST only, answered by the pairing controller when there is one.
  void serveNativeNetwork(http::ResponseWriter& w, http::Request& r);
  // The connection-file check behind the pairing routes "check" and "trust".
  void serveServerConnectionCheck(http::ResponseWriter& w, http::Request& r);

 private:
  void continueNativeInstallationState(http::ResponseWriter& w, http::Request& r, nativeInstallationInspection& in,
                                       const NativeActivation& activate);
};

// An installation handler that can serve a state poll with an activation: once it finds the
// installation complete it activates and lets the activated handler serve the same request.
class nativeSetupStateServer {
 public:
  virtual ~nativeSetupStateServer() = default;
  virtual void serveNativeSetupState(http::ResponseWriter& w, http::Request& r, const NativeActivation& activate) = 0;
};

// The installation handler behind the origin guard without an own origin, and the installation handler
// itself for the continuation's state polls.
class nativeInstallationContinuation : public http::Handler, public nativeSetupStateServer {
 public:
  explicit nativeInstallationContinuation(std::shared_ptr<nativeInstallationHandler> installation);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { guarded_->ServeHTTP(w, r); }
  // One request through the same guard with the activation callback.
  void serveNativeSetupState(http::ResponseWriter& w, http::Request& r, const NativeActivation& activate) override;
  const std::shared_ptr<nativeInstallationHandler>& installation() const { return installation_; }

 private:
  std::shared_ptr<nativeInstallationHandler> installation_;
  std::shared_ptr<http::Handler> guarded_;
};

std::shared_ptr<nativeInstallationContinuation> wrapNativeInstallationContinuation(
    std::shared_ptr<nativeInstallationHandler> handler);

// The handler of an unfinished installation; refused in state "active" with "setup.already_completed".
Result<std::shared_ptr<nativeInstallationContinuation>> newNativeInstallationHandlerWithNetwork(
    std::string_view kind, InstalledSettingsLoader load, OpenVault open, std::shared_ptr<http::Handler> assets,
    std::shared_ptr<nativeNetworkController> controller, nativeServerSetup setup, nativeInstallationSteps steps = {});
Result<std::shared_ptr<nativeInstallationContinuation>> nativeSetupHandlerWith(std::string_view kind,
                                                                               InstalledSettingsLoader load,
                                                                               OpenVault open,
                                                                               std::shared_ptr<http::Handler> assets);
Result<std::shared_ptr<nativeInstallationContinuation>> nativeSetupHandler(std::string_view kind);
Result<std::shared_ptr<nativeInstallationContinuation>> NativeServerSetupHandler();

// The installation's own steps: activation of a new or prepared server, recovery from a backup, the
// recovery-key check and the network defaults.
nativeInstallationSteps defaultNativeInstallationSteps();

// A failure to take the bootstrap lock: "resource.locked" when another instance holds it, else
// "setup.storage_unavailable".
apperr::Error nativeBootstrapFault(const Error& err);

}  // namespace veltrano::app
