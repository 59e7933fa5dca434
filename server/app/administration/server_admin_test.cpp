/*
 * Drives the administration adapters and the sync view over in-memory fakes, and the recovery key
 * and specimen adapters over store fixtures. A fake binding decides which pharmacy the server is
 * bound to, a counting gate shows whether holds are given back, and a settable clock fixes the
 * time. The tests set the binding first, call an adapter, then check the error code or which
 * pharmacy the faked service was asked for. The central rule throughout is the order of refusals:
 * the binding is judged before any service behind it is touched. The last tests cover how a
 * refresh is shared, limited and chosen.
 */
#include "server/app/administration/server_admin.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log/logtest.h"
#include "base/sync/sync.h"
#include "server/app/administration/server_sync.h"
#include "server/app/cycles/freshness_cycle.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stationstest/lock_records.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kP = tenant::MustParse("apotheke-west");

// Stands in for the stored binding. A set err wins over any binding, and exists starts false, so a
// fresh fake means an unbound server. LoadData gives the same answer as LoadBound, so a test need
// not care which of the two an adapter reads.
struct fakeBound final : servermanagement::ReadRepository {
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    if (err) return Fail(err);
    return std::make_pair(binding, exists);
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
  // Leaves err alone, so a test that has set an error must clear it before a binding becomes
  // visible. The demo flag is passed through unchecked, which lets tests build combinations that
  // must be refused.
  void bind(tenant::ID id, bool demo = false) {
    binding.Tenant = std::move(id);
    binding.Demo = demo;
    binding.Name = "Apotheke West";
    exists = true;
  }
  servermanagement::BoundInstallation binding;
  bool exists = false;
  Error err;
};

// Counts reader holds and retrievals without blocking anyone. Acquire hands out a release that
// does nothing and counts nothing, so held speaks only for Read.
struct fakeGate final : servermanagement::DataGate {
  Result<std::function<void()>> Acquire(const Context&) override {
    return std::function<void()>([] {});
  }
  Result<std::function<void()>> Read(const Context& ctx) override {
    // An ended context fails before held is raised, since the caller gets no release function with
    // which to lower it again.
    if (ctx.Done()) return Fail(ctx.Err());
    ++held;
    // The release captures this, so the gate must outlive every hold. Calling a release twice
    // would drive held below zero, which the checks for exactly 0 would catch.
    return std::function<void()>([this] { --held; });
  }
  Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) override {
    ++retrievals;
    return fn(ctx);
  }
  int held = 0;
  // Atomic because the concurrency test starts refreshes from two threads; held is a plain int and
  // is compared only from single-threaded tests.
  std::atomic<int> retrievals{0};
};

// Time stands still unless a test changes at. Adapters share the clock by pointer, so a change
// reaches those already built.
struct fixedClock final : time::Clock {
  time::Time Now() const override { return at; }
  time::Time at = time::Time::FromUnix(1767000000);
};

TEST(ServerBoundOwner, RefusalsInOrder) {
  auto bound = std::make_shared<fakeBound>();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // The binding is usable and the fake ignores its context, so the cancellation error below can
  // come only from serverBoundOwner's own check of the context.
  bound->bind(kP);
  EXPECT_TRUE(errors::Is(serverBoundOwner(ended, bound.get()).error(), ended.Err()));
  EXPECT_TRUE(apperr::HasCode(serverBoundOwner(Context::Background(), nullptr).error(), "internal.unavailable"));

  bound->err = errors::New("database down");
  // A reader's failure passes through with its own text instead of being turned into
  // "internal.unavailable".
  EXPECT_EQ(serverBoundOwner(Context::Background(), bound.get()).error().Text(), "database down");
  bound->err = Error();

  struct boundCase {
    const char* name;
    std::function<void(fakeBound&)> set;
    std::string code;  // empty: the owner is kP
  };
  // The first case also has an empty tenant ID, yet expects "setup.incomplete": a missing binding
  // is told apart before its ID is judged. The last case has the same empty ID in an existing
  // binding and expects "internal.unavailable".
  const std::vector<boundCase> cases{
      {"unbound", [](fakeBound& b) { b.exists = false; }, "setup.incomplete"},
      {"bound", [](fakeBound& b) { b.bind(kP); }, ""},
      {"demo without flag", [](fakeBound& b) { b.bind(tenant::Demo(), false); }, "internal.unavailable"},
      {"flag on another pharmacy", [](fakeBound& b) { b.bind(kP, true); }, "internal.unavailable"},
      {"platform", [](fakeBound& b) { b.bind(tenant::PlatformScope); }, "internal.unavailable"},
      {"empty id", [](fakeBound& b) { b.bind(tenant::ID()); }, "internal.unavailable"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, because bind leaves exists set and one case would otherwise leak
    // into the next.
    fakeBound b;
    c.set(b);
    auto got = serverBoundOwner(Context::Background(), &b);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, kP) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << c.name << ": " << got.error().Text();
    }
  }
  fakeBound demo;
  demo.bind(tenant::Demo(), true);
  // The counterpart of the two flag cases above: the demonstration pharmacy is accepted once its
  // flag is set.
  EXPECT_EQ(*serverBoundOwner(Context::Background(), &demo), tenant::Demo());
}

