/*
 * Checks the domain wiring from outside: a test fills an integrations record, hands it to
 * buildDomains and then looks at both the returned area records and what the wiring changed in
 * that record. Whatever a test wants wired in, such as a shop pool, flags, a write queue or a
 * dashboard session, has to be in the record before the build. The DomainWiring tests share a
 * store stack over PostgreSQL, a change tracker and a fake clock, and skip without a database. The
 * release guard and the print record are tested apart from them with in-memory fakes.
 */
#include "server/app/compose/domains.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "server/app/common/helpers.h"
#include "server/app/common/identity.h"
#include "server/app/compose/composition.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/integrations/shop_seams.h"
#include "server/app/orders/intake_approvals.h"
#include "server/app/orders/interim_session.h"
#include "server/app/orders/local_order_stub_test.h"
#include "server/app/orders/office_cache.h"
#include "server/app/orders/order_tracking.h"
#include "server/app/orders/package_splits.h"
#include "server/app/orders/prescription_stub_test.h"
#include "server/app/prescriptions/assignment_fakes_test.h"
#include "server/app/services/order_workflow.h"
#include "server/app/services/workflow_settings.h"
#include "server/app/writes/writes_notes.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/integrations/carrier/carrier.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/integrations/printclient/client.h"
#include "server/internal/integrations/shop/surfaces.h"
#include "server/internal/lease/lease.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/repository/leases/leases.h"
#include "server/internal/repository/packagesplits/packagesplits.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// The fixture's clock starts here and the lock tests pass it as the current time, so expiries can
// be worked out by hand: 09:00:00 plus 300 s is 09:05:00.
const time::Time kAt = time::Date(2026, 6, 1, 9, 0, 0);

// Thirty-two bytes with the values 1 to 32, the same on every call, so the record and the shop
// pool derive their source key from equal input.
std::string masterKey() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i + 1));
  return s;
}

// The shop's orders: one order at intake, whatever the number.
class fakeOrders final : public orders::Source {
 public:
  // Only the number is filled in; the other fields keep their defaults. No lookup fails, so a test
  // cannot tell a known number from an unknown one here.
  Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber& number) override {
    orders::Order o;
    o.Number = number;
    return o;
  }
  // An empty list is a success: a caller sees a shop without orders in that status, not a shop
  // that cannot be read.
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                    const orders::Query&) override {
    return std::vector<orders::Order>{};
  }
  // A write is answered with an error, so a test that reached one by mistake would not pass it off
  // as done.
  Result<orders::StatusResult> SetStatus(const Context&, const tenant::ID&, const orders::OrderNumber&, orders::Status,
                                         const orders::WriteOptions&) override {
    return Fail(errors::New("fakeOrders: no writes"));
  }
};

// A prescription source that can also link prescriptions to orders.
class fakeAssigningPrescriptions final : public stubPrescriptions, public prescriptions::AssignmentSource {
 public:
  prescriptions::Capabilities Capabilities() override { return {}; }
  // The test using this source only asks whether the wiring recognises the AssignmentSource
  // interface, so reading and writing need not work. A call that got here would surface as an
  // error.
  Result<prescriptions::AssignmentState> ReadAssignment(const Context&, const tenant::ID&,
                                                        const prescriptions::AssignmentSelection&) override {
    return Fail(errors::New("fakeAssigningPrescriptions: nothing linked"));
  }
  Error WriteAssignment(const Context&, const tenant::ID&, const prescriptions::AssignmentState&) override {
    return errors::New("fakeAssigningPrescriptions: no writes");
  }
};

// A prescription source over both partner records of one prescription and its order; a write links them.
class linkingPrescriptions final : public stubPrescriptions, public prescriptions::AssignmentSource {
 public:
  // Public and shared, so a test can set the records' state after handing the source to the wiring
  // and count the writes afterwards.
  std::shared_ptr<assignmentfakes::fakeSource> records = std::make_shared<assignmentfakes::fakeSource>();
  prescriptions::Capabilities Capabilities() override { return records->Capabilities(); }
  Result<prescriptions::AssignmentState> ReadAssignment(const Context& ctx, const tenant::ID& pharmacy,
                                                        const prescriptions::AssignmentSelection& selection) override {
    return records->ReadAssignment(ctx, pharmacy, selection);
  }
  Error WriteAssignment(const Context& ctx, const tenant::ID& pharmacy,
                        const prescriptions::AssignmentState& state) override {
    return records->WriteAssignment(ctx, pharmacy, state);
  }
};

