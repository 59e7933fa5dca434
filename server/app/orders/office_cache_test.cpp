/*
 * Exercises the persistent office cache in two layers. The forms tests work in memory on the JSON
 * documents: exact bytes, decoding of rows and the merging of display rows and delivery options.
 * The store tests run the cache on a migrated Postgres schema, with fakes for the upstream, the
 * invalidator and the clock. They share one path: set the upstream's rows or error, call
 * InvalidateOffice to run a refresh, then read the stored result back through the cache's ports.
 * The digest of the delivery source ties stored options and sync records to one connection, so
 * several tests change it between calls.
 */
#include "server/app/orders/office_cache.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// Fills in paid, received and shipping, so a test names just the fields it varies. The parse
// result is taken without a check, so the number must be a valid order number.
orders::OfficeRow row(std::string_view number, orders::Status status, std::string shopID = "",
                      std::string method = "") {
  orders::OfficeRow r;
  r.Number = orders::ParseOrderNumber(number).value();
  r.Status = status;
  r.ShopID = std::move(shopID);
  r.DeliveryMethod = std::move(method);
  r.Payment = orders::PaymentStatus::kPaid;
  r.Prescription = orders::PrescriptionStatus::kReceived;
  r.Channel = orders::Channel::kShipping;
  return r;
}

// Pins the exact bytes of a stored snapshot. A renamed key, a changed key order or a different
// rule for leaving fields out fails here, and would also change how documents already in a store
// are read.
TEST(OfficeCacheForms, GoldenSnapshot) {
  orders::OfficeRow full = row("B-1001", orders::Status::kOnHoldDocFeedback, "sh-1", "EXPRESS");
  full.IntakeFingerprint = "fp";
  full.DeliveryType = "DELIVERY";
  full.CreatedAt = time::Date(2026, 3, 1, 8, 30, 0);
  full.FirstName = "Anna";
  full.LastName = "Muster";
  full.City = "Köln";
  full.Value = 12.5;
  full.ValueKnown = true;
  full.Delivery = "express";
  full.PaymentAttribute = "prepaid";
  full.Shipments = {{"T1", "dhl"}};
  full.HasCustomerMessage = true;
  full.HasInternalNote = true;
  full.DetailRead = true;
  // The second row covers the sparse case: no shop ID, no dates, no value, and the None and
  // Unknown members of the enums.
  orders::OfficeRow pending = row("B-1002", orders::Status::kConfirmed);
  pending.StatusPending = true;
  pending.Payment = orders::PaymentStatus::kNone;
  pending.Prescription = orders::PrescriptionStatus::kNone;
  pending.Channel = orders::Channel::kUnknown;

  storedOfficeSnapshot s;
  s.FetchedAt = time::Date(2026, 3, 2, 9, 0, 0);
  s.Rows = {storedOfficeRow::of(full), storedOfficeRow::of(pending)};
  s.DisplayRows = {storedOfficeRow::of(row("B-1003", orders::Status::kComplete))};
  s.DeliveryOptions = std::vector<orders::DeliveryOption>{{"EXPRESS", "EXPRESS"}};
  s.DeliverySourceDigest = "abc";
  auto bytes = json::Marshal(s);
  ASSERT_TRUE(bytes);
  // Empty texts, unset flags and an unknown value are left out of a row, as B-1002 shows. Status,
  // payment, prescription, channel, createdAt and valueKnown are written even at their defaults,
  // so an unset time appears as year 0001.
  EXPECT_EQ(*bytes,
            R"({"fetchedAt":"2026-03-02T09:00:00Z","rows":[)"
            R"({"orderNumber":"B-1001","shopId":"sh-1","intakeFingerprint":"fp","status":"onhold_doc_feedback",)"
            R"("payment":"paid","prescription":"received","channel":"shipping","deliveryType":"DELIVERY",)"
            R"("deliveryMethod":"EXPRESS","createdAt":"2026-03-01T08:30:00Z","firstName":"Anna","lastName":"Muster",)"
            R"("city":"Köln","value":12.5,"valueKnown":true,"delivery":"express","paymentAttribute":"prepaid",)"
            R"("shipments":[{"tracking":"T1","carrier":"dhl"}],"hasCustomerMessage":true,"hasInternalNote":true},)"
            R"({"orderNumber":"B-1002","status":"confirmed","statusPending":true,"payment":"","prescription":"",)"
            R"("channel":"unknown","createdAt":"0001-01-01T00:00:00Z","valueKnown":false}],)"
            R"("displayRows":[{"orderNumber":"B-1003","status":"complete","payment":"paid","prescription":"received",)"
            R"("channel":"shipping","createdAt":"0001-01-01T00:00:00Z","valueKnown":false}],)"
            R"("deliveryOptions":[{"value":"EXPRESS","label":"EXPRESS"}],"deliverySourceDigest":"abc"})");

  // Read back: every field but the detail mark, which a stored row never has.
  storedOfficeSnapshot back;
  ASSERT_FALSE(json::Unmarshal(*bytes, back));
  // With true the display rows follow the main rows, so two rows and one display row make three.
  auto rows = back.officeRows(true);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  full.DetailRead = false;
  EXPECT_EQ((*rows)[0], full);
  EXPECT_FALSE((*rows)[0].DetailRead);
  // kNone does not survive the round trip: the pending row's payment and prescription come back as
  // kUnrecognized, which is why this row is not compared as a whole.
  EXPECT_EQ((*rows)[1].Payment, orders::PaymentStatus::kUnrecognized);
  EXPECT_EQ((*rows)[1].Prescription, orders::PrescriptionStatus::kUnrecognized);

  // An empty snapshot writes rows as an empty list but deliveryOptions as null. The null means
  // that no list was stored, which is a different state from a stored list with no entries.
  storedOfficeSnapshot empty;
  EXPECT_EQ(json::Marshal(empty).value(), R"({"fetchedAt":"0001-01-01T00:00:00Z","rows":[],"deliveryOptions":null})");
}

