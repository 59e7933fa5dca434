/*
 * Checks the stored filling lots on two levels: the ordering, round and identity functions on
 * hand-built products, and whole warm passes against a migrated database with a fake catalogue,
 * lot source, login and clock. A typical test runs a pass, compares the product ids the fake was
 * asked for and the progress it reported, and then asks the cache what it now answers. The clock,
 * the stored lists and the log of reads carry over from one pass to the next inside a test, so
 * later expectations rest on the earlier passes and their order must be kept.
 */
#include "server/app/orders/filling_cache.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/log/logtest.h"
#include "base/sync/sync.h"
#include "server/app/common/tables.h"
#include "server/app/integrations/integrations.h"
#include "server/app/orders/filling_fakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/platform/progress/progress.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// Kind and ID together form the lot key that the held times below use, such as "flower:a"; Variant
// keeps its default unless a test sets it.
inventory::CatalogProduct product(std::string id, bool online = true, inventory::Kind kind = inventory::Kind::kFlower) {
  inventory::CatalogProduct p;
  p.ID = std::move(id);
  p.Kind = kind;
  p.Online = online;
  return p;
}

std::vector<std::string> ids(const std::vector<inventory::CatalogProduct>& products) {
  std::vector<std::string> out;
  for (const auto& p : products) out.push_back(p.ID);
  return out;
}

TEST(FillingLotOrder, NeverHeldOnlineFirstThenOldestHeld) {
  const time::Time now = time::Date(2026, 3, 2, 9, 0, 0);
  // With nothing held, only the online flag separates the products, and ties keep their order: 1
  // stays before 3, and offline 2 goes last.
  EXPECT_EQ(ids(lotRefreshOrder({product("1"), product("2", false), product("3")}, {})),
            (std::vector<std::string>{"1", "3", "2"}));
  // Stored 20, 10 and 5 minutes ago, b, c and a follow in that order. x and y have no entry and
  // come before them, y first for being online although it is listed last.
  const fillingHeldTimes held = {{"flower:a", now - 5min}, {"flower:b", now - 20min}, {"flower:c", now - 10min}};
  EXPECT_EQ(ids(lotRefreshOrder({product("a"), product("b"), product("x", false), product("c"), product("y")}, held)),
            (std::vector<std::string>{"y", "x", "b", "c", "a"}))
      << "online counts only between never-held products";

  // Continuation: the never-held run and the rest rotate apart.
  const std::vector<inventory::CatalogProduct> list = {product("1"), product("2"), product("3"), product("b"),
                                                       product("c")};
  // b and c are held, so the list splits into the run 1, 2, 3 and the rest b, c.
  const fillingHeldTimes some = {{"flower:b", now}, {"flower:c", now}};
  // The key lies in the first run, which turns to 3, 1, 2 while the rest stays as it was.
  EXPECT_EQ(ids(continueProducts(list, some, "flower:3")), (std::vector<std::string>{"3", "1", "2", "b", "c"}));
  // The key lies in the rest, so only that part turns; a held product does not move ahead of the
  // never-held ones by being the continuation.
  EXPECT_EQ(ids(continueProducts(list, some, "flower:c")), (std::vector<std::string>{"1", "2", "3", "c", "b"}));
  // The key of a product that has left the catalogue changes nothing, so a remembered continuation
  // may outlive its product.
  EXPECT_EQ(ids(continueProducts(list, some, "flower:gone")), ids(list));
  EXPECT_EQ(ids(continueProducts(list, some, std::nullopt)), ids(list));
}

