/*
 * Checks, serialises and wipes the installation's setup data. Each Validate gathers its problems
 * in one apperr::ValidationError through the helpers below and returns them together, in the order
 * of the checks. Config::Validate reuses the partner and device checks that Partner and Devices
 * also run on their own. Device names are trimmed before they are checked, while the other fields
 * are taken as they stand. WithManagedStorage has to come before Validate, since a managed storage
 * changes which database fields are demanded.
 */
#include "server/internal/setup/setup.h"

#include <algorithm>
#include <array>

#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::setup {
namespace {

// Codes match exactly, with no case folding and no fallback from a region to its language: "ar-eg"
// has its own entry, while "AR-EG" and "de-DE" are malformed.
constexpr std::array<std::string_view, 11> kLanguages = {"de", "en", "ar", "ar-eg", "ar-sy", "fr",
                                                         "es", "it", "pl", "uk",    "cs"};

// Only an empty value fails. Nothing is trimmed here, so a city of one space counts as present.
void required(apperr::ValidationError& v, std::string_view field, std::string_view value) {
  if (value.empty()) v.Add(apperr::MustField(std::string(field)), "validation.required");
}

// The two site login checks mirror each other, so the pair is either fully set or fully empty. A
// user without a password reports only sitePassword, a password without a user only siteUser, and
// neither reports nothing.
void addPartner(apperr::ValidationError& v, const Partner& p) {
  required(v, "partner.apiKey", p.APIKey);
  required(v, "partner.interim.host", p.Interim.Host);
  required(v, "partner.interim.email", p.Interim.Email);
  required(v, "partner.interim.password", p.Interim.Password);
  if (!p.Interim.SiteUser.empty()) required(v, "partner.interim.sitePassword", p.Interim.SitePassword);
  if (!p.Interim.SitePassword.empty()) required(v, "partner.interim.siteUser", p.Interim.SiteUser);
}

constexpr std::array<std::int64_t, 11> kBaudRates = {300,   600,   1200,  2400,   4800,  9600,
                                                     19200, 38400, 57600, 115200, 230400};
constexpr std::array<std::string_view, 4> kDialects = {"mtsics", "kcp", "sbi", "pnj"};

template <class List, class T>
bool listed(const List& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The device checks of an already normalised block.
void addDevices(apperr::ValidationError& v, const Devices& d) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"devices.printer", &d.Printer},
      {"devices.scale", &d.Scale},
      {"devices.scaleDialect", &d.ScaleDialect},
      {"devices.cardReader", &d.CardReader},
  };
  for (const auto& [field, value] : names) {
    // size() counts bytes, so 100 two-byte characters just fit the limit of 200 and 101 of them,
    // 202 bytes, do not.
    if (value->size() > kMaxDeviceNameBytes) v.Add(apperr::MustField(field), "validation.too_long");
  }
  if (d.ScaleBaud != 0 && !listed(kBaudRates, d.ScaleBaud)) {
    v.Add(apperr::MustField("devices.scaleBaud"), "validation.malformed");
  }
  // However many of dialect, baud rate and confirmation are set without a scale, the problem is
  // added once and names the missing scale. A block with none of them passes.
  if (d.Scale.empty() && (!d.ScaleDialect.empty() || d.ScaleBaud != 0 || d.ScaleConfirmed)) {
    v.Add(apperr::MustField("devices.scale"), "validation.required");
  }
  if (!d.ScaleDialect.empty() && !listed(kDialects, std::string_view(d.ScaleDialect))) {
    v.Add(apperr::MustField("devices.scaleDialect"), "validation.malformed");
  }
}

void addStorage(apperr::ValidationError& v, const Config& c) {
  // A managed postgres storage is accepted without looking at its DSN, which may be empty.
  if (c.ManagedStorage && c.ManagedStorage->Driver == kDriverPostgres) return;
  // A managed storage takes precedence over the user's Database. Past the return above it can only
  // fail, as its driver is either empty or not postgres, so the DSN check below applies to the
  // user's own database alone.
  const Database& db = c.ManagedStorage ? *c.ManagedStorage : c.Database;
  if (db.Driver.empty()) {
    v.Add(apperr::MustField("database.driver"), "validation.required");
  } else if (db.Driver != kDriverPostgres) {
    v.Add(apperr::MustField("database.driver"), "validation.malformed");
  } else {
    required(v, "database.dsn", db.DSN);
  }
}

}  // namespace

void AccountInstance::JsonFields(json::Fields<AccountInstance>& f) {
  f.Field("baseUrl", &AccountInstance::BaseURL);
  f.Field("instanceId", &AccountInstance::InstanceID);
  f.Field("instanceSecret", &AccountInstance::InstanceSecret);
}

void Database::JsonFields(json::Fields<Database>& f) {
  f.Field("driver", &Database::Driver);
  f.Field("dsn", &Database::DSN, json::kOmitEmpty);
}

