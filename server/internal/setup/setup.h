// The installation's setup record: what the first start-up asked for and stored under the platform
// scope. This header holds the parts that other packages read; the repository that loads and completes
// the record lives beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::setup {

// The e-mail address the demonstration installation offers for signing in.
inline constexpr std::string_view kDemoEmail = "demo@veltrano.example";

// The demonstration pharmacy's name and the storage driver an installation may use.
inline constexpr std::string_view kDemoPharmacyName = "Demo-Apotheke";
inline constexpr std::string_view kDriverPostgres = "postgres";

// The installation's identity at the account service.
struct AccountInstance {
  std::string BaseURL;
  std::string InstanceID;
  std::string InstanceSecret;

  friend bool operator==(const AccountInstance&, const AccountInstance&) = default;
  static void JsonFields(json::Fields<AccountInstance>& f);
};

// The storage: its driver and its connection text (a secret).
struct Database {
  std::string Driver;
  std::string DSN;

  bool IsZero() const { return Driver.empty() && DSN.empty(); }
  friend bool operator==(const Database&, const Database&) = default;
  static void JsonFields(json::Fields<Database>& f);
};

// The pharmacy's address block.
struct Pharmacy {
  std::string Street;
  std::string PostalCode;
  std::string City;
  std::string LicenseNumber;
  std::string ResponsiblePharmacist;

  friend bool operator==(const Pharmacy&, const Pharmacy&) = default;
  static void JsonFields(json::Fields<Pharmacy>& f);
};

// The partner dashboard's login, optionally behind a site login of its web server.
struct Interim {
  std::string Host;
  std::string Email;
  std::string Password;
  std::string SiteUser;
  std::string SitePassword;
  // A request to drop a stored site login; never serialised.
  bool RemoveSiteLogin = false;

  bool IsZero() const { return *this == Interim{}; }
  // The record carries secrets: its text form never shows them.
  std::string String() const { return "setup.Interim(redacted)"; }
  friend std::ostream& operator<<(std::ostream& os, const Interim& i) { return os << i.String(); }
  friend bool operator==(const Interim&, const Interim&) = default;
  static void JsonFields(json::Fields<Interim>& f);
};

// The partner platform's credentials: the API key and the dashboard login.
struct Partner {
  std::string APIKey;
  setup::Interim Interim;

  bool IsZero() const { return APIKey.empty() && Interim.IsZero(); }
  // Field problems as one "validation.failed" error.
  [[nodiscard]] Error Validate() const;
  std::string String() const { return "setup.Partner(redacted)"; }
  friend std::ostream& operator<<(std::ostream& os, const Partner& p) { return os << p.String(); }
  friend bool operator==(const Partner&, const Partner&) = default;
  static void JsonFields(json::Fields<Partner>& f);
};

// The pharmacy master data the partner reports for a set of credentials.
struct DiscoveredPharmacy {
  std::string Name;
  std::string OfficialName;
  std::string Street;
  std::string PostalCode;
  std::string City;
  std::string Phone;
  std::string Email;
  std::string LogoURL;
  std::string LogoPreviewDataURL;

  friend bool operator==(const DiscoveredPharmacy&, const DiscoveredPharmacy&) = default;
  static void JsonFields(json::Fields<DiscoveredPharmacy>& f);
};

// The devices attached to one machine.
struct Devices {
  std::string Printer;
  std::string Scale;
  std::string ScaleDialect;
  std::int64_t ScaleBaud = 0;
  bool ScaleConfirmed = false;
  std::string CardReader;

  bool IsZero() const { return *this == Devices{}; }
  // A copy with the four names trimmed of surrounding white space.
  Devices Normalised() const;
  // The device checks of the normalised copy as one "validation.failed" error.
  [[nodiscard]] Error Validate() const;
  // This block with its confirmation kept only when previous names the same scale setting (the scale,
  // dialect and baud rate of both, normalised); any change of the setting withdraws it.
  Devices WithConfirmationFrom(const Devices& previous) const;
  friend bool operator==(const Devices&, const Devices&) = default;
  static void JsonFields(json::Fields<Devices>& f);
};

// The longest accepted device name, in bytes.
inline constexpr std::size_t kMaxDeviceNameBytes = 200;

// The answer of the device routes: the stored block and whether the running scale uses it.
struct DeviceState {
  setup::Devices Devices;
  bool ScaleRunning = false;

  friend bool operator==(const DeviceState&, const DeviceState&) = default;
  static void JsonFields(json::Fields<DeviceState>& f);
};

// The pharmacy an installation is bound to.
struct PharmacyIdentity {
  tenant::ID Tenant;
  std::string Name;

  friend bool operator==(const PharmacyIdentity&, const PharmacyIdentity&) = default;
};

// A stored binding: the tenant text must parse (reserved identifiers refused) and the name, trimmed,
// must not be empty.
Result<PharmacyIdentity> NewPharmacyIdentity(std::string_view tenant, std::string_view name);
// The check of the identity a completion binds to: a tenant that passes Validate and is not the platform
// scope, and a name that is not empty once trimmed.
[[nodiscard]] Error CheckPharmacyIdentity(const PharmacyIdentity& identity);

// The setup configuration: the completion request and the stored record.
struct Config {
  bool Demo = false;
  std::string Language;
  setup::AccountInstance AccountInstance;
  setup::Database Database;
  setup::Pharmacy Pharmacy;
  setup::Partner Partner;
  setup::Devices Devices;
  time::Time CompletedAt;
  // Not part of the JSON form.
  PharmacyIdentity Identity;
  DiscoveredPharmacy Discovered;
  std::optional<setup::Database> ManagedStorage;

  // Field problems as one "validation.failed" error.
  [[nodiscard]] Error Validate() const;
  // The configuration with its storage fixed by the installation: the user's choice is ignored.
  Config WithManagedStorage(const setup::Database& db) const;
  std::string String() const { return "setup.Config(redacted)"; }
  friend std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.String(); }
  static void JsonFields(json::Fields<Config>& f);
};

// Overwrites the secrets a configuration holds (instance secret, storage texts, partner key and
// passwords) with zero bytes.
void WipeSecrets(Config& config);
void WipeSecrets(Partner& partner);

// The supported interface languages.
bool SupportedLanguage(std::string_view language);

// A pharmacy's first settings document: the settings defaults with the pharmacy block, the discovered
// master data and, unless demo, the partner connection; "internal.error" when it cannot be encoded.
Result<std::string> InitialSettingsPayload(std::string_view name, const Pharmacy& pharmacy,
                                           const DiscoveredPharmacy& discovered, const Partner& partner, bool demo);

// The demonstration offer that prefills a demonstration setup.
struct AccountInstanceView {
  std::string BaseURL;
  std::string InstanceID;
  static void JsonFields(json::Fields<AccountInstanceView>& f);
};

struct DemoOffer {
  std::string PharmacyName;
  std::string Email;
  AccountInstanceView AccountService;
  setup::Database Database;
  setup::Pharmacy Pharmacy;
  static void JsonFields(json::Fields<DemoOffer>& f);
};

// The account service's address of the demonstration installation.
inline constexpr std::string_view kDemoAccountServiceURL = "https://accounts.demo.veltrano.example";

DemoOffer OfferedDemo();

// Whether setup is still open, and what the interface needs to offer it.
struct State {
  bool SetupRequired = false;
  bool StorageManaged = false;
  std::string InstallationRole;
  std::optional<DemoOffer> Demo;
  static void JsonFields(json::Fields<State>& f);
};

}  // namespace veltrano::setup