TEST(FillingLotOrder, DueProductsOfARound) {
  const time::Time now = time::Date(2026, 3, 2, 9, 0, 0);
  const fillingHeldTimes held = {{"flower:10", now - 10min}, {"flower:20", now - 20min}, {"flower:5", now - 5min}};
  const std::vector<inventory::CatalogProduct> all = {product("10"), product("20"), product("5"), product("new")};
  // The round starts now and the threshold lies 10 minutes back. Product 10 sits exactly on the
  // threshold and is due, so the comparison is inclusive; 20 is older, "new" has no time at all,
  // and 5 is too young and is the one not due.
  fillingRound fresh = roundProducts(all, held, now, now - 10min);
  EXPECT_EQ(ids(fresh.due), (std::vector<std::string>{"10", "20", "new"}));
  EXPECT_EQ(fresh.notDue, 1);
  EXPECT_TRUE(fresh.secondLap.empty());

  // A round that began 30 minutes ago: what was read during it is not due, but goes on the second lap
  // once it is an interval old.
  fillingRound old = roundProducts(all, held, now - 30min, now - 10min);
  EXPECT_EQ(ids(old.due), std::vector<std::string>{"new"});
  // The not-due count includes the products of the second lap: 10, 20 and 5 were all read after
  // the round began, and of these 10 and 20 have reached the threshold again.
  EXPECT_EQ(old.notDue, 3);
  EXPECT_EQ(ids(old.secondLap), (std::vector<std::string>{"10", "20"}));
}

TEST(FillingLotIdentity, BindsLoginKindProductAndVariant) {
  const std::string key(32, 'k');
  const sourceid::Digest scope = sourceid::Sum(key, "dashboard-ui", {"h", "e", "p"});
  inventory::CatalogProduct p = product("11");
  // The digest covers the scope in hex, the kind and the product id, in this order. Changing the
  // fields or their order would make every list already stored impossible to find.
  const std::vector<std::string> fields = {sourceid::Hex(scope), "flower", "11"};
  EXPECT_EQ(fillingLotIdentity(key, scope, p),
            sourceid::Sum(key, "filling-lots", std::span<const std::string>(fields)));
  inventory::CatalogProduct v = p;
  // The flag alone must change the digest, or a plain product and a variant with the same id would
  // share one list.
  v.Variant = true;
  EXPECT_NE(fillingLotIdentity(key, scope, v), fillingLotIdentity(key, scope, p));
  inventory::CatalogProduct extract = product("11", true, inventory::Kind::kExtract);
  EXPECT_NE(fillingLotIdentity(key, scope, extract), fillingLotIdentity(key, scope, p));
  // One differing login field gives another scope and with it another digest, so a list read under
  // one login is not found under another.
  EXPECT_NE(fillingLotIdentity(key, sourceid::Sum(key, "dashboard-ui", {"h", "e", "q"}), p),
            fillingLotIdentity(key, scope, p));
}

