// The parts every signed-in request needs, built before any foreign system or domain service is opened:
// the session token signer, the idle tracker, the throttles, the sign-in service, the avatar client,
// the partner traffic, the session policy and the partner verification. Beside them the two values
// derived at that point: the installation release key and the pharmacy time zone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/time/time.h"
#include "server/app/writes/partner_traffic.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/config/config.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"
#include "server/internal/setup/partner.h"
#include "server/internal/setup/repository.h"
#include "server/internal/signin/signin.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// The setup repository over a store with a clock.
using setupRepositoryMaker =
    std::function<std::shared_ptr<setup::Repository>(std::shared_ptr<store::Store>, std::shared_ptr<time::Clock>)>;

// What the session parts take from the setup records, the partner traffic and the partner probes. Every
// member is required.
struct sessionMakers {
  setupRepositoryMaker setupRepository;
  // An egress with the clock and no per-host budgets.
  std::function<std::shared_ptr<telemedicine::pacing::Egress>(std::shared_ptr<time::Clock>)> egress;
  // The partner traffic over an egress.
  std::function<std::shared_ptr<zeredivaTraffic>(std::shared_ptr<telemedicine::pacing::Egress>)> traffic;
  // The check of entered partner credentials against the production partner, over the traffic.
  std::function<setup::PartnerProbe(std::shared_ptr<zeredivaTraffic>)> productionPartnerCheck;
  // The canonical partner host behind the partner's redirects; the host itself on any problem.
  std::function<std::string(const Context&, std::shared_ptr<http::Client>, std::string_view)> resolvePartnerHost;
  // The HTTP client pinned for partner traffic.
  std::function<std::shared_ptr<http::Client>()> pinnedPartnerClient;
  // The context with a mark that its partner requests carry no site credential.
  std::function<Context(const Context&)> withoutSiteCredential;
  // The verification over a probe, a host resolver and a clock, with no proofs yet.
  std::function<std::shared_ptr<setup::PartnerVerification>(setup::PartnerProbe, setup::PartnerHostResolver,
                                                            std::shared_ptr<time::Clock>)>
      partnerVerification;
};

struct sessionParts {
  std::shared_ptr<zeredivaTraffic> traffic;
  std::shared_ptr<httpapi::SessionOptions> sessions;
  std::shared_ptr<setup::Repository> setup;
  // One sign-in service in each of its roles.
  std::shared_ptr<httpapi::SignInService> signIn;
  std::shared_ptr<httpapi::AccountDirectory> directory;
  std::shared_ptr<signin::Service> accounts;
  std::shared_ptr<httpapi::AccountProfileService> accountProfiles;
  std::shared_ptr<httpapi::AvatarService> avatars;
  std::shared_ptr<auth::Throttle> throttle;
  std::shared_ptr<auth::Throttle> passwordThrottle;
  std::shared_ptr<setup::PartnerVerification> partner;
  // The account-service session of every signed-in user.
  std::shared_ptr<httpapi::AccountSessionService> accountSessions;
};

inline constexpr auto kPartnerHostResolution = std::chrono::seconds(10);

// The first failing step's error, unchanged.
Result<sessionParts> buildSessionParts(const std::shared_ptr<store::Store>& store, const config::Config& config,
                                       const sessionMakers& makers);

// The signer over the session secret of the configured master key.
Result<std::shared_ptr<const auth::Signer>> newSessionSigner(const config::Config& config);
// The installation release key: the session secret itself. Stored backup attestations and session
// tokens both rely on this one key; each token kind carries its own prefix, so the uses stay apart.
Result<crypto::DerivedKey> newReleaseKey(const config::Config& config);
// The same key from an opened master key.
Result<crypto::DerivedKey> sessionSecretOf(const crypto::MasterKey& key);

inline constexpr std::string_view kPharmacyZone = "Europe/Berlin";

// The pharmacy's time zone from the system tzdata, or through load.
Result<time::Zone> pharmacyLocation();
Result<time::Zone> pharmacyLocation(const std::function<Result<time::Zone>(std::string_view)>& load);

// The setup repository as the sign-in service reads it.
std::shared_ptr<signin::SetupRecords> setupRecordsOf(std::shared_ptr<setup::Repository> repository);

}  // namespace veltrano::app