// Every named status must survive encoding and decoding, while a row that cannot be decoded is
// refused instead of being given a default.
TEST(OfficeCacheForms, RowDecoding) {
  for (orders::Status s : orders::AllStatuses()) {
    storedOfficeRow r = storedOfficeRow::of(row("B-1", s));
    auto back = r.officeRow();
    ASSERT_TRUE(back) << r.Status;
    EXPECT_EQ(back->Status, s);
  }
  struct Case {
    std::string number, status, code;
  };
  // Status texts must match exactly: a trailing space or a capital letter is not repaired. A
  // missing order number or one with a line break inside is refused even when the status is good.
  const Case bad[] = {
      {"B-1", "", "order.status_unknown"},
      {"B-1", "delivered ", "order.status_unknown"},
      {"B-1", "Delivered", "order.status_unknown"},
      {"", "new", ""},
      {"B-1\n2", "new", ""},
  };
  for (const Case& c : bad) {
    storedOfficeRow r;
    r.OrderNumber = c.number;
    r.Status = c.status;
    auto back = r.officeRow();
    ASSERT_FALSE(back) << c.number << " " << c.status;
    // One bad row fails the whole snapshot, so a reader gets an error and not a list with an order
    // silently missing. The outer error carries the code, and the cause under it carries the text.
    storedOfficeSnapshot s;
    s.Rows = {r};
    auto rows = s.officeRows(false);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(apperr::HasCode(rows.error(), "internal.error"));
    EXPECT_TRUE(errors::Unwrap(rows.error()).Text().starts_with("office cache: invalid row: ")) << rows.error().Text();
  }
}