// The full stack over the binary's PostgreSQL: latch over change observer over the store.
class DomainWiring : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, not this one. Without
    // this return the lines below would go on to wrap a store that may never have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // Kept as a member because a test later compares it with the tracker the wiring hands to the
    // dashboard.
    tracker_ = std::make_shared<datachanges::Tracker>(clock_);
    stack_ = store::persistlatch::Guard(datachanges::Observe(store_, tracker_), store::persistlatch::NewLatch());
  }

  // A fresh record with the least the tests build on: pharmacy, keys, an empty release part and a
  // simulated carrier. Shop, office, dashboard, printers and write queue stay unset, so each test
  // adds just the collaborators whose effect it checks.
  std::shared_ptr<integrations> record() {
    auto rec = std::make_shared<integrations>();
    rec->pharmacy = tenant_;
    rec->release.emplace();
    rec->sourceKey = *sourceKeyOf(masterKey());
    auto stationKey = std::make_shared<crypto::DerivedKey>();
    for (auto& b : stationKey->MutableBytes()) b = 0x5a;
    rec->stationKey = stationKey;
    // The lambda holds the fixture by raw pointer and reads its clock at call time, so the carrier
    // client must not be used after the test has ended.
    auto carrierClient = carrier::ClientFor(
        "simulated", nullptr, false, nullptr, [this] { return clock_->Now(); }, nullptr);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. The plain check that follows keeps a failed result from being
    // dereferenced.
    EXPECT_TRUE(carrierClient);
    if (carrierClient) rec->carrier = *carrierClient;
    rec->carrierKind = "simulated";
    return rec;
  }

  // A simulated shop pool for the test's pharmacy, with its seams in the record as the shop opener puts them;
  // with a partner-data snapshot store, the record holds it as the opening does.
  std::shared_ptr<pharmacyShopPool> simulatedPool(integrations& rec,
                                                  std::shared_ptr<foreignsnapshots::Store> snapshots = nullptr) {
    shopPoolInputs in;
    in.snapshots = snapshots;
    // Pool and record must share one snapshot store: changes reported to the one are to be seen by
    // whatever the wiring attaches to the other. With the default null neither has one.
    rec.partnerSnapshots = snapshots;
    in.clock = clock_;
    // Passed by address, so the pool depends on the fixture member staying alive.
    in.surfaces = &surfaces_;
    in.sourceKey = *sourceKeyOf(masterKey());
    shop::Config cfg;
    // The mode is forced, so it does not depend on the rest of the configuration, which stays at
    // its defaults.
    cfg.Forced = shop::Mode::kSimulated;
    auto opened = newShopPool(tenant_, std::move(in), std::move(cfg));
    EXPECT_FALSE(opened.err) << opened.err.Text();
    // The expectation above lets the function run on, so a missing pool is returned as null.
    // Callers assert on the result before they use it.
    if (!opened.pool) return nullptr;
    auto seams = std::make_shared<shopSeams>(opened.pool);
    rec.shopPool = opened.pool;
    rec.shopMode = shop::Mode::kSimulated;
    // One seams object serves all seven readers, so orders, office list and details come from the
    // same pool. The record's officeCache is deliberately not among them: a test that wants the
    // stored office cache sets it itself.
    rec.orders = seams;
    rec.office = seams;
    rec.rooms = seams;
    rec.orderDetails = seams;
    rec.details = seams;
    rec.catalogue = seams;
    rec.shipments = seams;
    return opened.pool;
  }

  // The pharmacy's dashboard behind the environment's interim transport, as the record's dashboard session.
  std::shared_ptr<interim::testing::FakeSession> dashboard(integrations& rec) {
    // The session is returned so that the test can script its answers and read back its calls; the
    // record only gets the seam built over the transport.
    auto session = std::make_shared<interim::testing::FakeSession>();
    auto transport = interim::NewInterim(
        tenant_, session, [this] { return clock_->Now(); }, false);
    EXPECT_TRUE(transport) << transport.error().Text();
    if (transport) rec.interim = interimSeamOf(*transport);
    return session;
  }

  // Builds over the wrapped stack, not the bare store, in UTC and without a logger, so the wiring
  // has to manage with a null one.
  Result<builtDomains> build(const std::shared_ptr<integrations>& rec) {
    return buildDomains(stack_, clock_, time::Zone::UTC(), rec, nullptr);
  }

  // The rows of the stored office cache that the wiring put in the record, after one refresh.
  Result<std::vector<orders::OfficeRow>> refreshedOffice(const integrations& rec) {
    // The record holds the office reader by its interface. The cast succeeds only once the wiring
    // has put the stored cache in place of the shop's reader, so this must be called after build.
    auto office = std::dynamic_pointer_cast<persistentOfficeCache>(rec.office);
    if (!office) return Fail(errors::New("the office reader is no stored office cache"));
    // An Error is true when it holds a failure. Refreshing first makes sure the rows read next are
    // stored ones and not an empty cache.
    if (Error err = office->InvalidateOffice(Context::Background(), tenant_)) return Fail(err);
    return office->OfficeOrders(Context::Background(), tenant_, orders::OfficeFilter{}, kAt);
  }

  // One clock for tracker, carrier, pool and wiring. No test here moves it, so times derived from
  // it stay exact.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(kAt);
  std::shared_ptr<datachanges::Tracker> tracker_;
  std::shared_ptr<store::Store> stack_;
  // A member and not a local of simulatedPool, since the pool is given its address and would
  // otherwise be left with a dangling pointer when that function returns.
  shop::AdapterSurfaces surfaces_;
};

