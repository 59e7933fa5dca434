/*
 * Tests the report pass against fakes and the cycle builders against a fake binding and a migrated
 * store. The fake accounts write their names into one shared list and the fake sink keeps the
 * answers it was given, so a test reads from these who was asked, in which order, and where the
 * pass stopped. The later tests check the cycles' settings, the pharmacies they run for, and which
 * cycles exist for a given update service, store and registry.
 */
#include "server/app/administration/server_report.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kP = tenant::MustParse("apotheke-west");

Error forbidden() { return apperr::Forbidden("authz.forbidden"); }
// One static error is handed out each time, so errors::Is can match what the pass returns against
// the error the account gave.
Error unreachable() {
  static const Error err = errors::New("dial tcp: connection refused");
  return err;
}

// One workstation's account; the report answer and the roster answers are set per test.
struct fakeAccount : networkenrollment::Accounts {
  // The list belongs to the test and is shared by its accounts, so it shows the order across them.
  // It must outlive the account.
  explicit fakeAccount(std::string name, std::vector<std::string>* asked) : name(std::move(name)), asked(asked) {}
  Error ChangePassword(const Context&, const signin::PasswordChange&) override { return unreachable(); }
  Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&, std::string_view) override {
    return Fail(unreachable());
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view user) override {
    asked->push_back(name + ":" + std::string(user));
    auto it = directory.find(std::string(user));
    // A user without an entry, or with an empty error, gets an empty directory instead of a
    // failure.
    if (it != directory.end() && it->second) return Fail(it->second);
    return std::vector<accountwire::DirectoryAccount>{};
  }
  Result<signin::Result> Probe(const Context&, const setup::AccountInstance&, const signin::Credentials&) override {
    return Fail(unreachable());
  }
  Result<signin::Identity> Reauthenticate(const Context&, const signin::Reauthentication&) override {
    return Fail(unreachable());
  }
  Result<signin::Result> SignIn(const Context&, const signin::Credentials&) override { return Fail(unreachable()); }

  std::string name;
  std::vector<std::string>* asked;
  std::map<std::string, Error> directory;
};

// The second base is what makes an account able to report; a plain fakeAccount in the same list
// lacks it and cannot be asked.
struct reportingAccount final : fakeAccount, serverReportAccount {
  using fakeAccount::fakeAccount;
  Result<accountwire::SignedServerReportResponse> ReportServer(const Context&,
                                                               const accountservice::ServerReport& r) override {
    // Logged before the error is looked at, so an account that refuses still counts as asked.
    asked->push_back(name);
    sent = r;
    if (err) return Fail(err);
    accountwire::SignedServerReportResponse answer;
    // The answer carries the account's name as its key id, which lets the sink tell whose answer
    // it received and refuse that one alone.
    answer.keyId = name;
    return answer;
  }
  Error err;
  accountservice::ServerReport sent;
};

struct fakeSink final : scheduleSink {
  void Asked() override { ++asked; }
  Error Receive(const Context&, const tenant::ID&, const accountwire::SignedServerReportResponse& a) override {
    // Noted before the refusal is looked up, so received also lists answers the sink turned down.
    received.push_back(a.keyId);
    auto it = refuse.find(a.keyId);
    return it == refuse.end() ? Error() : it->second;
  }
  Result<accountwire::ServerUpdateState> State(const Context&, const tenant::ID&) override {
    if (stateErr) return Fail(stateErr);
    return accountwire::ServerUpdateState{"s-1", "waiting", ""};
  }
  int asked = 0;
  std::vector<std::string> received;
  std::map<std::string, Error> refuse;
  Error stateErr;
};

// The number goes into the id, instance and name, so a test can tell from "d229" which row came
// through. For a revoked row only the presence of revokedAt matters, not its time.
servermanagement::Client row(int i, bool revoked = false) {
  servermanagement::Client c;
  c.id = "d" + std::to_string(i);
  c.instanceId = "i" + std::to_string(i);
  c.name = "Kasse " + std::to_string(i);
  c.presence = "online";
  if (revoked) c.revokedAt = time::Time::FromUnix(1);
  return c;
}

