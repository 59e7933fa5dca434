/*
 * Checks how the session parts are put together, and the release key and time zone beside them.
 * Most tests build the parts from a Fixture whose makers return fakes and record what they were
 * handed, then compare those records with the finished parts. The recorded resolution appears only
 * once the resolver runs, not while the parts are built. One suite swaps in the real setup
 * repository and verification over a database and clears its records around each test. The makers
 * capture the Fixture by pointer, so it has to outlive the parts and the makers.
 */
#include "server/app/common/session_parts.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/app/common/setupfake_test.h"
#include "server/internal/auth/activity.h"
#include "server/internal/setup/partner.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/setup/setup.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/syncclient/syncclient.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// The fake mark sets this key and the fake resolution looks for it, which shows that the marked
// context really arrived there.
const ContextKey<bool> kNoSiteCredential;

// Keeps the egress it was made over and both ends of the client wrapping, so a test can follow
// each by pointer.
class fakeTraffic final : public zeredivaTraffic {
 public:
  explicit fakeTraffic(std::shared_ptr<telemedicine::pacing::Egress> e) : egress(std::move(e)) {}
  std::shared_ptr<http::Client> client(std::shared_ptr<http::Client> base) override {
    pinned = std::move(base);
    // A fresh client, distinct from the base, so a test can tell whether the wrapped or the bare
    // pinned client was used.
    wrapped = std::make_shared<http::Client>();
    return wrapped;
  }
  void authorizeSite(std::string_view, std::string_view, std::string_view) override {}
  std::shared_ptr<telemedicine::pacing::Egress> egress;
  std::shared_ptr<http::Client> pinned, wrapped;
};

// Has no budget for any host. It only has to exist, since the fake traffic stores it and never
// calls Gate.
class fakeEgress final : public telemedicine::pacing::Egress {
 public:
  std::shared_ptr<telemedicine::pacing::HostBudget> Gate(std::string_view) override { return nullptr; }
};

// Holds what the maker was given and runs the probe directly, without resolving the host first.
// Tests of the resolver therefore call that member themselves.
class fakeVerification final : public setup::PartnerVerification {
 public:
  Result<setup::DiscoveredPharmacy> Check(const Context& ctx, const setup::Partner& p) override {
    return probe(ctx, p);
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Require(const setup::Partner&) override {
    // Check records nothing here, so there is no proof to hand out. The suite on the store uses
    // the real verification for that.
    return Fail(errors::New("fakeVerification: no proofs"));
  }
  setup::PartnerProbe probe;
  setup::PartnerHostResolver resolver;
  std::shared_ptr<time::Clock> clock;
};

// Fakes for every maker, keeping what each was handed.
struct Fixture {
  std::shared_ptr<fakeSetup> setup = std::make_shared<fakeSetup>();
  std::shared_ptr<store::Store> storeSeen;
  std::shared_ptr<fakeTraffic> traffic;
  // The traffic the production check was built over, to be compared with the traffic in the
  // finished parts.
  std::shared_ptr<zeredivaTraffic> checkedOver;
  std::shared_ptr<fakeVerification> verification;
  std::shared_ptr<http::Client> pinned = std::make_shared<http::Client>();
  // What one call of the resolver passed on, copied out of the context because that context ends
  // with the call.
  struct resolution {
    std::optional<veltrano::Clock::time_point> deadline;
    bool withoutSiteCredential = false;
    std::shared_ptr<http::Client> client;
    std::string host;
  };
  // Empty until the resolver has run, so a test can tell a missing call from a call with wrong
  // values.
  std::optional<resolution> resolved;