void Pharmacy::JsonFields(json::Fields<Pharmacy>& f) {
  f.Field("street", &Pharmacy::Street);
  f.Field("postalCode", &Pharmacy::PostalCode);
  f.Field("city", &Pharmacy::City);
  f.Field("licenseNumber", &Pharmacy::LicenseNumber);
  f.Field("responsiblePharmacist", &Pharmacy::ResponsiblePharmacist);
}

void Interim::JsonFields(json::Fields<Interim>& f) {
  f.Field("host", &Interim::Host);
  f.Field("email", &Interim::Email);
  f.Field("password", &Interim::Password);
  f.Field("siteUser", &Interim::SiteUser, json::kOmitEmpty);
  f.Field("sitePassword", &Interim::SitePassword, json::kOmitEmpty);
}

void Partner::JsonFields(json::Fields<Partner>& f) {
  f.Field("apiKey", &Partner::APIKey, json::kOmitEmpty);
  // Left out only while the whole block is zero. A set RemoveSiteLogin alone keeps it in the
  // output, with empty host, email and password, although the flag itself is not written.
  f.Field("interim", &Partner::Interim, json::kOmitZero);
}

Error Partner::Validate() const {
  auto v = apperr::NewValidation();
  addPartner(v, *this);
  return v.Err();
}

void DiscoveredPharmacy::JsonFields(json::Fields<DiscoveredPharmacy>& f) {
  f.Field("name", &DiscoveredPharmacy::Name, json::kOmitEmpty);
  f.Field("officialName", &DiscoveredPharmacy::OfficialName, json::kOmitEmpty);
  f.Field("street", &DiscoveredPharmacy::Street, json::kOmitEmpty);
  f.Field("postalCode", &DiscoveredPharmacy::PostalCode, json::kOmitEmpty);
  f.Field("city", &DiscoveredPharmacy::City, json::kOmitEmpty);
  f.Field("phone", &DiscoveredPharmacy::Phone, json::kOmitEmpty);
  f.Field("email", &DiscoveredPharmacy::Email, json::kOmitEmpty);
  f.Field("logoUrl", &DiscoveredPharmacy::LogoURL, json::kOmitEmpty);
  f.Field("logoPreviewDataUrl", &DiscoveredPharmacy::LogoPreviewDataURL, json::kOmitEmpty);
}

void Devices::JsonFields(json::Fields<Devices>& f) {
  f.Field("printer", &Devices::Printer, json::kOmitEmpty);
  f.Field("scale", &Devices::Scale, json::kOmitEmpty);
  f.Field("scaleDialect", &Devices::ScaleDialect, json::kOmitEmpty);
  f.Field("scaleBaud", &Devices::ScaleBaud, json::kOmitEmpty);
  f.Field("scaleConfirmed", &Devices::ScaleConfirmed, json::kOmitEmpty);
  f.Field("cardReader", &Devices::CardReader, json::kOmitEmpty);
}

Devices Devices::Normalised() const {
  Devices d = *this;
  for (std::string* name : {&d.Printer, &d.Scale, &d.ScaleDialect, &d.CardReader}) {
    *name = std::string(text::TrimSpace(*name));
  }
  return d;
}

Error Devices::Validate() const {
  auto v = apperr::NewValidation();
  // Trimming first means that a scale of two spaces counts as missing and that padding does not
  // count towards the length limit.
  addDevices(v, Normalised());
  return v.Err();
}

Devices Devices::WithConfirmationFrom(const Devices& previous) const {
  const Devices next = Normalised();
  const Devices before = previous.Normalised();
  Devices out = *this;
  // The test for an empty earlier scale is needed because two empty settings would otherwise
  // compare equal and keep a confirmation for no scale. Whether previous was itself confirmed
  // plays no part. Only the comparison uses trimmed names; the result keeps this block's names as
  // passed.
  out.ScaleConfirmed = ScaleConfirmed && !before.Scale.empty() && next.Scale == before.Scale &&
                       next.ScaleDialect == before.ScaleDialect && next.ScaleBaud == before.ScaleBaud;
  return out;
}

void DeviceState::JsonFields(json::Fields<DeviceState>& f) {
  f.Field("devices", &DeviceState::Devices);
  f.Field("scaleRunning", &DeviceState::ScaleRunning);
}

Result<PharmacyIdentity> NewPharmacyIdentity(std::string_view tenant, std::string_view name) {
  auto id = tenant::Parse(tenant);
  if (!id) return Fail(errors::Errorf("setup: the bound pharmacy's tenant is invalid: %w", id.error()));
  const std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return Fail(errors::New("setup: the bound pharmacy has no name"));
  return PharmacyIdentity{*id, std::string(trimmed)};
}