TEST(OfficeCacheForms, DisplayRowsAndOptions) {
  storedOfficeSnapshot s;
  s.Rows = {storedOfficeRow::of(row("B-1", orders::Status::kNew, "", "EXPRESS"))};
  // B-1 is already a main row, so its display row is ignored. B-2 occurs twice among the display
  // rows with different statuses, so neither is taken. B-3 is added, which leaves B-1 and B-3.
  s.DisplayRows = {storedOfficeRow::of(row("B-1", orders::Status::kComplete)),
                   storedOfficeRow::of(row("B-2", orders::Status::kComplete)),
                   storedOfficeRow::of(row("B-2", orders::Status::kCanceled)),
                   storedOfficeRow::of(row("B-3", orders::Status::kComplete, "", "PICKUP"))};
  auto rows = s.officeRows(true);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Number.String(), "B-1");
  EXPECT_EQ((*rows)[1].Number.String(), "B-3");

  // Without a stored list the rows give the options; with one (even empty) it alone does.
  EXPECT_EQ(s.observedDeliveryOptions(),
            (std::vector<orders::DeliveryOption>{{"EXPRESS", "EXPRESS"}, {"PICKUP", "PICKUP"}}));
  s.DeliveryOptions = std::vector<orders::DeliveryOption>{};
  EXPECT_TRUE(s.observedDeliveryOptions().empty());

  // A blank value and one of 129 characters are both dropped from the merge. STANDARD is in both
  // lists and keeps the label of the first argument, and the result is in value order, so EXPRESS
  // comes before STANDARD.
  const std::string tooLong(129, 'x');
  EXPECT_EQ(mergeObservedDeliveryOptions({{"STANDARD", "first"}, {"", "none"}, {tooLong, "long"}},
                                         {{"STANDARD", "second"}, {"EXPRESS", "Express"}}),
            (std::vector<orders::DeliveryOption>{{"EXPRESS", "Express"}, {"STANDARD", "first"}}));
}

// The upstream's rows as set; it may also read display rows.
class fakeUpstream : public officeSnapshotReader, public httpapi::OfficeOrderReader {
 public:
  // The read is counted before the failure check, so a failed read counts too. Tests use the
  // counter to show whether the upstream was reached at all.
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context&, const tenant::ID&, time::Time) override {
    ++reads;
    if (fail) return Fail(fail);
    return rows;
  }
  // The filter is ignored here, so any filtering a test observes was done by the cache and not by
  // this fake.
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OfficeFilter&, time::Time at) override {
    return OfficeSnapshotRows(ctx, pharmacy, at);
  }
  std::vector<orders::OfficeRow> rows;
  // A default Error means success. Once set, it is returned by every read until a test resets it.
  Error fail;
  std::atomic<int> reads{0};
};

// Succeeds unless fail is set, so by default a refresh is not stopped by the invalidation.
class fakeInvalidator final : public officeInvalidator {
 public:
  Error InvalidateOffice(const Context&, const tenant::ID&) override { return fail; }
  Error fail;
};

// Gives each test its own tenant, so documents written by one test are not seen by another on the
// same database. The helpers build caches over the fakes and look at the store and the change
// tracker directly.
class OfficeCacheOnTheStore : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    raw_ = OpenApp();
    ASSERT_NE(raw_, nullptr);
    // Writes through store_ reach tracker_, while raw_ goes round it. Tests use raw_ to plant or
    // inspect documents without going through the cache.
    store_ = datachanges::Observe(raw_, tracker_);
  }
  // Pass a store to replace the observed one, for example one that injects failures. The digest
  // callback keeps a pointer to the fixture, so a cache must not be used after its test has ended.
  std::shared_ptr<persistentOfficeCache> cache(std::shared_ptr<store::Store> s = nullptr) {
    officeCacheOptions o;
    o.store = s ? s : store_;
    o.upstream = upstream_;
    o.invalidate = invalidator_;
    o.clock = clock_;
    // Hands out the queued digests first and then digest_ for all later calls. This lets a test
    // change the connection in the middle of a refresh. The lock keeps two calls from taking the
    // same queue entry.
    o.deliverySource = [this](const Context&, const tenant::ID&) -> Result<std::string> {
      std::lock_guard lock(mu_);
      if (digests_.empty()) return digest_;
      std::string d = digests_.front();
      digests_.erase(digests_.begin());
      return d;
    };
    o.logger = log::Logger(logs_);
    return std::make_shared<persistentOfficeCache>(std::move(o));
  }
  // Lists the topics changed since the given cursor. A failed read fails the test and yields an
  // empty list, so it cannot pass quietly as "nothing changed".
  std::vector<std::string> moved(const std::string& cursor) {
    auto after = tracker_->Read(Context(), t_, cursor);
    EXPECT_TRUE(after);
    return after ? after->Changed : std::vector<std::string>{};
  }
  // Whether the document exists; a read failure other than not found fails the test.
  bool stored(std::string_view id) {
    auto doc = raw_->Documents().Get(Context(), t_, store::kOfficeCache, id);
    if (doc) return true;
    EXPECT_TRUE(errors::Is(doc.error(), store::kErrNotFound)) << doc.error().Text();
    return false;
  }
  // Reading from an empty cursor gives the current position. Take it before the action under test
  // and hand it to moved() afterwards.
  std::string cursor() { return tracker_->Read(Context(), t_, "").value().Cursor; }

  std::shared_ptr<datachanges::Tracker> tracker_ = std::make_shared<datachanges::Tracker>();
  std::shared_ptr<store::Store> raw_, store_;
  std::shared_ptr<fakeUpstream> upstream_ = std::make_shared<fakeUpstream>();
  std::shared_ptr<fakeInvalidator> invalidator_ = std::make_shared<fakeInvalidator>();
  // Time stands still unless a test advances it, so fetch and attempt times can be compared for
  // equality.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  std::shared_ptr<log::Recorder> logs_ = std::make_shared<log::Recorder>();
  std::mutex mu_;
  std::string digest_ = "d1";
  std::vector<std::string> digests_;  // handed out first, one per call
  tenant::ID t_ = FreshTenant();
};

