/*
 * Answers what a pharmacy's shop and dashboard connections are by reading the installation
 * identity and the settings on each call and keeping no result. loadSettings makes the decision:
 * it checks the requested pharmacy against the installation's owner and merges the stored
 * document, or hands the staging scope to stagedSettings. load adds the registration of the site
 * credential, and the shop configuration and dashboard login are built on it. The functions at the
 * end are independent of this and judge the start-up options alone.
 */
#include "server/app/integrations/setup_connection.h"

#include <utility>

#include "base/secret.h"
#include "base/text.h"
#include "server/app/integrations/partner_probes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::app {

namespace {

// Callers get one general code; the specific reason, if there is one, travels as the wrapped
// cause.
Error unavailable(Error cause = {}) { return apperr::New("internal.unavailable").Wrap(std::move(cause)); }

// An option holding only white space counts as not set in the override rules below.
bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Overwrites the serialised staged document, which holds the key and the password, on every way out.
class wipedOnExit {
 public:
  // Keeps references only, so buffer and callback must outlive the guard. In stagedSettings the
  // payload is declared before it and is therefore destroyed after it.
  wipedOnExit(std::string& buffer, const std::function<void(const std::string&)>& seen)
      : buffer_(buffer), seen_(seen) {}
  wipedOnExit(const wipedOnExit&) = delete;
  wipedOnExit& operator=(const wipedOnExit&) = delete;
  ~wipedOnExit() {
    // Wipes before the callback runs, so the observer sees the overwritten buffer and not the
    // secrets.
    secret::Wipe(buffer_);
    if (seen_) seen_(buffer_);
  }

 private:
  std::string& buffer_;
  const std::function<void(const std::string&)>& seen_;
};

}  // namespace

Result<connectionSettings> setupConnectionRecord::stagedSettings(const Context& ctx) const {
  const auto forbidden = [] { return Fail(apperr::New("authz.forbidden")); };
  if (!p_.identity || !p_.identity->native() || !p_.identity->boundRepository() || !p_.staged) return forbidden();
  auto data = p_.identity->boundRepository()->LoadData(ctx);
  if (!data) return Fail(data.error());
  // The stored record must still name the staging tenant. Once it names another one, this scope is
  // forbidden instead of falling back to that tenant's settings.
  if (data->second || data->first.Tenant.String() != servermanagement::kStagingTenant) return forbidden();
  auto staged = p_.staged(ctx);
  if (!staged) return Fail(staged.error());
  const setup::DiscoveredPharmacy& found = staged->Discovered;
  setup::Pharmacy pharmacy;
  pharmacy.Street = found.Street;
  pharmacy.PostalCode = found.PostalCode;
  pharmacy.City = found.City;
  auto payload = setup::InitialSettingsPayload(found.Name, pharmacy, found, staged->Partner, false);
  // Comes after the payload was built from these secrets and before its error check, so they are
  // overwritten on failure too.
  setup::WipeSecrets(staged->Partner);
  if (!payload) return Fail(payload.error());
  // Lives until the function returns, so Merge can still read the payload, and a failed merge
  // wipes it as well.
  wipedOnExit wiped(*payload, p_.stagedWiped);
  auto merged = settings::Merge(*payload);
  if (!merged) return Fail(merged.error());
  return connectionSettings{false, std::move(*merged)};
}

Result<connectionSettings> setupConnectionRecord::loadSettings(const Context& ctx, const tenant::ID& pharmacy) const {
  if (!p_.identity) return Fail(unavailable());
  if (Error err = pharmacy.Validate()) return Fail(apperr::New("tenant.unknown").Wrap(err));
  if (pharmacy.IsPlatform()) return Fail(apperr::New("tenant.unknown"));
  // Branches off before the owner checks below, which the staging scope is not subject to;
  // stagedSettings applies its own.
  if (pharmacy.IsZeredivaStaging()) return stagedSettings(ctx);
  auto identity = p_.identity->load(ctx);
  if (!identity) return Fail(identity.error());
  // A load that succeeds without a record means that setup is not finished, which is reported
  // apart from a failed load.
  if (!identity->has_value()) return Fail(apperr::New("setup.incomplete"));
  const tenant::ID& owner = (*identity)->Tenant;
  // Tested before the comparison, so a record without a usable owner is reported as that and not
  // as a foreign pharmacy.
  if (owner.IsZero() || owner.IsPlatform()) return Fail(unavailable(kErrSetupNamesNoPharmacy));
  if (owner != pharmacy) return Fail(unavailable(kErrForeignPharmacy));
  if (!p_.settings) return Fail(unavailable(kErrNoTenantSettings));
  auto doc = p_.settings->Load(ctx, pharmacy);
  if (!doc) return Fail(doc.error());
  auto merged = settings::Merge(doc->JSON());
  if (!merged) return Fail(merged.error());
  return connectionSettings{(*identity)->Demo, std::move(*merged)};
}

// Without a traffic the settings are returned all the same. Registration is repeated on each load,
// so a changed site login is passed on with the next call.
Result<connectionSettings> setupConnectionRecord::load(const Context& ctx, const tenant::ID& pharmacy) const {
  auto loaded = loadSettings(ctx, pharmacy);
  if (loaded && !loaded->demo && p_.traffic) {
    const settings::Interim& site = loaded->settings.Interim;
    p_.traffic->authorizeSite(site.URL, site.SiteUser, site.SitePassword);
  }
  return loaded;
}