// The checks run in the order store, clock, time zone, foreign systems, and the first missing
// input decides the error text.
TEST_F(DomainWiring, ThePreconditionsInTheirOrder) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  struct Case {
    std::string name;
    bool store, clock, zone, foreign;
    std::string text;
  };
  // Several rows lack more than one input to pin the order. In "no clock" the zone and the foreign
  // systems are missing as well, yet the text must speak of the clock; "nothing" must speak of the
  // store.
  const std::vector<Case> cases = {
      {"nothing", false, false, false, false, "app: the pharmacy surfaces need an open store"},
      {"no store", false, true, true, true, "app: the pharmacy surfaces need an open store"},
      {"no clock", true, false, false, false, "app: the pharmacy surfaces need a clock"},
      {"no time zone", true, true, false, false, "app: the pharmacy surfaces need the pharmacy's time zone"},
      {"no integrations", true, true, true, false,
       "app: the pharmacy surfaces need the foreign systems, even when every one of them is a simulator"},
  };
  for (const auto& c : cases) {
    // The conditional operators turn each flag into a real argument or an empty one; record() runs
    // only for a row that has the foreign systems.
    auto got = buildDomains(c.store ? stack_ : nullptr, c.clock ? clock_ : nullptr,
                            c.zone ? std::optional<time::Zone>(time::Zone::UTC()) : std::nullopt,
                            c.foreign ? record() : nullptr, nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
}

// The bare record shows which parts are there without any foreign system and which stay empty. An
// empty member is how an area learns that a feature is absent, so both directions are checked.
TEST_F(DomainWiring, AnInstallationWithoutShopPoolOrLiveReader) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  const auto& d = built->deps;

  ASSERT_TRUE(built->weighing) << "the weighing repository stays reachable for the journal catch-up";
  EXPECT_FALSE(d.Weighing.Service) << "no shop pool gives no weighing service";
  EXPECT_FALSE(d.Orders.Details) << "no live order details reader";
  EXPECT_TRUE(d.Orders.CachedDetails) << "the cached reader is always built";
  EXPECT_FALSE(d.Orders.Search) << "no shop pool gives no search runner";
  EXPECT_TRUE(d.Orders.Jobs);
  EXPECT_TRUE(d.Orders.Locks);
  ASSERT_TRUE(d.Orders.ReleaseGuard);
  auto number = orders::ParseOrderNumber("1001");
  ASSERT_TRUE(number);
  // Runs the wired guard against the store, where no protocol was filed for 1001. The missing
  // record has to come out as no objection, or orders that were never weighed could not be
  // released.
  Error guarded = d.Orders.ReleaseGuard(Context::Background(), tenant_, *number);
  EXPECT_FALSE(guarded) << "an order without protocol record is no objection: " << guarded.Text();
  EXPECT_FALSE(d.Orders.Source) << "no order source";
  EXPECT_FALSE(d.Orders.Intake) << "no order source gives no intake approvals";
  EXPECT_TRUE(d.Orders.RoomConfig);
  EXPECT_FALSE(d.Orders.Reauth) << "the integrations do not approve";
  // The tracker is never passed to build, so the wiring has to find it through the latch and the
  // observer. A separate tracker would not hear of the writes made through this stack.
  EXPECT_EQ(d.Dashboard.Changes.get(), tracker_.get()) << "the change observer's tracker";
  EXPECT_TRUE(d.Settings.Service);
  EXPECT_TRUE(d.Consumables.Service);
  EXPECT_TRUE(d.BatchProduction.Batches);
  EXPECT_TRUE(d.BatchProduction.Queue);
  EXPECT_TRUE(d.BatchProduction.Documents);
  EXPECT_TRUE(d.Stations.Stations);
  EXPECT_FALSE(d.Stations.Writes) << "no write queue";
  // The service and its configuration are two questions: the service exists in either case, and
  // Seam.Configured tells whether printers stand behind it.
  EXPECT_TRUE(d.Print.Printer) << "the print service is gathered without printers too";
  EXPECT_FALSE(d.Print.Seam.Configured) << "no printers";
  EXPECT_TRUE(d.Analytics.Staff) << "the staff report";
  EXPECT_TRUE(d.Analytics.Catalogue) << "the purchase prices";
  EXPECT_TRUE(d.Staff.Records) << "the stored staff records";
  EXPECT_TRUE(d.Settings.Staff) << "the staff records in the settings area";
  // Compared by address: two separate instances over the same store would pass the presence checks
  // above but fail here.
  EXPECT_EQ(d.Settings.Staff.get(), d.Staff.Records.get()) << "one set of staff records";
  EXPECT_FALSE(d.Prescriptions.Assignment);
  EXPECT_TRUE(d.BatchProduction.OperatorDirectory) << "the settings surface keeps the roster of the operators";

  // The integrations are completed on the way.
  EXPECT_TRUE(rec->settings);
  // The record is shared with the wiring, so what it fills in is visible through the test's own
  // pointer. These members were unset before the build.
  EXPECT_TRUE(rec->liveDetails);
  EXPECT_FALSE(rec->intake);
  EXPECT_TRUE(rec->release->Verifiers.Restored) << "restored releases count";
}

TEST_F(DomainWiring, AnOrderSourceGetsIntakeApprovalsAndTheComposedSource) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  rec->orders = std::make_shared<fakeOrders>();
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_TRUE(rec->intake);
  // The record holds the approvals by their own type and the area by the interface. The cast
  // brings both to the interface, so the comparison asks whether they are the same object.
  EXPECT_EQ(built->deps.Orders.Intake, std::static_pointer_cast<httpapi::OrderIntakeApprovals>(rec->intake));
  EXPECT_TRUE(built->deps.Orders.Source);
  EXPECT_NE(built->deps.Orders.Source, rec->orders) << "the source is composed around the shop's";
}

TEST_F(DomainWiring, ASimulatedShopPoolGivesTheWeighingServiceAndTheLiveReaders) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  auto pool = simulatedPool(*rec);
  ASSERT_TRUE(pool);
  // The runner has to be in the record before the build, which takes it up for the order search.
  // The test keeps ownership of its end.
  rec->searchRunner = std::make_shared<sync::TaskRunner>();
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  const auto& d = built->deps;
  EXPECT_TRUE(d.Weighing.Service) << "a shop pool gives the weighing service";
  EXPECT_TRUE(d.Orders.Details) << "the pool's live order details";
  EXPECT_TRUE(d.Orders.Search);
  // Asked of the pool and not of the built record: the wiring is expected to leave the pool with
  // an answer, here no test mode because the record is no demonstration.
  auto mode = pool->testMode(Context::Background(), tenant_);
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_FALSE(*mode) << "no demonstration";
  // Cancel comes before Wait so that waiting does not depend on a running search finishing by
  // itself. After Wait no task can still be using the pool or the store.
  rec->searchRunner->Cancel();
  rec->searchRunner->Wait();
}

TEST_F(DomainWiring, TheOfficeCacheAndTheServerPharmacyData) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  struct Case {
    std::string name;
    bool demo, native;
  };
  // Two independent rules in three rows: the stored office cache follows from not being a
  // demonstration, the server's own pharmacy data from being native. So the plain pharmacy has the
  // cache only, the native server both and the demonstration neither.
  for (const auto& c : std::vector<Case>{
           {"a pharmacy", false, false}, {"a native server", false, true}, {"a demonstration", true, false}}) {
    auto rec = record();
    rec->demo = c.demo;
    auto pool = simulatedPool(*rec);
    ASSERT_TRUE(pool) << c.name;
    // Set in the demonstration too, so that its missing stored cache comes from the demo flag and
    // not from a missing input.
    rec->officeCache = std::make_shared<shopSeams>(pool);
    // The other rows have no identity source at all, which must count as not native.
    if (c.native) rec->identity = std::make_shared<installationIdentitySource>(true, nullptr, nullptr, nullptr);
    auto built = build(rec);
    ASSERT_TRUE(built) << c.name << ": " << built.error().Text();
    // Looks at the type behind the interface, because the office reader is set in every row and
    // its mere presence says nothing.
    const bool cached = std::dynamic_pointer_cast<persistentOfficeCache>(rec->office) != nullptr;
    EXPECT_EQ(cached, !c.demo) << c.name << ": the stored office cache replaces the office reader";
    EXPECT_EQ(built->deps.Orders.Office, rec->office) << c.name;
    EXPECT_EQ(built->deps.Orders.OfficeRefresh != nullptr, !c.demo) << c.name;
    EXPECT_EQ(rec->pharmacyData != nullptr, c.native) << c.name << ": only a native server holds the pharmacy data";
  }
}