// Looser than NewPharmacyIdentity on reserved tenants: the demonstration tenant passes here,
// though parsing its text is refused. The name is only tested, so the caller's text keeps any
// padding.
Error CheckPharmacyIdentity(const PharmacyIdentity& identity) {
  if (Error err = identity.Tenant.Validate()) {
    return errors::Errorf("setup: the bound pharmacy's tenant is invalid: %w", err);
  }
  if (identity.Tenant.IsPlatform()) return errors::New("setup: the bound pharmacy's tenant is the platform scope");
  if (text::TrimSpace(identity.Name).empty()) return errors::New("setup: the bound pharmacy has no name");
  return {};
}

bool SupportedLanguage(std::string_view language) { return listed(kLanguages, language); }

// Covers the two login names as well as the key and the passwords; only the host stays readable.
void WipeSecrets(Partner& partner) {
  for (std::string* s : {&partner.APIKey, &partner.Interim.Email, &partner.Interim.Password, &partner.Interim.SiteUser,
                         &partner.Interim.SitePassword}) {
    secret::Wipe(*s);
  }
}

void WipeSecrets(Config& config) {
  secret::Wipe(config.AccountInstance.InstanceSecret);
  secret::Wipe(config.Database.DSN);
  // WithManagedStorage puts the same DSN into two separate strings, so both have to be wiped.
  // Other copies of the configuration hold their own strings and are not reached from here.
  if (config.ManagedStorage) secret::Wipe(config.ManagedStorage->DSN);
  WipeSecrets(config.Partner);
}

void Config::JsonFields(json::Fields<Config>& f) {
  f.Field("demo", &Config::Demo, json::kOmitEmpty);
  f.Field("language", &Config::Language);
  f.Field("accountService", &Config::AccountInstance);
  f.Field("database", &Config::Database);
  f.Field("pharmacy", &Config::Pharmacy);
  f.Field("partner", &Config::Partner, json::kOmitZero);
  f.Field("devices", &Config::Devices, json::kOmitZero);
  f.Field("completedAt", &Config::CompletedAt);
}

Error Config::Validate() const {
  auto v = apperr::NewValidation();
  if (!SupportedLanguage(Language))
    v.Add(apperr::MustField("language"), Language.empty() ? "validation.required" : "validation.malformed");
  if (Demo) {
    if (ManagedStorage) addStorage(v, *this);
    return v.Err();
  }
  required(v, "accountService.baseUrl", AccountInstance.BaseURL);
  required(v, "accountService.instanceId", AccountInstance.InstanceID);
  required(v, "accountService.instanceSecret", AccountInstance.InstanceSecret);
  addStorage(v, *this);
  required(v, "pharmacy.street", Pharmacy.Street);
  required(v, "pharmacy.postalCode", Pharmacy.PostalCode);
  required(v, "pharmacy.city", Pharmacy.City);
  required(v, "pharmacy.licenseNumber", Pharmacy.LicenseNumber);
  required(v, "pharmacy.responsiblePharmacist", Pharmacy.ResponsiblePharmacist);
  addPartner(v, Partner);
  addDevices(v, Devices.Normalised());
  return v.Err();
}

Config Config::WithManagedStorage(const setup::Database& db) const {
  Config c = *this;
  // Both members are needed: ManagedStorage makes addStorage accept an empty DSN, and Database is
  // the one written to JSON. A non-demonstration record read back with an empty DSN passes
  // Validate only after this method has been applied again.
  c.ManagedStorage = db;
  c.Database = db;
  return c;
}

void AccountInstanceView::JsonFields(json::Fields<AccountInstanceView>& f) {
  f.Field("baseUrl", &AccountInstanceView::BaseURL);
  f.Field("instanceId", &AccountInstanceView::InstanceID);
}

void DemoOffer::JsonFields(json::Fields<DemoOffer>& f) {
  f.Field("pharmacyName", &DemoOffer::PharmacyName);
  f.Field("email", &DemoOffer::Email);
  f.Field("accountService", &DemoOffer::AccountService);
  f.Field("database", &DemoOffer::Database, json::kOmitZero);
  f.Field("pharmacy", &DemoOffer::Pharmacy);
}

DemoOffer OfferedDemo() {
  DemoOffer o;
  o.PharmacyName = kDemoPharmacyName;
  o.Email = kDemoEmail;
  o.AccountService = {std::string(kDemoAccountServiceURL), "demo"};
  o.Database = {std::string(kDriverPostgres), ""};
  // The values are matched to members by position: street, postal code, city, licence number,
  // pharmacist. Reordering the members of Pharmacy would mix them up without a compile error.
  o.Pharmacy = {"Demostraße 1", "00000", "Demostadt", "DEMO-0000", "Demo Apothekerin"};
  return o;
}

void State::JsonFields(json::Fields<State>& f) {
  f.Field("setupRequired", &State::SetupRequired);
  f.Field("storageManaged", &State::StorageManaged, json::kOmitEmpty);
  f.Field("installationRole", &State::InstallationRole, json::kOmitEmpty);
  f.Field("demo", &State::Demo, json::kOmitEmpty);
}

}  // namespace veltrano::setup