// Having no owner yet is a success with an empty value, where loadSettings fails with
// "setup.incomplete". Only a failed load or a record with an unusable owner is an error.
Result<std::optional<tenant::ID>> setupConnectionRecord::bound(const Context& ctx) const {
  if (!p_.identity) return std::optional<tenant::ID>();
  auto identity = p_.identity->load(ctx);
  if (!identity) return Fail(identity.error());
  if (!identity->has_value()) return std::optional<tenant::ID>();
  const tenant::ID& owner = (*identity)->Tenant;
  if (owner.IsZero() || owner.IsPlatform()) return Fail(unavailable(kErrSetupNamesNoPharmacy));
  return std::optional<tenant::ID>(owner);
}

Result<std::optional<tenant::ID>> setupConnectionRecord::boundPharmacy(const Context& ctx) { return bound(ctx); }

// Turns each failure, an unbound installation and a demonstration into the same empty result, so
// the caller cannot tell them apart. It uses loadSettings, not load, so asking for the credential
// does not register it.
siteFound setupConnectionRecord::siteCredential(const Context& ctx) const {
  auto pharmacy = bound(ctx);
  if (!pharmacy || !pharmacy->has_value()) return {};
  auto loaded = loadSettings(ctx, **pharmacy);
  if (!loaded || loaded->demo) return {};
  const settings::Interim& site = loaded->settings.Interim;
  return siteFound{site.URL, site.SiteUser, site.SitePassword, true};
}

Result<shop::Config> setupConnectionRecord::Shop(const Context& ctx, const tenant::ID& pharmacy) const {
  auto loaded = load(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  std::shared_ptr<http::Client> client = p_.pinnedClient ? p_.pinnedClient() : pinnedPartnerClient();
  shop::Config cfg;
  if (client) cfg.HTTP = *client;
  // Returns before base URL and key are filled in, so a demonstration's configuration carries
  // neither.
  if (loaded->demo) {
    cfg.Forced = shop::Mode::kSimulated;
    return cfg;
  }
  const settings::Zerediva& z = loaded->settings.Zerediva;
  // The identity needs no null check here, because load has already failed without one. A native
  // installation accepts no source but "partner-api", not even "demo".
  if (p_.identity->native() && z.Source != "partner-api") return Fail(unavailable());
  cfg.SyncDisabled = !z.SyncEnabled;
  if (z.Source == "demo") cfg.Forced = shop::Mode::kSimulated;
  if (z.Source == "partner-api") cfg.Forced = shop::Mode::kPartnerAPI;
  cfg.BaseURL = z.APIBase;
  cfg.APIKey = z.PartnerAPIKey;
  cfg.CatalogPath = z.CatalogPath;
  // A negative window becomes 0: -5 gives 0, while 30 stays 30.
  cfg.OrderHistory.days = z.OrderWindowDays < 0 ? 0 : z.OrderWindowDays;
  return cfg;
}

Result<telemedicine::Credentials> setupConnectionRecord::TelemedicineCredentials(const Context& ctx,
                                                                                 const tenant::ID& pharmacy) const {
  auto loaded = load(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  // A demonstration gets empty credentials as a success, not an error.
  if (loaded->demo) return telemedicine::Credentials{};
  const settings::Interim& login = loaded->settings.Interim;
  return telemedicine::Credentials{login.URL, login.Email, login.Password};
}

// Reads the flag without asking who owns the installation, so it does not fail when no pharmacy is
// bound yet.
Result<bool> setupConnectionRecord::Demo(const Context& ctx) const {
  if (p_.identity && p_.identity->native()) {
    if (!p_.identity->boundRepository()) return Fail(unavailable());
    auto data = p_.identity->boundRepository()->LoadData(ctx);
    if (!data) return Fail(data.error());
    return data->first.Demo;
  }
  if (!p_.repo) return Fail(unavailable());
  return p_.repo->Demo(ctx);
}

// Disabled counts as a choice made at start-up, so it takes the shop away from the setup
// connection even when the other options are blank.
bool setupOwnsShop(const config::ShopConfig& o) {
  return !o.Disabled && blank(o.Mode) && blank(o.BaseURL) && blank(o.APIKeyFile) && blank(o.CatalogPath);
}

bool setupOwnsTelemedicine(const config::TelemedicineConfig& o) {
  return blank(o.Provider) && blank(o.Host) && blank(o.Email) && blank(o.PasswordFile);
}

// Accepts all or nothing: base URL, key file and pharmacy together pass with a blank mode, while a
// base URL or a catalogue path alone is refused.
Error validateSetupShopOverride(const tenant::ID& pharmacy, const config::ShopConfig& o) {
  const std::string_view mode = text::TrimSpace(o.Mode);
  if (setupOwnsShop(o) || mode == "simulated") return Error();
  if (!o.Disabled && (mode.empty() || mode == "partner-api") && !blank(o.BaseURL) && !blank(o.APIKeyFile) &&
      !pharmacy.IsZero()) {
    return Error();
  }
  return errors::New(
      "app: partial shop startup override; use the verified setup connection, explicit simulated mode, or base URL, "
      "key file and pharmacy together");
}

// Unlike the shop's mode, the provider cannot be left out: host, email, password file and pharmacy
// without "zerediva-interim" are refused.
Error validateSetupTelemedicineOverride(const tenant::ID& pharmacy, const config::TelemedicineConfig& o) {
  const std::string_view provider = text::TrimSpace(o.Provider);
  if (setupOwnsTelemedicine(o) || provider == "simulator" || provider == "off") return Error();
  if (provider == "zerediva-interim" && !blank(o.Host) && !blank(o.Email) && !blank(o.PasswordFile) &&
      !pharmacy.IsZero()) {
    return Error();
  }
  return errors::New(
      "app: partial telemedicine startup override; use the verified setup connection, explicit simulator, or "
      "provider, host, email, password file and pharmacy together");
}

}  // namespace veltrano::app