// Holds what the report's callbacks read. They capture the fixture and look at rows and accounts
// when the pass runs, so a test may change either until then.
struct reportFixture : ::testing::Test {
  // Accounts are asked in the order they are added. An empty error makes the account accept the
  // report.
  std::shared_ptr<reportingAccount> add(std::string name, Error err = Error()) {
    auto a = std::make_shared<reportingAccount>(std::move(name), &asked);
    a->err = std::move(err);
    accounts.push_back(a);
    return a;
  }
  serverReport report() {
    serverReport r;
    r.version = "3.4.0";
    // The fraction of 0.7 seconds is there on purpose: the report must carry the whole second
    // 1700000000.
    r.startedAt = time::Time::FromUnix(1700000000, 700000000);
    r.clients = [this](const Context&) -> Result<std::vector<servermanagement::Client>> { return rows; };
    r.accounts = [this](const Context&, const tenant::ID&) -> Result<std::vector<workstationAccount>> {
      return accounts;
    };
    r.schedules = sink;
    return r;
  }
  std::vector<std::string> asked;
  std::vector<workstationAccount> accounts;
  std::vector<servermanagement::Client> rows{row(1)};
  std::shared_ptr<fakeSink> sink = std::make_shared<fakeSink>();
};

TEST(ReportedClients, LeavesOutRevokedAndKeepsTheFirst200) {
  std::vector<servermanagement::Client> rows;
  // Rows 1, 6, 11 and so on up to 146 are revoked, which makes 30; from row 150 on none is.
  for (int i = 0; i < 250; ++i) rows.push_back(row(i, i % 5 == 1 && i < 150));  // 30 revoked
  auto got = reportedClients(rows);
  ASSERT_EQ(got.size(), 200U);
  EXPECT_EQ(got[0].deviceId, "d0");
  EXPECT_EQ(got[1].deviceId, "d2");
  // 200 unrevoked rows end at row 229 (30 revoked among the first 230).
  EXPECT_EQ(got.back().deviceId, "d229");
}

TEST(ReportedClients, PresenceAndLastSeen) {
  auto a = row(1);
  // Neither "online" nor "offline", so it has to come out as "unknown".
  a.presence = "away";
  auto b = row(2);
  b.presence = "offline";
  // 0.9 seconds past the full second shows that the fraction is cut off, not rounded up.
  b.lastSeenAt = time::Time::FromUnix(1700000000, 900000000);
  auto got = reportedClients({a, b});
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].presence, "unknown");
  auto text = json::Marshal(got[0]);
  ASSERT_TRUE(text);
  // The first row was never given a last-seen time, and the zero value must be written as null.
  EXPECT_NE(text->find("\"lastSeenAt\":null"), std::string::npos) << *text;
  EXPECT_EQ(got[1].presence, "offline");
  EXPECT_EQ(got[1].lastSeenAt.Plain(), time::Time::FromUnix(1700000000));
}

// "a" refuses as forbidden, so "b" is asked and accepts, and the pass ends without reaching "c".
// One pass is noted once, however many accounts it asks.
TEST_F(reportFixture, FirstForbiddenSecondAcceptedThirdNotAsked) {
  add("a", forbidden());
  add("b");
  add("c");
  EXPECT_FALSE(report().run(Context::Background(), kP));
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sink->received, (std::vector<std::string>{"b"}));
  EXPECT_EQ(sink->asked, 1);
  // The cast holds because add puts only reportingAccount objects into the list.
  auto& sent = static_cast<reportingAccount&>(*accounts[1]).sent;
  EXPECT_EQ(sent.PharmacyID, "apotheke-west");
  EXPECT_EQ(sent.ServerVersion, "3.4.0");
  EXPECT_EQ(sent.StartedAt.Plain(), time::Time::FromUnix(1700000000));
  EXPECT_EQ(sent.Update.scheduleId, "s-1");
  ASSERT_EQ(sent.Clients.size(), 1U);
}

// "b" would have accepted, but an error other than forbidden stops the pass at "a". The pass is
// noted all the same.
TEST_F(reportFixture, UnreachableEndsThePass) {
  add("a", unreachable());
  add("b");
  Error err = report().run(Context::Background(), kP);
  EXPECT_TRUE(errors::Is(err, unreachable())) << err.Text();
  EXPECT_EQ(asked, (std::vector<std::string>{"a"}));
  EXPECT_EQ(sink->asked, 1);
}

// With nobody left to ask, the refusals come back joined, and the code must still be found inside
// the joined error.
TEST_F(reportFixture, AllRefusedJoinsTheRefusals) {
  add("a", forbidden());
  add("b", forbidden());
  Error err = report().run(Context::Background(), kP);
  EXPECT_TRUE(errors::IsJoined(err)) << err.Text();
  EXPECT_TRUE(apperr::HasCode(err, "authz.forbidden"));
}

TEST_F(reportFixture, NoWorkstationIsUnavailable) {
  // Pushed directly, since add would create an account that can report. It is passed over without
  // being asked, which leaves nobody and gives the same error as an empty list.
  accounts.push_back(std::make_shared<fakeAccount>("plain", &asked));  // offers no report
  Error err = report().run(Context::Background(), kP);
  EXPECT_TRUE(apperr::HasCode(err, "internal.unavailable")) << err.Text();
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(sink->asked, 1);
}

