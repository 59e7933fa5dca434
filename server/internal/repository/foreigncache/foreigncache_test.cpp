// The foreign-data cache on the real store: envelopes round trip, refusals in both directions,
// batches and parts that commit whole, and the latch of the housekeeping view.
#include "server/internal/repository/foreigncache/foreigncache.h"

#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::foreigncache {
namespace {

namespace fixture = store::postgres::fixture;
namespace storetest = store::storetest;

// A digest with one byte repeated, so Source(0xab) and Source(0xcd) are two different sources.
// Source(0) is the all-zero digest, which the repository refuses as no source.
sourceid::Digest Source(std::uint8_t fill) {
  sourceid::Digest d{};
  d.fill(fill);
  return d;
}

// A whole second, so its envelope text has no fraction: "2025-03-04T09:15:02Z". The round-trip
// cases add an offset or a fraction to it.
const time::Time kFetched = time::Date(2025, 3, 4, 9, 15, 2);

// The payload goes in unchecked, so the same helper also builds snapshots that must be refused,
// such as "{" or a zero time.
Snapshot Snap(std::string payload, time::Time at = kFetched) { return Snapshot{at, std::move(payload)}; }

// The cause of an "internal.error", as text.
std::string InternalCause(const Error& err) {
  auto app = apperr::From(err);
  // A wrong error comes back as text instead of failing here: the caller's comparison then fails
  // and prints what the error really was.
  if (!app || app->Code() != "internal.error") return "not internal: " + err.Text();
  return app->Cause().Text();
}

// Two ways into one store. repo_ goes through the latch guard, as the server's housekeeping view
// does; PutRaw and Raw use store_ directly, so a test can plant documents the repository would
// refuse to write and can read the exact bytes it stored.
class ForeignCache : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Leaving here keeps an absent store from reaching the guard and the repository, whose
    // constructor panics without one.
    if (!store_) return;
    guarded_ = store::persistlatch::Guard(store_, latch_);
    // The housekeeping view is taken from the guarded store, so it follows latch_: tripping latch_
    // in a test makes repo_ refuse writes, while store_ itself stays writable.
    repo_ = std::make_unique<Repository>(store::persistlatch::HousekeepingStoreOf(guarded_));
  }

  // Writes body raw under id, past the envelope checks.
  void PutRaw(const std::string& id, std::string body) {
    store::PutRequest req;
    req.ID = id;
    req.Payload = std::move(body);
    // -1 writes whatever version is stored, which lets a loop of cases overwrite the same id.
    req.ExpectedVersion = -1;
    auto put = store_->Documents().Put(Context(), tenant_, store::kOrderCache, req);
    // A failed assertion leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(put) << put.error().Text();
  }
  Result<store::Record> Raw(const std::string& id) {
    return store_->Documents().Get(Context(), tenant_, store::kOrderCache, id);
  }

  // The framework builds a new fixture object for each test, so a latch tripped in one test does
  // not carry over to the next.
  std::shared_ptr<store::persistlatch::Latch> latch_ = store::persistlatch::NewLatch();
  std::shared_ptr<store::Store> guarded_;
  std::unique_ptr<Repository> repo_;
};