// Follows one change from the shop's snapshot store through the observer the wiring attached to
// the stored office list. Pool, record and test all use the same snapshot store; with a different
// one the report would reach nobody.
TEST_F(DomainWiring, AnOrderChangeTheShopObservesPatchesTheStoredOfficeRow) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  auto snapshots = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(stack_));
  auto pool = simulatedPool(*rec, snapshots);
  ASSERT_TRUE(pool);
  rec->officeCache = std::make_shared<shopSeams>(pool);
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  // The list has to be stored before the change is reported, or there would be no row to patch.
  auto before = refreshedOffice(*rec);
  ASSERT_TRUE(before) << before.error().Text();
  auto office = std::dynamic_pointer_cast<persistentOfficeCache>(rec->office);
  const Context ctx = Context::Background();
  ASSERT_FALSE(before->empty()) << "the simulator's office rows are stored";
  const orders::OfficeRow stored = before->front();
  // Picks a status that surely differs from the stored one: a row ready for pickup goes to in
  // process, any other to ready for pickup. The later check therefore cannot pass on an untouched
  // row.
  const orders::Status next =
      stored.Status == orders::Status::kPickupReady ? orders::Status::kInProcess : orders::Status::kPickupReady;

  // The shop reports its order changes to the snapshot store of its connection, whichever it is.
  const foreignsnapshots::BoundShop shopStore = snapshots->BindShop(sourceid::Digest{});
  // The shop's own form of the order, with number and status as text. Number and ID are those of
  // the stored row, so the report must be matched to it and not added as a new one.
  shop::Order changed;
  changed.Number = stored.Number.String();
  changed.ID = stored.ShopID;
  changed.Status = orders::String(next);
  changed.CreatedAt = stored.CreatedAt;
  ASSERT_FALSE(shopStore.ObserveOrderChange(ctx, tenant_, changed));
  // Same settled status, but a number and ID the list does not have, which takes the other path:
  // appending.
  shop::Order added = changed;
  added.Number = "987654";
  added.ID = "shop-987654";
  ASSERT_FALSE(shopStore.ObserveOrderChange(ctx, tenant_, added));

  // Read without invalidating first. A refresh would fetch the simulator's list again, where
  // neither change exists, and undo what is being checked.
  auto after = office->OfficeOrders(ctx, tenant_, orders::OfficeFilter{}, kAt);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->size(), before->size() + 1) << "a settled order new to the list is appended";
  // Counting catches duplicates: had the changed order been appended beside its old row, patched
  // would be 2, and the status check would fail on the old row.
  int patched = 0, appended = 0;
  for (const orders::OfficeRow& row : *after) {
    if (row.Number == stored.Number) {
      ++patched;
      EXPECT_EQ(row.Status, next) << "the stored row carries the observed status";
    }
    if (row.Number.String() == "987654") ++appended;
  }
  EXPECT_EQ(patched, 1);
  EXPECT_EQ(appended, 1);
}

// The assignment needs a source that can assign, a dashboard session and a stored office cache, in
// an installation that is no demonstration.
TEST_F(DomainWiring, ThePrescriptionAssignmentOnlyWithEveryInput) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  struct Case {
    std::string name;
    bool demo, assigning, interim, cache;
    bool assignment;
  };
  // The first row has everything; each row after it changes exactly one input, so a missing
  // assignment can be put down to that input alone.
  for (const auto& c : std::vector<Case>{{"every input", false, true, true, true, true},
                                         {"a demonstration", true, true, true, true, false},
                                         {"a source that cannot assign", false, false, true, true, false},
                                         {"no dashboard session", false, true, false, true, false},
                                         {"no stored office cache", false, true, true, false, false}}) {
    auto rec = record();
    rec->demo = c.demo;
    ASSERT_TRUE(simulatedPool(*rec)) << c.name;
    // The record holds the pool by an interface, and the seams need the concrete pool, hence the
    // cast back.
    if (c.cache)
      rec->officeCache = std::make_shared<shopSeams>(std::dynamic_pointer_cast<pharmacyShopPool>(rec->shopPool));
    if (c.assigning) {
      rec->rxSource = std::make_shared<fakeAssigningPrescriptions>();
    } else {
      // Lacks the AssignmentSource interface but is otherwise a prescription source, so the wiring
      // has to tell the two apart by type.
      rec->rxSource = std::make_shared<stubPrescriptions>();
    }
    if (c.interim) {
      // Built from empty arguments, because the build only has to find a session present and this
      // test never talks through it.
      rec->interim = std::make_shared<setupInterim>(nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr);
    }
    auto built = build(rec);
    ASSERT_TRUE(built) << c.name << ": " << built.error().Text();
    EXPECT_EQ(built->deps.Prescriptions.Assignment != nullptr, c.assignment) << c.name;
  }
}

// The dashboard's order list holding one order.
std::string dashboardOrder(const std::string& number, const std::string& id, const std::string& status) {
  // The parts are joined without JSON escaping, so the arguments must be free of quotes and
  // backslashes. The page count of 1 makes this single page the whole list.
  return R"({"error":false,"data":{"data":[{"orderNumber":")" + number + R"(","id":")" + id +
         R"(","reservationStatus":")" + status + R"("}],"meta":{"pagination":{"pageCount":1,"total":1}}}})";
}

// The first order of the simulated shop in the status.
std::string firstOrder(integrations& rec, const tenant::ID& pharmacy, orders::Status status) {
  auto list = rec.orders->OrdersByStatus(Context::Background(), pharmacy, status, orders::Query{});
  // A failed read and an empty list both give an empty string; callers assert that it is not empty
  // before going on.
  if (!list || list->empty()) return {};
  return list->front().Number.String();
}