TEST_F(OfficeCacheOnTheStore, ColdThenRefreshedReadsThroughThePorts) {
  auto c = cache();
  // Before the first refresh the inbox is an error with its own code, not an empty list, so a cold
  // cache cannot be mistaken for a pharmacy without orders. Fetch times and options are plain
  // empty successes.
  auto cold = c->OfficeInbox(Context(), t_, clock_->Now());
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold"));
  EXPECT_TRUE(c->OfficeFetchTimes(Context(), t_).value().empty());
  EXPECT_TRUE(c->DeliveryOptions(Context(), t_).value().empty());
  // Without a progress callback the status comes from the stored sync record alone.
  officeSyncSource sync(c, nullptr, log::Logger(logs_));
  EXPECT_FALSE(sync.OrderSync(Context(), t_).value()) << "no record, no crawl: no status";

  upstream_->rows = {row("B-1", orders::Status::kNew, "s1", "EXPRESS"), row("B-2", orders::Status::kComplete),
                     row("B-3", orders::Status::kCanceled), row("B-4", orders::Status::kOnHoldOther, "", "PICKUP")};
  // A false Error means success. This call reads the upstream and stores the result; the reads
  // below answer from that stored snapshot.
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));

  httpapi::OfficeOrderReader& reader = *c;
  auto inbox = reader.OfficeOrders(Context(), t_, orders::OfficeFilter{}, clock_->Now());
  ASSERT_TRUE(inbox) << inbox.error().Text();
  ASSERT_EQ(inbox->size(), 2u) << "complete and canceled stay out of the inbox";
  EXPECT_EQ((*inbox)[0].Number.String(), "B-1");
  EXPECT_EQ((*inbox)[1].Number.String(), "B-4");
  // B-1 and B-4 are in the inbox, and the status filter narrows them to B-4.
  orders::OfficeFilter onHold;
  onHold.Status = orders::Status::kOnHoldOther;
  EXPECT_EQ(reader.OfficeOrders(Context(), t_, onHold, clock_->Now()).value().size(), 1u);

  httpapi::OfficeInboxReader& inboxReader = *c;
  auto withOptions = inboxReader.OfficeInbox(Context(), t_, clock_->Now());
  ASSERT_TRUE(withOptions);
  EXPECT_EQ(withOptions->first.size(), 2u);
  // No option list was given, so the options are derived from the delivery methods of the rows,
  // B-1 with EXPRESS and B-4 with PICKUP, using the method as the label too.
  EXPECT_EQ(withOptions->second, (std::vector<orders::DeliveryOption>{{"EXPRESS", "EXPRESS"}, {"PICKUP", "PICKUP"}}));
  // The snapshot read returns all four stored rows, including the complete and the canceled order
  // that the inbox hides.
  EXPECT_EQ(c->OfficeSnapshotRows(Context(), t_, {}).value().size(), 4u);
  EXPECT_EQ(c->OfficeFetchTimes(Context(), t_).value(), std::vector<time::Time>{clock_->Now()});

  httpapi::OrderSyncSource& source = sync;
  auto state = source.OrderSync(Context(), t_);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->State, "ok");
  EXPECT_EQ((*state)->AttemptedAt, clock_->Now());

  // Options of another connection are never shown, nor its sync record.
  digest_ = "d2";
  EXPECT_TRUE(c->OfficeInbox(Context(), t_, clock_->Now()).value().second.empty());
  EXPECT_FALSE(source.OrderSync(Context(), t_).value());
}