// Stores and loads the nine kinds, then pins the exact envelope text for the awkward times and
// payloads, and ends with the ways a copy can be cold.
TEST_F(ForeignCache, EnvelopesRoundTrip) {
  const auto src = Source(0xab);
  for (unsigned k = 1; k <= 9; ++k) {
    const Key key = static_cast<Key>(k);
    // An Error is true when it holds a failure, so ASSERT_FALSE on a write means that it
    // succeeded. The payload carries the number of the kind, so a mix-up between kinds would show
    // in the comparison below.
    ASSERT_FALSE(repo_->ReplaceSource(Context(), tenant_, key, src, Snap(R"({"k":)" + std::to_string(k) + "}")));
    auto back = repo_->LoadSource(Context(), tenant_, key, src);
    ASSERT_TRUE(back) << String(key) << ": " << back.error().Text();
    EXPECT_EQ(back->Payload, R"({"k":)" + std::to_string(k) + "}");
    EXPECT_EQ(back->FetchedAt, kFetched);
  }

  struct Case {
    std::string label;
    Snapshot in;
    std::string storedTime;
    std::string storedPayload;
  };
  // The offset case is the same instant read as 11:15:02 at +02:00, yet stored as 09:15:02Z. Half
  // a second becomes ".5" and not ".500", while 7 ns needs all nine digits. Compacting drops the
  // spaces of a payload but leaves the number 1.50e0 as written, not as 1.5.
  const Case cases[] = {
      {"offset", Snap("1", kFetched.WithOffset(2 * 3600)), "2025-03-04T09:15:02Z", "1"},
      {"half second", Snap("1", kFetched + std::chrono::milliseconds(500)), "2025-03-04T09:15:02.5Z", "1"},
      {"nanoseconds", Snap("1", kFetched + std::chrono::nanoseconds(7)), "2025-03-04T09:15:02.000000007Z", "1"},
      {"null", Snap("null"), "2025-03-04T09:15:02Z", "null"},
      {"compacted, literals kept", Snap(" { \"a\" : 1.50e0 , \"b\" : [ ] } "), "2025-03-04T09:15:02Z",
       R"({"a":1.50e0,"b":[]})"},
  };
  for (const auto& c : cases) {
    // The cases share one document, so each write also replaces the copy of the case before it.
    ASSERT_FALSE(repo_->ReplaceSource(Context(), tenant_, Key::kOrders, src, c.in)) << c.label;
    auto rec = Raw("foreign-snapshot:orders:" + sourceid::Hex(src));
    ASSERT_TRUE(rec) << c.label;
    // Comparing the whole text pins the order of the members and the absence of white space, which
    // comparing parsed values would miss.
    EXPECT_EQ(rec->Payload, R"({"schemaVersion":1,"kind":"orders","sourceDigest":")" + sourceid::Hex(src) +
                                R"(","fetchedAt":")" + c.storedTime + R"(","payload":)" + c.storedPayload + "}")
        << c.label;
    auto back = repo_->LoadSource(Context(), tenant_, Key::kOrders, src);
    ASSERT_TRUE(back) << c.label << ": " << back.error().Text();
    // This compares instants: in the offset case the input is at +02:00 and the loaded time at
    // offset 0, and they are still equal. The next check is the one that proves the change to UTC.
    EXPECT_EQ(back->FetchedAt, c.in.FetchedAt) << c.label;
    EXPECT_EQ(back->FetchedAt.Offset(), 0) << c.label;
    EXPECT_EQ(back->Payload, c.storedPayload) << c.label;
  }

  // The unscoped copy has no digest member and its own id.
  ASSERT_FALSE(repo_->Replace(Context(), tenant_, Key::kMailTemplates, Snap("[]")));
  // Read by its literal id, which ends after the kind when there is no source.
  auto rec = Raw("foreign-snapshot:mail-templates");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload,
            R"({"schemaVersion":1,"kind":"mail-templates","fetchedAt":"2025-03-04T09:15:02Z","payload":[]})");
  ASSERT_TRUE(repo_->Load(Context(), tenant_, Key::kMailTemplates));
  ASSERT_FALSE(repo_->Delete(Context(), tenant_, Key::kMailTemplates));
  ASSERT_FALSE(repo_->Delete(Context(), tenant_, Key::kMailTemplates));  // absent: still fine

  // Cold: never written, another source, deleted.
  for (auto cold : {repo_->Load(Context(), tenant_, Key::kMailTemplates),
                    repo_->LoadSource(Context(), tenant_, Key::kOrders, Source(0xcd)),
                    repo_->LoadSource(Context(), tenant_, Key::kPrescriptions, Source(0xcd))}) {
    // Orders and prescriptions were stored above under Source(0xab), so their misses under
    // Source(0xcd) show that a copy belongs to its source and not to its kind alone.
    ASSERT_FALSE(cold);
    EXPECT_TRUE(errors::Is(cold.error(), kErrCold)) << cold.error().Text();
  }
  auto cold = repo_->LoadSource(Context(), tenant_, Key::kOrders, Source(0xcd));
  ASSERT_FALSE(cold);
  // The text names the kind but not the source whose copy was missed.
  EXPECT_EQ(cold.error().Text(), "foreign cache: cold: orders");
}

