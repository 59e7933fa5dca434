/*
 * Builds the parts that signed-in requests share, in one pass that stops at the first error. Key
 * material flows from the configured master key to a derived session secret and on to the signer,
 * which both the cookie options and the session options use. The sign-in service reads the setup
 * repository made just before it, and the partner verification gets a probe and a host resolver
 * that go over the same traffic. Setup records and partner access come in through the makers, so
 * these are checked before anything is built.
 */
#include "server/app/common/session_parts.h"

#include <utility>

#include "base/text.h"
#include "server/app/accounts/account_client.h"
#include "server/internal/auth/activity.h"
#include "server/internal/sessionpolicy/sessionpolicy.h"
#include "server/internal/signin/holder.h"
#include "server/internal/syncclient/syncclient.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

namespace {

// One sign-in service in the roles the API asks of it.
class signInSurface final : public httpapi::SignInService,
                            public httpapi::AccountDirectory,
                            public httpapi::AccountProfileService {
 public:
  explicit signInSurface(std::shared_ptr<signin::Service> service) : service_(std::move(service)) {}

  Result<signin::Result> SignIn(const Context& ctx, const accountservice::Credentials& credentials) override {
    return service_->SignIn(ctx, credentials);
  }
  Error ChangePassword(const Context& ctx, const accountservice::PasswordChange& change) override {
    return service_->ChangePassword(ctx, change);
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                               std::string_view subject) override {
    return service_->Directory(ctx, pharmacy, subject);
  }
  Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& credential,
                                          std::string_view display_name) override {
    return service_->ChangeProfile(ctx, credential, display_name);
  }

 private:
  std::shared_ptr<signin::Service> service_;
};

// Names the first empty maker in table order, or returns an empty Error when all eight are set. A
// new member of sessionMakers needs a row here, because calling an empty std::function throws
// std::bad_function_call instead of giving an Error.
Error missingMaker(const sessionMakers& m) {
  const std::pair<bool, const char*> needs[] = {
      {static_cast<bool>(m.setupRepository), "a setup repository"},
      {static_cast<bool>(m.egress), "an egress"},
      {static_cast<bool>(m.traffic), "the partner traffic"},
      {static_cast<bool>(m.productionPartnerCheck), "the production partner check"},
      {static_cast<bool>(m.resolvePartnerHost), "the partner host resolution"},
      {static_cast<bool>(m.pinnedPartnerClient), "the pinned partner client"},
      {static_cast<bool>(m.withoutSiteCredential), "the site-credential mark"},
      {static_cast<bool>(m.partnerVerification), "a partner verification"},
  };
  for (const auto& [given, what] : needs) {
    if (!given) return errors::Errorf("app: the session parts need %s", what);
  }
  return {};
}

// A configured address of blanks alone counts as unset, so the default for the environment
// applies.
std::string syncOrigin(const config::Config& config) {
  if (!text::TrimSpace(config.SyncBaseURL).empty()) return config.SyncBaseURL;
  return config::DefaultSyncBaseURL(config.Env);
}

}  // namespace

// Scope and purpose both go into the derivation. With either one changed the key would differ, and
// tokens issued before would no longer verify.
Result<crypto::DerivedKey> sessionSecretOf(const crypto::MasterKey& key) {
  return key.DeriveKey(tenant::PlatformScope, crypto::Purpose::kSessionSecret);
}

Result<crypto::DerivedKey> newReleaseKey(const config::Config& config) {
  auto master = crypto::NewMasterKey(config.MasterKey);
  if (!master) return Fail(master.error());
  return sessionSecretOf(*master);
}

Result<std::shared_ptr<const auth::Signer>> newSessionSigner(const config::Config& config) {
  auto key = newReleaseKey(config);
  if (!key) return Fail(key.error());
  return auth::NewSigner(key->View());
}

