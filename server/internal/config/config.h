// The validated configuration record of both programs, loaded from a Lookup. Loading reports every
// problem at once and yields either a complete record or none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/net/url.h"
#include "server/internal/config/lookup.h"

namespace veltrano::config {

enum class Environment { kDevelopment = 0, kProduction = 1 };
std::string ToString(Environment e);
inline bool IsProduction(Environment e) { return e == Environment::kProduction; }

std::string ToString(Deployment d);
inline bool IsDesktop(Deployment d) { return d == Deployment::kDesktop; }

enum class Driver { kPostgres = 0 };
std::string ToString(Driver d);

// The levels of the structured logger.
enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string ToString(LogLevel l);

struct DatabaseConfig {
  config::Driver Driver = config::Driver::kPostgres;
  std::string DSN;  // holds a password
  bool SealedDSN = false;
  int MaxOpenConns = 20;
  std::string AppRole;

  std::string String() const;
  std::string GoString() const;
};

inline constexpr std::string_view kDefaultDHLTrackingHost = "www.dhl.de";
inline constexpr std::string_view kDefaultGOTrackingHost = "www.general-overnight.com";

struct ShopConfig {
  bool Disabled = false;
  std::string Mode, BaseURL, CatalogPath, APIKeyFile, APIVersion;
};
struct TelemedicineConfig {
  std::string Provider, Host, Email, PasswordFile, DashboardDryRun;
  // The hosts of the tracking sites customer mails link to, each a bare https host name, lower case:
  // VELTRANO_TRACKING_DHL_HOST (DHL and DHL Express), VELTRANO_TRACKING_GO_HOST and
  // VELTRANO_TRACKING_APOMAP_HOST. APOMAP has no public default: without it mails leave its sentence out.
  std::string DHLTrackingHost = std::string(kDefaultDHLTrackingHost);
  std::string GOTrackingHost = std::string(kDefaultGOTrackingHost);
  std::string APOMAPTrackingHost;
};
struct ReleaseConfig {
  bool QESDisabled = false;
  bool CardReaderVerified = false;
  std::string AgentURL, AgentTokenFile, CardStation, CardStationReader, CardStationDryRun, AccountsFile;
};
struct PrintingConfig {
  std::string Mode;
};
struct ScaleConfig {
  std::string Mode, Port;
  std::int64_t Baud = 0;
  std::string Address, Dialect;
};

struct Integrations {
  std::string Pharmacy;
  ShopConfig Shop;
  TelemedicineConfig Telemedicine;
  std::string Carrier;
  bool CarrierDryRun = false;
  ReleaseConfig Release;
  PrintingConfig Printing;
  ScaleConfig Scale;
};

inline constexpr std::string_view kShopAPIVersion = "1.12";
inline constexpr std::chrono::nanoseconds kDefaultSessionIdleTimeout = std::chrono::minutes(15);

class Config {
 public:
  Environment Env = Environment::kDevelopment;
  std::string SyncBaseURL;
  config::Deployment Deployment = config::Deployment::kServer;
  std::string ListenAddr;
  bool AllowNonLoopback = false;
  std::string DeviceToken;  // secret
  std::optional<net::URL> PublicOrigin;
  bool TrustProxy = false;
  std::string DataDir, ConfigDir, LogDir;
  DatabaseConfig Database;
  std::string MasterKey;  // 32 bytes, secret
  bool MasterKeyEphemeral = false;
  std::chrono::nanoseconds SessionIdleTimeout{0};
  struct Integrations Integrations;
  bool Demo = false;
  bool ShowcaseMode = false;
  config::LogLevel LogLevel = config::LogLevel::kInfo;

  // The key file that was read, else empty.
  const std::string& MasterKeyFile() const { return master_key_file_; }
  // The key file can be read by others than its owner.
  bool MasterKeyReadableByGroup() const { return master_key_group_readable_; }

  // Summaries that never show a secret.
  std::string String() const;
  std::string GoString() const;

 private:
  friend class Loader;
  std::string master_key_file_;
  bool master_key_group_readable_ = false;
};

// Loads the record; the master key comes from VELTRANO_MASTER_KEY or VELTRANO_MASTER_KEY_FILE.
Result<Config> Load(const Lookup& lookup);
// Loads the record with the master key that the operating system protects (copied).
Result<Config> LoadWithProtectedKey(const Lookup& lookup, std::string_view key);

bool DemoRequested(const Lookup& lookup);
bool TrustProxy(const Lookup& lookup);
// Fills the simulated devices of a demonstration installation into the empty device settings.
struct Integrations WithDemoDevices(struct Integrations in);
std::string DefaultSyncBaseURL(Environment env);

// The DSN with every password replaced by "****".
std::string RedactDSN(std::string_view dsn);

}  // namespace veltrano::config