// An order lock adapter bound to kP over faked lock records. Members are initialised in
// declaration order, so lockRecords must stay above registry, which is built from it; the adapter
// is made in the constructor body, when all of them exist.
struct lockFixture : ::testing::Test {
  lockFixture() {
    bound->bind(kP);
    adapter = std::make_unique<serverOrderLocks>(bound, registry, clock, log::Logger(records));
  }
  // Writes the record straight into the fake, bypassing the registry's claim. The claim time
  // equals the clock's time, so the claim has age 0, while Since lies 1000 seconds earlier
  // (1767000000 - 1766999000).
  void seed(const std::string& order) {
    stations::LockRecord r;
    r.Order = order;
    r.Holder.Station = *stations::ParseStationID("theke-1");
    r.Holder.Label = "Theke 1";
    r.Holder.UserID = "u-1";
    r.Holder.Reason = "weighing";
    r.ClaimedAt = clock->at;
    r.Since = time::Time::FromUnix(1766999000);
    lockRecords->Seed(kP, r);
  }
  std::shared_ptr<fakeBound> bound = std::make_shared<fakeBound>();
  std::shared_ptr<stations::stationstest::FakeLockRecords> lockRecords =
      std::make_shared<stations::stationstest::FakeLockRecords>();
  std::shared_ptr<const stations::LockRegistry> registry = std::make_shared<const stations::LockRegistry>(
      stations::NewLockRegistry(lockRecords, []() -> Result<std::string> { return std::string("lease-1"); }));
  std::shared_ptr<fixedClock> clock = std::make_shared<fixedClock>();
  std::shared_ptr<log::Recorder> records = std::make_shared<log::Recorder>();
  std::unique_ptr<serverOrderLocks> adapter;
};

TEST_F(lockFixture, ReleaseOfAHeldLockIsLoggedWithItsHolder) {
  seed("A-100");
  auto listed = adapter->List(Context::Background());
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1U);

  auto released = adapter->Release(Context::Background(), "A-100");
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_TRUE(*released);
  ASSERT_EQ(records->Count(), 1U);
  const log::Record& line = records->records[0];
  EXPECT_EQ(line.message, "order lock released by the Server administration");
  std::vector<std::string> keys;
  for (const auto& a : line.attrs) keys.push_back(a.key);
  // Compares the whole key list, so an added, renamed or reordered attribute fails the test. The
  // values are not checked here.
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "station", "stationLabel", "user", "step", "since"}));
  // Listing again shows that the release really removed the lock and did not merely report true.
  EXPECT_TRUE(adapter->List(Context::Background())->empty());
}

// Releasing an order nobody holds is a success with the value false, not an error, and the log
// line is reserved for a lock that was really released.
TEST_F(lockFixture, ReleaseOfAnUnheldOrderLogsNothing) {
  auto released = adapter->Release(Context::Background(), "A-404");
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_FALSE(*released);
  EXPECT_EQ(records->Count(), 0U);
}