TEST_F(OfficeCacheOnTheStore, AnUnnamedStatusIsDroppedAndTheInboxStaysReadable) {
  auto c = cache();
  // Neither kUnrecognized nor kNone is a status that a stored row could be decoded from. Storing
  // such a row would make every later read of the snapshot fail, so the refresh leaves it out.
  upstream_->rows = {row("B-1", orders::Status::kNew), row("B-2", orders::Status::kUnrecognized),
                     row("B-3", orders::Status::kNone)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  auto inbox = c->OfficeInbox(Context(), t_, clock_->Now());
  ASSERT_TRUE(inbox) << inbox.error().Text();
  ASSERT_EQ(inbox->first.size(), 1u);
  EXPECT_EQ(inbox->first[0].Number.String(), "B-1");
  // Both dropped orders share one warning, with their numbers joined in one attribute, so the log
  // does not grow by a line for each order.
  ASSERT_EQ(logs_->Count(), 1u);
  const log::Record& line = logs_->records.front();
  EXPECT_EQ(line.level, log::Level::Warn);
  bool named = false;
  for (const log::Attr& a : line.attrs) {
    if (a.key == "orders") named = a.value.AsString() == "B-2,B-3";
  }
  EXPECT_TRUE(named);

  // A corrupted stored row still fails every read.
  store::PutRequest put;
  // This request is put twice over an existing document and succeeds both times, so an expected
  // version of -1 overwrites whatever version is there.
  put.ID = std::string(kOfficeSnapshotID);
  // The JSON is well formed but "shipped" is no known status, so the failure arises when the row
  // is decoded. The next payload is not JSON and fails one step earlier, which the text of its
  // cause shows.
  put.Payload = R"({"fetchedAt":"2026-03-02T09:00:00Z","rows":[{"orderNumber":"B-1","status":"shipped"}]})";
  put.ExpectedVersion = -1;
  ASSERT_TRUE(raw_->Documents().Put(Context(), t_, store::kOfficeCache, put));
  auto broken = c->OfficeInbox(Context(), t_, clock_->Now());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(apperr::HasCode(broken.error(), "internal.error"));
  put.Payload = "{not json";
  ASSERT_TRUE(raw_->Documents().Put(Context(), t_, store::kOfficeCache, put));
  auto undecodable = c->OfficeOrders(Context(), t_, {}, clock_->Now());
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(errors::Unwrap(undecodable.error()).Text().starts_with("office cache: decode: "));
}

// A refresh replaces the snapshot, except that rows with a pending status are held until the
// upstream confirms a change. The first refresh stores four pending rows and one ordinary row, and
// the second brings a different case for each.
TEST_F(OfficeCacheOnTheStore, CarryOver) {
  auto c = cache();
  auto pendingRow = [](std::string_view n, orders::Status s, std::string id) {
    orders::OfficeRow r = row(n, s, std::move(id));
    r.StatusPending = true;
    return r;
  };
  upstream_->rows = {
      pendingRow("B-1", orders::Status::kConfirmed, "s1"), pendingRow("B-2", orders::Status::kConfirmed, "s2"),
      pendingRow("B-3", orders::Status::kConfirmed, "s3"), pendingRow("B-4", orders::Status::kConfirmed, "s4"),
      row("B-5", orders::Status::kNew, "", "EXPRESS")};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));

  // B-1 missing, B-2 same id and status, B-3 same id new status, B-4 another id.
  upstream_->rows = {row("B-2", orders::Status::kConfirmed, "s2"), row("B-3", orders::Status::kInProcess, "s3"),
                     row("B-4", orders::Status::kNew, "other"), row("B-6", orders::Status::kNew, "", "PICKUP")};
  clock_->Advance(1min);
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  auto rows = c->OfficeSnapshotRows(Context(), t_, {});
  ASSERT_TRUE(rows);
  // The four upstream rows keep their order and the missing but pending B-1 is added at the end,
  // which makes five. B-5 was not pending, so it disappears together with its upstream row.
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0].Number.String(), "B-2");
  // The upstream row for B-2 is not marked pending, but its status has not moved, so the mark is
  // kept. B-3 came back as in process, which settles the wait and ends the mark.
  EXPECT_TRUE((*rows)[0].StatusPending);
  EXPECT_EQ((*rows)[1].Number.String(), "B-3");
  EXPECT_FALSE((*rows)[1].StatusPending);
  EXPECT_EQ((*rows)[2].Number.String(), "B-4");
  EXPECT_EQ((*rows)[2].ShopID, "s4") << "the stored row stands in for another record";
  EXPECT_TRUE((*rows)[2].StatusPending);
  EXPECT_EQ((*rows)[4].Number.String(), "B-1");
  EXPECT_TRUE((*rows)[4].StatusPending);
  // EXPRESS came from B-5, which is no longer among the rows, so the stored options must have been
  // merged with the new ones and not rebuilt from the rows.
  EXPECT_EQ(c->DeliveryOptions(Context(), t_).value(),
            (std::vector<orders::DeliveryOption>{{"EXPRESS", "EXPRESS"}, {"PICKUP", "PICKUP"}}))
      << "options accumulate while the connection stays";

  // Another connection starts the options afresh; two empty digests count as equal.
  digest_ = "d2";
  upstream_->rows = {row("B-7", orders::Status::kNew, "", "STANDARD")};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  EXPECT_EQ(c->DeliveryOptions(Context(), t_).value(), (std::vector<orders::DeliveryOption>{{"STANDARD", "STANDARD"}}));
  digest_ = "";
  // The digest has just changed, so this refresh starts the list over from STANDARD of B-7. The
  // next one sees the same digest as before, so EXPRESS of B-8 joins STANDARD.
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  upstream_->rows = {row("B-8", orders::Status::kNew, "", "EXPRESS")};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  EXPECT_EQ(c->DeliveryOptions(Context(), t_).value(),
            (std::vector<orders::DeliveryOption>{{"EXPRESS", "EXPRESS"}, {"STANDARD", "STANDARD"}}));
}

