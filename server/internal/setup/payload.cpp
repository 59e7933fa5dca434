/*
 * Builds the encoded first settings document of a pharmacy from the answers given during setup, on
 * top of the defaults, so that a field not set here keeps its default. Both the struct in between
 * and the encoded text hold the partner credentials; the struct is wiped here, the text is the
 * caller's to wipe.
 */
#include <string>
#include <string_view>

#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/setup/setup.h"

namespace veltrano::setup {
namespace {

// The partner API under a dashboard host: trimmed, every trailing "/" removed, then "/api/v1".
std::string partnerAPIBase(std::string_view host) {
  std::string_view base = text::TrimSpace(host);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/api/v1";
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

void wipe(settings::Settings& s) {
  for (std::string* secret : {&s.Zerediva.PartnerAPIKey, &s.Interim.Email, &s.Interim.Password, &s.Interim.SiteUser,
                              &s.Interim.SitePassword}) {
    secret::Wipe(*secret);
  }
}

}  // namespace

Result<std::string> InitialSettingsPayload(std::string_view name, const Pharmacy& pharmacy,
                                           const DiscoveredPharmacy& discovered, const Partner& partner, bool demo) {
  settings::Settings s = settings::Defaults();
  s.Pharmacy.Name = std::string(name);
  s.Pharmacy.Street = pharmacy.Street;
  s.Pharmacy.ZIP = pharmacy.PostalCode;
  s.Pharmacy.City = pharmacy.City;
  s.Pharmacy.LicenseNumber = pharmacy.LicenseNumber;
  // What the partner reported is trimmed here, while the entered pharmacy data is taken over as
  // passed.
  s.Pharmacy.OfficialName = trimmed(discovered.OfficialName);
  s.Pharmacy.Phone = trimmed(discovered.Phone);
  s.Pharmacy.Email = trimmed(discovered.Email);
  s.Pharmacy.LogoURL = trimmed(discovered.LogoURL);
  s.Cannabis.ResponsiblePharmacist = pharmacy.ResponsiblePharmacist;
  if (demo) {
    s.Zerediva.Source = "demo";
  } else {
    s.Zerediva.Source = "partner-api";
    // A host ending in "de//" gives a base ending in "de/api/v1", while the URL below keeps the
    // host as passed.
    s.Zerediva.APIBase = partnerAPIBase(partner.Interim.Host);
    s.Zerediva.PartnerAPIKey = partner.APIKey;
    s.Interim.URL = partner.Interim.Host;
    s.Interim.Email = partner.Interim.Email;
    s.Interim.Password = partner.Interim.Password;
    s.Interim.SiteUser = partner.Interim.SiteUser;
    s.Interim.SitePassword = partner.Interim.SitePassword;
  }
  auto encoded = settings::Encode(s);
  // Comes after the encoding, which needs the values, and before the check, so that a failed
  // encoding leaves none behind either.
  wipe(s);
  if (!encoded) return Fail(apperr::Internal(encoded.error()));
  return encoded;
}

}  // namespace veltrano::setup
