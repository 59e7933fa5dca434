/*
 * Runs the checks of the stored partner credentials and puts the settings area together. Each
 * check first turns away blank credentials without an outside call, then runs its probe under the
 * shared deadline and passes the probe's error on. The probes are plain functions in
 * partnerCheckProbes, so openSettings can take others in place of the production ones.
 */
#include "server/app/areas/settings_surface.h"

#include <string>

#include "base/text.h"
#include "server/app/integrations/partner_probes.h"
#include "server/app/logos/logos.h"
#include "server/app/services/workflow_settings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::app {
namespace {

// The one error the checks give for incomplete credentials, so a caller can tell it by its code
// from a failed probe.
Error notConfigured() { return apperr::New("partner.not_configured"); }

// A value of spaces alone counts as blank, just like an empty one.
bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The check under its own deadline, released on every way out.
template <class F>
auto withDeadline(const Context& ctx, time::Duration deadline, F&& check) {
  // The check must use the limited context it is handed; a call made with ctx would run outside
  // the deadline.
  auto [limited, cancel] = WithTimeout(ctx, deadline);
  auto answer = check(limited);
  cancel();
  return answer;
}

// With traffic, the pinned client is wrapped so that its requests go through the shared traffic;
// without it the pinned client is used directly.
std::shared_ptr<http::Client> probeClient(const std::shared_ptr<zeredivaTraffic>& traffic) {
  auto pinned = pinnedPartnerClient();
  return traffic ? traffic->client(std::move(pinned)) : pinned;
}

}  // namespace

partnerCheckProbes productionPartnerChecks(std::shared_ptr<zeredivaTraffic> traffic) {
  // Each probe captures the shared pointer by value, so the traffic lives as long as any copy of
  // the probes does.
  partnerCheckProbes p;
  p.apiKey = [traffic](const Context& ctx, const tenant::ID& pharmacy, std::string_view base, std::string_view key) {
    return probeSavedPartnerAPIKey(ctx, pharmacy, base, key, traffic);
  };
  p.login = [traffic](const Context& ctx, const tenant::ID& pharmacy, const setup::Interim& login) {
    return probeSavedPartnerLogin(ctx, pharmacy, traffic, login);
  };
  p.pharmacies = [traffic](const Context& ctx, const tenant::ID& pharmacy, std::string_view base,
                           std::string_view key) -> Result<std::vector<shop::PartnerPharmacy>> {
    shop::PartnerSettings s;
    s.Pharmacy = pharmacy;
    s.Base = std::string(base);
    s.Key = std::string(key);
    s.Now = [] { return time::Now(); };
    s.HTTP = *probeClient(traffic);
    auto partner = shop::NewPartner(std::move(s));
    if (!partner) return Fail(partner.error());
    // The answer is kept until the partner is closed, so the partner made for this one call is
    // closed whether the listing succeeded or failed.
    auto found = (*partner)->Pharmacies(ctx, pharmacy);
    (*partner)->Close();
    return found;
  };
  return p;
}

Error storedPartnerAPIKeyTest::Test(const Context& ctx, const tenant::ID& tenant,
                                    const settings::Zerediva& connection) {
  if (blank(connection.APIBase) || blank(connection.PartnerAPIKey)) return notConfigured();
  return withDeadline(ctx, probes_.deadline, [&](const Context& limited) {
    return probes_.apiKey(limited, tenant, connection.APIBase, connection.PartnerAPIKey);
  });
}

Error storedPartnerLoginTest::Test(const Context& ctx, const tenant::ID& tenant, const settings::Interim& login) {
  // The site user and site password are not required; they are passed on even when blank.
  if (blank(login.URL) || blank(login.Email) || blank(login.Password)) return notConfigured();
  setup::Interim saved;
  saved.Host = login.URL;
  saved.Email = login.Email;
  saved.Password = login.Password;
  saved.SiteUser = login.SiteUser;
  saved.SitePassword = login.SitePassword;
  return withDeadline(ctx, probes_.deadline,
                      [&](const Context& limited) { return probes_.login(limited, tenant, saved); });
}

Result<settings::Discovered> partnerPharmacySync::Discover(const Context& ctx, const tenant::ID& tenant,
                                                           const settings::Zerediva& connection) {
  // The trimmed values are used for the probe and for the selection alike: a key stored as " k1 "
  // is sent as "k1".
  const std::string base(text::TrimSpace(connection.APIBase));
  const std::string key(text::TrimSpace(connection.PartnerAPIKey));
  if (base.empty() || key.empty()) return Fail(notConfigured());
  return withDeadline(ctx, probes_.deadline, [&](const Context& limited) -> Result<settings::Discovered> {
    auto pharmacies = probes_.pharmacies(limited, tenant, base, key);
    if (!pharmacies) return Fail(pharmacies.error());
    // The key may see several pharmacies, and the base address decides which one is the own. If
    // the selection fails, its error is returned and no details are.
    auto own = shop::SelectPartnerPharmacy(*pharmacies, base);
    if (!own) return Fail(own.error());
    const setup::DiscoveredPharmacy found = discoveredPartnerPharmacy(base, *own);
    // Carries the found details over field by field, with the postal code going into ZIP. They are
    // only returned; nothing is saved here.
    settings::Discovered d;
    d.Name = found.Name;
    d.OfficialName = found.OfficialName;
    d.Street = found.Street;
    d.ZIP = found.PostalCode;
    d.City = found.City;
    d.Phone = found.Phone;
    d.Email = found.Email;
    d.LogoURL = found.LogoURL;
    return d;
  });
}

Result<httpapi::SettingsDeps> openSettings(std::shared_ptr<repository::settings::Repository> repository,
                                           std::shared_ptr<time::Clock> clock, std::shared_ptr<zeredivaTraffic> traffic,
                                           std::shared_ptr<httpapi::StaffRecords> staff,
                                           std::optional<partnerCheckProbes> probes) {
  // Both are checked before anything is built, because the settings service and the logo below
  // rely on them.
  if (!repository) return Fail(errors::New("app: the settings surface needs the settings repository"));
  if (!clock) return Fail(errors::New("app: the settings surface needs a clock"));
  // Probes given by the caller win, and traffic is then not used at all. The three checks below
  // each keep a copy of the chosen set, with its deadline.
  const partnerCheckProbes checks = probes ? std::move(*probes) : productionPartnerChecks(std::move(traffic));
  httpapi::SettingsDeps deps;
  deps.Service = std::make_shared<settingsSurface>(
      std::make_shared<settings::Service>(std::make_shared<settingsDocuments>(repository)));
  deps.PartnerAPIKeyTest = std::make_shared<storedPartnerAPIKeyTest>(checks);
  deps.PartnerLoginTest = std::make_shared<storedPartnerLoginTest>(checks);
  deps.PartnerPharmacySync = std::make_shared<partnerPharmacySync>(checks);
  // The logo's store and addresses are read through the same repository as the settings. This is
  // the last use of the clock, so it can be moved.
  deps.Logo = std::make_shared<logoSurface>(std::make_shared<pharmacyLogos>(
      settingsLogoStore(repository), settingsLogoAddresses(repository), productionLogoFetcher, std::move(clock)));
  deps.Staff = std::move(staff);
  return deps;
}

}  // namespace veltrano::app