  // Returns a fresh set on each call, so a test can replace single makers in its copy. The lambdas
  // write into this Fixture when they run.
  sessionMakers makers() {
    sessionMakers m;
    m.setupRepository = [this](std::shared_ptr<store::Store> s, const std::shared_ptr<time::Clock>&) {
      storeSeen = std::move(s);
      return setup;
    };
    m.egress = [](const std::shared_ptr<time::Clock>&) { return std::make_shared<fakeEgress>(); };
    m.traffic = [this](std::shared_ptr<telemedicine::pacing::Egress> e) {
      traffic = std::make_shared<fakeTraffic>(std::move(e));
      return traffic;
    };
    m.productionPartnerCheck = [this](std::shared_ptr<zeredivaTraffic> t) -> setup::PartnerProbe {
      checkedOver = std::move(t);
      // Puts the entered key into the name found, so the key \"k\" comes back as \"probed k\" and
      // proves that this probe answered.
      return [](const Context&, const setup::Partner& p) -> Result<setup::DiscoveredPharmacy> {
        setup::DiscoveredPharmacy found;
        found.Name = "probed " + p.APIKey;
        return found;
      };
    };
    m.resolvePartnerHost = [this](const Context& ctx, std::shared_ptr<http::Client> c, std::string_view host) {
      // Value gives a null pointer when the key is absent, so the comparison records whether the
      // mark was set, not what it holds.
      resolved = resolution{ctx.Deadline(), ctx.Value(kNoSiteCredential) != nullptr, std::move(c), std::string(host)};
      // Differs from the www host the tests ask for, so an answer passed through unresolved would
      // show.
      return std::string("https://partner.example");
    };
    m.pinnedPartnerClient = [this] { return pinned; };
    m.withoutSiteCredential = [](const Context& ctx) { return WithValue(ctx, kNoSiteCredential, true); };
    m.partnerVerification = [this](setup::PartnerProbe probe, setup::PartnerHostResolver resolver,
                                   std::shared_ptr<time::Clock> clock) {
      verification = std::make_shared<fakeVerification>();
      verification->probe = std::move(probe);
      verification->resolver = std::move(resolver);
      verification->clock = std::move(clock);
      return verification;
    };
    return m;
  }
};

// The default master key is 32 bytes long, enough to be accepted. The idle window has to be set as
// well, because zero is refused.
config::Config configWith(std::string master = std::string(32, 'm')) {
  config::Config c;
  c.MasterKey = std::move(master);
  c.SessionIdleTimeout = 20min;
  return c;
}

std::optional<net::URL> origin(std::string_view text) {
  auto u = net::ParseURL(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// Compares field by field. A field added to auth::Limits goes unchecked until it is added here.
bool sameLimits(const auth::Limits& a, const auth::Limits& b) {
  return a.MaxFailures == b.MaxFailures && a.Window == b.Window && a.Block == b.Block && a.MaxEntries == b.MaxEntries;
}

// Covers both refusals of the idle window and the effect of the public origin on the cookie.
TEST(SessionParts, IdleWindowAndCookieFollowTheConfiguration) {
  struct Case {
    std::string name;
    time::Duration idle;
    std::optional<net::URL> origin;
    bool secure;
    std::string err;
  };
  // A row with an error text expects the build to fail with exactly that text, and its secure
  // value is then not looked at.
  const Case cases[] = {
      {"zero idle", 0s, std::nullopt, true, "auth: session activity: idle window 0s is not positive"},
      {"negative idle", -1s, std::nullopt, true, "auth: session activity: idle window -1s is not positive"},
      {"plain http origin", 20min, origin("http://127.0.0.1:8088"), false, ""},
      {"https origin", 20min, origin("https://apotheke.example"), true, ""},
      {"no origin", 20min, std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    config::Config cfg = configWith();
    cfg.SessionIdleTimeout = c.idle;
    cfg.PublicOrigin = c.origin;
    // The store can be null because building only hands it on, and the fake setup repository
    // ignores it.
    auto parts = buildSessionParts(nullptr, cfg, f.makers());
    if (!c.err.empty()) {
      ASSERT_FALSE(parts) << c.name;
      EXPECT_EQ(parts.error().Text(), c.err) << c.name;
      EXPECT_TRUE(errors::Is(parts.error(), auth::kErrActivity)) << c.name;
      // There are no parts to look at after a refusal, and reading them below would be invalid.
      continue;
    }
    ASSERT_TRUE(parts) << c.name << ": " << parts.error().Text();
    ASSERT_NE(parts->sessions, nullptr);
    EXPECT_EQ(parts->sessions->Cookie.Secure, c.secure) << c.name;
    // The lifetime is 30 days, or 720 hours, in each accepted row, whatever the origin.
    EXPECT_EQ(parts->sessions->Cookie.Lifetime, std::chrono::hours(30 * 24)) << c.name;
    EXPECT_EQ(parts->sessions->Activity->Window(), c.idle) << c.name;
  }
}

TEST(SessionParts, EveryPartIsWiredToItsCollaborators) {
  Fixture f;
  // Set before the build, so that the sign-in further down finds a demonstration when it loads the
  // setup record.
  f.setup->demo = true;
  auto parts = buildSessionParts(nullptr, configWith(), f.makers());
  ASSERT_TRUE(parts) << parts.error().Text();

  EXPECT_EQ(parts->throttle->Kind(), auth::Kind::Login);
  EXPECT_TRUE(sameLimits(parts->throttle->Limits(), auth::LimitsOf(auth::Kind::Login)));
  EXPECT_EQ(parts->passwordThrottle->Kind(), auth::Kind::Password);
  EXPECT_TRUE(sameLimits(parts->passwordThrottle->Limits(), auth::LimitsOf(auth::Kind::Password)));
  EXPECT_NE(parts->sessions->Policy, nullptr);
  EXPECT_NE(parts->avatars, nullptr);
  EXPECT_NE(parts->accountSessions, nullptr);
  EXPECT_EQ(parts->setup, f.setup);
  ASSERT_NE(parts->accounts, nullptr);
  // Casts across from one interface to the other. The addresses agree only if signIn and directory
  // are the same object, seen through different bases.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<httpapi::AccountDirectory*>(parts->signIn.get())),
            static_cast<void*>(parts->directory.get()));

  // The sign-in service reads the setup record it was given: a demonstration signs in without a client.
  auto signedIn = parts->signIn->SignIn(Context::Background(), {std::string(setup::kDemoEmail), "any", ""});
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  EXPECT_TRUE(signedIn->Demo);

  // The verification probes over the traffic and resolves hosts within 10 s, without the site
  // credential, through the traffic's client over the pinned client.
  ASSERT_NE(f.verification, nullptr);
  EXPECT_EQ(parts->partner, f.verification);
  EXPECT_EQ(f.checkedOver, parts->traffic);
  EXPECT_NE(f.traffic->egress, nullptr);
  EXPECT_EQ(f.verification->clock, time::SystemClock());
  auto checked = parts->partner->Check(Context::Background(), setup::Partner{.APIKey = "k", .Interim = {}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Name, "probed k");

  // Taken before the call, so the deadline can be bracketed: it lies no earlier than this moment
  // plus 10 s and no later than the moment after the call plus 10 s. An exact comparison would
  // depend on timing.
  const auto before = veltrano::Clock::now();
  EXPECT_EQ(f.verification->resolver(Context::Background(), "https://www.partner.example"), "https://partner.example");
  ASSERT_TRUE(f.resolved);
  EXPECT_EQ(f.resolved->host, "https://www.partner.example");
  EXPECT_TRUE(f.resolved->withoutSiteCredential);
  ASSERT_TRUE(f.resolved->deadline);
  EXPECT_GE(*f.resolved->deadline, before + kPartnerHostResolution);
  EXPECT_LE(*f.resolved->deadline, veltrano::Clock::now() + kPartnerHostResolution);
  // These two checks follow the whole chain: the pinned client went into the traffic, and the
  // client that came out reached the resolution.
  EXPECT_EQ(f.traffic->pinned, f.pinned);
  EXPECT_EQ(f.resolved->client, f.traffic->wrapped);
}

// Replaces only the egress maker. The traffic stays a fake, because it exposes the egress it
// received.
TEST(SessionParts, TheTrafficGoesOverARealEgress) {
  Fixture f;
  sessionMakers m = f.makers();
  m.egress = [](std::shared_ptr<time::Clock> clock) {
    return telemedicine::pacing::NewEgress(telemedicine::pacing::ClockOf(std::move(clock)));
  };
  auto parts = buildSessionParts(nullptr, configWith(), m);
  ASSERT_TRUE(parts) << parts.error().Text();
  ASSERT_NE(f.traffic, nullptr);
  const auto egress = f.traffic->egress;
  ASSERT_NE(egress, nullptr);
  // One budget per host key; the gaps themselves are the pacing's own tests.
  const auto a = egress->Gate("A.example");
  ASSERT_NE(dynamic_cast<telemedicine::pacing::GapBudget*>(a.get()), nullptr);
  // Host names differing only in case share one budget, so a host cannot get a second one by its
  // spelling.
  EXPECT_EQ(a, egress->Gate("a.example"));
  EXPECT_NE(a, egress->Gate("b.example"));
  EXPECT_FALSE(a->Reserve(Context::Background())) << "the first start waits for nothing";
}

// Each block has its own Fixture and spoils one input, so the error can come only from that input.
TEST(SessionParts, RefusalsOfTheInputs) {
  {
    Fixture f;
    // Five bytes are too few for a master key, so the build already stops at the signer, its first
    // step after the check of the makers.
    config::Config cfg = configWith("short");
    auto parts = buildSessionParts(nullptr, cfg, f.makers());
    ASSERT_FALSE(parts);
    EXPECT_TRUE(errors::Is(parts.error(), crypto::kErrShortMasterKey)) << parts.error().Text();
  }
  {
    Fixture f;
    config::Config cfg = configWith();
    // Plain http to this host is refused by the sync client, and its error comes through the build
    // still recognisable by errors::Is.
    cfg.SyncBaseURL = "http://sync.example";
    auto parts = buildSessionParts(nullptr, cfg, f.makers());
    ASSERT_FALSE(parts);
    EXPECT_TRUE(errors::Is(parts.error(), syncclient::kErrUnusableConfiguration)) << parts.error().Text();
  }
  {
    Fixture f;
    config::Config cfg = configWith();
    cfg.SyncBaseURL = "  ";
    EXPECT_TRUE(buildSessionParts(nullptr, cfg, f.makers())) << "a blank address takes the built-in one";
  }
  {
    Fixture f;
    sessionMakers m = f.makers();
    // Assigning nullptr leaves the std::function empty. This maker is the last one checked, so its
    // name in the message also shows that the others passed.
    m.partnerVerification = nullptr;
    auto parts = buildSessionParts(nullptr, configWith(), m);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().Text(), "app: the session parts need a partner verification");
  }
}

// The setup record of the binary's shared database: each test starts and ends without it.
class SessionPartsOnTheStore : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skipped or failed base set-up may leave no store, and clear would then use a null pointer.
    if (IsSkipped() || HasFatalFailure()) return;
    clear();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, hence the test of store_. Clearing comes before
    // the base class tears down, while the store is still usable.
    if (store_) clear();
    AppStoreTest::TearDown();
  }
  void clear() {
    // The two records live in different scopes: the setup record in the platform scope, the
    // settings document in that of the demonstration tenant.
    for (const auto& [scope, id] : {std::pair{tenant::PlatformScope, std::string(setup::kRecordID)},
                                    std::pair{tenant::Demo(), std::string("settings")}}) {
      Error err = store_->Documents().Delete(Context::Background(), scope, store::kSettings, id);
      // A record that is not there is no failure, since the first test starts without either.
      EXPECT_TRUE(!err || errors::Is(err, store::kErrNotFound)) << err.Text();
    }
  }
};

// Runs the same build with the package's own repository and verification, while traffic, probe and
// resolution stay fakes.
TEST_F(SessionPartsOnTheStore, TheSetupRepositoryAndVerificationOfThePackage) {
  Fixture f;
  sessionMakers m = f.makers();
  m.setupRepository = setup::NewRepository;
  m.partnerVerification = setup::NewPartnerVerification;
  auto parts = buildSessionParts(store_, configWith(), m);
  ASSERT_TRUE(parts) << parts.error().Text();

  ASSERT_NE(dynamic_cast<setup::RecordRepository*>(parts->setup.get()), nullptr);
  // The fallback is the opposite of the expected value, so a failed read cannot pass as the right
  // answer. The check after Complete does the same with true.
  EXPECT_EQ(parts->setup->Required(Context::Background()).value_or(false), true);
  setup::Config demo;
  demo.Demo = true;
  demo.Language = "de";
  // An empty Error is false, so this asserts that the record was stored.
  ASSERT_FALSE(parts->setup->Complete(Context::Background(), demo));
  EXPECT_EQ(parts->setup->Required(Context::Background()).value_or(true), false);
  // The sign-in service reads the stored record: a demonstration signs in without an account client.
  auto signedIn = parts->signIn->SignIn(Context::Background(), {std::string(setup::kDemoEmail), "any", ""});
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  EXPECT_TRUE(signedIn->Demo);

  // Probed over the production check at the host the resolution names (the same registrable domain).
  ASSERT_NE(dynamic_cast<setup::ProofVerification*>(parts->partner.get()), nullptr);
  const setup::Partner entered{"k", {"https://www.partner.example", "apo@example.de", "pw", "", ""}};
  auto checked = parts->partner->Check(Context::Background(), entered);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(checked->Name, "probed k");
  ASSERT_TRUE(f.resolved);
  EXPECT_EQ(f.resolved->host, "https://www.partner.example");
  // Asked with the partner as entered, after Check has succeeded. The proof carries the resolved
  // host in place of the www host that was typed in.
  auto proof = parts->partner->Require(entered);
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(proof->second.Interim.Host, "https://partner.example");
}

// Reaches the same key in three ways: from the configuration, from an opened master key and by
// direct derivation.
TEST(ReleaseKey, IsTheSessionSecretOfTheMasterKey) {
  const config::Config cfg = configWith();
  auto first = newReleaseKey(cfg);
  // A second derivation has to give the same bytes, or tokens and attestations would not survive a
  // restart.
  auto second = newReleaseKey(cfg);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->View(), second->View());
  auto master = crypto::NewMasterKey(cfg.MasterKey);
  ASSERT_TRUE(master);
  auto secret = sessionSecretOf(*master);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->View(), first->View());
  auto direct = master->DeriveKey(tenant::PlatformScope, crypto::Purpose::kSessionSecret);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->View(), first->View());
  // Another master key of the same length shows that the key depends on its content.
  auto other = newReleaseKey(configWith(std::string(32, 'n')));
  ASSERT_TRUE(other);
  EXPECT_NE(other->View(), first->View());

  // The tokens of the session parts' signer open under a signer of the release key, and under no other.
  Fixture f;
  auto parts = buildSessionParts(nullptr, cfg, f.makers());
  ASSERT_TRUE(parts) << parts.error().Text();
  auto token = parts->sessions->Signer->Issue(
      {"u-anna", authz::Scope::Tenant, tenant::MustParse("apo-1"), authz::Role::Pharmacist, 1});
  ASSERT_TRUE(token) << token.error().Text();
  // Built from the release key alone, apart from the parts, so a token that verifies proves that
  // both signers share one key.
  auto same = auth::NewSigner(first->View());
  ASSERT_TRUE(same);
  EXPECT_TRUE((*same)->Verify(*token));
  auto foreign = auth::NewSigner(other->View());
  ASSERT_TRUE(foreign);
  EXPECT_FALSE((*foreign)->Verify(*token));
}

// The first half needs tzdata on the machine running the test, while the second brings its own
// loader and does not.
TEST(PharmacyLocation, BerlinFromTheSystemZonesAndTheLoadersFailureNamed) {
  auto zone = pharmacyLocation();
  ASSERT_TRUE(zone) << zone.error().Text();
  EXPECT_EQ(zone->Name(), "Europe/Berlin");

  const Error broken = errors::New("no tzdata");
  std::string asked;
  auto failed = pharmacyLocation([&](std::string_view name) -> Result<time::Zone> {
    asked = name;
    return Fail(broken);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(asked, "Europe/Berlin");
  EXPECT_EQ(failed.error().Text(), "app: the pharmacy time zone \"Europe/Berlin\" is unusable: no tzdata");
  // Holds only because the cause is wrapped; the text alone would match even without the chain.
  EXPECT_TRUE(errors::Is(failed.error(), broken));
}

}  // namespace
}  // namespace veltrano::app
