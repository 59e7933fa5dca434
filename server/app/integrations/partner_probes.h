// The partner probes: proof that entered or saved partner credentials work before the server relies
// on them (the Partner API key reads the pharmacy's data, the dashboard login succeeds), the discovery
// of the pharmacy a key belongs to, and the canonical partner host found behind adoptable redirects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/net/url.h"
#include "server/app/writes/partner_traffic.h"
#include "server/internal/integrations/shop/pharmacies.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/platform/imagefetch/imagefetch.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/setup/partner.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// One limit over both probes and the logo fetch of the set-up check.
inline constexpr auto kPartnerCheckLimit = std::chrono::seconds(45);
// The most redirects the host resolution adopts.
inline constexpr int kMaxAdoptedRedirects = 4;
inline constexpr auto kPinnedClientTimeout = std::chrono::seconds(15);

// "https://" + host + "/api/v1" for an https host without user, path, query or fragment; otherwise
// "validation.malformed" on "partner.interim.host".
Result<std::string> partnerAPIBase(std::string_view host);

// A client over the guarded outbound transport (HTTPS to public addresses only), 15 s, that follows
// no redirect: a redirect answer is the response.
std::shared_ptr<http::Client> pinnedPartnerClient();
// The same over a given transport.
std::shared_ptr<http::Client> pinnedPartnerClientOver(std::shared_ptr<http::RoundTripper> transport);

// "data:<type>;base64,<padded standard Base64>".
std::string dataURLOf(std::string_view contentType, std::string_view bytes);
setup::DiscoveredPharmacy discoveredPartnerPharmacy(std::string_view apiBase, const shop::PartnerPharmacy& found);
// An absolute http(s) reference as given; "/x" joined to the API base's scheme and host; else empty.
std::string partnerLogoURL(std::string_view reference, std::string_view apiBase);

// The canonical host behind the partner's redirects ("https://" + host), or host exactly as given on any
// problem. client must not follow redirects.
std::string resolvePartnerHost(const Context& ctx, std::shared_ptr<http::Client> client, std::string_view host);

// The parts of the host resolution.
// The redirect target of one GET of address resolved against it; empty without a redirect (or with an
// unreadable Location); false on a transport failure.
struct partnerForwarded {
  bool answered = false;
  bool redirect = false;
  std::optional<net::URL> location;
};
partnerForwarded partnerForward(const Context& ctx, http::Client& client, const net::URL& address);
bool adoptable(const net::URL& start, const net::URL& current, const net::URL& location);
std::string canonicalName(const net::URL& address);
std::string effectivePort(const net::URL& address);
std::string canonicalHost(const net::URL& address);
bool domainName(std::string_view name);

// The three probes of the set-up check.
struct partnerProbes {
  std::function<Result<setup::DiscoveredPharmacy>(const Context&, const std::string& apiBase, const std::string& key)>
      api;
  std::function<Error(const Context&, const setup::Interim& login)> dashboard;
  std::function<Result<imagefetch::Image>(const Context&, const std::string& url)> logo;
};

// The set-up check over the probes: the API probe, then the dashboard probe, then the logo preview,
// under one limit of 45 s; a failed logo fetch leaves the preview empty.
setup::PartnerProbe partnerCheck(partnerProbes probes);
// The production probes: partner clients over the pinned client wrapped by the traffic, the logo
// fetched through outbound.
partnerProbes productionProbes(std::shared_ptr<zeredivaTraffic> traffic,
                               std::shared_ptr<transport::Transport> outbound);
setup::PartnerProbe productionPartnerCheck(std::shared_ptr<zeredivaTraffic> traffic);

// The saved settings' checks.
[[nodiscard]] Error probeSavedPartnerAPIKey(const Context& ctx, const tenant::ID& pharmacy, std::string_view apiBase,
                                            std::string_view key, std::shared_ptr<zeredivaTraffic> traffic,
                                            std::shared_ptr<http::Client> pinned = nullptr);
[[nodiscard]] Error probeSavedPartnerLogin(const Context& ctx, const tenant::ID& pharmacy,
                                           std::shared_ptr<zeredivaTraffic> traffic, const setup::Interim& saved,
                                           std::shared_ptr<http::Client> pinned = nullptr);

// The entered dashboard login, for the probe scope only.
class setupProbeCredentials final : public telemedicine::CredentialSource {
 public:
  explicit setupProbeCredentials(setup::Interim value) : value_(std::move(value)) {}
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context& ctx,
                                                            const tenant::ID& tenant) const override;

 private:
  setup::Interim value_;
};

// A pharmacy's saved dashboard login, for its owner only.
class savedPartnerLogin final : public telemedicine::CredentialSource {
 public:
  savedPartnerLogin(tenant::ID owner, setup::Interim value) : owner_(std::move(owner)), value_(std::move(value)) {}
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context& ctx,
                                                            const tenant::ID& tenant) const override;

 private:
  tenant::ID owner_;
  setup::Interim value_;
};

// The probe scope "setup-probe".
const tenant::ID& setupProbeScope();

}  // namespace veltrano::app