// Refusals on the way in: snapshots, kinds, sources and tenants that must be turned down with the
// right sentinel and text.
TEST_F(ForeignCache, RefusesWhatItCannotStore) {
  const auto src = Source(1);
  struct Case {
    std::string label;
    Snapshot in;
    std::string want;
  };
  // Year 10000 is a valid time, but RFC 3339 has room for four year digits. An empty payload is
  // refused like a broken one, since neither is a JSON value; "null" would be accepted.
  const Case cases[] = {
      {"zero time", Snap("{}", time::Time()), "foreign cache: invalid snapshot: zero fetched time"},
      {"empty payload", Snap(""), "foreign cache: invalid snapshot: payload is not JSON"},
      {"broken payload", Snap("{"), "foreign cache: invalid snapshot: payload is not JSON"},
      {"year 10000", Snap("{}", time::Date(10000, 1, 1)),
       "foreign cache: invalid snapshot: fetched time is outside RFC 3339"},
  };
  for (const auto& c : cases) {
    Error err = repo_->ReplaceSource(Context(), tenant_, Key::kOrders, src, c.in);
    ASSERT_TRUE(err) << c.label;
    EXPECT_TRUE(errors::Is(err, kErrInvalidSnapshot)) << c.label;
    EXPECT_EQ(err.Text(), c.want) << c.label;
  }
  // Read past the repository, after the four cases: had one of them been written, the document
  // would be there.
  EXPECT_FALSE(Raw("foreign-snapshot:orders:" + sourceid::Hex(src)));

  // The two values next to the valid range 1 to 9. Such a key has no name of its own, so the error
  // gives its number.
  for (unsigned k : {0u, 10u}) {
    Error err = repo_->Replace(Context(), tenant_, static_cast<Key>(k), Snap("{}"));
    EXPECT_TRUE(errors::Is(err, kErrInvalidKey));
    EXPECT_EQ(err.Text(), "foreign cache: invalid key: " + std::to_string(k));
  }
  // Compared with == and not errors::Is: the sentinel comes back bare, without added detail.
  EXPECT_TRUE(repo_->LoadSource(Context(), tenant_, Key::kOrders, Source(0)).error() == kErrInvalidSource);
  // The tenant error keeps the store's own text, with no prefix from the cache.
  EXPECT_EQ(repo_->Load(Context(), tenant::ID(), Key::kOrders).error().Text(),
            store::RequireTenant(tenant::ID()).Text());
  // An empty delete batch checks nothing at all.
  EXPECT_FALSE(repo_->DeleteSourceBatch(Context(), tenant::ID(), Source(0), {}));
  // A repeated key counts as an invalid key when deleting, but as an invalid snapshot when
  // replacing a batch, as the batch test below expects.
  Error dup = repo_->DeleteSourceBatch(Context(), tenant_, src, {Key::kOrders, Key::kOrders});
  EXPECT_TRUE(errors::Is(dup, kErrInvalidKey));
  EXPECT_EQ(dup.Text(), "foreign cache: invalid key: duplicate key orders");
}

