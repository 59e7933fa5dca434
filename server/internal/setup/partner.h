// The check of partner credentials before the installation relies on them, and the short-lived proof
// that a set of credentials was tested and worked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/setup/proofs.h"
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
  // Probes the credentials and answers the pharmacy found with the credentials probed;
  // "internal.not_implemented" where no probe is configured.
  virtual Result<std::pair<DiscoveredPharmacy, Partner>> Verify(const Context& ctx, const Partner& entered);
};

// How long a proof is honoured after the probe succeeded.
inline constexpr auto kProofLifetime = std::chrono::hours(1);

// The verification over a probe and an optional host resolver. Without a probe, Verify and Check answer
// "internal.not_implemented" and Require finds no proof.
class ProofVerification final : public PartnerVerification {
 public:
  ProofVerification(PartnerProbe probe, PartnerHostResolver resolver, std::shared_ptr<time::Clock> clock);

  // Probes the credentials (at the resolved dashboard host when the resolver names an acceptable one)
  // and records a proof under the entered credentials; the pharmacy found and the credentials probed.
  Result<std::pair<DiscoveredPharmacy, Partner>> Verify(const Context& ctx, const Partner& entered) override;
  Result<DiscoveredPharmacy> Check(const Context& ctx, const Partner& entered) override;
  // The recorded pharmacy and the entered credentials with the host that was probed.
  Result<std::pair<DiscoveredPharmacy, Partner>> Require(const Partner& entered) override;

 private:
  struct verifiedPartner {
    DiscoveredPharmacy pharmacy;
    std::string host;
  };

  PartnerProbe probe_;
  PartnerHostResolver resolver_;
  std::shared_ptr<time::Clock> clock_;
  detail::Proofs<verifiedPartner> proofs_;
};

// A verification with no proofs yet; the system clock when clock is null.
std::shared_ptr<ProofVerification> NewPartnerVerification(PartnerProbe probe, PartnerHostResolver resolver,
                                                          std::shared_ptr<time::Clock> clock);

}  // namespace veltrano::setup