TEST_F(lockFixture, FailureOfTheRecordsIsReturned) {
  seed("A-100");
  const Error down = errors::New("records down");
  // Only the read of a record is made to fail. The check uses errors::Is, so the adapter may wrap
  // the cause but must not replace it, and a failed release must leave no log line.
  lockRecords->FailWith(stations::stationstest::FakeLockRecords::Op::kGet, down);
  auto released = adapter->Release(Context::Background(), "A-100");
  ASSERT_FALSE(released);
  EXPECT_TRUE(errors::Is(released.error(), down)) << released.error().Text();
  EXPECT_EQ(records->Count(), 0U);
}

// The adapters get empty dependencies, and the lock adapter even a null registry and clock. Each
// call must therefore settle the owner before it uses any of them; moving that check later would
// reach an empty dependency instead of answering "setup.incomplete".
TEST(ServerAdministration, BeforeBindingEveryPharmacyViewIsIncomplete) {
  auto bound = std::make_shared<fakeBound>();
  auto gate = std::make_shared<fakeGate>();
  serverInventory inventory(bound, {});
  serverReports reports(bound, {});
  serverStaffAdministration staff(bound, gate, {});
  serverOrderLocks locks(bound, nullptr, nullptr);
  const Context ctx = Context::Background();
  const std::vector<std::pair<const char*, Error>> got{
      {"inventory", inventory.ProductsReader(ctx).error()},
      {"reports reader", reports.AnalyticsReader(ctx).error()},
      {"daily performance", reports.DailyPerformance(ctx, {}).error()},
      {"staff report", reports.StaffReport(ctx).error()},
      {"staff status", reports.StaffStatus(ctx).error()},
      {"staff", staff.Staff(ctx).error()},
      {"pin", staff.UpdatePIN(ctx, "u-1", {}).error()},
      {"locks", locks.List(ctx).error()},
      {"release", locks.Release(ctx, "A-1").error()},
  };
  for (const auto& [name, err] : got) {
    EXPECT_TRUE(apperr::HasCode(err, "setup.incomplete")) << name << ": " << err.Text();
  }
  // UpdatePIN takes its hold before it asks for the owner, so the refusal above must also have
  // given the hold back.
  EXPECT_EQ(gate->held, 0);
}

TEST(ServerAdministration, InventoryReaderCarriesTheOwner) {
  auto bound = std::make_shared<fakeBound>();
  bound->bind(kP);
  serverInventory without(bound, {});
  auto none = without.ProductsReader(Context::Background());
  ASSERT_TRUE(none) << none.error().Text();
  // Without product dependencies the call still succeeds but carries no reader, so callers have to
  // test the optional as well as the result. The analytics reader below is present even with empty
  // dependencies.
  EXPECT_FALSE(none->has_value());

  serverReports reports(bound, {});
  auto reader = reports.AnalyticsReader(Context::Background());
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_TRUE(reader->has_value());
  EXPECT_EQ((*reader)->owner(), kP);
}

// Walks UpdatePIN through three exits, a context that has ended, an owner refused inside the hold
// and an answer from the staff service, and expects held to be back at 0 after each.
TEST(ServerAdministration, PINChangeReleasesTheGateOnEveryPath) {
  auto bound = std::make_shared<fakeBound>();
  auto gate = std::make_shared<fakeGate>();
  serverStaffAdministration staff(bound, gate, {});

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(staff.UpdatePIN(ended, "u-1", {}).error(), ended.Err()));
  EXPECT_EQ(gate->held, 0);

  bound->bind(kP, true);  // a flag on another pharmacy: the owner fails inside the hold
  EXPECT_TRUE(apperr::HasCode(staff.UpdatePIN(Context::Background(), "u-1", {}).error(), "internal.unavailable"));
  EXPECT_EQ(gate->held, 0);

  bound->bind(kP);  // no staff records: the staff service answers, the hold still goes
  (void)staff.UpdatePIN(Context::Background(), "u-1", {});
  EXPECT_EQ(gate->held, 0);
}

// Runs over the fixture's migrated store, because reveals and confirmations are remembered between
// calls. bound_ starts unbound, so a test that wants an installation name must bind it first.
class RecoveryKeyAdapter : public store::postgres::fixture::AppStoreTest {
 protected:
  std::unique_ptr<serverRecoveryKey> key(std::string master, bool ephemeral = false, std::string origin = "") {
    return std::make_unique<serverRecoveryKey>(store_, std::move(master), ephemeral, std::move(origin), clock_, bound_);
  }
  std::shared_ptr<fixedClock> clock_ = std::make_shared<fixedClock>();
  std::shared_ptr<fakeBound> bound_ = std::make_shared<fakeBound>();
};

