// The check of partner credentials before the installation relies on them, and the short-lived proof
// that a set of credentials was tested and worked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/setup/setup.h"

namespace veltrano::setup {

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