// The pass returns before its guard is set up, hence no noted pass, although an accepting account
// is there.
TEST_F(reportFixture, DemoDoesNothing) {
  add("a");
  EXPECT_FALSE(report().run(Context::Background(), tenant::Demo()));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(sink->asked, 0);
}

// Here both accounts answer and the sink refuses. The forbidden refusal of "a" leads on to "b";
// the plain error for "b" ends the pass, so "c" is not asked and the error comes back unjoined.
TEST_F(reportFixture, ReceiveRefusalMovesOnOnlyWhenForbidden) {
  add("a");
  add("b");
  add("c");
  sink->refuse["a"] = forbidden();
  sink->refuse["b"] = errors::New("signature does not verify");
  Error err = report().run(Context::Background(), kP);
  EXPECT_EQ(err.Text(), "signature does not verify");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
}

// The schedule state is read before the accounts, so its failure leaves asked empty, while the
// guard still notes the pass.
TEST_F(reportFixture, FailuresBeforeAskingEndThePassAndStillNoteIt) {
  add("a");
  sink->stateErr = errors::New("schedule store down");
  EXPECT_EQ(report().run(Context::Background(), kP).Text(), "schedule store down");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(sink->asked, 1);
}

// The fixture's callbacks ignore the context, so the stop comes from the loop over the
// workstations, which must check it before the first question.
TEST_F(reportFixture, EndedContextStopsBeforeAsking) {
  add("a");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(report().run(ctx, kP), ctx.Err()));
  EXPECT_TRUE(asked.empty());
}

// Serves as both the binding and the client registry, so one object can be passed for either
// argument.
struct fakeBinding final : servermanagement::ReadRepository, servermanagement::Clients {
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    return std::make_pair(binding, bound);
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
  Result<std::vector<servermanagement::Client>> List(const Context&) override { return rows; }
  servermanagement::BoundInstallation binding;
  bool bound = false;
  std::vector<servermanagement::Client> rows;
};

TEST(ReportCycles, SettingsAndTheBoundPharmacy) {
  auto binding = std::make_shared<fakeBinding>();
  auto identity = std::make_shared<installationIdentitySource>(true, nullptr, binding, nullptr);
  // The missing registry is the fourth argument; without it no cycle is built.
  EXPECT_FALSE(buildServerReportCycle(nullptr, identity, nullptr, nullptr, time::Time::FromUnix(5), nullptr));

  // A null store and client builder will do, because they are only captured here and the pass
  // itself is not run.
  auto cycle = buildServerReportCycle(nullptr, identity, nullptr, binding, time::Time::FromUnix(5), nullptr);
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->Task, "server report");
  EXPECT_EQ(cycle->Interval, std::chrono::seconds(60));
  EXPECT_EQ(cycle->Timeout, std::chrono::seconds(30));
  EXPECT_TRUE(cycle->StartImmediately);
  EXPECT_FALSE(cycle->StartToStart);
  EXPECT_FALSE(cycle->RetryFailedSoon);

  // An unbound installation is an empty list and not an error, so the cycle has nothing to do but
  // does not fail.
  auto none = cycle->Pharmacies(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  binding->bound = true;
  binding->binding.Tenant = tenant::Demo();
  binding->binding.Demo = true;
  // Bound this time, but a demonstration installation still gives no pharmacy.
  auto demo = cycle->Pharmacies(Context::Background());
  ASSERT_TRUE(demo);
  EXPECT_TRUE(demo->empty());

  // A running server never switches pharmacy, so the bound installation is a fresh start.
  binding->binding.Tenant = kP;
  binding->binding.Demo = false;
  // Builds a new identity source as well, since the first one has already answered for the
  // demonstration installation.
  auto restarted =
      buildServerReportCycle(nullptr, std::make_shared<installationIdentitySource>(true, nullptr, binding, nullptr),
                             nullptr, binding, time::Time::FromUnix(5), nullptr);
  ASSERT_TRUE(restarted);
  auto bound = restarted->Pharmacies(Context::Background());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(*bound, std::vector<tenant::ID>{kP});
  ASSERT_TRUE(cycle->Refresh);
  // The options must also be accepted by the cycle that will run them.
  EXPECT_TRUE(newPeriodicCycle(*cycle));

  // Only the settings are looked at, so the scheduled updates can do without a store, an update
  // service and a clock.
  auto updates = buildScheduledUpdateCycle(
      identity, std::make_shared<scheduledUpdates>(nullptr, nullptr, "3.4.0", nullptr, [] { return true; }));
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->Task, "scheduled update");
  EXPECT_EQ(updates->Interval, std::chrono::seconds(60));
  EXPECT_EQ(updates->Timeout, std::chrono::hours(2));
  EXPECT_TRUE(updates->StartImmediately);
  EXPECT_FALSE(updates->StartToStart);
  EXPECT_FALSE(updates->RetryFailedSoon);
  EXPECT_FALSE(buildScheduledUpdateCycle(identity, nullptr));
}