TEST_F(RecoveryKeyAdapter, UnusableKeysAnswerUnavailable) {
  // Built by a lambda called on the spot, since unique_ptr cannot be copied out of an initializer
  // list. Each entry breaks one condition only: an ephemeral key of full length, a lasting key one
  // byte short of 32, and a good key without a store.
  const std::vector<std::pair<const char*, std::unique_ptr<serverRecoveryKey>>> cases = [&] {
    std::vector<std::pair<const char*, std::unique_ptr<serverRecoveryKey>>> v;
    v.emplace_back("ephemeral", key(std::string(32, 'k'), true));
    v.emplace_back("31 bytes", key(std::string(31, 'k')));
    v.emplace_back("no store",
                   std::make_unique<serverRecoveryKey>(nullptr, std::string(32, 'k'), false, "", clock_, bound_));
    return v;
  }();
  for (const auto& [name, k] : cases) {
    EXPECT_TRUE(apperr::HasCode(k->Status(Context::Background()).error(), "internal.unavailable")) << name;
    EXPECT_TRUE(apperr::HasCode(k->Reveal(Context::Background()).error(), "internal.unavailable")) << name;
    EXPECT_TRUE(apperr::HasCode(k->Confirm(Context::Background()).error(), "internal.unavailable")) << name;
  }
}

TEST_F(RecoveryKeyAdapter, RevealThenConfirm) {
  auto k = key(std::string(32, 'k'));
  auto before = k->Confirm(Context::Background());
  ASSERT_FALSE(before);
  // Confirming is refused until this key has been revealed, so nobody can confirm a recovery key
  // that was never shown.
  EXPECT_TRUE(apperr::HasCode(before.error(), "resource.conflict")) << before.error().Text();

  auto shown = k->Reveal(Context::Background());
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_FALSE(shown->RecoveryKey.empty());
  EXPECT_EQ(shown->Fingerprint, *recoverykey::Fingerprint(std::string(32, 'k')));
  auto text = json::Marshal(*shown);
  ASSERT_TRUE(text);
  // An unknown origin or installation must be left out of the JSON altogether rather than sent as
  // an empty field.
  EXPECT_EQ(text->find("\"origin\""), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"installation\""), std::string::npos) << *text;

  auto status = k->Status(Context::Background());
  ASSERT_TRUE(status);
  // Revealing alone does not count as confirmation.
  EXPECT_FALSE(status->Confirmed);

  // Moves the time by 180 seconds, so a ConfirmedAt wrongly taken from the reveal would differ
  // from the expected instant.
  clock_->at = clock_->at.Add(std::chrono::minutes(3));
  auto confirmed = k->Confirm(Context::Background());
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_TRUE(confirmed->Confirmed);
  EXPECT_EQ(confirmed->ConfirmedAt, response::Instant(clock_->at));
  // A fresh Status equals what Confirm returned, which shows the confirmation was stored with the
  // same instant.
  EXPECT_EQ(*k->Status(Context::Background()), *confirmed);

  // Another master key is neither revealed nor confirmed.
  auto other = key(std::string(32, 'q'));
  // Both adapters share one store, so the state kept there has to be tied to the key and not to
  // the server as a whole.
  EXPECT_FALSE(other->Status(Context::Background())->Confirmed);
  EXPECT_TRUE(apperr::HasCode(other->Confirm(Context::Background()).error(), "resource.conflict"));
}

TEST_F(RecoveryKeyAdapter, RevealNamesOriginAndInstallationWhenKnown) {
  bound_->bind(kP);
  auto shown = key(std::string(32, 'k'), false, "https://server.local:8443")->Reveal(Context::Background());
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(shown->Origin, "https://server.local:8443");
  EXPECT_EQ(shown->Installation, "Apotheke West");
}