TEST_F(OfficeCacheOnTheStore, NothingStoredWhenTheRefreshCannotFinish) {
  upstream_->rows = {row("B-1", orders::Status::kNew)};
  // The connection changes between the two digests of the step.
  digests_ = {"d1", "d2", "d2"};
  auto c = cache();
  auto mismatch = c->InvalidateOffice(Context(), t_);
  EXPECT_TRUE(apperr::HasCode(mismatch, "order.source_mismatch")) << mismatch.Text();
  EXPECT_FALSE(stored(kOfficeSnapshotID));
  EXPECT_FALSE(stored(kOfficeSyncID)) << "an outcome of a connection that changed is not recorded";

  // Snapshot and success record roll back together.
  auto failing = std::make_shared<store::storetest::HookStore>(raw_, [](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Put" && call.id == kOfficeSyncID) a.fail = errors::New("sync put refused");
    return a;
  });
  auto f = cache(failing);
  Error err = f->InvalidateOffice(Context(), t_);
  EXPECT_TRUE(apperr::HasCode(err, "internal.error"));
  EXPECT_TRUE(errors::Unwrap(err).Text().starts_with("office cache: replace: ")) << err.Text();
  EXPECT_FALSE(stored(kOfficeSnapshotID));
}

// Each check takes a cursor, refreshes and asks whether the "orders" topic moved. Readers woken by
// that topic would otherwise reload after every refresh, even when the rows are the same.
TEST_F(OfficeCacheOnTheStore, ARefreshThatOnlyMovesTheTimePublishesNothing) {
  auto c = cache();
  auto ordersMoved = [&](const std::string& since) {
    const auto topics = moved(since);
    return std::find(topics.begin(), topics.end(), "orders") != topics.end();
  };
  upstream_->rows = {row("B-1", orders::Status::kNew)};
  std::string at = cursor();
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  EXPECT_TRUE(ordersMoved(at));
  at = cursor();
  clock_->Advance(5min);
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  EXPECT_FALSE(ordersMoved(at)) << "only the fetch and attempt times changed";
  // A new row is a real change, so the same sequence must publish again. This shows that the
  // silence above was due to equal content.
  upstream_->rows.push_back(row("B-2", orders::Status::kNew));
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  EXPECT_TRUE(ordersMoved(at));
}