// Runs buildNativeServerReporting on a migrated store, with options that describe a set-up server
// whose state reader is a native identity over binding_.
class NativeReporting : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp does not leave this method by itself, so it must
    // return before using tenant_.
    if (IsSkipped() || HasFatalFailure()) return;
    options_.SetupServer = true;
    options_.SetupStateReader = std::make_shared<installationIdentitySource>(true, nullptr, binding_, nullptr);
    dir_ = std::filesystem::temp_directory_path() / ("vt-reporting-" + tenant_.String());
  }
  void TearDown() override {
    // remove_all accepts a folder that does not exist, so tests that never create it need no
    // special case.
    std::filesystem::remove_all(dir_);
    AppStoreTest::TearDown();
  }
  // An update service that is enabled only with a source, a 32-byte key and a store folder.
  std::shared_ptr<updateService> service(bool enabled) {
    updateSettings s;
    s.running = "1.8.0";
    if (enabled) {
      s.key = std::string(32, 'k');
      s.source = updates::NewSource("https://127.0.0.1:9/dl", s.key).value();
      s.dir = dir_.string();
    }
    return std::make_shared<updateService>(Context::Background(), std::move(s));
  }
  // The null client builder makes the function fall back to its default. With registry false the
  // clients are missing while the binding in options_ stays, so the two can be varied apart.
  nativeServerReporting build(std::shared_ptr<store::Store> st, std::shared_ptr<updateService> updates,
                              bool registry = true) {
    return buildNativeServerReporting(std::move(st), options_, nullptr, registry ? binding_ : nullptr,
                                      time::Time::FromUnix(5), std::move(updates), {});
  }

  std::shared_ptr<fakeBinding> binding_ = std::make_shared<fakeBinding>();
  httpapi::Options options_;
  std::filesystem::path dir_;
};

TEST_F(NativeReporting, CyclesChosenByUpdateServiceStoreAndRegistry) {
  auto disabled = service(false);
  auto enabled = service(true);
  ASSERT_FALSE(disabled->enabled());
  ASSERT_TRUE(enabled->enabled());

  struct want {
    const char* name;
    nativeServerReporting got;
    bool report, scheduled;
  };
  // The results are built while the table is filled. The last row shows that the registry matters
  // to the report alone: with updates enabled and no registry, the scheduled cycle still exists.
  const std::vector<want> cases{
      {"no update service", build(store_, nullptr), false, false},
      {"no store", build(nullptr, enabled), false, false},
      {"updates disabled", build(store_, disabled), true, false},
      {"updates disabled, no registry", build(store_, disabled, false), false, false},
      {"updates enabled", build(store_, enabled), true, true},
      {"updates enabled, no registry", build(store_, enabled, false), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.report.has_value(), c.report) << c.name;
    EXPECT_EQ(c.got.scheduled.has_value(), c.scheduled) << c.name;
  }
  auto both = build(store_, enabled);
  EXPECT_EQ(both.report->Task, "server report");
  EXPECT_EQ(both.scheduled->Task, "scheduled update");

  // A set-up server whose reader is not a native server's identity builds nothing.
  options_.SetupStateReader = std::make_shared<installationIdentitySource>(false, nullptr, nullptr, nullptr);
  // The store and the enabled service are the same as for both, so the changed reader alone
  // accounts for the empty result.
  auto foreign = build(store_, enabled);
  EXPECT_FALSE(foreign.report || foreign.scheduled);
}

TEST_F(NativeReporting, ScheduledPassesReadTheBoundPharmacy) {
  // The binding is filled in before the cycles are built and first asked for their pharmacies.
  binding_->bound = true;
  binding_->binding.Tenant = tenant_;
  auto both = build(store_, service(true));
  ASSERT_TRUE(both.report && both.scheduled);
  auto pharmacies = both.scheduled->Pharmacies(Context::Background());
  ASSERT_TRUE(pharmacies) << pharmacies.error().Text();
  EXPECT_EQ(*pharmacies, std::vector<tenant::ID>{tenant_});
  // No paired workstation: the report reads the held schedule's state through the real store, then
  // finds nobody to ask.
  EXPECT_TRUE(apperr::HasCode(both.report->Refresh(Context::Background(), tenant_), "internal.unavailable"));
}

}  // namespace
}  // namespace veltrano::app
