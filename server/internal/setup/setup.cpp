#include "server/internal/setup/setup.h"

#include <algorithm>
#include <array>

#include "server/internal/apperr/apperr.h"

namespace veltrano::setup {
namespace {

constexpr std::array<std::string_view, 11> kLanguages = {"de", "en", "ar", "ar-eg", "ar-sy", "fr",
                                                         "es", "it", "pl", "uk",    "cs"};

void required(apperr::ValidationError& v, std::string_view field, std::string_view value) {
  if (value.empty()) v.Add(apperr::MustField(std::string(field)), "validation.required");
}

void addPartner(apperr::ValidationError& v, const Partner& p) {
  required(v, "partner.apiKey", p.APIKey);
  required(v, "partner.interim.host", p.Interim.Host);
  required(v, "partner.interim.email", p.Interim.Email);
  required(v, "partner.interim.password", p.Interim.Password);
  if (!p.Interim.SiteUser.empty()) required(v, "partner.interim.sitePassword", p.Interim.SitePassword);
  if (!p.Interim.SitePassword.empty()) required(v, "partner.interim.siteUser", p.Interim.SiteUser);
}

void addStorage(apperr::ValidationError& v, const Config& c) {
  if (c.ManagedStorage && c.ManagedStorage->Driver == kDriverPostgres) return;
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
  if (std::find(kLanguages.begin(), kLanguages.end(), Language) == kLanguages.end())
    v.Add(apperr::MustField("language"), Language.empty() ? "validation.required" : "validation.malformed");
  if (Demo) {
    if (ManagedStorage) addStorage(v, *this);
    return v.Err();
  }
  addStorage(v, *this);
  required(v, "pharmacy.street", Pharmacy.Street);
  required(v, "pharmacy.postalCode", Pharmacy.PostalCode);
  required(v, "pharmacy.city", Pharmacy.City);
  required(v, "pharmacy.licenseNumber", Pharmacy.LicenseNumber);
  required(v, "pharmacy.responsiblePharmacist", Pharmacy.ResponsiblePharmacist);
  addPartner(v, Partner);
  return v.Err();
}

Config Config::WithManagedStorage(const setup::Database& db) const {
  Config c = *this;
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