TEST_F(OfficeCacheOnTheStore, SyncOutcomes) {
  auto c = cache();
  // The callback holds a copy of this pointer, so the test can change the reported progress after
  // the sync source has been built.
  auto progress = std::make_shared<std::optional<shop::OfficeCrawlProgress>>();
  officeSyncSource sync(
      c, [progress](const Context&, const tenant::ID&) { return *progress; }, log::Logger(logs_));
  struct Case {
    std::string name;
    Error err;
    std::string result, code;
    bool recorded = true;
  };
  // A paused crawl is incomplete and has no code. A deadline gets a code of its own, a coded error
  // keeps its code and any other error becomes internal.error. A cancellation says nothing about
  // the connection, so it leaves no record.
  const std::vector<Case> cases = {
      {"paused", errors::Errorf("crawl: %w", shop::kErrOfficeCrawlPaused), "incomplete", ""},
      {"deadline", errors::Errorf("read: %w", kDeadlineExceeded), "failed", "data.refresh_incomplete"},
      {"coded", apperr::New("partner.unreachable"), "failed", "partner.unreachable"},
      {"plain", errors::New("boom"), "failed", "internal.error"},
      {"cancelled", errors::Errorf("read: %w", kCanceled), "", "", false},
  };
  for (const Case& k : cases) {
    // A fresh tenant for each case keeps the record of one case from being read as the outcome of
    // the next, which matters most for the case that must leave none.
    const tenant::ID t = FreshTenant();
    upstream_->fail = k.err;
    Error err = c->InvalidateOffice(Context(), t);
    // The caller still gets the original error in the chain, whatever was recorded about it.
    EXPECT_TRUE(errors::Is(err, k.err)) << k.name;
    auto record = c->officeSync(Context(), t);
    ASSERT_TRUE(record) << k.name;
    ASSERT_EQ(record->has_value(), k.recorded) << k.name;
    if (!k.recorded) continue;
    EXPECT_EQ((*record)->Outcome, k.result) << k.name;
    EXPECT_EQ((*record)->Code, k.code) << k.name;
    EXPECT_EQ((*record)->SourceDigest, "d1");
    EXPECT_EQ((*record)->AttemptedAt, clock_->Now());
  }
  upstream_->fail = {};

  // A paused crawl shows "running" with its progress; a failure shows its code.
  const tenant::ID t = FreshTenant();
  upstream_->fail = shop::kErrOfficeCrawlPaused;
  (void)c->InvalidateOffice(Context(), t);
  *progress = shop::OfficeCrawlProgress{true, 40, 100, clock_->Now()};
  auto running = sync.OrderSync(Context(), t).value();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->State, "running");
  ASSERT_TRUE(running->Progress);
  EXPECT_EQ(running->Progress->Read, 40);
  upstream_->fail = apperr::New("partner.forbidden");
  (void)c->InvalidateOffice(Context(), t);
  // The progress value is still set from the step before, yet the state is failed: the recorded
  // outcome decides, and progress is not shown as running after a failure.
  auto failed = sync.OrderSync(Context(), t).value();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "failed");
  EXPECT_EQ(failed->Code, "partner.forbidden");
  upstream_->fail = {};

  // The interactive refresh takes a paused crawl as success.
  upstream_->fail = shop::kErrOfficeCrawlPaused;
  // The wrapper swallows the pause alone. Another error, such as the forbidden one below, still
  // reaches the caller.
  pausedOfficeProgress interactive(c);
  EXPECT_FALSE(interactive.InvalidateOffice(Context(), t));
  upstream_->fail = apperr::New("partner.forbidden");
  EXPECT_TRUE(interactive.InvalidateOffice(Context(), t));

  // An unreadable record is logged and reported as nothing.
  store::PutRequest put;
  put.ID = std::string(kOfficeSyncID);
  // This is valid JSON but not an object, so it cannot be decoded as a record. The status read
  // still succeeds, with no value, so a damaged record does not turn into an error for the caller.
  put.Payload = "[]";
  put.ExpectedVersion = -1;
  ASSERT_TRUE(raw_->Documents().Put(Context(), t, store::kOfficeCache, put));
  EXPECT_FALSE(sync.OrderSync(Context(), t).value());
}