// Checks each way the adapter can end up in text: stream output, GoString, Sprintf and the
// structured log value. A new rendering needs the same redaction and belongs here too.
TEST_F(RecoveryKeyAdapter, RenderingsAreRedacted) {
  const std::string master(32, 'k');
  auto k = key(master);
  std::ostringstream os;
  os << *k;
  EXPECT_EQ(os.str(), "server recovery key (redacted)");
  EXPECT_EQ(k->GoString(), "server recovery key (redacted)");
  EXPECT_EQ(Sprintf("%v", *k), "server recovery key (redacted)");
  EXPECT_EQ(k->LogValue().AsString(), "server recovery key (redacted)");
  EXPECT_EQ(Sprintf("%v", *k).find(master), std::string::npos);
}

// Returns the code of a printing error, or a text naming the actual error, so a failed comparison
// shows what came back instead of an empty string.
std::string printingCode(const Error& err) {
  const auto* e = errors::As<printing::Error>(err);
  return e ? e->Code : "<no printing error: " + err.Text() + ">";
}

class SpecimenAdapter : public servermanagement::smtest::BoundTest {
 protected:
  void SetUp() override {
    BoundTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before bind relies on what the base prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    bind();
  }
  // Takes the renderer as a parameter, so tests can record its options, make it fail or use the
  // real one.
  serverSpecimens specimens(serverSpecimens::renderer render) {
    return serverSpecimens(std::make_shared<servermanagement::SharedSettings>(store_, nullptr), clock_, berlin_,
                           std::move(render));
  }
  std::shared_ptr<fixedClock> clock_ = std::make_shared<fixedClock>();
  time::Zone berlin_ = *time::LoadZone("Europe/Berlin");
};

TEST_F(SpecimenAdapter, NamesRenderingAndFailures) {
  std::optional<documents::specimen::Options> seen;
  auto adapter =
      specimens([&](documents::specimen::Kind, const documents::specimen::Options& o) -> Result<std::string> {
        seen = o;
        return std::string("%PDF-1.7 sample");
      });
  EXPECT_EQ(printingCode(adapter.Specimen(Context::Background(), "no-such-form").error()), "document.unsupported_type");
  // The name is checked before rendering: for an unknown form the renderer is not called, so seen
  // stays empty.
  EXPECT_FALSE(seen);

  // Taken from the list of kinds, so the test does not hang on one particular form, and its
  // String() is the name Specimen accepts.
  const documents::specimen::Kind kind = documents::specimen::Kinds().back();
  auto doc = adapter.Specimen(Context::Background(), kind.String());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, kind.FileName());
  EXPECT_EQ(doc->Format, "application/pdf");
  EXPECT_EQ(std::string(doc->Bytes.begin(), doc->Bytes.end()), "%PDF-1.7 sample");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Pharmacist.empty());
  // The instant comes from the injected clock and the zone from the adapter, so the sample's date
  // follows the configured zone and not the machine's.
  EXPECT_EQ(seen->Clock.Instant, documents::At(clock_->at, berlin_).Instant);
  ASSERT_TRUE(seen->Clock.Zone);
  EXPECT_EQ(seen->Clock.Zone->Name(), "Europe/Berlin");

  auto failing = specimens([](documents::specimen::Kind, const documents::specimen::Options&) -> Result<std::string> {
    return Fail(errors::New("font missing"));
  });
  // A renderer's plain error reaches the caller as a printing error with this code.
  EXPECT_EQ(printingCode(failing.Specimen(Context::Background(), kind.String()).error()), "internal.not_implemented");
}

TEST_F(SpecimenAdapter, RendersARealPDF) {
  auto adapter = specimens(documents::specimen::Render);
  auto doc = adapter.Specimen(Context::Background(), documents::specimen::Kinds().front().String());
  ASSERT_TRUE(doc) << doc.error().Text();
  // Must be an assertion, because the next line reads four bytes from the start.
  ASSERT_GT(doc->Bytes.size(), 4U);
  EXPECT_EQ(std::string(doc->Bytes.begin(), doc->Bytes.begin() + 4), "%PDF");
}

const tenant::ID kStaging = tenant::ParseStored("zerediva-staging").value();

