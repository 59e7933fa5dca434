// The partner credentials the installation tests before it relies on them, the pharmacy the partner
// reports for them, and the short-lived proof that a set of credentials was tested and worked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::setup {

// The login to the partner's web dashboard, optionally behind a site login of its web server.
struct Interim {
  std::string Host;
  std::string Email;
  std::string Password;
  std::string SiteUser;
  std::string SitePassword;
  // Asks an edit to drop a stored site login; never serialised.
  bool RemoveSiteLogin = false;
};

// The partner API key and the dashboard login.
struct Partner {
  std::string APIKey;
  setup::Interim Interim;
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
};

// Tries the credentials against the partner.
using PartnerProbe = std::function<Result<DiscoveredPharmacy>(const Context& ctx, const Partner& partner)>;
// The dashboard host to use for an entered one; empty when the entered host stays.
using PartnerHostResolver = std::function<std::string(const Context& ctx, std::string_view host)>;

// Proofs that credentials were tested, kept in memory for a while.
class PartnerVerification {
 public:
  virtual ~PartnerVerification() = default;
  // Probes the credentials and records a proof for them.
  virtual Result<DiscoveredPharmacy> Check(const Context& ctx, const Partner& entered) = 0;
  // The proof for exactly these credentials: the pharmacy found and the credentials with the host that
  // was probed; "setup.incomplete" without one.
  virtual Result<std::pair<DiscoveredPharmacy, Partner>> Require(const Partner& entered) = 0;
};

}  // namespace veltrano::setup