// Refusals on the way out: envelopes written raw under the id of order-details, each with one
// thing wrong, must give an internal error that names the fault.
TEST_F(ForeignCache, RefusesStoredEnvelopesThatDoNotMatch) {
  const auto src = Source(2);
  const std::string hex = sourceid::Hex(src);
  const std::string id = "foreign-snapshot:order-details:" + hex;
  // The valid start of an envelope, ending in a comma so that a case can append its own members.
  // Cases with a wrong schema, kind or digest spell out the whole text instead.
  const std::string head = R"({"schemaVersion":1,"kind":"order-details","sourceDigest":")" + hex + R"(",)";
  struct Case {
    std::string label;
    std::string body;
    std::string want;  // the decoding error after the common prefix; empty: any reader error
  };
  // The times "+00:00" and ".500Z" name valid instants, but the writer would have produced "Z" and
  // ".5Z", so they are refused as not canonical. A second JSON value after the first has its own
  // error text; a stray "x" gives some other reader error.
  const Case cases[] = {
      {"extra member", head + R"("fetchedAt":"2025-03-04T09:15:02Z","payload":1,"extra":2})", ""},
      {"two values", head + R"("fetchedAt":"2025-03-04T09:15:02Z","payload":1} {})", "trailing JSON value"},
      {"trailing text", head + R"("fetchedAt":"2025-03-04T09:15:02Z","payload":1} x)", "not trailing"},
      {"schema 2",
       R"({"schemaVersion":2,"kind":"order-details","sourceDigest":")" + hex +
           R"(","fetchedAt":"2025-03-04T09:15:02Z","payload":1})",
       "schema version 2"},
      {"other kind",
       R"({"schemaVersion":1,"kind":"orders","sourceDigest":")" + hex +
           R"(","fetchedAt":"2025-03-04T09:15:02Z","payload":1})",
       R"(kind "orders" does not match "order-details")"},
      {"+00:00", head + R"("fetchedAt":"2025-03-04T09:15:02+00:00","payload":1})", "fetched time is not canonical UTC"},
      {"trailing zeros", head + R"("fetchedAt":"2025-03-04T09:15:02.500Z","payload":1})",
       "fetched time is not canonical UTC"},
      {"no payload", head + R"("fetchedAt":"2025-03-04T09:15:02Z"})", "payload is not JSON"},
      {"other digest",
       R"({"schemaVersion":1,"kind":"order-details","sourceDigest":")" + sourceid::Hex(Source(3)) +
           R"(","fetchedAt":"2025-03-04T09:15:02Z","payload":1})",
       "source digest does not match document scope"},
  };
  // The internal error's cause is built from the load step, the sentinel and then the reason; what
  // follows this prefix is the reason alone.
  const std::string prefix = "foreigncache: decode order-details: foreign cache: undecodable document: ";
  for (const auto& c : cases) {
    PutRaw(id, c.body);
    auto got = repo_->LoadSource(Context(), tenant_, Key::kOrderDetails, src);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(errors::Is(got.error(), kErrUndecodable)) << c.label;
    const std::string cause = InternalCause(got.error());
    ASSERT_TRUE(cause.starts_with(prefix)) << c.label << ": " << cause;
    // "not trailing" is a marker and not an expected text: the reason may be anything except the
    // one for a second JSON value.
    if (c.want == "not trailing") {
      EXPECT_NE(cause.substr(prefix.size()), "trailing JSON value") << c.label;
    } else if (!c.want.empty()) {
      EXPECT_EQ(cause.substr(prefix.size()), c.want) << c.label;
    }
  }

  // The unscoped copy names the decoding error without the sentinel.
  PutRaw("foreign-snapshot:orders",
         R"({"schemaVersion":3,"kind":"orders","fetchedAt":"2025-03-04T09:15:02Z","payload":1})");
  auto got = repo_->Load(Context(), tenant_, Key::kOrders);
  ASSERT_FALSE(got);
  EXPECT_FALSE(errors::Is(got.error(), kErrUndecodable));
  // Here the reason follows the load step directly, so callers can't tell this failure by the
  // sentinel as they can for a source copy.
  EXPECT_EQ(InternalCause(got.error()), "foreigncache: decode orders: schema version 3");
}

// Checks first that a bad batch is refused, then that a failure halfway through a good one leaves
// nothing behind, and last that the same batch goes through on a working store.
TEST_F(ForeignCache, BatchesAreWholeOrNothing) {
  const auto src = Source(4);
  EXPECT_EQ(repo_->ReplaceSourceBatch(Context(), tenant_, src, {}).Text(),
            "foreign cache: invalid snapshot: empty source batch");
  // The repeated key comes third, after two good members. That the catalogue is still cold
  // afterwards shows that the members before the fault were not written either.
  Error dup = repo_->ReplaceSourceBatch(
      Context(), tenant_, src,
      {{Key::kOrders, Snap("1")}, {Key::kShopCatalogue, Snap("2")}, {Key::kOrders, Snap("3")}});
  EXPECT_TRUE(errors::Is(dup, kErrInvalidSnapshot));
  EXPECT_EQ(dup.Text(), "foreign cache: invalid snapshot: duplicate key orders");
  EXPECT_TRUE(errors::Is(repo_->LoadSource(Context(), tenant_, Key::kShopCatalogue, src).error(), kErrCold));

  // The second write fails: the first is rolled back with it.
  int puts = 0;
  const Error boom = errors::New("disk on fire");
  auto hooked = std::make_shared<storetest::HookStore>(store_, [&](const storetest::Call& call) {
    storetest::Action a;
    // The && counts Put calls and no other operation: the first one passes, and the second fails
    // with boom inside the transaction.
    if (call.op == "Put" && ++puts == 2) a.fail = boom;
    return a;
  });
  Repository failing(hooked);
  Error err =
      failing.ReplaceSourceBatch(Context(), tenant_, src, {{Key::kOrders, Snap("1")}, {Key::kOrderDetails, Snap("2")}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, boom));
  // The text names the member whose write failed, order-details, and not the first of the batch.
  EXPECT_TRUE(err.Text().starts_with("foreigncache: replace order-details batch member: ")) << err.Text();
  // Read through the unhooked store: the orders write had succeeded inside the transaction, so a
  // cold answer means it was rolled back.
  EXPECT_TRUE(errors::Is(repo_->LoadSource(Context(), tenant_, Key::kOrders, src).error(), kErrCold));

  ASSERT_FALSE(
      repo_->ReplaceSourceBatch(Context(), tenant_, src, {{Key::kOrders, Snap("1")}, {Key::kOrderDetails, Snap("2")}}));
  ASSERT_TRUE(repo_->LoadSource(Context(), tenant_, Key::kOrderDetails, src));
  // Prescriptions were not stored for this source; the absent copy doesn't stop the deletion of
  // the other two.
  ASSERT_FALSE(
      repo_->DeleteSourceBatch(Context(), tenant_, src, {Key::kOrders, Key::kOrderDetails, Key::kPrescriptions}));
  EXPECT_TRUE(errors::Is(repo_->LoadSource(Context(), tenant_, Key::kOrders, src).error(), kErrCold));
  EXPECT_TRUE(errors::Is(repo_->LoadSource(Context(), tenant_, Key::kOrderDetails, src).error(), kErrCold));
}

