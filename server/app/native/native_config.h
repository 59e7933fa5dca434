// The run configuration of one process: the installed settings, the master key that the operating
// system protects for the user, and the sealed installation state (runtime profile and activation)
// turned into one Config. A configuration that would leave the master key unprotected is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/app/installation/native_manifest.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/profile.h"
#include "server/internal/bootstrap/recovery.h"
#include "server/internal/config/config.h"

namespace veltrano::app {

inline constexpr std::string_view kInnerListenAddr = "127.0.0.1:8088";
inline constexpr std::int64_t kNetworkResponseLimit = 67108864;

inline const Error kErrNativeSetupRequired =
    errors::New("app: native installation setup must finish before runtime startup");
inline const Error kErrUnknownKeyProvider =
    errors::New("app: unknown VELTRANO_KEY_PROVIDER; refusing a fallback to plaintext key storage");
inline const Error kErrBootstrapNeedsProvider =
    errors::New("app: native bootstrap requires VELTRANO_KEY_PROVIDER=os; refusing unprotected native startup");
inline const Error kErrProfileNeedsProvider = errors::New(
    "app: a declared runtime profile requires VELTRANO_KEY_PROVIDER=os; refusing unprotected native startup");

// The installation is unfinished: the window keeps serving the installation pages.
class NativeSetupRequired final : public ErrorNode {
 public:
  std::string Deployment;
  bool PairingPending = false;
  bool Prepared = false;

  std::string Message() const override { return kErrNativeSetupRequired.Text(); }
  std::string TypeName() const override { return "*app.NativeSetupRequired"; }
  std::vector<Error> Causes() const override { return {kErrNativeSetupRequired}; }
};

// A workstation's connection to its server (filled by the pairing client's network step).
struct NetworkConnection {
  bootstrap::ServerConnection server;
  std::int64_t responseLimit = 0;
};

// A pending server recovery, set by the server's runtime loader: such a configuration starts only the
// recovery maintenance. The state is the one last inspected; inspections take turns under mu.
struct ServerRecovery {
  std::mutex mu;
  std::string bootstrapDirectory;
  bootstrap::ServerRecovery state;
};

class Config {
 public:
  bool PersonalInstallation() const { return privateUser_; }
  std::string ListenAddr() const { return nativeServer_ ? nativeServer_->ListenAddr : inner_.ListenAddr; }
  config::LogLevel LogLevel() const { return inner_.LogLevel; }
  const std::string& LogDir() const { return inner_.LogDir; }
  bool MasterKeyEphemeral() const { return inner_.MasterKeyEphemeral; }
  std::string String() const { return inner_.String(); }
  // The inner server configuration only: never the device token, never the CA.
  std::string GoString() const { return inner_.GoString(); }
  Config WithListenAddr(std::string addr) const {
    Config c = *this;
    c.inner_.ListenAddr = std::move(addr);
    return c;
  }

  const std::string& DataDir() const { return inner_.DataDir; }
  const std::string& DatabaseAppRole() const { return inner_.Database.AppRole; }
  // The database settings in one line, as the configuration writes them (the DSN's password masked).
  std::string DatabaseSummary() const { return inner_.Database.String(); }
  // The public origin, empty when none is configured.
  std::string PublicOrigin() const { return inner_.PublicOrigin ? inner_.PublicOrigin->String() : std::string(); }
  bool IsProduction() const { return config::IsProduction(inner_.Env); }
  // The address at which this machine reaches its own listener: an unspecified or empty host is
  // loopback; a listen address without a port stays as it is.
  std::string ProbeAddr() const;

  const std::string& BootstrapDirectory() const { return bootstrapDirectory_; }
  const config::Config& Inner() const { return inner_; }
  const std::shared_ptr<const NetworkConnection>& Network() const { return network_; }
  // This is a workstation's configuration: its network part is set.
  bool NetworkClient() const { return network_ != nullptr; }
  // Sets the network part from a checked workstation connection (with an own copy of the CA) and the
  // largest answer size of the server link; a refusal clears it and is returned.
  [[nodiscard]] Error withNetworkConnection(const bootstrap::ServerConnection& connection,
                                            std::int64_t maxResponseBytes);
  const std::shared_ptr<const bootstrap::ServerListener>& NativeServer() const { return nativeServer_; }
  const std::shared_ptr<ServerRecovery>& Recovery() const { return recovery_; }
  void SetRecovery(std::shared_ptr<ServerRecovery> r) { recovery_ = std::move(r); }

 private:
  friend struct ConfigAccess;

  std::string bootstrapDirectory_;
  bool privateUser_ = false;
  config::Config inner_;
  std::shared_ptr<const NetworkConnection> network_;
  std::shared_ptr<const bootstrap::ServerListener> nativeServer_;
  std::shared_ptr<ServerRecovery> recovery_;
};

using LoadRuntime = std::function<Result<Config>(const config::Lookup& lookup, std::string_view key)>;

Result<Config> loadConfiguredKeyWithRuntime(const config::Lookup& lookup, const OpenVault& openVault,
                                            const LoadRuntime& loadRuntime);
// The vault's key (32 bytes); never created here. The caller wipes it.
Result<std::string> readConfiguredOSKey(const config::Lookup& lookup, const OpenVault& openVault);
Result<Config> loadProtectedRuntime(const config::Lookup& lookup, std::string_view key);
Result<Config> loadActivatedRuntime(const config::Lookup& lookup, std::string_view key,
                                    std::string_view bootstrapDirectory);
Result<bootstrap::Activation> inspectActivatedRuntime(const config::Lookup& lookup, std::string_view key,
                                                      std::string_view bootstrapDirectory);
Result<Config> configFromRuntimeProfile(const config::Lookup& lookup, std::string_view key,
                                        const bootstrap::Profile& profile);
config::Lookup runtimeProfileLookup(const config::Lookup& lookup, const bootstrap::Profile& profile, bool workstation);
bool desktopHardwareSetting(std::string_view key);

// The pending recovery read afresh, accepted only while it is still the recovery c was loaded for (an
// import once recorded stays as it is); it is then remembered. Every refusal is bootstrap::kErrProfile.
Result<bootstrap::ServerRecovery> inspectRecovery(const Config& c);

// c marked as the configuration of a personal installation.
Config withPersonalInstallation(Config c);
// Overwrites the private keys of the profile's listener with zeros.
void wipeListenerKeys(bootstrap::Profile& p);
// Overwrites c's master key with zeros and lets go of its listener (whose private keys wipe themselves
// when their last holder lets go).
void wipeConfigSecrets(Config& c);

// The operation behind "install-config": the written manifest's path.
Result<std::string> InstallConfig(std::string_view deployment);

}  // namespace veltrano::app