// Remembers the pharmacy it was asked for and answers with one source of default values, which is
// enough to see that it was consulted.
struct additionalParts final : httpapi::AnalyticsFreshness {
  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context&, const tenant::ID& p) override {
    asked = p;
    return std::vector<analytics::NamedFreshnessInput>{{"mail", {}}};
  }
  tenant::ID asked;
};

// The sync view over fakes that record the pharmacy each function was asked for.
struct syncRig {
  // The functions capture this to record their pharmacy, so a rig must not be copied or moved
  // after construction. Tests replace single functions afterwards to change one part.
  syncRig() {
    sync.bound = bound;
    sync.gate = gate;
    sync.now = std::make_shared<fixedClock>();
    sync.read = [this](const Context&, const tenant::ID& p) -> Result<httpapi::analyticsFreshnessView> {
      read = p;
      httpapi::analyticsFreshnessView v;
      v.source = "partner";
      return v;
    };
    sync.jobs = [this](const Context&, const tenant::ID& p) -> Result<httpapi::analyticsJobsView> {
      jobs = p;
      return httpapi::analyticsJobsView{};
    };
    sync.refresh = [this](const Context&, const tenant::ID& p) -> Error {
      refreshed = p;
      return Error();
    };
  }
  std::shared_ptr<fakeBound> bound = std::make_shared<fakeBound>();
  std::shared_ptr<fakeGate> gate = std::make_shared<fakeGate>();
  serverSync sync;
  // A zero ID here means the function was not called.
  tenant::ID read, jobs, refreshed;
};

