#include "server/app/accounts/account_roster.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/app/services/workflow_settings.h"
#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using accountservice::accountservicetest::FakeAccount;
using accountservice::accountservicetest::FakeService;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// ---- the gate ----

// Waits until the gate has woken the roster cycle and takes that signal.
void awaitWake(staffRosterGate& gate) {
  std::promise<void> woken;
  auto signalled = woken.get_future();
  if (!gate.wakeups()->arm([&woken] { woken.set_value(); })) signalled.wait();
  gate.wakeups()->disarm();
  (void)gate.wakeups()->take();
}

TEST(StaffRosterGate, TheFirstAwaitWakesTheCycleAndGetsTheFinishedAttempt) {
  staffRosterGate gate;
  gate.arm();
  auto waiting = std::async(std::launch::async, [&] { return gate.await(Context(), kPharmacy); });
  awaitWake(gate);
  gate.finished(kPharmacy, Error());
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(gate.await(Context(), kPharmacy)) << "a finished attempt answers at once";
  EXPECT_FALSE(gate.wakeups()->take()) << "no wake for a finished attempt";
}

TEST(StaffRosterGate, AStageThatEndsFirstFailsAndALaterAwaitFailsAtOnceWithoutWaking) {
  staffRosterGate gate;
  gate.arm();
  auto [stage, endStage] = WithCancel(Context());
  auto waiting = std::async(std::launch::async, [&, ctx = stage] { return gate.await(ctx, kPharmacy); });
  awaitWake(gate);
  endStage();  // the stage's 30 s ran out while the first pass still runs
  const Error ended = waiting.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.Text(), "staff roster has not run yet");

  const Error again = gate.await(Context(), kPharmacy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "staff roster has not run yet");
  EXPECT_FALSE(gate.wakeups()->take()) << "the attempt was already waited for";

  gate.finished(kPharmacy, Error());
  EXPECT_FALSE(gate.await(Context(), kPharmacy));
}

TEST(StaffRosterGate, AFailedPassIsAnsweredUntilAPassSucceeds) {
  staffRosterGate gate;
  gate.arm();
  const Error refused = apperr::New("internal.unavailable");
  gate.finished(kPharmacy, refused);
  EXPECT_EQ(gate.await(Context(), kPharmacy), refused);
  EXPECT_EQ(gate.await(Context(), kPharmacy), refused);
  gate.finished(kPharmacy, Error());
  EXPECT_FALSE(gate.await(Context(), kPharmacy));
}

TEST(StaffRosterGate, OnlyAnArmedGateWaitsAndNeverForTheReservedPharmacies) {
  staffRosterGate gate;
  EXPECT_FALSE(gate.waitsFor(kPharmacy));
  gate.arm();
  EXPECT_TRUE(gate.isArmed());
  EXPECT_TRUE(gate.waitsFor(kPharmacy));
  EXPECT_FALSE(gate.waitsFor(tenant::Demo()));
  EXPECT_FALSE(gate.waitsFor(tenant::ParseStored("zerediva-staging").value()));
}

TEST(StaffRosterGate, AFinishedPassKeepsTheWakeOfAnotherWaitingPharmacyAndDropsAStaleOne) {
  staffRosterGate gate;
  gate.arm();
  const tenant::ID other = tenant::MustParse("apotheke-sued");
  auto [ctx, cancel] = WithCancel(Context());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return gate.await(c, kPharmacy); });
  // Wait for the signal without taking it.
  std::promise<void> woken;
  auto signalled = woken.get_future();
  const bool pending = gate.wakeups()->arm([&woken] { woken.set_value(); });
  if (!pending) signalled.wait();
  gate.wakeups()->disarm();
  gate.wakeups()->Send();  // pending again, as it would be for the cycle

  gate.finished(other, Error());
  EXPECT_TRUE(gate.wakeups()->take()) << "kept for the pharmacy still waiting";
  gate.wakeups()->Send();
  gate.finished(kPharmacy, Error());
  EXPECT_FALSE(gate.wakeups()->take()) << "nobody waits any more";
  EXPECT_FALSE(waiting.get());
  cancel();
}

// ---- the roster on the store ----

class fakeBound final : public servermanagement::ReadRepository {
 public:
  std::optional<servermanagement::BoundInstallation> binding;
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    if (!binding) return std::pair{servermanagement::BoundInstallation{}, false};
    return std::pair{*binding, true};
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
};