// Sends two of the simulator's orders through the composed weighing service: one the workflow
// admits to the filling room and one it refuses, whose reason must arrive at the bench unaltered.
TEST_F(DomainWiring, TheComposedBenchWeighsTheShopsOrdersTheWorkflowAdmits) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  ASSERT_TRUE(simulatedPool(*rec));
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  auto service = built->deps.Weighing.Service;
  ASSERT_TRUE(service);

  const std::string manufactured = firstOrder(*rec, tenant_, orders::Status::kManufactured);
  ASSERT_FALSE(manufactured.empty()) << "the simulator seeds manufactured orders";
  auto scanned = service->Scan(Context::Background(), tenant_, manufactured, weighing::Room::kFilling);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(scanned->Order.Number.String(), manufactured);

  const std::string fresh = firstOrder(*rec, tenant_, orders::Status::kNew);
  ASSERT_FALSE(fresh.empty()) << "the simulator seeds new orders";
  auto refused = service->Scan(Context::Background(), tenant_, fresh, weighing::Room::kFilling);
  ASSERT_FALSE(refused) << "a new order is not admitted to filling";
  // Looks for the API error within the returned one. The code has to survive the wrapping, since
  // it is what a client can act on, unlike the text.
  auto api = apperr::From(refused.error());
  ASSERT_TRUE(api) << refused.error().Text();
  EXPECT_EQ(api->Code(), "resource.precondition_failed");
  // The workflow's own answer for the order, unchanged.
  policyWorkflow workflow(std::make_shared<workflowSettings>(rec->settings), rec->intake);
  auto number = orders::ParseOrderNumber(fresh);
  ASSERT_TRUE(number);
  // The same order as scanned, read from the record directly, so that the workflow can be asked
  // without the weighing service in between.
  auto order = rec->orders->Order(Context::Background(), tenant_, *number);
  ASSERT_TRUE(order) << order.error().Text();
  // Here a true result is the wanted one: the refusal must come from the workflow itself. It uses
  // the settings and approvals the build put in the record, so it decides on the same basis.
  Error own = workflow.WorkingForm(Context::Background(), tenant_, *order);
  ASSERT_TRUE(own) << "the workflow refuses the new order itself";
  // The service adds only its prefix. For an order 1001 the text would be weighing: reading order
  // "1001": followed by the workflow's own sentence.
  EXPECT_EQ(refused.error().Text(), "weighing: reading order \"" + fresh + "\": " + own.Text());
}

// Follows a note from the orders area into the write queue and on to the dashboard, and checks
// that exactly one write with the right body leaves the house.
TEST_F(DomainWiring, AnInternalNoteOfTheOrdersAreaIsAQueuedJobThatReachesTheDashboard) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  ASSERT_TRUE(simulatedPool(*rec));
  rec->searchRunner = std::make_shared<sync::TaskRunner>();
  // The queue works over the same stack as the wiring, so its jobs are stored there. It must be in
  // the record before the build, or the notes would have no queue to pass through.
  rec->writes = newZeredivaWrites(stack_, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
  const std::string number = firstOrder(*rec, tenant_, orders::Status::kConfirmed);
  ASSERT_FALSE(number.empty()) << "the simulator seeds confirmed orders";
  auto session = dashboard(*rec);
  // The order list lets the job find the dashboard's ID and status for the order number; the
  // second answer acknowledges the write itself.
  session->OnText("orders/orders", dashboardOrder(number, "17", "confirmed"));
  session->OnText("/api/account/dashboard/order", R"({"ok":true})");

  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  auto writer = built->deps.Orders.InternalNotes;
  ASSERT_TRUE(std::dynamic_pointer_cast<queuedNoteWriter>(writer)) << "every note passes through the queue";

  // The call may come back with the written note or with an error saying that the job is still
  // queued. Both are accepted further down, so the test does not depend on timing.
  auto answer = writer->SetInternalNote(Context::Background(), tenant_, *orders::ParseOrderNumber(number), "Rückruf");
  auto recent = rec->writes->Recent(Context::Background(), tenant_, 1);
  ASSERT_TRUE(recent && recent->size() == 1U);
  // Zero attempts means nobody has worked on the job yet, so the test runs one pass itself. A job
  // already attempted is left alone.
  if (recent->front().Attempts == 0) {
    ASSERT_FALSE(rec->writes->Pass(Context::Background(), tenant_));
  }
  // Read again by ID, because the entry from Recent shows the job as it was before the pass.
  auto job = rec->writes->Get(Context::Background(), tenant_, recent->front().ID);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->Kind, zeredivawrites::kInternalNote);
  EXPECT_EQ(job->Subject, number);
  EXPECT_EQ(job->State, zeredivawrites::State::Done) << (job->Problem ? job->Problem->Code : std::string());
  if (answer) {
    EXPECT_EQ(*answer, "Rückruf");
  } else {
    // The second part of the pair tells whether the error stands for a queued job; any other
    // failure must not slip through here.
    EXPECT_TRUE(zeredivawrites::QueuedJob(answer.error()).second) << answer.error().Text();
  }
  // Keeps the writes only, since looking up the order also counts as a call. Comparing the whole
  // list then proves the note was sent once and not twice.
  std::vector<std::string> written;
  for (const auto& call : session->Calls()) {
    if (call.kind == "write") written.push_back(call.body);
  }
  // The dashboard gave the ID as the text "17", but the write carries it as the number 17. The
  // status is sent along as read, so the note leaves it unchanged.
  EXPECT_EQ(written, std::vector<std::string>{
                         R"({"notesUpdate":"Rückruf","order_id":17,"status":"confirmed","type":"reservation"})"});
  // The runner and the queue are stopped while the record and the store still exist, so no
  // background work touches them afterwards.
  rec->searchRunner->Shutdown();
  rec->writes->Close();
}