// Status is the exception before binding: it succeeds with Bound false and no snapshot, so the
// page can still be shown. Freshness answers "setup.incomplete", while Refresh and Jobs answer
// "internal.unavailable".
TEST(ServerSync, BeforeBindingStatusIsEmptyAndTheRestRefused) {
  syncRig rig;
  const Context ctx = Context::Background();
  auto status = rig.sync.Status(ctx);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(status->Bound);
  EXPECT_FALSE(status->Snapshot.has_value());
  EXPECT_TRUE(status->AdditionalSources.empty());
  EXPECT_TRUE(apperr::HasCode(rig.sync.Freshness(ctx).error(), "setup.incomplete"));
  EXPECT_TRUE(apperr::HasCode(rig.sync.Refresh(ctx), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(rig.sync.Jobs(ctx).error(), "internal.unavailable"));
  EXPECT_TRUE(rig.read.IsZero());
  EXPECT_TRUE(rig.refreshed.IsZero());
}

TEST(ServerSync, StagingScopeWorksBeforeBinding) {
  syncRig rig;
  auto additional = std::make_shared<additionalParts>();
  rig.sync.additional = additional;
  // Sets the tenant but leaves exists false. Status therefore still reports Bound false, yet the
  // snapshot, the additional sources, the refresh and the jobs all work for this pharmacy.
  rig.bound->binding.Tenant = kStaging;
  const Context ctx = Context::Background();
  auto status = rig.sync.Status(ctx);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(status->Bound);
  ASSERT_TRUE(status->Snapshot.has_value());
  EXPECT_EQ(status->Snapshot->source, "partner");
  ASSERT_EQ(status->AdditionalSources.size(), 1U);
  EXPECT_EQ(status->AdditionalSources[0].name, "mail");
  EXPECT_EQ(additional->asked, kStaging);
  EXPECT_EQ(rig.sync.Freshness(ctx).value().source, "partner");
  // An Error is true when it holds a failure, so EXPECT_FALSE means the refresh succeeded.
  EXPECT_FALSE(rig.sync.Refresh(ctx));
  EXPECT_EQ(rig.refreshed, kStaging);
  // The refresh has to run inside the gate's Retrieve, and exactly once.
  EXPECT_EQ(rig.gate->retrievals.load(), 1);
  ASSERT_TRUE(rig.sync.Jobs(ctx));
  EXPECT_EQ(rig.jobs, kStaging);
}

TEST(ServerSync, UnusableBindingsAndMissingPartsAreUnavailable) {
  const Context ctx = Context::Background();
  for (const auto& [name, demo, id] :
       std::vector<std::tuple<const char*, bool, tenant::ID>>{{"demo without flag", false, tenant::Demo()},
                                                              {"flag on another pharmacy", true, kP},
                                                              {"platform", false, tenant::PlatformScope}}) {
    SCOPED_TRACE(name);
    syncRig rig;
    rig.bound->bind(id, demo);
    EXPECT_TRUE(apperr::HasCode(rig.sync.Status(ctx).error(), "internal.unavailable"));
    EXPECT_TRUE(apperr::HasCode(rig.sync.Refresh(ctx), "internal.unavailable"));
    EXPECT_TRUE(apperr::HasCode(rig.sync.Jobs(ctx).error(), "internal.unavailable"));
  }
  syncRig rig;
  rig.bound->bind(kP);
  // With a usable binding but no functions, the missing part itself must lead to
  // "internal.unavailable".
  rig.sync.read = nullptr;
  rig.sync.jobs = nullptr;
  rig.sync.refresh = nullptr;
  EXPECT_TRUE(apperr::HasCode(rig.sync.Status(ctx).error(), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(rig.sync.Refresh(ctx), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(rig.sync.Jobs(ctx).error(), "internal.unavailable"));

  rig.bound->err = errors::New("database down");
  // Puts a working read back, so the error below can come only from the binding's reader.
  rig.sync.read = [](const Context&, const tenant::ID&) -> Result<httpapi::analyticsFreshnessView> {
    return httpapi::analyticsFreshnessView{};
  };
  EXPECT_EQ(rig.sync.Status(ctx).error().Text(), "database down");
}

// Thread a enters the refresh and is held there; thread b calls Refresh meanwhile and must join
// that run. When the run ends, both receive its error, with runs at 1.
TEST(ServerSync, ConcurrentRefreshesShareOneRunUnderItsDeadline) {
  syncRig rig;
  rig.bound->bind(kP);
  std::atomic<int> runs{0};
  std::atomic<bool> limited{false};
  sync::Event entered, release;
  const Error partial = apperr::New("data.refresh_incomplete");
  rig.sync.refresh = [&](const Context& ctx, const tenant::ID&) -> Error {
    ++runs;
    const auto deadline = ctx.Deadline();
    // The background context has no deadline, so one found here was set by Refresh. It was set
    // before this moment, so it cannot lie beyond the present time plus the limit.
    limited = deadline && *deadline <= Clock::now() + kServerRefreshLimit;
    entered.Set();
    release.WaitFor(std::chrono::seconds(10));
    return partial;
  };
  Error first, second;
  std::thread a([&] { first = rig.sync.Refresh(Context::Background()); });
  // The second caller starts only once the first run is under way; otherwise the order of the two
  // would be left to chance.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  std::thread b([&] { second = rig.sync.Refresh(Context::Background()); });
  // Status and Jobs must answer while the refresh is still held, so neither may wait for it.
  EXPECT_TRUE(rig.sync.Status(Context::Background()).value().Snapshot->refreshing);
  EXPECT_TRUE(rig.sync.Jobs(Context::Background()).value().refreshing);
  // The second caller has lined up behind the running refresh before it ends.
  const auto joinedBy = Clock::now() + std::chrono::seconds(10);
  while (rig.sync.joinedRefreshes() == 0 && Clock::now() < joinedBy) std::this_thread::yield();
  EXPECT_EQ(rig.sync.joinedRefreshes(), 1u) << "the second caller never joined";
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(limited.load());
  EXPECT_TRUE(errors::Is(first, partial)) << first.Text();
  EXPECT_TRUE(errors::Is(second, partial)) << second.Text();
  // The flag has to drop again even though the run ended with an error.
  EXPECT_FALSE(rig.sync.Status(Context::Background()).value().Snapshot->refreshing);
}

// A further source fetched two hours ago under its own one-hour window.
struct twoHoursOld final : httpapi::AnalyticsFreshness {
  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context&, const tenant::ID&) override {
    // Two hours old against its own one-hour window is stale; against the six-hour window of the
    // cycle the same fetch is fresh. The age is measured from the start value of fixedClock, which
    // the test's clock also uses.
    analytics::FreshnessInput in;
    in.CacheWindow = std::chrono::hours(1);
    in.FetchedAt = {fixedClock{}.at - std::chrono::hours(2)};
    return std::vector<analytics::NamedFreshnessInput>{{"mail", in}};
  }
};

struct noParts final : httpapi::AnalyticsFreshness {
  Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context&, const tenant::ID&) override {
    return std::vector<analytics::NamedFreshnessInput>{};
  }
};

// The further sources follow the refresh cycle's stale window once the cycle's freshness is in place.
TEST(ServerSync, TheScheduledWindowJudgesTheAdditionalSources) {
  const time::Time next = fixedClock{}.at + std::chrono::minutes(10);
  // A null window function is allowed and means that no cycle window applies, so each source keeps
  // its own; the third row below depends on this.
  auto scheduled = [next](std::function<time::Duration()> window) {
    return std::make_shared<scheduledFreshness>(
        std::make_shared<noParts>(), [next](const tenant::ID&) -> std::optional<time::Time> { return next; },
        std::move(window));
  };
  struct row {
    const char* name;
    std::shared_ptr<httpapi::AnalyticsFreshness> freshness;
    std::string state;
  };
  const row rows[] = {
      {"no refresh cycle", std::make_shared<noParts>(), "stale"},
      {"the cycle's window", scheduled([] { return time::Duration(std::chrono::hours(6)); }), "fresh"},
      {"a scheduled freshness without a window", scheduled(nullptr), "stale"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto bound = std::make_shared<fakeBound>();
    bound->bind(kP);
    httpapi::AnalyticsDeps deps;
    deps.Now = std::make_shared<fixedClock>();
    deps.Freshness = r.freshness;
    auto sync = newServerSync(bound, deps, nullptr, std::make_shared<twoHoursOld>());
    auto status = sync->Status(Context::Background());
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_EQ(status->AdditionalSources.size(), 1U);
    EXPECT_EQ(status->AdditionalSources[0].state, r.state);
    // The window alone: the cycle's next pass is no fetch of the further sources.
    EXPECT_FALSE(status->AdditionalSources[0].scheduledFetchAt.has_value());
  }
  httpapi::AnalyticsDeps deps;
  deps.Freshness = scheduled([] { return time::Duration(std::chrono::hours(6)); });
  // Without further sources nothing is put in their place, even when a scheduled window is
  // available.
  EXPECT_EQ(newServerSync(std::make_shared<fakeBound>(), deps, nullptr, nullptr)->additional, nullptr);
}

// A refresh that tells which of its forms ran.
struct formsRefresh : httpapi::AnalyticsRefresh {
  Error Refresh(const Context&, const tenant::ID& p) override {
    ran.push_back("manual " + p.String());
    return Error();
  }
  std::vector<std::string> ran;
};
// Offers the scheduled form beside the inherited manual one, so the shared ran list shows which
// was chosen.
struct scheduledFormsRefresh final : formsRefresh, scheduledRefresher {
  Error RefreshScheduled(const Context&, const tenant::ID& p) override {
    ran.push_back("scheduled " + p.String());
    return Error();
  }
};

TEST(ServerSync, TheRefreshRunsTheScheduledFormWhenOffered) {
  auto bound = std::make_shared<fakeBound>();
  bound->bind(kP);
  auto gate = std::make_shared<fakeGate>();
  httpapi::AnalyticsDeps deps;
  auto offering = std::make_shared<scheduledFormsRefresh>();
  deps.Refresh = offering;
  EXPECT_FALSE(newServerSync(bound, deps, gate, nullptr)->Refresh(Context::Background()));
  // Comparing the whole list also proves that the manual form did not run as well.
  EXPECT_EQ(offering->ran, std::vector<std::string>{"scheduled apotheke-west"});
  EXPECT_EQ(gate->retrievals.load(), 1);

  auto plain = std::make_shared<formsRefresh>();
  deps.Refresh = plain;
  // A refresh without the scheduled interface falls back to its manual form, for the same bound
  // pharmacy.
  EXPECT_FALSE(newServerSync(bound, deps, gate, nullptr)->Refresh(Context::Background()));
  EXPECT_EQ(plain->ran, std::vector<std::string>{"manual apotheke-west"});

  deps.Refresh = nullptr;
  EXPECT_TRUE(apperr::HasCode(newServerSync(bound, deps, gate, nullptr)->Refresh(Context::Background()),
                              "internal.unavailable"));
}

}  // namespace
}  // namespace veltrano::app