// The settings service as the roster cache.
class settingsRoster final : public accountRosterCache {
 public:
  explicit settingsRoster(std::shared_ptr<settings::Service> s) : s_(std::move(s)) {}
  Result<std::vector<settings::RosterEntry>> Roster(const Context& ctx, const tenant::ID& pharmacy) override {
    return s_->Roster(ctx, pharmacy);
  }
  Error ReconcileAccounts(const Context& ctx, const tenant::ID& pharmacy,
                          const std::vector<settings::RosterEntry>& expected,
                          const std::vector<settings::RosterEntry>& fetched) override {
    return s_->ReconcileAccounts(ctx, pharmacy, expected, fetched);
  }

 private:
  std::shared_ptr<settings::Service> s_;
};

// The enrollment's sign-in of the pairing user.
class pairingUser final : public networkenrollment::Accounts {
 public:
  explicit pairingUser(tenant::ID t) : t_(std::move(t)) {}
  Error ChangePassword(const Context&, const signin::PasswordChange&) override { return Error(); }
  Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<signin::Result> Probe(const Context&, const setup::AccountInstance&, const signin::Credentials&) override {
    return Fail(errors::New("unused"));
  }
  Result<signin::Identity> Reauthenticate(const Context&, const signin::Reauthentication&) override {
    return Fail(errors::New("unused"));
  }
  Result<signin::Result> SignIn(const Context&, const signin::Credentials&) override {
    signin::Result r;
    r.Account.UserID = "u-pairing";
    r.Account.PharmacyID = t_.String();
    return r;
  }

 private:
  tenant::ID t_;
};

class RosterOnTheStore : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_ = settings::NewService(std::make_shared<settingsDocuments>(repository::settings::New(store_)));
    bound_->binding = servermanagement::BoundInstallation{tenant_, "Apotheke Nord", service_.BaseURL(), "de", false};
    identity_ = std::make_shared<installationIdentitySource>(true, nullptr, bound_, nullptr);
    build_ = [this](const accountservice::Config& c) -> Result<std::shared_ptr<accountservice::Client>> {
      // The fake knows one instance with a secret of its own form; everything else comes from the caller.
      EXPECT_EQ(c.BaseURL, service_.BaseURL());
      built_.push_back(c.InstanceID + "/" + c.Hostname);
      accountservice::Config cfg = service_.ClientConfig();
      cfg.InstanceID = c.InstanceID;
      return accountservice::New(cfg);
    };
  }

  // A workstation enrolled with credentials, optionally revoked afterwards.
  networkpairing::Device enroll(const std::string& id, const std::string& instance, bool revoke = false) {
    auto registry = networkpairing::Registry::New(store_, time::Now, rand::SystemSource());
    EXPECT_TRUE(registry);
    auto challenge = (*registry)->Issue(Context(), tenant_);
    EXPECT_TRUE(challenge);
    auto enrollment = networkenrollment::Service::New(
        store_, time::Now, rand::SystemSource(),
        [this](const tenant::ID&, const networkpairing::Device&,
               std::string) -> Result<std::shared_ptr<networkenrollment::Accounts>> {
          return std::shared_ptr<networkenrollment::Accounts>(std::make_shared<pairingUser>(tenant_));
        });
    EXPECT_TRUE(enrollment);
    networkenrollment::Request req;
    req.ChallengeID = challenge->ID;
    req.Code = challenge->Code;
    req.Bearer = codec::Base64URLEncode(std::string(31, 'b') + id.back());
    req.Device = {"", id, instance, "Kasse " + id, {}, std::nullopt};
    req.Secret = std::string(32, '\x09');
    req.User = {"apo@example.de", "pw", ""};
    auto device = (*enrollment)->Redeem(Context(), tenant_, req);
    EXPECT_TRUE(device) << device.error().Text();
    if (revoke) EXPECT_FALSE((*registry)->Revoke(Context(), tenant_, id));
    return device ? *device : networkpairing::Device{};
  }
  // A paired workstation without enrollment credentials: its access cannot be built.
  void pairWithoutCredentials(const std::string& id) {
    auto registry = networkpairing::Registry::New(store_, time::Now, rand::SystemSource());
    auto challenge = (*registry)->Issue(Context(), tenant_);
    ASSERT_TRUE(challenge);
    networkpairing::Device binding{"", id, "instance-" + id, "Kasse " + id, {}, std::nullopt};
    auto device = (*registry)->Redeem(Context(), tenant_, challenge->ID, challenge->Code, binding,
                                      codec::Base64URLEncode(std::string(31, 'c') + id.back()));
    ASSERT_TRUE(device) << device.error().Text();
  }

  accountRosterRefresh refreshOver(accountDirectories directories) {
    accountRosterRefresh r;
    r.cache = std::make_shared<settingsRoster>(settings_);
    r.directories = [directories](const Context&, const tenant::ID&) -> Result<accountDirectories> {
      return directories;
    };
    r.observed = [this](const Context& ctx, const tenant::ID& pharmacy) { return status_->record(ctx, pharmacy); };
    return r;
  }
  Result<store::Record> rosterRecord() {
    return store_->Documents().Get(Context(), tenant_, store::kSettings, kAccountRosterSyncID);
  }

  FakeService service_;
  std::shared_ptr<settings::Service> settings_;
  std::shared_ptr<fakeBound> bound_ = std::make_shared<fakeBound>();
  std::shared_ptr<installationIdentitySource> identity_;
  workstationClientBuilder build_;
  std::vector<std::string> built_;
  std::shared_ptr<time::FakeClock> clock_ =
      std::make_shared<time::FakeClock>(time::Date(2026, 3, 5, 14, 7, 9, 123456789).WithOffset(3600));
  std::shared_ptr<accountRosterStatus> status_ = nullptr;
};

