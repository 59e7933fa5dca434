/*
 * Runs the pairing service on the real store against a fake account service. A workstation asks
 * for a time window, prepares a candidate, an administrator approves it, the workstation polls for
 * the challenge and then redeems it; the first redemption also binds the server to the pharmacy.
 * The fixture shares a settable clock, a counter of built clients and a hook that runs while a
 * client is being built. Through that hook a test changes the clock or the store in the middle of
 * an operation, between its early checks and its final write. The last tests call the first
 * binding directly.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/log/log.h"
#include "base/log/logtest.h"
#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/networkenrollment/networkenrollment.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/pairingops.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using accountservice::accountservicetest::FakeService;
using smtest::codeOf;

// The 0.7 s fraction is deliberate in its effect: expiry times fall on whole seconds, so tests can
// tell a truncated time from the raw clock reading.
const time::Time kStart = time::Date(2026, 3, 4, 12, 0, 0, 700000000);

// The clock the test sets; the racing redemptions read it from two threads.
class testClock {
 public:
  time::Time load() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Lets a test write now_ = t under the same lock that load() takes, so a service thread cannot
  // read a half-written time.
  testClock& operator=(time::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
    return *this;
  }

 private:
  mutable std::mutex mu_;
  time::Time now_ = kStart;
};

// A completed installation on the real store, its pairing service over a fake account service, a clock
// the test sets and a signed-in administrator.
class PairingFlow : public smtest::PlatformTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
  // here before the store is used. The installation is seeded before the service is built over it.
  void SetUp() override {
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configuration_ = seedPairingInstallation(accounts_);
    // The sessions run on a fixed clock, not on now_. A test can move the pairing clock by a year
    // and token_ still counts as signed in.
    sessions_ = serveradmin::NewSessions([] { return kStart; }, rand::SystemSource()).value();
    token_ = sessions_->Issue().value();
    build();
  }

  // Also called by tests that want a fresh service: the new one shares the store, the sessions and
  // the clock with the old one, so token_ and stored candidates stay usable.
  void build() {
    PairingAuthority authority{
        accounts_.BaseURL(), [this](const accountservice::Config&) -> Result<std::shared_ptr<accountservice::Client>> {
          // Counted before the hook runs, so builds_ also includes a build during which the hook
          // starts another operation.
          ++builds_;
          if (onBuild_) onBuild_();
          return accountservice::New(accounts_.ClientConfig());
        }};
    pairing_ = NewPairing(
                   store_, authority, sessions_, [this] { return now_.load(); }, rand::SystemSource())
                   .value();
  }

  // Makes a new random id on each call, so two calls never stand for the same candidate. The fill
  // sets the poll secret and the next character the bearer: 'a' gives a's and b's, 'c' gives c's
  // and d's.
  CandidateRequest request(std::string device = "kasse-1", char fill = 'p',
                           std::optional<time::Time> expires = std::nullopt, std::string instance = "instance-1") {
    // The default expiry comes from the service, so the clock must be in a state where a window is
    // granted. On failure the expectation reports it and a zero time is used, and the failed
    // result is not dereferenced.
    auto window = pairing_->CandidateWindow(Context());
    EXPECT_TRUE(window) << window.error().Text();
    CandidateRequest r;
    r.ID = networksetup::NewCandidateID(expires.value_or(window ? window->ExpiresAt : time::Time()),
                                        rand::SystemSource().get())
               .value();
    r.PollSecret = codec::Base64URLEncode(std::string(32, fill));
    r.Bearer = codec::Base64URLEncode(std::string(32, static_cast<char>(fill + 1)));
    r.Device = {"", device, instance, "Kasse " + device, {}, std::nullopt};
    r.Secret = std::string(32, '\x05');
    r.User = {"anna@apo.example", "pw-anna", ""};
    return r;
  }

  // The stored pool's payload, or "" when there is none.
  std::string storedPool() {
    // The raw payload is compared as text, so a test notices a rewrite of the document even where
    // the decoded fields would look alike.
    auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kPairingPoolID);
    return doc ? doc->Payload : "";
  }
  Result<pairingPool> pool() {
    return inSnapshot(Context(), store_.get(),
                      [](const Context& c, store::Store& tx) { return readPairingPool(c, tx); });
  }
  // Goes through a registry of its own over the same store, so it sees what was committed and
  // nothing the service may hold in memory. A device that is not there comes back as a failed
  // result.
  Result<networkpairing::Device> lookup(const tenant::ID& t, std::string_view id) {
    auto registry = networkpairing::Registry::New(
        store_, [this] { return now_.load(); }, rand::SystemSource());
    return (*registry)->Lookup(Context(), t, id);
  }

  // Prepared, approved and polled: the candidate ready for redemption.
  CandidateRequest approved(std::string device = "kasse-1", char fill = 'p', std::string instance = "instance-1") {
    // Uses EXPECT because an ASSERT may only stand in a function returning void. Poll is not
    // called here: the tests redeem straight after the approval, so Redeem does not depend on a
    // poll.
    CandidateRequest r = request(device, fill, std::nullopt, instance);
    auto view = pairing_->Prepare(Context(), r);
    EXPECT_TRUE(view) << view.error().Text();
    Error err = pairing_->Approve(Context(), token_, r.ID);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  FakeService accounts_;
  Configuration configuration_;
  std::shared_ptr<serveradmin::Sessions> sessions_;
  std::string token_;
  testClock now_;
  // Atomic because two redemptions may build their clients on two threads at once.
  std::atomic<int> builds_{0};
  // Empty unless a test sets it. It runs on the thread that is building the client, inside the
  // operation under test, and again for each further build.
  std::function<void()> onBuild_;
  // Declared last and so destroyed first: the service's callbacks use the clock, the hook and the
  // fake service through this fixture.
  std::shared_ptr<Pairing> pairing_;
};

TEST_F(PairingFlow, AWorkstationPairsFromWindowToRedemptionAndBindsTheServer) {
  auto window = pairing_->CandidateWindow(Context());
  ASSERT_TRUE(window) << window.error().Text();
  EXPECT_EQ(window->ServerTime, kStart);
  // The clock reads 12:00:00.7; the window ends 600 s after the whole second 12:00:00, not at
  // 12:10:00.7.
  EXPECT_EQ(window->ExpiresAt, time::Date(2026, 3, 4, 12, 10, 0));

  CandidateRequest r = request();
  auto view = pairing_->Prepare(Context(), r);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->PharmacyID, tenant_.String());
  EXPECT_EQ(view->PharmacyName, "Apotheke am Markt");
  EXPECT_EQ(view->UserID, "u-anna");
  EXPECT_FALSE(view->Approved);
  // Prepare may be repeated, for instance after a lost answer, as long as the request is the same.
  // The same id with another bearer is refused next, so knowing an id is not enough.
  auto again = pairing_->Prepare(Context(), r);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *view) << "the same request again gives the same view";
  CandidateRequest otherBearer = r;
  otherBearer.Bearer = codec::Base64URLEncode(std::string(32, 'x'));
  EXPECT_EQ(codeOf(pairing_->Prepare(Context(), otherBearer)), "authz.forbidden");

  auto listed = pairing_->List(Context(), token_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *view);
  EXPECT_EQ(codeOf(pairing_->List(Context(), "not-a-token")), "auth.required");

  auto before = pairing_->Poll(Context(), r.ID, r.PollSecret);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(before->Candidate.Approved);
  EXPECT_FALSE(before->Challenge);
  EXPECT_EQ(codeOf(pairing_->Redeem(Context(), r)), "authz.forbidden") << "not approved yet";

  now_ = kStart + std::chrono::seconds(5);
  ASSERT_FALSE(pairing_->Approve(Context(), token_, r.ID));
  auto polled = pairing_->Poll(Context(), r.ID, r.PollSecret);
  ASSERT_TRUE(polled) << polled.error().Text();
  ASSERT_TRUE(polled->Challenge);
  EXPECT_TRUE(polled->Candidate.Approved);
  // A second approval succeeds but changes nothing: the challenge polled afterwards equals the
  // first, so a workstation already holding it can still redeem.
  ASSERT_FALSE(pairing_->Approve(Context(), token_, r.ID));
  EXPECT_EQ(pairing_->Poll(Context(), r.ID, r.PollSecret)->Challenge, polled->Challenge) << "no second challenge";
  EXPECT_EQ(codeOf(pairing_->Poll(Context(), r.ID, codec::Base64URLEncode(std::string(32, 'w')))), "authz.forbidden");

  // Staged partner data waits for the pharmacy.
  Seed(smtest::staging(), store::kOrderCache, "order-1", R"({"id":"order-1"})");
  auto device = pairing_->Redeem(Context(), r);
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(device->ID, "kasse-1");
  // The device's generation is the id of the challenge it was redeemed with, which ties the
  // enrollment to this one approval.
  EXPECT_EQ(device->EnrollmentGeneration, polled->Challenge->ID);

  auto bound = StoreReadRepository(store_).LoadBound(Context());
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_TRUE(bound->second);
  EXPECT_EQ(bound->first, (BoundInstallation{tenant_, "Apotheke am Markt", accounts_.BaseURL(), "de", false}));
  auto settings = repository::settings::Repository(store_).Load(Context(), tenant_);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_NE(settings->JSON().find("Hauptstraße 1"), std::string::npos) << settings->JSON();
  // The staged order keeps its id and moves: it is found under the pharmacy and no longer under
  // the staging tenant.
  EXPECT_TRUE(store_->Documents().Get(Context(), tenant_, store::kOrderCache, "order-1"));
  EXPECT_FALSE(store_->Documents().Get(Context(), smtest::staging(), store::kOrderCache, "order-1"));
  // A consumed candidate can still be polled with its secret, so the workstation can learn that
  // its redemption went through.
  auto consumed = pairing_->Poll(Context(), r.ID, r.PollSecret);
  ASSERT_TRUE(consumed);
  EXPECT_TRUE(consumed->Candidate.Consumed);

  // The instance is claimed; a second workstation of the same pharmacy pairs without a new binding.
  EXPECT_EQ(codeOf(pairing_->Prepare(Context(), request("kasse-2", 'q'))), "network.instance_claimed");
  // The version is taken before the second pairing. If it is the same afterwards, the binding
  // document was not written again.
  const auto binding = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kBindingID);
  ASSERT_TRUE(binding);
  // Needs an instance of its own: the attempt above used a new device id with instance-1 and was
  // refused for the instance.
  CandidateRequest second = approved("kasse-2", 'q', "instance-2");
  auto secondDevice = pairing_->Redeem(Context(), second);
  ASSERT_TRUE(secondDevice) << secondDevice.error().Text();
  EXPECT_EQ(store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kBindingID)->Version,
            binding->Version);
}

TEST_F(PairingFlow, RefusalsOfApprovalAndRedemption) {
  CandidateRequest r = request();
  ASSERT_TRUE(pairing_->Prepare(Context(), r));
  // The first id is malformed, the second well formed but never prepared. Both get the same code,
  // so the answer does not reveal which ids exist.
  for (std::string id : {std::string("v2.x"), request("kasse-9", 'z').ID}) {
    EXPECT_EQ(codeOf(pairing_->Approve(Context(), token_, id)), "authz.forbidden") << id;
  }
  EXPECT_EQ(codeOf(pairing_->Approve(Context(), "not-a-token", r.ID)), "auth.required");
  ASSERT_FALSE(pairing_->Approve(Context(), token_, r.ID));

  const std::string other = codec::Base64URLEncode(std::string(32, 'o'));
  // Each case changes one field of an approved request. Approval covers exactly the request that
  // was prepared, so a new device name is refused just as a wrong secret is.
  for (auto change : std::vector<std::function<void(CandidateRequest&)>>{
           [&](CandidateRequest& q) { q.PollSecret = other; }, [&](CandidateRequest& q) { q.Bearer = other; },
           [](CandidateRequest& q) { q.Secret = std::string(32, '\x06'); },
           [](CandidateRequest& q) { q.Device.Name = "Kasse 9"; }}) {
    CandidateRequest changed = r;
    change(changed);
    EXPECT_EQ(codeOf(pairing_->Redeem(Context(), changed)), "authz.forbidden");
  }
  EXPECT_FALSE(lookup(tenant_, "kasse-1")) << "nothing enrolled";

  // An expired candidate can be neither approved nor redeemed; it is left out of the list.
  now_ = kStart + std::chrono::seconds(600);
  // The clock now reads 12:10:00.7, which is 0.7 s past the candidate's expiry at 12:10:00. The
  // request itself is unchanged, so only the time can cause the refusal.
  EXPECT_EQ(codeOf(pairing_->Redeem(Context(), r)), "authz.forbidden");
  EXPECT_EQ(codeOf(pairing_->Approve(Context(), token_, r.ID)), "authz.forbidden");
  EXPECT_TRUE(pairing_->List(Context(), token_)->empty());
}

TEST_F(PairingFlow, AnotherAccountServiceOriginOrAFreshInstallationRefusesEveryOperation) {
  CandidateRequest r = request();
  ASSERT_TRUE(pairing_->Prepare(Context(), r));
  // The same store and sessions with another origin: the token is still good, so the refusals come
  // from the origin that no longer matches the stored installation.
  auto moved = NewPairing(
      store_,
      PairingAuthority{"https://accounts.other.example",
                       [](const accountservice::Config&) {
                         return Result<std::shared_ptr<accountservice::Client>>(Fail(errors::New("unused")));
                       }},
      sessions_, [this] { return now_.load(); }, rand::SystemSource());
  ASSERT_TRUE(moved);
  EXPECT_EQ(codeOf((*moved)->CandidateWindow(Context())), "authz.forbidden");
  EXPECT_EQ(codeOf((*moved)->Poll(Context(), r.ID, r.PollSecret)), "authz.forbidden");
  EXPECT_EQ(codeOf((*moved)->List(Context(), token_)), "authz.forbidden");

  // Without the configuration, the credential and the pool the store looks like one whose setup
  // never ran. The call that follows must report this and must not create a pool as a side effect.
  remove(tenant::PlatformScope, store::kSettings, std::string(kManagementID));
  remove(tenant::PlatformScope, store::kSettings, std::string(serveradmin::kCredentialID));
  remove(tenant::PlatformScope, store::kSettings, std::string(kPairingPoolID));
  EXPECT_EQ(codeOf(pairing_->CandidateWindow(Context())), "setup.incomplete");
  EXPECT_EQ(storedPool(), "") << "a fresh installation keeps no pool";
}

TEST_F(PairingFlow, DraftsMoveIntoThePharmacyAtTheFirstBinding) {
  Configuration c = configuration_;
  c.PharmacyDraft.emplace();
  c.PharmacyDraft->Name = "Stern-Apotheke am Markt";
  c.PharmacyDraft->Street = "Marktplatz 2";
  c.SharedDraft = SharedDraft{json::RawMessage(R"({"cannabis":{"haNumber":"42"}})"), {}};
  // The configuration from SetUp gives way to a copy that also holds the two drafts, before
  // anything is bound.
  remove(tenant::PlatformScope, store::kSettings, std::string(kManagementID));
  seedConfiguration(c);

  CandidateRequest r = approved();
  auto device = pairing_->Redeem(Context(), r);
  ASSERT_TRUE(device) << device.error().Text();
  auto settings = repository::settings::Repository(store_).Load(Context(), tenant_);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_NE(settings->JSON().find("Marktplatz 2"), std::string::npos) << settings->JSON();
  EXPECT_NE(settings->JSON().find(R"("haNumber":"42")"), std::string::npos) << settings->JSON();
  auto config = StoreReadRepository(store_).Load(Context());
  ASSERT_TRUE(config) << config.error().Text();
  // The drafts now live in the pharmacy's settings, so the first binding also removes them from
  // the configuration and they are not kept in two places.
  EXPECT_FALSE(config->PharmacyDraft);
  EXPECT_FALSE(config->SharedDraft);
}

TEST_F(PairingFlow, AdmissionRefusesBeforeAnyoneSignsIn) {
  pairingPool full;
  full.Origin = accounts_.BaseURL();
  // The mark equals the current clock reading, so the service does not treat its clock as behind
  // and the refusal comes from the count alone.
  full.HighWater = kStart;
  full.Candidates.emplace();
  // Fills the pool to its limit with 16 candidates, whose distinct ids are made from 10 to 25.
  for (int i = 0; i < 16; ++i) {
    storedCandidate c = smtest::candidate(std::to_string(i + 10), time::Date(2026, 3, 4, 11, 55, 0));
    c.Tenant = tenant_.String();
    full.Candidates->push_back(c);
  }
  auto text = encodePairing(full);
  ASSERT_TRUE(text);
  seedPlatform(kPairingPoolID, *text);

  EXPECT_EQ(codeOf(pairing_->Prepare(Context(), request())), "resource.locked");
  EXPECT_EQ(builds_.load(), 0) << "the 17th candidate never reaches the account service";

  // The window at this clock ends at 12:10:00, so this id claims one second too many. The pool is
  // still full, yet the answer is not resource.locked: the id's expiry is judged before the room
  // in the pool.
  CandidateRequest ahead = request("kasse-1", 'p', time::Date(2026, 3, 4, 12, 10, 1));
  EXPECT_EQ(codeOf(pairing_->Prepare(Context(), ahead)), "authz.forbidden") << "601 s ahead";
  EXPECT_EQ(builds_.load(), 0);
}

TEST_F(PairingFlow, PersistRechecksWhatTheSignInMayHaveOutlived) {
  // The id expires while the user signs in.
  CandidateRequest r = request();
  // The id is good until 12:10:00 when Prepare starts. During the sign-in the clock jumps to
  // 12:10:01.7, so only a second check before writing can catch it.
  onBuild_ = [this] { now_ = kStart + std::chrono::seconds(601); };
  EXPECT_EQ(codeOf(pairing_->Prepare(Context(), r)), "authz.forbidden");
  auto stored = pool();
  ASSERT_TRUE(stored) << stored.error().Text();
  // The refusal must not undo the later clock reading: once 12:10:01.7 has been seen, an older
  // time may not be accepted again.
  EXPECT_EQ(stored->HighWater, kStart + std::chrono::seconds(601)) << "the failed write's reading is kept";
  EXPECT_TRUE(!stored->Candidates || stored->Candidates->empty());
}

TEST_F(PairingFlow, AWorkstationAlreadyPairedIsClaimedAlsoWhenRevoked) {
  CandidateRequest first = approved();
  ASSERT_TRUE(pairing_->Redeem(Context(), first));
  auto registry = networkpairing::Registry::New(
      store_, [this] { return now_.load(); }, rand::SystemSource());
  // Revoked through a registry of its own. The device's record still counts as a claim afterwards,
  // so a revoked workstation does not become free by itself.
  ASSERT_FALSE((*registry)->Revoke(Context(), tenant_, "kasse-1"));
  now_ = kStart + std::chrono::seconds(1);
  CandidateRequest again = request("kasse-1", 'r');
  // With a new instance id, only the device id kasse-1 is left to cause the claim; the main flow
  // above covers the opposite case.
  again.Device.InstanceID = "instance-2";
  EXPECT_EQ(codeOf(pairing_->Prepare(Context(), again)), "network.instance_claimed");
}

TEST_F(PairingFlow, TwoPharmaciesRacingToRedeemBindTheServerOnce) {
  const tenant::ID other = FreshTenant();
  // A copy of the standard account with a new address, id and pharmacy. The password is unchanged,
  // which is why this user also signs in with pw-anna.
  auto bea = accountservice::accountservicetest::Anna();
  bea.email = "bea@other.example";
  bea.id = "u-bea";
  bea.pharmacyId = other.String();
  accounts_.AddAccount(bea);
  pairing_->SetDataGate(NewDataGate());

  CandidateRequest a = approved("kasse-a", 'a');
  // Done step by step because approved() signs in with the standard account. Both candidates are
  // approved before either redemption starts, while the server is still unbound.
  CandidateRequest b = request("kasse-b", 'c');
  b.User = {"bea@other.example", "pw-anna", ""};
  ASSERT_TRUE(pairing_->Prepare(Context(), b));
  ASSERT_FALSE(pairing_->Approve(Context(), token_, b.ID));

  // Each thread fills its own slot, and the slots are read only after both joins, so they need no
  // lock.
  std::optional<Result<networkpairing::Device>> ra, rb;
  std::thread ta([&] { ra.emplace(pairing_->Redeem(Context(), a)); });
  std::thread tb([&] { rb.emplace(pairing_->Redeem(Context(), b)); });
  ta.join();
  tb.join();
  ASSERT_NE(ra->has_value(), rb->has_value()) << "exactly one redemption wins";
  const Result<networkpairing::Device>& loser = ra->has_value() ? *rb : *ra;
  const std::string code = codeOf(loser);
  // The timing decides how far the loser gets before it meets the winner's binding, so two refusal
  // codes are accepted.
  EXPECT_TRUE(code == "internal.unavailable" || code == "authz.forbidden") << code;
  auto bound = StoreReadRepository(store_).LoadBound(Context());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->first.Tenant, ra->has_value() ? tenant_ : other);
  // The loser's enrollment must be gone as well as its binding: a device left under the other
  // pharmacy would belong to a tenant this server does not serve.
  const tenant::ID& lost = ra->has_value() ? other : tenant_;
  EXPECT_FALSE(lookup(lost, ra->has_value() ? "kasse-b" : "kasse-a")) << "the loser left no device";
}

// A second pharmacy's candidate, prepared while the server is still unbound.
class TwoPharmacies : public PairingFlow {
 protected:
  // The candidate is prepared but not approved, so each test chooses whether approval comes before
  // or after the binding. The account must be added before Prepare signs in with it.
  void SetUp() override {
    PairingFlow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto bea = accountservice::accountservicetest::Anna();
    bea.email = "bea@other.example";
    bea.id = "u-bea";
    bea.pharmacyId = other_.String();
    accounts_.AddAccount(bea);
    theirs_ = request("kasse-b", 'c');
    theirs_.User = {"bea@other.example", "pw-anna", ""};
    auto view = pairing_->Prepare(Context(), theirs_);
    ASSERT_TRUE(view) << view.error().Text();
    ASSERT_EQ(view->PharmacyID, other_.String());
  }

  const tenant::ID other_ = FreshTenant();
  CandidateRequest theirs_;
};

TEST_F(TwoPharmacies, OnceBoundTheServerApprovesNoCandidateOfAnotherPharmacy) {
  ASSERT_TRUE(pairing_->Redeem(Context(), approved("kasse-a", 'a')));
  // The token and the candidate are both good; what refuses is the binding made since, which names
  // another pharmacy.
  EXPECT_EQ(codeOf(pairing_->Approve(Context(), token_, theirs_.ID)), "authz.forbidden");
  auto polled = pairing_->Poll(Context(), theirs_.ID, theirs_.PollSecret);
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_FALSE(polled->Challenge) << "no challenge was issued";
}

TEST_F(TwoPharmacies, ABindingMadeWhileARedemptionSignsInRefusesItsOtherPharmacy) {
  // Approved while the server is unbound, since after the binding the approval itself would be
  // refused and the redemption would never get as far as the sign-in.
  ASSERT_FALSE(pairing_->Approve(Context(), token_, theirs_.ID));
  const CandidateRequest ours = approved("kasse-a", 'a');
  // While the other pharmacy's user signs in, the server is bound to this one.
  std::optional<Result<networkpairing::Device>> binding;
  bool started = false;
  // The outer redemption builds its client and lands here, and the inner redemption builds one too
  // and lands here again. The flag is set before the inner call; without it the hook would call
  // itself without end.
  onBuild_ = [&] {
    if (!std::exchange(started, true)) binding.emplace(pairing_->Redeem(Context(), ours));
  };
  auto refused = pairing_->Redeem(Context(), theirs_);
  // The refusal proves something only if the inner redemption ran and succeeded, so that is
  // checked first.
  ASSERT_TRUE(binding && *binding) << (binding ? binding->error().Text() : "the binding redemption never ran");
  ASSERT_FALSE(refused) << "redeemed into " << refused->ID;
  // The commit's refusal rolls the enrollment back and comes out as the enrollment's own marker.
  EXPECT_EQ(codeOf(refused), "internal.unavailable") << refused.error().Text();
  EXPECT_FALSE(lookup(other_, "kasse-b")) << "nothing enrolled for the other pharmacy";
  auto bound = StoreReadRepository(store_).LoadBound(Context());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->first.Tenant, tenant_);
}

TEST_F(PairingFlow, ARedemptionWhoseCandidateGotAnotherChallengeMeanwhileIsRefused) {
  const CandidateRequest r = approved();
  // While the user signs in, the candidate's challenge is replaced by a newer one.
  bool replaced = false;
  onBuild_ = [&] {
    // Only the first build replaces the challenge; a later build leaves the store alone.
    if (std::exchange(replaced, true)) return;
    auto registry = networkpairing::Registry::New(
        store_, [this] { return now_.load(); }, rand::SystemSource());
    ASSERT_TRUE(registry) << registry.error().Text();
    // The newer challenge is a genuine one for the same pharmacy. The refusal therefore comes from
    // the candidate no longer holding the challenge this redemption began with, not from a bad
    // challenge.
    auto newer = (*registry)->Issue(Context(), tenant_);
    ASSERT_TRUE(newer) << newer.error().Text();
    // Reads, changes and saves the pool in one transaction, so a failure at any step leaves the
    // stored candidate as it was.
    Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
      auto pool = readPairingPool(Context(), tx);
      if (!pool) return pool.error();
      storedCandidate* c = findCandidate(*pool, r.ID);
      if (c == nullptr) return errors::New("the candidate is gone");
      c->Challenge = *newer;
      return savePairingPool(Context(), tx, *pool);
    });
    ASSERT_FALSE(err) << err.Text();
  };
  auto redeemed = pairing_->Redeem(Context(), r);
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(redeemed) << "enrolled under generation " << redeemed->EnrollmentGeneration;
  EXPECT_EQ(codeOf(redeemed), "internal.unavailable") << redeemed.error().Text();
  // No device remains under either the old or the new challenge.
  EXPECT_FALSE(lookup(tenant_, "kasse-1"));
}

// A gate whose wait ends because the context ends.
class endingGate final : public DataGate {
 public:
  explicit endingGate(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Cancels first and reads the context's error second; the other way round there would be no
  // error to return yet. This holds only when the cancel function belongs to the context that is
  // passed in or to a parent of it.
  Result<std::function<void()>> Acquire(const Context& ctx) override {
    cancel_();
    return Fail(ctx.Err());
  }
  Result<std::function<void()>> Read(const Context& ctx) override { return Acquire(ctx); }
  Error Retrieve(const Context&, const std::function<Error(const Context&)>&) override { return Error(); }

 private:
  CancelFunc cancel_;
};

TEST_F(PairingFlow, AContextEndingAtTheGateChangesNothing) {
  CandidateRequest r = approved();
  const std::string before = storedPool();
  auto [ctx, cancel] = WithCancel(Context());
  // The gate gets the cancel function of the very context that Redeem runs with, so the
  // cancellation happens during the wait and not before the call.
  pairing_->SetDataGate(std::make_shared<endingGate>(cancel));
  auto redeemed = pairing_->Redeem(ctx, r);
  ASSERT_FALSE(redeemed);
  EXPECT_TRUE(errors::Is(redeemed.error(), kCanceled)) << redeemed.error().Text();
  // The payload is identical, so the candidate is not marked as consumed. With no device and no
  // binding either, Redeem has written nothing lasting by the time it waits at the gate.
  EXPECT_EQ(storedPool(), before);
  EXPECT_FALSE(lookup(tenant_, "kasse-1"));
  auto bound = StoreReadRepository(store_).LoadBound(Context());
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->second);
}

TEST_F(PairingFlow, AClockBehindTheMarkBlocksPairingUntilTheAdministratorResetsIt) {
  CandidateRequest r = request();
  ASSERT_TRUE(pairing_->Prepare(Context(), r));
  // Prepare ran at kStart, so that reading is now the stored mark; PairingClock confirms it below.
  const time::Time mark = kStart;
  auto logs = std::make_shared<log::Recorder>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(logs));
  // Puts the default logger back in its destructor, so it is restored even when a failed ASSERT
  // leaves the test early.
  struct restore {
    log::Logger l;
    ~restore() { log::SetDefault(l); }
  } restoreLogs{previous};

  // From the smallest step a Duration can hold to a full year: there is no tolerance for a clock
  // that is slightly behind.
  for (time::Duration behind :
       {time::Duration(1), time::Duration(std::chrono::seconds(601)), time::Duration(std::chrono::hours(24 * 365))}) {
    SCOPED_TRACE(behind.count());
    build();  // a fresh service: one warning each
    logs->records.clear();
    now_ = mark - behind;
    const std::string before = storedPool();
    EXPECT_EQ(codeOf(pairing_->CandidateWindow(Context())), "internal.unavailable");
    EXPECT_EQ(codeOf(pairing_->Approve(Context(), token_, r.ID)), "internal.unavailable");
    EXPECT_EQ(codeOf(pairing_->Poll(Context(), r.ID, r.PollSecret)), "internal.unavailable");
    EXPECT_EQ(storedPool(), before);
    // Three refused calls give one warning, so a workstation that keeps polling does not flood the
    // log.
    ASSERT_EQ(logs->Count(), 1u);
    EXPECT_NE(logs->records[0].message.find("administrator resets it"), std::string::npos);

    // Reading the clock state still works while pairing is blocked; the administrator needs the
    // mark shown here to reset it.
    auto clock = pairing_->PairingClock(Context(), token_);
    ASSERT_TRUE(clock) << clock.error().Text();
    EXPECT_TRUE(clock->Behind);
    EXPECT_EQ(clock->HighWater, mark);
    EXPECT_EQ(clock->ServerTime, mark - behind);
  }

  // The caller must name the exact mark that is stored. One step off is a conflict, so a reset
  // based on an outdated view does not go through.
  EXPECT_EQ(codeOf(pairing_->ResetPairingClock(Context(), token_, mark + time::Duration(1))), "resource.conflict");
  EXPECT_EQ(codeOf(pairing_->ResetPairingClock(Context(), "not-a-token", mark)), "auth.required");
  const std::string untouched = storedPool();
  ASSERT_FALSE(pairing_->ResetPairingClock(Context(), token_, mark));
  EXPECT_NE(storedPool(), untouched);
  auto reset = pool();
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_TRUE(reset->Candidates && reset->Candidates->empty());
  // The mark goes back to the current reading, here 365 days before kStart. The candidates are
  // dropped with it, as their expiry times were set by the old clock.
  EXPECT_EQ(reset->HighWater, now_.load());
  EXPECT_EQ(reset->Origin, accounts_.BaseURL());
  EXPECT_FALSE(reset->Bound);
  EXPECT_TRUE(pairing_->CandidateWindow(Context()));
  // The mark named here is the right one, so the conflict has another cause: a reset is refused
  // once the clock has caught up with the mark.
  EXPECT_EQ(codeOf(pairing_->ResetPairingClock(Context(), token_, reset->HighWater)), "resource.conflict")
      << "the clock is not behind";
}

TEST_F(PairingFlow, TheDemonstrationInstallationPairsWithoutTheAccountService) {
  // Turns the installation into a demonstration one: the old configuration goes, the setup is
  // completed as a demo, and a matching configuration is stored.
  remove(tenant::PlatformScope, store::kSettings, std::string(kManagementID));
  setup::Config demo;
  demo.Demo = true;
  demo.Language = "de";
  ASSERT_FALSE(setup::NewRepository(store_)->Complete(Context(), demo));
  Configuration c;
  c.Demo = true;
  c.Language = "de";
  c.CompletedAt = smtest::kCreated;
  seedConfiguration(c);

  // The pharmacy is the fixed demo tenant, so the fixture's own tenant id goes into the device and
  // instance ids to keep them apart from those of other runs.
  const std::string device = "demo-" + tenant_.String();
  CandidateRequest r = request(device, 'd');
  r.Device.InstanceID = "inst-" + tenant_.String();
  // The demo address with an empty password is enough here, as no account service checks it.
  r.User = {std::string(setup::kDemoEmail), "", ""};
  auto view = pairing_->Prepare(Context(), r);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->PharmacyID, "demo");
  EXPECT_EQ(view->PharmacyName, "Demo-Apotheke");
  ASSERT_FALSE(pairing_->Approve(Context(), token_, r.ID));
  auto enrolled = pairing_->Redeem(Context(), r);
  ASSERT_TRUE(enrolled) << enrolled.error().Text();
  EXPECT_EQ(builds_.load(), 0) << "no account-service client";
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kBindingID))
      << "a demonstration installation writes no binding";
  auto bound = StoreReadRepository(store_).LoadBound(Context());
  ASSERT_TRUE(bound) << bound.error().Text();
  // The tenant comes out as the demo tenant although no binding document exists, so code that asks
  // for the bound pharmacy works the same way.
  EXPECT_EQ(bound->first.Tenant, tenant::Demo());
}

// ---- the first binding alone ----

class FirstBinding : public smtest::BoundTest {
 protected:
  storedCandidate pharmacyCandidate() const {
    storedCandidate c = smtest::candidate("1");
    c.Tenant = tenant_.String();
    return c;
  }
  // Runs the first binding in its own transaction. A returned error rolls back what was written
  // before it, which the test below relies on.
  Error bind() {
    return store_->InTx(Context(), [&](store::Store& tx) -> Error {
      return firstBinding(Context(), tx, smtest::kOrigin, smtest::pharmacyConfiguration(), pharmacyCandidate());
    });
  }
};

TEST_F(FirstBinding, AnExistingBindingOrSettingsDocumentChangesNothing) {
  // The staged order shows whether a refused binding has already moved data.
  Seed(smtest::staging(), store::kOrderCache, "order-1", "{}");
  seedRecord(kBindingID, record());
  const Error refused = bind();
  // Either store error is accepted: both say that a binding was already there, and which one comes
  // depends on how the store notices it.
  EXPECT_TRUE(errors::Is(refused, store::kErrVersionConflict) || errors::Is(refused, store::kErrAlreadyExists))
      << refused.Text();
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant_, store::kSettings, "settings"));
  EXPECT_TRUE(store_->Documents().Get(Context(), smtest::staging(), store::kOrderCache, "order-1"));

  // With the binding gone, only the existing settings document can stand in the way.
  remove(tenant::PlatformScope, store::kSettings, std::string(kBindingID));
  Seed(tenant_, store::kSettings, "settings", "{}");
  // Settings already stored for the pharmacy are not overwritten. The binding must be missing
  // afterwards too, or the server would be bound to a pharmacy whose data was never moved in.
  EXPECT_EQ(codeOf(bind()), "resource.conflict");
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kBindingID));
  EXPECT_EQ(store_->Documents().Get(Context(), tenant_, store::kSettings, "settings")->Payload, "{}");
  EXPECT_TRUE(store_->Documents().Get(Context(), smtest::staging(), store::kOrderCache, "order-1"));
}

}  // namespace
}  // namespace veltrano::servermanagement
