#include "server/app/integrations/partner_probes.h"

#include <utility>

#include "base/codec.h"
#include "base/text.h"
#include "server/app/common/tables.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::app {

namespace {

Error malformedHost() {
  return apperr::NewValidation().Add(apperr::MustField("partner.interim.host"), "validation.malformed").Err();
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

time::Time systemNow() { return time::SystemClock()->Now(); }

// The pinned client, wrapped by the traffic when there is one.
std::shared_ptr<http::Client> probeClient(const std::shared_ptr<zeredivaTraffic>& traffic,
                                          std::shared_ptr<http::Client> pinned) {
  if (!pinned) pinned = pinnedPartnerClient();
  return traffic ? traffic->client(std::move(pinned)) : pinned;
}

Result<shop::PartnerPharmacy> readAccess(const Context& ctx, const tenant::ID& pharmacy, std::string_view apiBase,
                                         std::string_view key, const std::shared_ptr<http::Client>& client) {
  shop::PartnerSettings s;
  s.Pharmacy = pharmacy;
  s.Base = std::string(apiBase);
  s.Key = std::string(key);
  s.Now = systemNow;
  s.HTTP = *client;
  auto partner = shop::NewPartner(std::move(s));
  if (!partner) return Fail(partner.error());
  auto own = (*partner)->CheckReadAccess(ctx, pharmacy);
  (*partner)->Close();
  return own;
}

Error dashboardLogin(const Context& ctx, const tenant::ID& pharmacy,
                     std::shared_ptr<telemedicine::CredentialSource> credentials,
                     const std::shared_ptr<http::Client>& client) {
  telemedicine::ZeredivaOptions o;
  o.Credentials = std::move(credentials);
  o.HTTPClient = client;
  o.Now = systemNow;
  auto connector = telemedicine::NewZerediva(std::move(o));
  if (!connector) return connector.error();
  return (*connector)->Probe(ctx, pharmacy);
}

telemedicine::Credentials credentialsOf(const setup::Interim& login) {
  return telemedicine::Credentials{login.Host, login.Email, login.Password};
}

}  // namespace

const tenant::ID& setupProbeScope() {
  static const tenant::ID scope = tenant::MustParse(setupProbeTenant);
  return scope;
}

Result<std::string> partnerAPIBase(std::string_view host) {
  const std::string_view text = text::TrimSpace(host);
  // A URL parser drops an empty query or fragment, so the raw text is checked for both marks.
  if (text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos)
    return Fail(malformedHost());
  auto u = net::ParseURL(text);
  if (!u || u->Scheme != "https" || u->Host.empty() || u->User || !trimSlashes(u->Path).empty() ||
      !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty()) {
    return Fail(malformedHost());
  }
  return "https://" + u->Host + "/api/v1";
}

std::shared_ptr<http::Client> pinnedPartnerClientOver(std::shared_ptr<http::RoundTripper> transport) {
  auto client = std::make_shared<http::Client>();
  client->Transport = std::move(transport);
  client->Timeout = kPinnedClientTimeout;
  client->CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  return client;
}

std::shared_ptr<http::Client> pinnedPartnerClient() { return pinnedPartnerClientOver(transport::Transport::New()); }

std::string dataURLOf(std::string_view contentType, std::string_view bytes) {
  return "data:" + std::string(contentType) + ";base64," + codec::Base64Encode(bytes);
}

std::string partnerLogoURL(std::string_view reference, std::string_view apiBase) {
  const std::string_view ref = text::TrimSpace(reference);
  if (ref.starts_with("https://") || ref.starts_with("http://")) return std::string(ref);
  if (!ref.starts_with("/") || ref.starts_with("//")) return "";
  auto base = net::ParseURL(apiBase);
  if (!base || base->Host.empty()) return "";
  return base->Scheme + "://" + base->Host + std::string(ref);
}

setup::DiscoveredPharmacy discoveredPartnerPharmacy(std::string_view apiBase, const shop::PartnerPharmacy& found) {
  setup::DiscoveredPharmacy out;
  out.Name = found.Name;
  out.OfficialName = found.OfficialName;
  out.PostalCode = found.PostalCode;
  out.City = found.City;
  out.Email = found.Email;
  out.Phone = found.PhoneNumber;
  out.Street = found.Street;
  if (!found.StreetAdd.empty()) {
    const std::string joined = found.Street + ", " + found.StreetAdd;
    std::string_view s = text::TrimSpace(joined);
    while (!s.empty() && (s.front() == ',' || s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.remove_suffix(1);
    out.Street = std::string(s);
  }
  out.LogoURL = partnerLogoURL(found.LogoURL, apiBase);
  return out;
}

std::string canonicalName(const net::URL& address) {
  std::string name = text::ToLowerASCII(address.Hostname());
  if (name.ends_with('.')) name.pop_back();
  return name;
}

std::string effectivePort(const net::URL& address) {
  std::string port = address.Port();
  return port.empty() ? "443" : port;
}

std::string canonicalHost(const net::URL& address) {
  const std::string port = effectivePort(address);
  return port == "443" ? canonicalName(address) : canonicalName(address) + ":" + port;
}

bool domainName(std::string_view name) {
  int labels = 0;
  bool lastAllDigits = false;
  for (std::string_view rest = name;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return false;
    bool digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && c != '-') return false;
      digits = digits && digit;
    }
    ++labels;
    lastAllDigits = digits;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2 && !lastAllDigits;
}

bool adoptable(const net::URL& start, const net::URL& current, const net::URL& location) {
  if (location.Scheme != "https" || location.User) return false;
  if (withoutTrailingSlashes(location.Path) != start.Path) return false;
  const std::string name = canonicalName(location);
  const std::string startName = canonicalName(start);
  if (name.empty() || name == canonicalName(current)) return false;
  if (effectivePort(location) != effectivePort(start)) return false;
  if (!domainName(startName) || !domainName(name)) return false;
  return name.ends_with("." + startName) || startName == "www." + name;
}

partnerForwarded partnerForward(const Context& ctx, http::Client& client, const net::URL& address) {
  auto req = http::NewClientRequest("GET", address.String());
  if (!req) return {};
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return {};
  partnerForwarded out{true, isRedirect(resp->StatusCode), std::nullopt};
  if (!out.redirect) return out;
  const std::string location = resp->Header.Get("Location");
  if (location.empty()) return out;
  if (auto resolved = address.Parse(location)) out.location = std::move(*resolved);
  return out;
}

std::string resolvePartnerHost(const Context& ctx, std::shared_ptr<http::Client> client, std::string_view host) {
  const std::string given(host);
  if (!client) return given;
  auto base = partnerAPIBase(host);
  if (!base) return given;
  auto start = net::ParseURL(*base + "/orders");
  if (!start) return given;
  net::URL current = *start;
  for (int adopted = 0; adopted < kMaxAdoptedRedirects; ++adopted) {
    const partnerForwarded f = partnerForward(ctx, *client, current);
    if (!f.answered) return given;
    if (!f.redirect) return adopted == 0 ? given : "https://" + current.Host;
    if (!f.location || !adoptable(*start, current, *f.location)) return given;
    net::URL next;
    next.Scheme = "https";
    next.Host = canonicalHost(*f.location);
    next.Path = start->Path;
    current = std::move(next);
  }
  return given;
}

setup::PartnerProbe partnerCheck(partnerProbes probes) {
  return [probes = std::move(probes)](const Context& ctx,
                                      const setup::Partner& entered) -> Result<setup::DiscoveredPharmacy> {
    const setup::Interim& interim = entered.Interim;
    const Context probed = withSiteProbe(ctx, interim.Host, interim.SiteUser, interim.SitePassword);
    auto base = partnerAPIBase(interim.Host);
    if (!base) return Fail(base.error());
    auto [limited, cancel] = WithTimeout(probed, kPartnerCheckLimit);
    auto found = probes.api(limited, *base, entered.APIKey);
    if (found) {
      if (Error err = probes.dashboard(limited, interim)) {
        found = Fail(err);
      } else if (!found->LogoURL.empty() && probes.logo) {
        if (auto image = probes.logo(limited, found->LogoURL))
          found->LogoPreviewDataURL = dataURLOf(image->ContentType, image->Body);
      }
    }
    cancel();
    return found;
  };
}

partnerProbes productionProbes(std::shared_ptr<zeredivaTraffic> traffic,
                               std::shared_ptr<transport::Transport> outbound) {
  partnerProbes p;
  auto client = [traffic, outbound] { return probeClient(traffic, pinnedPartnerClientOver(outbound)); };
  p.api = [client](const Context& ctx, const std::string& apiBase,
                   const std::string& key) -> Result<setup::DiscoveredPharmacy> {
    auto own = readAccess(ctx, setupProbeScope(), apiBase, key, client());
    if (!own) return Fail(own.error());
    return discoveredPartnerPharmacy(apiBase, *own);
  };
  p.dashboard = [client](const Context& ctx, const setup::Interim& login) {
    return dashboardLogin(ctx, setupProbeScope(), std::make_shared<setupProbeCredentials>(login), client());
  };
  p.logo = [fetcher = imagefetch::New(outbound)](const Context& ctx, const std::string& url) {
    return fetcher.Fetch(ctx, url);
  };
  return p;
}

setup::PartnerProbe productionPartnerCheck(std::shared_ptr<zeredivaTraffic> traffic) {
  return partnerCheck(productionProbes(std::move(traffic), transport::Transport::New()));
}

Error probeSavedPartnerAPIKey(const Context& ctx, const tenant::ID& pharmacy, std::string_view apiBase,
                              std::string_view key, std::shared_ptr<zeredivaTraffic> traffic,
                              std::shared_ptr<http::Client> pinned) {
  auto own = readAccess(ctx, pharmacy, apiBase, key, probeClient(traffic, std::move(pinned)));
  return own ? Error() : own.error();
}

Error probeSavedPartnerLogin(const Context& ctx, const tenant::ID& pharmacy, std::shared_ptr<zeredivaTraffic> traffic,
                             const setup::Interim& saved, std::shared_ptr<http::Client> pinned) {
  const Context probed = withSiteProbe(ctx, saved.Host, saved.SiteUser, saved.SitePassword);
  return dashboardLogin(probed, pharmacy, std::make_shared<savedPartnerLogin>(pharmacy, saved),
                        probeClient(traffic, std::move(pinned)));
}

Result<telemedicine::Credentials> setupProbeCredentials::TelemedicineCredentials(const Context&,
                                                                                 const tenant::ID& tenant) const {
  if (tenant != setupProbeScope()) return Fail(telemedicine::kErrNotConfigured);
  return credentialsOf(value_);
}

Result<telemedicine::Credentials> savedPartnerLogin::TelemedicineCredentials(const Context&,
                                                                             const tenant::ID& tenant) const {
  if (tenant != owner_) return Fail(telemedicine::kErrNotConfigured);
  return credentialsOf(value_);
}

}  // namespace veltrano::app