// Runs the whole assignment: preview, write of the link, a fresh read of the linked order through
// the dashboard, and the patch of the stored office row.
TEST_F(DomainWiring, AnAssignmentLinksThePrescriptionAndRefreshesTheLinkedOrderThroughThePool) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  auto pool = simulatedPool(*rec);
  ASSERT_TRUE(pool);
  rec->officeCache = std::make_shared<shopSeams>(pool);
  // Kept in its concrete type, since the record only knows the general source and the test needs
  // the records inside.
  auto source = std::make_shared<linkingPrescriptions>();
  rec->rxSource = source;
  // The leases are kept in memory and run on the system clock, not on the fixture's fixed one.
  // rxLease is made from them, so this has to come first.
  rec->leases = std::make_shared<lease::Leases>(std::make_shared<leases::MemoryRecords>(), mintLeaseID,
                                                time::SystemClock(), lease::kTTL);
  rec->rxLease = prescriptions::LeaseOf(rec->leases);
  auto session = dashboard(*rec);

  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  auto assignment = built->deps.Prescriptions.Assignment;
  ASSERT_TRUE(assignment) << "a live installation with every input assigns";
  auto office = std::dynamic_pointer_cast<persistentOfficeCache>(rec->office);
  ASSERT_TRUE(office);
  const Context ctx = Context::Background();
  // The refresh comes before the dashboard is scripted, because the order number its answer must
  // carry is only known from the stored rows.
  ASSERT_FALSE(office->InvalidateOffice(ctx, tenant_));
  auto before = office->OfficeOrders(ctx, tenant_, orders::OfficeFilter{}, kAt);
  ASSERT_TRUE(before && !before->empty()) << "the simulator's office rows are stored";
  const orders::OfficeRow stored = before->front();
  const orders::Status next =
      stored.Status == orders::Status::kPickupReady ? orders::Status::kInProcess : orders::Status::kPickupReady;
  const std::string number = stored.Number.String();
  // The dashboard answers the linked order in another status than the office list last stored.
  session->OnText("orders/orders", dashboardOrder(number, stored.ShopID, orders::String(next)));

  // Names the prescription by ID and number, and the order it is to be linked to. The records
  // below get the same three values, so that the selection matches them.
  const prescriptions::AssignmentSelection selection{"rx-1", "RX-0001", number};
  source->records->state.PrescriptionID = selection.PrescriptionID;
  source->records->state.PrescriptionNumber = selection.PrescriptionNumber;
  source->records->state.OrderNumber = number;
  auto preview = assignment->Preview(ctx, tenant_, selection);
  ASSERT_TRUE(preview) << preview.error().Text();
  // A reason would say why the two cannot be linked; empty means the way is free.
  EXPECT_TRUE(preview->Reason.empty()) << preview->Reason;
  // The preview's version is passed back, which ties the assignment to the state that was
  // previewed.
  auto linked = assignment->Assign(ctx, tenant_, selection, preview->Version);
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(source->records->writes, 1);
  // Both sides of the link are checked: the prescription names the order, and the order names the
  // prescription.
  EXPECT_EQ(linked->LinkedOrderNumber, number);
  EXPECT_EQ(linked->OrderPrescriptionID, "rx-1");

  EXPECT_FALSE(session->Calls().empty()) << "the linked order was read afresh through the dashboard";
  // Read without another refresh, so the new status can only have been stored by the assignment.
  // The simulator still knows the old one.
  auto after = office->OfficeOrders(ctx, tenant_, orders::OfficeFilter{}, kAt);
  ASSERT_TRUE(after) << after.error().Text();
  int rows = 0;
  for (const orders::OfficeRow& row : *after) {
    if (row.Number != stored.Number) continue;
    ++rows;
    EXPECT_EQ(row.Status, next) << "the stored row is the dashboard's fresh answer";
  }
  EXPECT_EQ(rows, 1);
}

TEST_F(DomainWiring, ADemonstrationHasNoIntakeApprovalsNoAssignmentAndATestModeForEveryPharmacy) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  // simulatedPool does not look at this flag, so the pool's test mode below must come from the
  // wiring.
  rec->demo = true;
  auto pool = simulatedPool(*rec);
  ASSERT_TRUE(pool);
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  // The pool supplies an order source, which in an ordinary installation brings intake approvals;
  // the demo flag alone withholds them.
  EXPECT_FALSE(rec->intake);
  EXPECT_FALSE(built->deps.Orders.Intake);
  EXPECT_FALSE(built->deps.Prescriptions.Assignment);
  // The second pharmacy is not the one the pool was opened for. The test mode must hold for it as
  // well.
  for (const auto& pharmacy : {tenant_, tenant::MustParse("irgendeine-apotheke")}) {
    auto mode = pool->testMode(Context::Background(), pharmacy);
    ASSERT_TRUE(mode) << mode.error().Text();
    EXPECT_TRUE(*mode) << pharmacy.String();
  }
}

TEST_F(DomainWiring, TheTwoLockRegistriesKeepTheirRecordsApartByPrefix) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  // Both registries keep their records in the same collection of the same store, so only the key
  // prefix separates them.
  auto [orderLocks, printLeases] = lockRegistries(stack_);
  ASSERT_TRUE(orderLocks);
  ASSERT_TRUE(printLeases);
  stations::Holder holder;
  holder.Station = *stations::ParseStationID("station-1");
  holder.Label = "Waage 1";
  holder.UserID = "u1";
  // A claimed order lock has the longer lifetime of 300 s: claimed at 09:00:00, it expires at
  // 09:05:00.
  auto claimed = orderLocks->Claim(Context::Background(), tenant_, "1001", holder, kAt);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_EQ(claimed->Lock.ExpiresAt, kAt + std::chrono::seconds(300));

  // Asks for the same key in the other registry. Without separate prefixes the order lock would be
  // found here and taken for a print lease.
  auto held = printLeases->Held(Context::Background(), tenant_, "1001", kAt);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_FALSE(held->second) << "an order lock is no print lease";

  auto stored = stack_->Documents().Get(Context::Background(), tenant_, store::kOrderLocks, "order-lock:1001");
  EXPECT_TRUE(stored) << "stored under \"order-lock:\"";
  auto other = stack_->Documents().Get(Context::Background(), tenant_, store::kOrderLocks, "print-lease:1001");
  ASSERT_FALSE(other) << "nothing under \"print-lease:\"";
  // The lookup must fail because there is no such record, not because the store could not be read.
  EXPECT_TRUE(errors::Is(other.error(), store::kErrNotFound));

  // The other direction: a lease taken through the second registry ends up under its own prefix.
  auto lease = printLeases->ClaimLease(Context::Background(), tenant_, "1002", holder, kAt);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(stack_->Documents().Get(Context::Background(), tenant_, store::kOrderLocks, "print-lease:1002"));
  // Acquire, unlike Claim, uses the shorter lifetime of 120 s, so this lock expires at 09:02:00.
  auto process = orderLocks->Acquire(Context::Background(), tenant_, "1003", holder, kAt);
  ASSERT_TRUE(process) << process.error().Text();
  auto processHeld = orderLocks->Held(Context::Background(), tenant_, "1003", kAt);
  // Held returns the lock together with a flag; the lock's expiry counts only when the flag is
  // set.
  ASSERT_TRUE(processHeld && processHeld->second);
  EXPECT_EQ(processHeld->first.ExpiresAt, kAt + std::chrono::seconds(120));
}