// Runs several saves on one source and then checks which parts remain, what the listing counts and
// that a refused save leaves no trace.
TEST_F(ForeignCache, PartsCommitWithTheirHead) {
  const auto src = Source(5);
  const std::string headID = "foreign-snapshot:office-crawl:" + sourceid::Hex(src);
  // Part 10 is written first on purpose: the listing check below can then tell listing order from
  // numeric order.
  ASSERT_FALSE(repo_->ReplaceSourceParts(Context(), tenant_, Key::kOfficeCrawl, src, Snap(R"({"page":0})"),
                                         {{10, Snap("[10]")}}, {}));
  ASSERT_FALSE(repo_->ReplaceSourceParts(Context(), tenant_, Key::kOfficeCrawl, src, Snap(R"({"page":1})"),
                                         {{1, Snap("[1]")}, {2, Snap("[2]")}, {3, Snap("[3]")}}, {}));
  // 2 is named for removal and rewritten: it stays with its new payload; 3 goes; 0 and -1 are skipped.
  ASSERT_FALSE(repo_->ReplaceSourceParts(Context(), tenant_, Key::kOfficeCrawl, src, Snap(R"({"page":2})"),
                                         {{2, Snap("[22]")}}, {2, 3, 0, -1, 7}));
  auto two = repo_->LoadSourcePart(Context(), tenant_, Key::kOfficeCrawl, src, 2);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->Payload, "[22]");
  auto three = repo_->LoadSourcePart(Context(), tenant_, Key::kOfficeCrawl, src, 3);
  ASSERT_FALSE(three);
  EXPECT_TRUE(errors::Is(three.error(), kErrCold));
  EXPECT_EQ(three.error().Text(), "foreign cache: cold: office-crawl part 3");
  // The head is from the latest save although parts 1 and 10 date from earlier ones.
  EXPECT_EQ(repo_->LoadSource(Context(), tenant_, Key::kOfficeCrawl, src)->Payload, R"({"page":2})");

  // Ids that only look like parts, and parts of another source, are not counted.
  const std::string envelope = R"({"schemaVersion":1,"kind":"office-crawl","sourceDigest":")" + sourceid::Hex(src) +
                               R"(","fetchedAt":"2025-03-04T09:15:02Z","payload":1})";
  // The envelopes are valid for this source, so the ids alone must rule these documents out: 0 is
  // not above zero, "x" is not a digit, and the last has no number.
  PutRaw(headID + ":part-0", envelope);
  PutRaw(headID + ":part-x", envelope);
  PutRaw(headID + ":part-", envelope);
  ASSERT_FALSE(
      repo_->ReplaceSourceParts(Context(), tenant_, Key::kOfficeCrawl, Source(6), Snap("{}"), {{4, Snap("[4]")}}, {}));
  auto numbers = repo_->SourcePartNumbers(Context(), tenant_, Key::kOfficeCrawl, src);
  ASSERT_TRUE(numbers) << numbers.error().Text();
  // Part 2 keeps its place although it was rewritten later. Part 4 belongs to Source(6) and is
  // absent.
  EXPECT_EQ(*numbers, (std::vector<std::int64_t>{10, 1, 2}));  // listing order (oldest first), not numeric
  auto none = repo_->SourcePartNumbers(Context(), tenant_, Key::kOfficeCrawl, Source(7));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A part that cannot be encoded writes nothing, not even the head.
  const auto fresh = Source(8);
  // Part 1 is good and comes before part 2 in the map, so finding it cold below shows that
  // encoding is finished before the first write.
  Error err = repo_->ReplaceSourceParts(Context(), tenant_, Key::kOfficeCrawl, fresh, Snap("{}"),
                                        {{1, Snap("[1]")}, {2, Snap("not json")}}, {});
  EXPECT_TRUE(errors::Is(err, kErrInvalidSnapshot));
  EXPECT_TRUE(errors::Is(repo_->LoadSource(Context(), tenant_, Key::kOfficeCrawl, fresh).error(), kErrCold));
  EXPECT_TRUE(errors::Is(repo_->LoadSourcePart(Context(), tenant_, Key::kOfficeCrawl, fresh, 1).error(), kErrCold));
  EXPECT_EQ(
      repo_->ReplaceSourceParts(Context(), tenant_, Key::kOfficeCrawl, fresh, Snap("{}"), {{0, Snap("[]")}}, {}).Text(),
      "foreign cache: invalid part: 0");

  // Part 0 is refused before the store is asked.
  auto counted =
      std::make_shared<storetest::HookStore>(store_, [](const storetest::Call&) { return storetest::Action{}; });
  Repository watched(counted);
  auto zero = watched.LoadSourcePart(Context(), tenant_, Key::kOfficeCrawl, src, 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(errors::Is(zero.error(), kErrInvalidPart));
  // The hook lets calls through and counts them, so zero means that the check came before the
  // store was touched.
  EXPECT_EQ(counted->Calls(), 0);

  // A damaged part is an internal error naming the part.
  PutRaw(headID + ":part-5", "{");
  auto damaged = repo_->LoadSourcePart(Context(), tenant_, Key::kOfficeCrawl, src, 5);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(errors::Is(damaged.error(), kErrUndecodable));
  // The text says "part" but leaves out its number.
  EXPECT_TRUE(InternalCause(damaged.error())
                  .starts_with("foreigncache: decode office-crawl part: foreign cache: undecodable document: "));
}