TEST(FillingProductSnapshot, StoredForm) {
  fillingProductSnapshot s;
  s.rows = std::vector<fillingLotRow>{
      fillingLotRow::of(fillingBatchOf(lotOf("L-1", 12'345), inventoryProductFromDashboard(dashboardRow("1", "A"))))};
  s.fetchedAt = time::Date(2026, 3, 2, 9, 0, 0, 125'000'000);
  // The field names and number forms are pinned because lists already stored are read back through
  // them. The time keeps its milliseconds: 125'000'000 nanoseconds become .125.
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"rows":[{"Charge":"L-1","Slug":"slug-1","Name":"A","Expiry":"2026-12-01","InitialGrams":12345,)"
            R"("SoldGrams":0,"StockKnown":true,"EKPricePerGram":650}],"fetchedAt":"2026-03-02T09:00:00.125Z"})");
  s.rows->clear();
  // A product without lots must be written as [] and not as null or a left-out field, since absent
  // rows count as nothing stored and the product would look cold after every pass.
  EXPECT_EQ(json::Marshal(s).value(), R"({"rows":[],"fetchedAt":"2026-03-02T09:00:00.125Z"})");
}

// Counts and tallies reported to the context.
class recordingProgress final : public progress::Sink, public progress::Tallier {
 public:
  // Each call adds to the sum, so a test sees the total of a pass however the pass splits its
  // reports.
  void Advance(std::int64_t n) override { advanced += n; }
  void Expect(std::int64_t n) override { expected += n; }
  void Tally(std::string_view name, std::int64_t n) override { tallies[std::string(name)] += n; }
  std::int64_t advanced = 0, expected = 0;
  std::map<std::string, std::int64_t> tallies;
};

// The fakes are shared between the fixture and the live source, so a test can change the
// catalogue, lots, login or time underneath a cache that already exists.
class FillingCacheOnTheStore : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base class may already have skipped or failed the test; going on would open a database
    // that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    raw_ = OpenApp();
    ASSERT_NE(raw_, nullptr);
    // Writes made through the observed store reach the tracker. The snapshot repository has to be
    // built on this one and not on raw_, or a pass would store its lists without any change being
    // published.
    store_ = datachanges::Observe(raw_, tracker_);
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
    key_ = sourceKeyOf(std::string(40, 'm')).value();
    // Product 2 is offline and 3 is an extract; the others are online flowers. The read orders and
    // the counts of 5 in the tests below follow from these rows.
    catalogue_->rows = {dashboardRow("1", "Eins"), dashboardRow("2", "Zwei", "Blüten", false),
                        dashboardRow("3", "Drei", "Extrakte"), dashboardRow("4", "Vier"), dashboardRow("5", "Fünf")};
    live_ = std::make_shared<dashboardFilling>(catalogue_, lots_, clock_);
  }
  // The interval is left empty, so the default of 600 seconds applies; that is why the tests
  // advance the clock by 11 minutes to make a list due.
  fillingCacheOptions options() {
    fillingCacheOptions o;
    o.source = live_;
    o.login = uiSnapshotLogin{login_, key_};
    o.snapshots = snapshots_;
    o.clock = clock_;
    o.logger = log::Logger(logs_);
    return o;
  }
  // A new cache starts without a round or a continuation but finds the lists already in the store.
  // It has to live in a shared_ptr because LocalFilling calls shared_from_this.
  std::shared_ptr<cachedFilling> cache() { return std::make_shared<cachedFilling>(options()); }
  // One pass with its progress.
  std::pair<Error, std::shared_ptr<recordingProgress>> pass(cachedFilling& c, const Context& ctx = Context()) {
    auto sink = std::make_shared<recordingProgress>();
    Error err = c.Refresh(progress::With(ctx, sink), t_);
    return {err, sink};
  }
  // The argument is a number of reads counted earlier; the result is the ids read after those, in
  // order. The copy is made under the fake's lock.
  std::vector<std::string> readsSince(std::size_t from) {
    std::lock_guard lock(lots_->mu);
    return {lots_->asked.begin() + static_cast<std::ptrdiff_t>(from), lots_->asked.end()};
  }
  Result<std::vector<inventory::Batch>> batches(httpapi::FillingSource& c, std::string id,
                                                inventory::Kind kind = inventory::Kind::kFlower) {
    return c.Batches(Context(), t_, httpapi::BatchQuery{std::move(id), {kind}});
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(logs_->mu);
    std::vector<std::string> out;
    for (const auto& r : logs_->records) out.push_back(r.message);
    return out;
  }

  std::shared_ptr<datachanges::Tracker> tracker_ = std::make_shared<datachanges::Tracker>();
  // raw_ has no tracker behind it; store_ is the observed store built over it.
  std::shared_ptr<store::Store> raw_, store_;
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
  telemedicine::SourceKeyFunc key_;
  std::shared_ptr<fakeDashboardLogin> login_ = std::make_shared<fakeDashboardLogin>();
  std::shared_ptr<fakeFillingCatalogue> catalogue_ = std::make_shared<fakeFillingCatalogue>();
  std::shared_ptr<fakeLots> lots_ = std::make_shared<fakeLots>();
  // Time moves only when a test advances it, so lists read in one pass carry the same fetch time
  // unless the test moves the clock meanwhile.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  std::shared_ptr<log::Recorder> logs_ = std::make_shared<log::Recorder>();
  std::shared_ptr<dashboardFilling> live_;
  tenant::ID t_ = FreshTenant();
};

TEST_F(FillingCacheOnTheStore, AWarmPassStoresEveryListAndReadsAnswerFromThem) {
  auto c = cache();
  lots_->lots["1"] = {lotOf("L-1", 10'000), lotOf("L-2", 2'000)};
  lots_->lots["3"] = {lotOf("X-1", 500)};
  auto cold = batches(*c, "1");
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold"));

  // Taken before the pass, so that the change found afterwards comes from the writes of the pass
  // itself.
  const std::string cursor = tracker_->Read(Context(), t_, "").value().Cursor;
  auto [err, progress] = pass(*c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readsSince(0), (std::vector<std::string>{"1", "3", "4", "5", "2"})) << "online first, offline last";
  EXPECT_EQ(progress->expected, 5);
  EXPECT_EQ(progress->advanced, 5);
  // None of the five products had a list beforehand, and each of them got one, so both tallies
  // reach 5.
  EXPECT_EQ(progress->tallies["cold"], 5);
  EXPECT_EQ(progress->tallies["coldWarmed"], 5);
  const std::vector<std::string> changed = tracker_->Read(Context(), t_, cursor).value().Changed;
  EXPECT_NE(std::find(changed.begin(), changed.end(), "inventory"), changed.end()) << "through the store";
  EXPECT_EQ(catalogue_->refreshes, 0) << "the cache never refreshes the catalogue";

  const std::size_t read = lots_->reads();
  auto rows = batches(*c, "1");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  // A row must survive the way through the stored JSON whole: the batch read back equals the one
  // built directly from the lot and its product.
  EXPECT_EQ((*rows)[0], fillingBatchOf(lotOf("L-1", 10'000), inventoryProductFromDashboard(catalogue_->rows[0])));
  EXPECT_EQ(batches(*c, "3", inventory::Kind::kExtract).value().size(), 1u);
  EXPECT_TRUE(batches(*c, "4").value().empty()) << "an empty stored list answers [], not cold";
  // Product 3 is an extract and the helper asks for a flower, so no such product exists: that is
  // not found, which must stay distinct from cold.
  EXPECT_TRUE(apperr::HasCode(batches(*c, "3").error(), "resource.not_found"));
  // The kind is part of the lot key, so two kinds would name two lists; such a query is refused
  // before any list is looked up.
  EXPECT_TRUE(
      apperr::HasCode(c->Batches(Context(), t_, {"1", {inventory::Kind::kFlower, inventory::Kind::kExtract}}).error(),
                      "request.invalid_parameter"));
  EXPECT_EQ(static_cast<std::size_t>(lots_->reads()), read) << "reads never reach the dashboard";
  EXPECT_EQ(c->LocalFilling(), c);

  // Everything is fresh: the next pass reads nothing and closes at once.
  auto [again, second] = pass(*c);
  EXPECT_FALSE(again);
  EXPECT_EQ(static_cast<std::size_t>(lots_->reads()), read);
  // Products that are not due are counted as done as well, so progress still reaches 5 although
  // nothing was read.
  EXPECT_EQ(second->advanced, 5);
  EXPECT_EQ(second->tallies["cold"], 0);
}

TEST_F(FillingCacheOnTheStore, ConcurrentRefreshesShareOnePass) {
  auto c = cache();
  sync::Event entered, release;
  // The first read reports that the pass is under way and then blocks, which keeps the pass open
  // until the second caller has joined it.
  lots_->onRead = [&](const std::string&) {
    entered.Set();
    (void)release.Wait(Context());
  };
  Error first, second;
  std::thread runner([&] { first = c->Refresh(Context(), t_); });
  // The second caller may start only once the pass is known to run; otherwise it could come first
  // or begin a pass of its own.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  std::thread joiner([&] { second = c->Refresh(Context(), t_); });
  // The wait is bounded, so a caller that fails to join makes the next expectation fail after 10
  // seconds instead of hanging the test.
  const auto by = Clock::now() + std::chrono::seconds(10);
  while (c->joinedRefreshes(t_) == 0 && Clock::now() < by) std::this_thread::yield();
  EXPECT_EQ(c->joinedRefreshes(t_), 1u) << "the second caller never joined";
  release.Set();
  runner.join();
  joiner.join();
  EXPECT_FALSE(first) << first.Text();
  EXPECT_FALSE(second) << second.Text();
  EXPECT_EQ(lots_->reads(), 5) << "one pass read every product once";
}

TEST_F(FillingCacheOnTheStore, APassCutShortResumesAfterTheProductItBegan) {
  auto c = cache();
  auto [ctx, cancel] = WithCancel(Context());
  lots_->onRead = [&](const std::string& id) {
    // The cancellation arrives while 3 is being read and after 1 was stored, so 3 has begun but
    // leaves no list, and progress stands at 1.
    if (id == "3") cancel();
  };
  auto [err, progress] = pass(*c, ctx);
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  EXPECT_EQ(readsSince(0), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(progress->advanced, 1);

  lots_->onRead = nullptr;
  auto [resumed, next] = pass(*c);
  ASSERT_FALSE(resumed) << resumed.Text();
  // Without a continuation the never-held products would be read as 3, 4, 5, 2. The pass
  // remembered the product after 3, so the run turns to 4, 5, 2, 3, and a read that uses up the
  // time cannot hold back the others again and again.
  EXPECT_EQ(readsSince(2), (std::vector<std::string>{"4", "5", "2", "3"})) << "the cut product is read after the rest";
  // Four products are read, and product 1, stored in the same round, is counted as not due.
  EXPECT_EQ(next->advanced, 5) << "the stored first product is not due";
}

TEST_F(FillingCacheOnTheStore, RoundsLastTwoHoursAndTheSecondLapMayRunOutOfTime) {
  auto c = cache();
  catalogue_->rows.resize(2);  // products 1 (online) and 2 (offline)
  {
    auto [ctx, cancel] = WithCancel(Context());
    lots_->onRead = [&](const std::string& id) {
      // Product 1 is stored at 9:00 and 2 is cut, which leaves the round of 9:00 open.
      if (id == "2") cancel();
    };
    EXPECT_TRUE(errors::Is(pass(*c, ctx).first, kCanceled));
  }
  // 11 minutes later the round of the cut pass still runs: product 1, read during it, is not due but is
  // an interval old, so it goes on the second lap after product 2.
  clock_->Advance(11min);
  {
    auto [ctx, cancel] = WithCancel(Context());
    lots_->onRead = [&](const std::string& id) {
      if (id == "1") cancel();
    };
    auto [err, progress] = pass(*c, ctx);
    EXPECT_FALSE(err) << "running out of time on the second lap is no failure: " << err.Text();
    EXPECT_EQ(readsSince(2), (std::vector<std::string>{"2", "1"}));
    // One for product 2, which was read, and one for product 1, which was counted as not due when
    // the round was divided.
    EXPECT_EQ(progress->advanced, 2);
  }
  // The round was closed: a fresh one finds product 1 due again (held 11 minutes ago), product 2 not.
  lots_->onRead = nullptr;
  {
    auto [err, progress] = pass(*c);
    EXPECT_FALSE(err);
    // The cut read left product 1 with its list of 9:00, past the interval at 9:11, while 2 was
    // stored at 9:11.
    EXPECT_EQ(readsSince(4), std::vector<std::string>{"1"});
  }

  // A cut pass keeps its round for 2 hours: what it read is then on the second lap, after the due rest.
  auto cutAt = [&](const std::string& stop) {
    auto [ctx, cancel] = WithCancel(Context());
    lots_->onRead = [&, stop](const std::string& id) {
      if (id == stop) cancel();
    };
    Error err = pass(*c, ctx).first;
    // The callback refers to the cancel function of this call, so it has to be removed before
    // returning; the next pass would otherwise call through a dead reference.
    lots_->onRead = nullptr;
    return err;
  };
  // It is now 9:22 and both lists date from 9:11, so both are due in a new round that starts at
  // 9:22.
  clock_->Advance(11min);
  EXPECT_TRUE(errors::Is(cutAt("2"), kCanceled));  // reads 1 (stored), then 2 (cut)
  // At 11:22 the round is exactly 7200 seconds old, and only an older one is replaced. Product 2,
  // held since 9:11, is still due. Product 1 was stored at 9:22, the very start of the round,
  // which counts as read during it, so it waits for the second lap.
  clock_->Advance(2h);
  ASSERT_FALSE(pass(*c).first);
  EXPECT_EQ(readsSince(7), (std::vector<std::string>{"2", "1"})) << "the round still holds: 1 is on the second lap";
  // One second more, and a fresh round begins: both are due, and the continuation puts 1 first.
  clock_->Advance(11min);
  EXPECT_TRUE(errors::Is(cutAt("2"), kCanceled));
  // The round of 11:33 is now one second over the limit. By age 2 (stored 11:22) would come before
  // 1 (stored 11:33), but the last pass was cut at 2, and the product after it in a list of two is
  // 1.
  clock_->Advance(2h + 1s);
  ASSERT_FALSE(pass(*c).first);
  EXPECT_EQ(readsSince(11), (std::vector<std::string>{"1", "2"}));
}

TEST_F(FillingCacheOnTheStore, FailuresAndLoginChanges) {
  auto c = cache();
  // Product 3 has no earlier list to fall back on, so after this failure a read of it must still
  // be cold.
  lots_->failures["3"] = apperr::New("partner.rate_limited");
  auto [err, progress] = pass(*c);
  EXPECT_TRUE(apperr::HasCode(err, "partner.rate_limited")) << "one product's failure fails the pass at its end";
  EXPECT_EQ(lots_->reads(), 5) << "and does not stop it";
  EXPECT_EQ(progress->tallies["failed"], 1);
  EXPECT_TRUE(apperr::HasCode(batches(*c, "3", inventory::Kind::kExtract).error(), "data.snapshot_cold"));

  // A stored list that does not decode is never served, and the next pass fetches it again.
  struct tampered {
    std::vector<fillingLotRow> rows;
    time::Time fetchedAt;
    // The rows and the time are valid in themselves; the unknown field is what makes the list
    // unreadable to the strict decoding.
    int extra = 1;
    static void JsonFields(json::Fields<tampered>& f) {
      f.Field("rows", &tampered::rows);
      f.Field("fetchedAt", &tampered::fetchedAt);
      f.Field("extra", &tampered::extra);
    }
  };
  // The scope and key must be derived as the cache derives them, or the altered list would be
  // stored where no read looks and product 1 would go on answering its good one.
  const sourceid::Digest scope = uiSnapshotIdentity(Context(), {login_, key_}, t_).value();
  auto key = key_(Context(), t_).value();
  const inventory::CatalogProduct one = inventoryProductFromDashboard(catalogue_->rows[0]);
  ASSERT_FALSE(snapshots_->Replace(Context(), t_, foreigncache::Key::kFillingLots,
                                   fillingLotIdentity(key.View(), scope, one), clock_->Now(),
                                   tampered{{}, clock_->Now()}));
  // A read reports an unreadable list as an internal error and not as cold; a pass, in contrast,
  // treats the product as having no list.
  EXPECT_TRUE(apperr::HasCode(batches(*c, "1").error(), "internal.error"));
  lots_->failures.clear();
  const std::size_t before = lots_->reads();
  // One minute is well inside the interval, so 2, 4 and 5 are left alone. Only 1, whose list is
  // unreadable, and 3, which was not stored, are read.
  clock_->Advance(1min);
  ASSERT_FALSE(pass(*c).first);
  EXPECT_EQ(readsSince(before), (std::vector<std::string>{"1", "3"}));
  const std::vector<std::string> logged = warnings();
  EXPECT_NE(
      std::find(logged.begin(), logged.end(), "filling lots: a stored lot list is unreadable and is fetched again"),
      logged.end());
  EXPECT_TRUE(batches(*c, "1").value().empty());

  // Another e-mail: every product is never held under the new login.
  login_->set({"dashboard.example", "neu@example.de", "secret"});
  EXPECT_TRUE(apperr::HasCode(batches(*c, "1").error(), "data.snapshot_cold"));
  auto [moved, fresh] = pass(*c);
  EXPECT_FALSE(moved);
  EXPECT_EQ(fresh->tallies["cold"], 5);

  // A login change during the pass stops it before anything is stored for the old login.
  login_->set({"dashboard.example", "apotheke@example.de", "secret"});
  // An hour later whatever is stored under this login is due again, so the pass makes at least one
  // read and the callback gets to change the password in the middle of it.
  clock_->Advance(1h);
  lots_->onRead = [&](const std::string&) { login_->set({"dashboard.example", "apotheke@example.de", "other"}); };
  auto [mismatch, _] = pass(*c);
  EXPECT_TRUE(apperr::HasCode(mismatch, "order.source_mismatch")) << mismatch.Text();

  // No login: reads and passes alike fail with the credential error.
  login_->failure = telemedicine::kErrNotConfigured;
  // Snapshot answers the catalogue and not lots, yet it needs the login too and must pass its
  // error on unchanged.
  EXPECT_TRUE(errors::Is(c->Snapshot(Context(), t_).error(), telemedicine::kErrNotConfigured));
  EXPECT_TRUE(errors::Is(pass(*c).first, telemedicine::kErrNotConfigured));
}

TEST_F(FillingCacheOnTheStore, NoCatalogueYetWarmsNothing) {
  catalogue_->listError = apperr::New("data.snapshot_cold");
  auto c = cache();
  // A cold catalogue does not fail the pass: it ends without an error, with one warning and no lot
  // read.
  EXPECT_FALSE(pass(*c).first);
  EXPECT_EQ(lots_->reads(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{"filling lots: no catalogue is stored yet, nothing to warm"});

  fillingCacheOptions none = options();
  none.snapshots = nullptr;
  catalogue_->listError = Error();
  auto storeless = std::make_shared<cachedFilling>(none);
  // Without a store the two sides differ: a pass has nowhere to write and fails, while a read
  // answers cold as it does before the first pass.
  EXPECT_TRUE(apperr::HasCode(pass(*storeless).first, "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(batches(*storeless, "1").error(), "data.snapshot_cold"));
}

TEST_F(FillingCacheOnTheStore, FreshOnlyWhenEveryFlowerAndExtractHoldsAListOfTheCurrentLogin) {
  auto c = cache();
  auto times = [&](cachedFilling& cache) {
    auto got = cache.CacheFreshness(Context(), t_);
    EXPECT_TRUE(got) << got.error().Text();
    // On an error the result is one zero time and not an empty list, because empty means cold here
    // and a failed call would otherwise satisfy the checks below.
    return got ? got->FetchedAt : std::vector<time::Time>{time::Time{}};
  };
  catalogue_->listError = apperr::New("data.snapshot_cold");
  EXPECT_TRUE(times(*c).empty()) << "no catalogue is cold, not an error";
  catalogue_->listError = Error();

  lots_->failures["4"] = errors::New("lot read failed");
  (void)pass(*c);
  EXPECT_TRUE(times(*c).empty()) << "one product without a list makes the part cold";
  lots_->failures.clear();
  // The clock has not moved since the first pass, so the four lists kept from it and the new one
  // of product 4 share this time.
  const time::Time fetched = clock_->Now();
  ASSERT_FALSE(pass(*c).first);
  const analytics::FreshnessInput fresh = c->CacheFreshness(Context(), t_).value();
  EXPECT_EQ(fresh.FetchedAt, std::vector<time::Time>(5, fetched)) << "one time per product, in catalogue order";
  EXPECT_EQ(fresh.CacheWindow, staleWarningDefault);

  // This second cache finds the same lists in the store; it is its clock, a minute behind their
  // fetch time, that makes them count as cold.
  fillingCacheOptions earlier = options();
  earlier.clock = std::make_shared<time::FakeClock>(fetched - 1min);
  EXPECT_TRUE(times(*std::make_shared<cachedFilling>(earlier)).empty()) << "a fetch time in the future is cold";
  fillingCacheOptions storeless = options();
  storeless.snapshots = nullptr;
  EXPECT_TRUE(times(*std::make_shared<cachedFilling>(storeless)).empty());

  login_->set({"dashboard.example", "apotheke@example.de", "new password"});
  EXPECT_TRUE(times(*c).empty()) << "another login's lists are not found";
}

TEST_F(FillingCacheOnTheStore, AVariantProductHasAListOfItsOwn) {
  catalogue_->rows = {dashboardRow("7", "Gelato"), dashboardRow("8", "Gelato Var", "Blüten", true, true)};
  lots_->lots["7"] = {lotOf("PLAIN", 1)};
  lots_->lots["8"] = {lotOf("VAR", 1)};
  auto c = cache();
  ASSERT_FALSE(pass(*c).first);
  // The lot source is asked for a variant under a prefixed id, which keeps it apart from a plain
  // product with the same number.
  EXPECT_EQ(readsSince(0), (std::vector<std::string>{"7", "variant:8"}));
  // The caller gives the bare id; the list of the variant is found through the catalogue product,
  // which carries the flag.
  EXPECT_EQ(batches(*c, "8").value()[0].Charge, "VAR");
}

TEST_F(FillingCacheOnTheStore, TheFillingLookupRouteAnswersStoredLots) {
  lots_->lots["1"] = {lotOf("L-9", 4'000)};
  // The route looks the product up by PZN, so the catalogue row needs one before the request can
  // lead to product 1.
  catalogue_->rows[0].PZN = "11111111";
  auto c = cache();
  ASSERT_FALSE(pass(*c).first);
  // Counted after the pass, so that the comparison at the end shows reads caused by the route
  // alone.
  const int read = lots_->reads();

  httpapi::InventoryDeps deps;
  deps.Filling = c;
  deps.Now = clock_;
  deps.Location = time::LoadZone("Europe/Berlin").value();
  auto mux = std::make_shared<http::ServeMux>();
  {
    httpapi::recordingMux rec(*mux);
    // deps is moved into the shared state of the handlers and must not be used after this.
    httpapi::RegisterInventory(rec, std::make_shared<const httpapi::InventoryDeps>(std::move(deps)));
  }
  auth::Session session;
  session.Subject = "user-1";
  session.Version = 1;
  session.Scope = authz::Scope::Tenant;
  session.Tenant = t_;
  session.Role = authz::Role::Pharmacist;
  // The same request is sent once plain and once with the background header, because both have to
  // be answered from the stored list.
  for (const std::string background : {"", "1"}) {
    SCOPED_TRACE(background);
    auto r = http::NewRequest("GET", "/api/v1/filling/batches?pzn=11111111", "");
    if (!background.empty()) r.Header.Set("X-Veltrano-Background", background);
    // The session is put into the context directly, so the route sees a signed-in pharmacist of
    // this tenant without a login being run.
    Context ctx = httpapi::withCarriedSession(r.Context(), httpapi::carriedSession{session, "session-key"});
    auto answer = http::ServeInProcess(*mux, r.WithContext(ctx));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Code, 200) << answer->Body;
    EXPECT_NE(answer->Body.find(R"("batchNumber":"L-9")"), std::string::npos) << answer->Body;
  }
  EXPECT_EQ(lots_->reads(), read) << "no lot read on either path";
}

TEST_F(FillingCacheOnTheStore, WiringTheCacheAndTheChanges) {
  // The live source publishes "inventory" when its lots change; the cache through the store instead.
  wireFillingChanges(store_, live_);
  // Taken after the wiring and before the read, so the change can come only from the live source's
  // own lot read.
  const std::string cursor = tracker_->Read(Context(), t_, "").value().Cursor;
  ASSERT_TRUE(live_->Batches(Context(), t_, {"1", {inventory::Kind::kFlower}}));
  EXPECT_EQ(tracker_->Read(Context(), t_, cursor).value().Changed, std::vector<std::string>{"inventory"});
  wireFillingChanges(raw_, live_);  // no tracker behind the store: nothing wired, nothing fails

  // Another provider, or no snapshot store, must give back the very same object, which is why
  // pointers are compared.
  EXPECT_EQ(wireFillingCache(live_, "zerediva-staging", options()), live_);
  fillingCacheOptions storeless = options();
  storeless.snapshots = nullptr;
  EXPECT_EQ(wireFillingCache(live_, "zerediva-interim", storeless), live_);
  auto cached = std::dynamic_pointer_cast<cachedFilling>(wireFillingCache(live_, "zerediva-interim", options()));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->live(), live_);

  // Native but without records: with this combination the setup source hands the refresh on to its
  // live side, which the read count at the end confirms.
  class demoSetup final : public fillingSetup {
   public:
    bool native() const override { return true; }
    bool hasRecords() const override { return false; }
    Result<shop::Config> Shop(const Context&, const tenant::ID&) override { return shop::Config{}; }
  };
  auto setup = std::make_shared<setupFilling>(std::make_shared<demoSetup>(), live_, nullptr);
  // The setup source itself is returned; what changes is its live side, which is replaced in place
  // by the cache.
  EXPECT_EQ(wireFillingCache(setup, "zerediva-interim", options()), setup);
  ASSERT_NE(std::dynamic_pointer_cast<cachedFilling>(setup->live()), nullptr);

  // The data refresh's stage runs the pharmacy's warm pass through the setup source's choice.
  ASSERT_FALSE(refreshFillingLots(Context(), setup, t_));
  // One direct read of product 1 above and five by the pass. The live read stored nothing, so
  // product 1 is read again.
  EXPECT_EQ(lots_->reads(), 6);
  EXPECT_FALSE(refreshFillingLots(Context(), live_, t_)) << "a source without a warm pass is skipped";
}

}  // namespace
}  // namespace veltrano::app