// The shop's office list: one confirmed order whose value the list lacks; it also checks the shop.
class valuelessOffice final : public httpapi::OfficeOrderReader, public officeInvalidator {
 public:
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const tenant::ID&, const orders::OfficeFilter&,
                                                      time::Time) override {
    // The value is left unset on purpose: it is the gap that gives the wiring a reason to ask the
    // dashboard.
    orders::OfficeRow r;
    r.Number = *orders::ParseOrderNumber("4711");
    r.Status = orders::Status::kConfirmed;
    r.CreatedAt = kAt;
    return std::vector<orders::OfficeRow>{r};
  }
  // Nothing to discard, because the row is built anew on every read.
  Error InvalidateOffice(const Context&, const tenant::ID&) override { return {}; }
};

TEST_F(DomainWiring, TheOfficeIsEnrichedThroughTheEnvironmentsDashboardTransport) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  auto shop = std::make_shared<valuelessOffice>();
  rec->office = shop;
  // The same object is office reader and cache source, which its two interfaces allow.
  rec->officeCache = shop;
  auto session = dashboard(*rec);
  // The dashboard knows no orders, so the value stays missing. The test is only about the question
  // being asked over this session.
  session->OnText("orders/orders", R"({"data":{"data":[],"meta":{"pagination":{"pageCount":0}}}})");
  auto built = build(rec);
  ASSERT_TRUE(built) << built.error().Text();
  // Building alone need not ask anything; the refresh is what reads the office list and sets off
  // the enrichment.
  auto rows = refreshedOffice(*rec);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1U);
  const std::vector<std::string> routes = session->Routes();
  EXPECT_NE(std::find(routes.begin(), routes.end(), "orders/orders"), routes.end())
      << "the missing value is asked of the dashboard behind the environment's transport";
}

TEST_F(DomainWiring, TheLabelPreviewsReadTheLocalOrdersWithTheirPackageSplits) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto rec = record();
  // The seams are taken from the record as it is at the call, so the local orders appear only in
  // the second call, after details has been set.
  EXPECT_FALSE(labelPreviewSeams(stack_, *rec).localOrders) << "no local order details, no local previews";
  rec->details = std::make_shared<oneLocalOrder>();
  const previewIntegrations previews = labelPreviewSeams(stack_, *rec);
  ASSERT_TRUE(previews.localOrders);
  ASSERT_TRUE(previews.packageSplits);

  const Context ctx = Context::Background();
  const weighing::OrderNumber number = weighing::ParseOrderNumber("B-7").value();
  // Captured by value in the lambda below, so the repository lives as long as the editing that
  // calls it.
  auto protocols = std::make_shared<repository::weighing::Repository>(stack_);
  packageSplitEditing editing(
      std::make_shared<repository::packagesplits::Repository>(stack_), previews.localOrders,
      [protocols](const Context& c, const tenant::ID& t, const weighing::OrderNumber& n) {
        return protocols->Latest(c, t, n);
      },
      clock_);
  // Two unequal parts, so that a swapped order or an even split would show in the comparison at
  // the end.
  const weighing::Mass four(std::int64_t{4000}), six(std::int64_t{6000});
  auto split = editing.SplitPackages(ctx, tenant_, number, {0, {four, six}}, {"u-anna", "Anna"});
  ASSERT_TRUE(split) << split.error().Text();

  // The split was stored through another repository object; reading it back through the preview's
  // wrapped source shows that both meet in the store.
  auto previewed = previews.packageSplits(previews.localOrders)->Order(ctx, tenant_, number);
  ASSERT_TRUE(previewed) << previewed.error().Text();
  ASSERT_EQ(previewed->Items.size(), 1U);
  EXPECT_EQ(previewed->Items[0].Packages, (std::vector<weighing::Mass>{four, six}));
}

// Goes through the guard's decisions in turn: is it a weighing number, is there a protocol, does
// the pharmacy block, and is there a deviation.
TEST(ReleaseGuard, ObjectsOnlyToAFiledDeviationThePharmacyBlocks) {
  const Error readFailed = errors::New("protocols unreadable");
  const Error settingFailed = errors::New("settings unreadable");
  // The two records differ only in the tolerance status, so a different outcome can come from
  // nothing else.
  weighing::Record exceeded;
  exceeded.Order = *weighing::ParseOrderNumber("1001");
  exceeded.Comparison.Status = weighing::ToleranceStatus::kExceeded;
  weighing::Record within = exceeded;
  within.Comparison.Status = weighing::ToleranceStatus::kWithin;
  // A number the orders accept and the weighing does not.
  const std::string notWeighing = "A 1";
  ASSERT_FALSE(weighing::ParseOrderNumber(notWeighing));

  struct Case {
    std::string name;
    std::string number;
    Result<weighing::Record> latest;
    Result<bool> block;
    bool objects;
    Error is;  // the error passed through, when set
  };
  std::vector<Case> cases;
  // Both reads are set to fail and still there is no objection: a number the weighing does not
  // accept must be settled before either result matters.
  cases.push_back({"no weighing order number", notWeighing, Fail(readFailed), Fail(settingFailed), false, {}});
  // The one read error that is forgiven. Blocking is switched on, so the missing record alone
  // explains the release.
  cases.push_back({"no protocol record", "1001", Fail(weighing::kErrNoProtocolRecord), true, false, {}});
  // An unreadable protocol objects: not knowing whether there was a deviation must not count as
  // there being none.
  cases.push_back({"the protocols unreadable", "1001", Fail(readFailed), true, true, readFailed});
  cases.push_back({"the setting unreadable", "1001", exceeded, Fail(settingFailed), true, settingFailed});
  cases.push_back({"within the tolerance", "1001", within, true, false, {}});
  // This row and the next share the record and differ only in the pharmacy's setting, which
  // decides whether the deviation stops the release.
  cases.push_back({"a deviation forgiven", "1001", exceeded, false, false, {}});
  cases.push_back({"a deviation blocked", "1001", exceeded, true, true, {}});
  for (const auto& c : cases) {
    // Both lambdas refer to the row of the current loop pass; the guard does not outlive that
    // pass.
    auto guard =
        releaseGuardOver([&](const Context&, const tenant::ID&, const weighing::OrderNumber&) { return c.latest; },
                         [&](const Context&, const tenant::ID&) { return c.block; });
    auto number = orders::ParseOrderNumber(c.number);
    ASSERT_TRUE(number) << c.name;
    Error err = guard(Context::Background(), tenant::MustParse("apotheke"), *number);
    EXPECT_EQ(static_cast<bool>(err), c.objects) << c.name << ": " << err.Text();
    // Set for passed-on read errors only. For a blocked deviation the objection comes from the
    // record's own check, so there is no given error to look for.
    if (c.is) {
      EXPECT_TRUE(errors::Is(err, c.is)) << c.name;
    }
  }
}