// Goes the whole way from an HTTP request through the registered route to the stored snapshot,
// with no upstream read in the handler's dependencies.
TEST_F(OfficeCacheOnTheStore, TheOfficeInboxRouteAnswersFromTheStore) {
  auto c = cache();
  upstream_->rows = {row("B-1001", orders::Status::kNew, "s1", "EXPRESS"), row("B-1002", orders::Status::kComplete)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));

  httpapi::OrdersDeps deps;
  deps.Office = c;
  deps.Now = clock_;
  auto mux = std::make_shared<http::ServeMux>();
  {
    // Registration goes through rec, but the routes end up on the mux underneath, which serves the
    // request after rec is gone.
    httpapi::recordingMux rec(*mux);
    httpapi::RegisterOrders(rec, std::make_shared<const httpapi::OrdersDeps>(std::move(deps)));
  }
  // The session is placed in the request context directly, in place of a sign-in. Its tenant must
  // be t_, since the snapshot was stored for that tenant.
  auth::Session session;
  session.Subject = "user-1";
  session.Version = 1;
  session.Scope = authz::Scope::Tenant;
  session.Tenant = t_;
  session.Role = authz::Role::Pharmacist;
  auto r = http::NewRequest("GET", "/api/v1/orders", "");
  Context ctx = httpapi::withCarriedSession(r.Context(), httpapi::carriedSession{session, "session-key"});
  auto answer = http::ServeInProcess(*mux, r.WithContext(ctx));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Code, 200) << answer->Body;
  EXPECT_NE(answer->Body.find("B-1001"), std::string::npos) << answer->Body;
  EXPECT_EQ(answer->Body.find("B-1002"), std::string::npos) << "a complete order is not in the inbox";
  EXPECT_NE(answer->Body.find("EXPRESS"), std::string::npos) << "the delivery options of the connection";
}

TEST_F(OfficeCacheOnTheStore, Wiring) {
  officeWiring w;
  w.office = upstream_;
  w.invalidate = invalidator_;
  w.clock = clock_;
  // Wiring without its parts gives a null cache, so a caller has to check the pointer. The demo
  // wiring below has the same parts as the one that succeeds later, so its null is due to the demo
  // flag alone.
  EXPECT_EQ(wirePersistentOfficeCache(store_, officeWiring{}), nullptr);
  officeWiring demo = w;
  demo.demo = true;
  EXPECT_EQ(wirePersistentOfficeCache(store_, demo), nullptr);

  // With a shop pool the refresh runs inside the bound adapters' office read; their error is the result.
  w.boundAdapters = [](const Context&, const tenant::ID&) -> Result<std::shared_ptr<shop::Adapters>> {
    return Fail(apperr::New("internal.unavailable"));
  };
  w.logger = log::Logger(logs_);
  auto c = wirePersistentOfficeCache(store_, w);
  ASSERT_NE(c, nullptr);
  // The upstream could answer with this row, so the error can come from nowhere but the adapters.
  // The read count of zero confirms that the refresh did not go round them.
  upstream_->rows = {row("B-1", orders::Status::kNew)};
  EXPECT_TRUE(apperr::HasCode(c->InvalidateOffice(Context(), t_), "internal.unavailable"));
  EXPECT_EQ(upstream_->reads.load(), 0);
  // A refresh that fails before any read is still recorded, with the code of the adapters' error,
  // so the status can show why there is no data.
  auto record = c->officeSync(Context(), t_);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->Outcome, "failed");
  EXPECT_EQ((*record)->Code, "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::app