// Covers both directions: a failed cache write must not trip the latch, and a tripped latch must
// stop cache writes but not reads.
TEST_F(ForeignCache, WritesObeyTheLatchButNeverTripIt) {
  const auto src = Source(9);
  // A failing cache write leaves the pharmacy writable.
  auto hooked = std::make_shared<storetest::HookStore>(store_, [](const storetest::Call& call) {
    storetest::Action a;
    if (call.op == "Put") a.fail = errors::New("disk on fire");
    return a;
  });
  auto latch = store::persistlatch::NewLatch();
  // The failing hook sits beneath the guard, so the guard sees the failed Put; the housekeeping
  // view on top is what keeps that from tripping the latch.
  Repository failing(store::persistlatch::HousekeepingStoreOf(store::persistlatch::Guard(hooked, latch)));
  Error err = failing.ReplaceSource(Context(), tenant_, Key::kOrders, src, Snap("1"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("foreigncache: replace orders: ")) << err.Text();
  EXPECT_FALSE(latch->Tripped(tenant_).has_value());

  // Once the pharmacy's persistence failed, cache writes are refused; reads go on.
  ASSERT_FALSE(repo_->ReplaceSource(Context(), tenant_, Key::kOrders, src, Snap("1")));
  // Tripped by hand, in place of a lost write elsewhere in the pharmacy's data.
  latch_->Trip(Context(), tenant_, errors::New("journal write lost"));
  ASSERT_TRUE(latch_->Tripped(tenant_).has_value());
  Error refused = repo_->ReplaceSource(Context(), tenant_, Key::kOrders, src, Snap("2"));
  EXPECT_TRUE(errors::Is(refused, store::persistlatch::kErrPersistenceFailed)) << refused.Text();
  auto still = repo_->LoadSource(Context(), tenant_, Key::kOrders, src);
  ASSERT_TRUE(still);
  // The value from before the trip shows both that reads still work and that the refused write
  // changed nothing.
  EXPECT_EQ(still->Payload, "1");
}

}  // namespace
}  // namespace veltrano::foreigncache