TEST_F(RosterOnTheStore, PairedAccountsSkipRevokedWorkstationsAndCollectTheOnesThatCannotBeBuilt) {
  enroll("kasse-1", "instance-1");
  enroll("kasse-2", "instance-2", /*revoke=*/true);
  pairWithoutCredentials("kasse-3");

  auto paired = pairedWorkstationAccounts(Context(), store_, identity_.get(), build_, tenant_);
  ASSERT_TRUE(paired) << paired.error().Text();
  ASSERT_EQ(paired->accounts.size(), 1u);
  EXPECT_EQ(paired->failures.size(), 1u);
  EXPECT_EQ(built_, std::vector<std::string>{"instance-1/Kasse kasse-1"}) << "the revoked workstation is not asked";

  // The access is the real one: the log batch reaches the account service as instance-1.
  const std::vector<accountwire::LogLine> lines{
      {"", "veltrano", accountwire::NewTime(time::Date(2026, 3, 1, 9)), "hello"}};
  Error shared = askEachWorkstation<logShareAccount>(Context(), paired->accounts, [&](logShareAccount& a) {
    auto n = a.ShareLogs(Context(), tenant_, lines);
    return n ? Error() : n.error();
  });
  EXPECT_FALSE(shared) << shared.Text();
  EXPECT_EQ(service_.Hits(std::string(accountservice::kRouteServerLogs)), 1);
}

TEST_F(RosterOnTheStore, PairedAccountsNeedTheBoundPharmacyOfARealInstallation) {
  const std::string unavailable = "networkenrollment: credentials unavailable";
  auto other = pairedWorkstationAccounts(Context(), store_, identity_.get(), build_, kPharmacy);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), unavailable);

  auto unbound = std::make_shared<fakeBound>();
  installationIdentitySource none(true, nullptr, unbound, nullptr);
  EXPECT_EQ(pairedWorkstationAccounts(Context(), store_, &none, build_, tenant_).error().Text(), unavailable);

  auto demo = std::make_shared<fakeBound>();
  demo->binding = servermanagement::BoundInstallation{tenant::Demo(), "Demo", service_.BaseURL(), "de", true};
  installationIdentitySource demoSource(true, nullptr, demo, nullptr);
  EXPECT_EQ(pairedWorkstationAccounts(Context(), store_, &demoSource, build_, tenant::Demo()).error().Text(),
            unavailable);
}