Result<time::Zone> pharmacyLocation(const std::function<Result<time::Zone>(std::string_view)>& load) {
  auto zone = load(kPharmacyZone);
  // The %w keeps the loader's error in the chain, so errors::Is still finds it behind the added
  // text.
  if (!zone) return Fail(errors::Errorf("app: the pharmacy time zone %q is unusable: %w", kPharmacyZone, zone.error()));
  return *zone;
}

Result<time::Zone> pharmacyLocation() { return pharmacyLocation(time::LoadZone); }

std::shared_ptr<signin::SetupRecords> setupRecordsOf(std::shared_ptr<setup::Repository> repository) {
  return signin::SetupRecordsOf(std::move(repository));
}

Result<sessionParts> buildSessionParts(const std::shared_ptr<store::Store>& store, const config::Config& config,
                                       const sessionMakers& makers) {
  if (Error err = missingMaker(makers)) return Fail(err);
  // One clock goes to the setup repository, the egress and the verification, so they measure time
  // alike.
  std::shared_ptr<time::Clock> clock = time::SystemClock();
  sessionParts parts;

  auto signer = newSessionSigner(config);
  if (!signer) return Fail(signer.error());

  auto activity = auth::NewActivity({auth::WithIdleTimeout(config.SessionIdleTimeout)});
  if (!activity) return Fail(activity.error());

  auto throttle = auth::NewThrottle(auth::Kind::Login);
  if (!throttle) return Fail(throttle.error());
  auto passwordThrottle = auth::NewThrottle(auth::Kind::Password);
  if (!passwordThrottle) return Fail(passwordThrottle.error());
  parts.throttle = *throttle;
  parts.passwordThrottle = *passwordThrottle;

  parts.setup = makers.setupRepository(store, clock);

  auto service = signin::New(setupRecordsOf(parts.setup), accountClientFactory());
  // One object stands behind signIn, directory and accountProfiles, while accounts holds the
  // service itself, so all four reach the same signin::Service.
  auto surface = std::make_shared<signInSurface>(service);
  parts.signIn = surface;
  parts.directory = surface;
  parts.accounts = service;
  parts.accountProfiles = surface;

  auto sync = syncclient::New(syncOrigin(config));
  if (!sync) return Fail(sync.error());
  parts.avatars = httpapi::syncAvatars(std::make_shared<const syncclient::Client>(std::move(*sync)));

  parts.traffic = makers.traffic(makers.egress(clock));

  auto policy = std::make_shared<sessionpolicy::Repository>(store);

  // The origin decides the Secure flag of the cookie: the tests expect it set for https and for no
  // origin at all, and cleared for plain http.
  const std::string origin = config.PublicOrigin ? config.PublicOrigin->String() : std::string();
  const auth::CookieOptions cookie = auth::CookieOptionsFor(origin, signer->get());

  parts.accountSessions = httpapi::heldAccountSessions(std::make_shared<signin::Holder>());

  // Made once here and captured below, so each host resolution uses the same client: the pinned
  // one as the traffic wraps it.
  std::shared_ptr<http::Client> resolving = parts.traffic->client(makers.pinnedPartnerClient());
  // The two makers are copied into the closure because it runs long after this call, when the
  // makers reference may no longer be valid.
  setup::PartnerHostResolver resolver = [resolve = makers.resolvePartnerHost, mark = makers.withoutSiteCredential,
                                         resolving](const Context& ctx, std::string_view host) {
    // The mark goes on first and the timeout wraps it, so the one context given to resolve carries
    // both.
    auto [bounded, cancel] = WithTimeout(mark(ctx), kPartnerHostResolution);
    std::string resolved = resolve(bounded, resolving, host);
    cancel();
    return resolved;
  };
  parts.partner = makers.partnerVerification(makers.productionPartnerCheck(parts.traffic), std::move(resolver), clock);

  auto sessions = std::make_shared<httpapi::SessionOptions>();
  sessions->Policy = std::move(policy);
  sessions->Signer = *signer;
  sessions->Activity = *activity;
  sessions->Cookie = {cookie.Secure, cookie.Lifetime};
  parts.sessions = std::move(sessions);
  return parts;
}

}  // namespace veltrano::app