class fakeProfiles final : public printing::Profiles {
 public:
  Result<stations::PrintProfile> PrintProfile(const Context&, const tenant::ID&, const stations::StationID&) override {
    return stations::PrintProfile{};
  }
};
class fakeRenderer final : public printing::Renderer {
 public:
  // Always fails, so the PDF at the end of the print test cannot have come from this renderer.
  Result<printing::Document> Render(const Context&, const tenant::ID&, const printing::Request&) override {
    return Fail(errors::New("fakeRenderer: nothing to render"));
  }
};
class fakeLog final : public printing::Log {
 public:
  Result<printing::Record> Get(const Context&, const tenant::ID&, const std::string&) override {
    return Fail(errors::New("fakeLog: empty"));
  }
  Result<printing::LogPage> List(const Context&, const tenant::ID&, const printing::LogQuery&) override {
    return printing::LogPage{};
  }
  // Accepts entries and drops them, so Get and List stay empty whatever was printed.
  Error Record(const Context&, const tenant::ID&, const printing::LogEntry&, time::Time) override { return {}; }
};
// A printer that takes every job and reports it as printed at the first question.
class fakeBench final : public printclient::Bench {
 public:
  Result<printclient::Ticket> Submit(const Context&, const printing::DeviceJob&) override {
    return printclient::Ticket{"t"};
  }
  std::pair<printclient::JobState, Error> Job(const Context&, const printing::DeviceJob&,
                                              const printclient::Ticket&) override {
    return {printclient::JobState::kPrinted, {}};
  }
};

TEST(PrintRecord, TheSeamsForNoLocalAndSimulatedPrinters) {
  integrations none;
  // Without a service the record is empty, even though an integrations record is given.
  EXPECT_FALSE(printRecordOf(nullptr, none, nullptr).Printer) << "no print service, no record";

  printing::Dependencies deps;
  deps.Profiles = std::make_shared<fakeProfiles>();
  deps.Renderer = std::make_shared<fakeRenderer>();
  deps.PreviewRenderer = std::make_shared<fakeRenderer>();
  deps.Log = std::make_shared<fakeLog>();
  deps.Clock = [] { return kAt; };
  deps.TestMode = [](const Context&, const tenant::ID&) -> Result<bool> { return false; };
  auto service = printing::Service::New(std::move(deps));
  ASSERT_TRUE(service) << service.error().Text();
  // Moved into shared ownership as const, the form printRecordOf takes; every row below uses this
  // one service.
  auto shared = std::make_shared<const printing::Service>(std::move(*service));

  auto client = printclient::Client::New(std::make_shared<fakeBench>(), std::make_shared<time::FakeClock>(kAt));
  ASSERT_TRUE(client) << client.error().Text();
  struct Case {
    std::string name;
    bool printers;
    std::string kind;
    bool configured, simulated;
  };
  // Configured follows from the printers alone, while Simulated also needs the exact kind. Naming
  // "simulated" without printers gives neither, and "Simulated" with a capital counts as an
  // ordinary printer.
  for (const auto& c : std::vector<Case>{{"no printers", false, "", false, false},
                                         {"no printers, kind named", false, "simulated", false, false},
                                         {"local printers", true, "cups", true, false},
                                         {"simulated printers", true, "simulated", true, true},
                                         {"a kind that only looks alike", true, "Simulated", true, false}}) {
    integrations rec;
    if (c.printers) rec.printers = *client;
    rec.printerKind = c.kind;
    auto got = printRecordOf(shared, rec, nullptr);
    // Printer, history, bench and tests are there in every row: missing printers change the seam's
    // flags, not the parts on offer.
    EXPECT_TRUE(got.Printer && got.History && got.Bench && got.Tests) << c.name;
    EXPECT_EQ(got.Seam.Configured, c.configured) << c.name;
    EXPECT_EQ(got.Seam.Simulated, c.simulated) << c.name;
  }

  // The test printer has its test pages: the label page comes back as a PDF for download.
  auto got = printRecordOf(shared, none, nullptr);
  // Uses the record without printers: a test page must be obtainable as a download even then.
  auto page = got.Tests->Test(Context::Background(), tenant::MustParse("apotheke"),
                              *stations::ParseStationID("station-1"), documents::kLabel, printing::Intent{});
  ASSERT_TRUE(page) << page.error().Text();
  // The length is asserted first, because the next line reads four bytes from the start and would
  // run past the end of a shorter document.
  ASSERT_GE(page->Document.Bytes.size(), 4U);
  EXPECT_EQ(std::string(page->Document.Bytes.begin(), page->Document.Bytes.begin() + 4), "%PDF");
}

}  // namespace
}  // namespace veltrano::app