TEST_F(RosterOnTheStore, ARefreshReconcilesTheCachedRosterWithTheServiceAndRecordsTheFetch) {
  status_ = std::make_shared<accountRosterStatus>(store_, clock_);
  enroll("kasse-1", "instance-1");
  service_.AddAccount(
      FakeAccount{"anna@apo.example", "pw", "pharmacyUser", "u-anna", tenant_.String(), "admin", "anna", "Anna Apo"});
  service_.AddAccount(
      FakeAccount{"ben@apo.example", "pw", "pharmacyUser", "u-ben", tenant_.String(), "staff", "ben", "Ben Apo"});
  ASSERT_FALSE(settings_->RecordAccount(Context(), tenant_, {"u-anna", "Anna", "anna", "admin", true}));
  ASSERT_FALSE(settings_->RecordAccount(Context(), tenant_, {"u-gone", "Gone", "gone", "staff", true}));

  auto paired = pairedWorkstationAccounts(Context(), store_, identity_.get(), build_, tenant_);
  ASSERT_TRUE(paired);
  accountDirectories directories;
  for (const auto& a : paired->accounts) directories.push_back(workstationDirectoryOf(a));
  ASSERT_FALSE(refreshOver(directories).refresh(Context(), tenant_));

  auto roster = settings_->Roster(Context(), tenant_);
  ASSERT_TRUE(roster);
  const std::vector<settings::RosterEntry> want{
      {"u-anna", "Anna Apo", "anna@apo.example", "admin", true},
      {"u-gone", "Gone", "gone", "staff", false},
      {"u-ben", "Ben Apo", "ben@apo.example", "staff", true},
  };
  EXPECT_EQ(*roster, want);
  auto record = rosterRecord();
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->Payload, R"({"fetchedAt":"2026-03-05T15:07:09.123456789+01:00"})");

  // Written again whatever the version.
  clock_->Advance(std::chrono::minutes(1));
  ASSERT_FALSE(status_->record(Context(), tenant_));
  auto parts = status_->Parts(Context(), tenant_);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].Name, "account-roster");
  EXPECT_EQ((*parts)[0].Input.CacheWindow, std::chrono::nanoseconds(1200000000001));
  EXPECT_EQ((*parts)[0].Input.FetchedAt, std::vector<time::Time>{time::Date(2026, 3, 5, 14, 8, 9, 123456789)});
  EXPECT_TRUE((*parts)[0].Input.NextFetchAt.IsZero());
}

// A directory that refuses the listed account ids and answers the others.
class scriptedDirectory final : public httpapi::AccountDirectory {
 public:
  std::vector<std::string> forbidden;
  std::vector<std::string> asked;
  std::vector<accountwire::DirectoryAccount> answer;
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view subject) override {
    asked.emplace_back(subject);
    if (std::find(forbidden.begin(), forbidden.end(), subject) != forbidden.end()) {
      return Fail(apperr::Forbidden("authz.forbidden"));
    }
    return answer;
  }
};

TEST_F(RosterOnTheStore, RefusedActiveAccountsGiveWayToInactiveOnesBeforeTheNextWorkstation) {
  status_ = std::make_shared<accountRosterStatus>(store_, clock_);
  ASSERT_FALSE(settings_->RecordAccount(Context(), tenant_, {"u-old", "Old", "old", "staff", false}));
  ASSERT_FALSE(settings_->RecordAccount(Context(), tenant_, {"u-a", "A", "a", "admin", true}));
  (void)settings_->RecordAccount(Context(), tenant_, {"  ", "Blank", "blank", "staff", true});
  auto first = std::make_shared<scriptedDirectory>();
  first->forbidden = {"u-a", "u-old"};
  auto second = std::make_shared<scriptedDirectory>();
  second->answer = {{"u-a", "a", "A", "admin", true}, {"u-a", "a2", "A2", "admin", true}};  // a duplicate id

  const Error refused = refreshOver({first, second}).refresh(Context(), tenant_);
  EXPECT_EQ(first->asked, (std::vector<std::string>{"u-a", "u-old"}));
  EXPECT_EQ(second->asked, std::vector<std::string>{"u-a"});
  ASSERT_TRUE(refused) << "the settings service refuses a directory with a repeated id";
  EXPECT_FALSE(rosterRecord()) << "nothing is recorded for a failed attempt";

  auto before = settings_->Roster(Context(), tenant_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 2u) << "the cached roster stays as it was";
}

TEST_F(RosterOnTheStore, NothingIsAskedForAnEmptyRosterOrTheDemonstrationPharmacy) {
  status_ = std::make_shared<accountRosterStatus>(store_, clock_);
  auto directory = std::make_shared<scriptedDirectory>();
  accountRosterRefresh refresh = refreshOver({directory});
  std::vector<std::string> attempts;
  refresh.attempted = [&](const tenant::ID& pharmacy, const Error&) { attempts.push_back(pharmacy.String()); };

  EXPECT_FALSE(refresh.run(Context(), tenant_));
  EXPECT_FALSE(refresh.run(Context(), tenant::Demo()));
  EXPECT_TRUE(directory->asked.empty());
  EXPECT_FALSE(rosterRecord());
  EXPECT_EQ(attempts, std::vector<std::string>{tenant_.String()}) << "no attempt is reported for demo";

  auto parts = status_->Parts(Context(), tenant_);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_TRUE((*parts)[0].Input.FetchedAt.empty());
  for (const auto& reserved : {tenant::Demo(), tenant::ParseStored("zerediva-staging").value()}) {
    auto none = status_->Parts(Context(), reserved);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << reserved;
  }
}

}  // namespace
}  // namespace veltrano::app

namespace veltrano::app {
namespace {

// The settings service of the options, keeping the roster as the real one does.
class rosterSettings final : public httpapi::SettingsService, public accountRosterCache {
 public:
  explicit rosterSettings(std::shared_ptr<settings::Service> s) : s_(std::move(s)), roster_(s_) {}
  Result<settings::Settings> Load(const Context& ctx, const tenant::ID& t) override { return s_->Load(ctx, t); }
  Result<settings::Settings> Patch(const Context& ctx, const tenant::ID& t, std::string_view patch) override {
    return s_->Patch(ctx, t, patch);
  }
  Result<std::vector<settings::RosterEntry>> Roster(const Context& ctx, const tenant::ID& pharmacy) override {
    return roster_.Roster(ctx, pharmacy);
  }
  Error ReconcileAccounts(const Context& ctx, const tenant::ID& pharmacy,
                          const std::vector<settings::RosterEntry>& expected,
                          const std::vector<settings::RosterEntry>& fetched) override {
    return roster_.ReconcileAccounts(ctx, pharmacy, expected, fetched);
  }

 private:
  std::shared_ptr<settings::Service> s_;
  settingsRoster roster_;
};

TEST_F(RosterOnTheStore, TheBuiltCycleArmsTheGateAndItsFirstPassEndsTheStagesWait) {
  auto gate = std::make_shared<staffRosterGate>();
  httpapi::Options options;
  EXPECT_FALSE(buildAccountRosterCycle(store_, options, build_, gate)) << "no settings service keeps the roster";
  EXPECT_FALSE(gate->isArmed());
  EXPECT_FALSE(options.ServerAdditionalSync);

  options.Domains.Settings.Service = std::make_shared<rosterSettings>(settings_);
  options.SetupServer = true;
  options.SetupStateReader = std::make_shared<installationIdentitySource>(false, nullptr, nullptr, nullptr);
  EXPECT_FALSE(buildAccountRosterCycle(store_, options, build_, gate)) << "the set-up server needs its native identity";
  EXPECT_FALSE(gate->isArmed());

  options.SetupStateReader = identity_;
  auto cycle = buildAccountRosterCycle(store_, options, build_, gate);
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(gate->isArmed());
  auto status = std::dynamic_pointer_cast<accountRosterStatus>(options.ServerAdditionalSync);
  ASSERT_TRUE(status);

  enroll("kasse-1", "instance-1");
  service_.AddAccount(
      FakeAccount{"anna@apo.example", "pw", "pharmacyUser", "u-anna", tenant_.String(), "admin", "anna", "Anna Apo"});
  ASSERT_FALSE(settings_->RecordAccount(Context(), tenant_, {"u-anna", "Anna", "anna", "admin", true}));
  auto [ctx, stop] = WithCancel(Context());
  cycle->start(ctx);
  EXPECT_FALSE(gate->await(Context(), tenant_));
  stop();
  cycle->wait();

  EXPECT_TRUE(rosterRecord()) << "the pass recorded its fetch";
  auto parts = status->Parts(Context(), tenant_);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].Input.FetchedAt.size(), 1u);
  EXPECT_FALSE((*parts)[0].Input.NextFetchAt.IsZero()) << "the cycle's planned pass is shown";
}

}  // namespace
}  // namespace veltrano::app
