/*
 * Tests the pruning rules on hand-made records, then whole sweeps over an in-memory document
 * store. FakeDocuments serves what a test puts into docs, fails where listErr or deleteErr say so,
 * and records the collections listed and the IDs deleted. Record ages are set relative to the
 * fixed kNow, which is also passed as the sweep's clock, so the real time plays no part.
 */
#include "server/internal/store/retention/retention.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/store/persistlatch/persistlatch.h"

namespace veltrano::store::retention {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time kNow = time::Date(2026, 6, 1, 12, 0, 0);

time::Time ago(time::Duration d) { return kNow - d; }
// A bound with an age limit alone: no count limit, no owned prefix and no part marker.
Bound ageBound(time::Duration d) { return Bound{d, 0, "", ""}; }
// Leaving out updated gives a zero time, so Age() falls back to created.
Record rec(std::string id, time::Time created, time::Time updated = {}) {
  return Record{std::move(id), created, updated};
}

// Documents listed in the order given, page by page with an index cursor; deletes recorded.
class FakeDocuments : public Documents {
 public:
  // The cursor is the index of the next record as text. With 601 records the first page ends with
  // cursor "500", and the second returns the last 101 and no cursor. The call is recorded before
  // listErr is looked up, so a failing collection also appears in listed.
  Result<Page> List(const Context&, const tenant::ID& t, const Collection& c, const ListQuery& q) override {
    listed.push_back(c.String());
    EXPECT_EQ(t, kPharmacy);
    // Pins kPageSize: changing the constant has to change this number too.
    EXPECT_EQ(q.Limit, 500);
    EXPECT_FALSE(q.Descending);
    if (auto it = listErr.find(c.String()); it != listErr.end()) return Fail(it->second);
    const auto& all = docs[c.String()];
    std::size_t from = q.After.empty() ? 0 : std::stoul(q.After);
    Page p;
    for (std::size_t i = from; i < all.size() && p.Records.size() < static_cast<std::size_t>(q.Limit); ++i) {
      p.Records.push_back(store::Record{c, all[i].ID, "{}", 1, all[i].CreatedAt, all[i].UpdatedAt});
    }
    if (from + p.Records.size() < all.size()) p.NextCursor = std::to_string(from + p.Records.size());
    return p;
  }
  // Records the ID and leaves docs as it is, so a test can compare what was stored with what was
  // deleted. A refused ID is not recorded.
  Error Delete(const Context&, const tenant::ID&, const Collection& c, std::string_view id) override {
    if (auto it = deleteErr.find(std::string(id)); it != deleteErr.end()) return it->second;
    deleted[c.String()].emplace_back(id);
    return Error();
  }
  Result<store::Record> Get(const Context&, const tenant::ID&, const Collection&, std::string_view) override {
    return Fail(kErrNotFound);
  }
  Result<std::map<std::string, store::Record>> GetMany(const Context&, const tenant::ID&, const Collection&,
                                                       const std::vector<std::string>&) override {
    return std::map<std::string, store::Record>{};
  }
  Result<store::Record> Put(const Context&, const tenant::ID&, const Collection&, const PutRequest&) override {
    return Fail(errors::New("not used"));
  }
  Result<std::vector<store::Record>> FindByIndex(const Context&, const tenant::ID&, const Collection&, std::string_view,
                                                 std::string_view) override {
    return std::vector<store::Record>{};
  }

  std::map<std::string, std::vector<Record>> docs;
  std::map<std::string, Error> listErr;
  std::map<std::string, Error> deleteErr;  // by ID
  std::map<std::string, std::vector<std::string>> deleted;
  std::vector<std::string> listed;
};

// With a limit of 30 days, "exact" stays and "older", one tick beyond, goes. "touched" was created
// 90 days ago but counts from its update a day ago. "stale-update" has an update time before its
// creation, so it counts from creation, 31 days ago, and goes. The empty bound deletes nothing,
// not even at 900 days.
TEST(Prune, AgeLimitIsStrictAndUsesTheLaterOfBothTimes) {
  const Bound b{30 * kDay, 0, "", ""};
  EXPECT_THAT(b.Prune({rec("exact", ago(30 * kDay)), rec("older", ago(30 * kDay + time::Duration(1))),
                       rec("touched", ago(90 * kDay), ago(kDay)), rec("stale-update", ago(31 * kDay), ago(40 * kDay))},
                      kNow),
              ElementsAre("older", "stale-update"));
  EXPECT_THAT((Bound{}).Prune({rec("a", ago(900 * kDay))}, kNow), IsEmpty());
}

// Sorted, the owned records are pl-newest, pl-same-1, pl-same-2, pl-old, pl-zero. The first two
// fill the limit of 2, the next two go, and pl-zero stays for want of a time. Had "other" been
// counted, pl-same-1 would have gone as well.
TEST(Prune, CountLimitKeepsTheNewestOwnedRecords) {
  const Bound b{time::Duration(0), 2, "pl-", ""};
  // Equal ages keep the listing order; zero times are kept and counted; foreign IDs are not counted.
  std::vector<Record> records = {
      rec("pl-old", ago(3 * kDay)), rec("pl-same-1", ago(kDay)),  rec("other", kNow),
      rec("pl-same-2", ago(kDay)),  rec("pl-zero", time::Time()), rec("pl-newest", kNow),
  };
  EXPECT_THAT(b.Prune(records, kNow), ElementsAre("pl-same-2", "pl-old"));
  // A zero-time record sorts last and is kept even when the count is full.
  const Bound one{time::Duration(0), 1, "", ""};
  EXPECT_THAT(one.Prune({rec("zero", time::Time()), rec("young", kNow), rec("older", ago(kDay))}, kNow),
              ElementsAre("older"));
}

TEST(Prune, PartsLiveAsLongAsTheirHead) {
  // Taken from the real table, so the test also depends on the 30 days and the ":part-" marker set
  // there for this collection.
  const Bound b = *BoundOf(kOrderCache);
  std::vector<Record> records = {
      rec("order-1", ago(10 * kDay)),
      rec("order-1:part-1", ago(40 * kDay)),  // head is young: survives
      rec("order-2:part-1", ago(40 * kDay)),  // no head: its own age
      rec(":part-3", ago(40 * kDay)),         // marker at the start: no head
      rec("order-3", ago(50 * kDay)),
      rec("order-3:part-1", ago(5 * kDay)),  // a younger part is not aged by an older head
  };
  // The order is newest first by judged age: the two 40-day records in listing order, then the
  // 50-day head.
  EXPECT_THAT(b.Prune(records, kNow), ElementsAre("order-2:part-1", ":part-3", "order-3"));
}

// The first two cases fall back to a marker of 180 days. In the third, the marker of 3 days is
// raised to the 7 of the payload, so l-8d goes while l-5d stays; at 3 days it would have gone too.
// The last case keeps its own 10 days, which spares l-8d.
TEST(Sweep, LabelCollectionsFollowTheNormalisedMarker) {
  struct Case {
    LabelPolicy policy;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {LabelPolicy{}, {"l-200d"}},
      {LabelPolicy{-kDay, -kDay}, {"l-200d"}},
      {LabelPolicy{7 * kDay, 3 * kDay}, {"l-8d", "l-200d"}},
      {LabelPolicy{7 * kDay, 10 * kDay}, {"l-200d"}},
  };
  for (const Case& c : cases) {
    auto docs = std::make_shared<FakeDocuments>();
    for (const auto& name : {kShippingLabels.String(), kShippingLabelRecovery.String()}) {
      docs->docs[name] = {rec("l-200d", ago(200 * kDay)), rec("l-8d", ago(8 * kDay)), rec("l-5d", ago(5 * kDay))};
    }
    auto [report, err] = NewSweeper(docs).Sweep(Context(), kPharmacy, kNow, c.policy);
    EXPECT_FALSE(err) << err.Text();
    const auto& want = c.deleted;
    EXPECT_EQ(docs->deleted[kShippingLabels.String()], want);
    EXPECT_EQ(docs->deleted[kShippingLabelRecovery.String()], want);
    // Both label collections hold the same three records, hence 6 scanned and twice the expected
    // deletions.
    EXPECT_EQ(report, (Report{6, static_cast<std::int64_t>(2 * want.size())}));
  }
}

// pl-i is 600 - i minutes old, so pl-599 is the newest and the 500 kept are pl-599 down to pl-100.
// The deleted ones come newest first, from pl-99 to pl-0. "receipt-old" lacks the "pl-" prefix: it
// is scanned, which makes 601, but never judged.
TEST(Sweep, PrintLogKeepsTheNewest500AcrossPages) {
  auto docs = std::make_shared<FakeDocuments>();
  auto& log = docs->docs[kPrintLog.String()];
  for (int i = 0; i < 600; ++i) log.push_back(rec("pl-" + std::to_string(i), ago(std::chrono::minutes(600 - i))));
  log.push_back(rec("receipt-old", ago(900 * kDay)));
  docs->docs[kSettings.String()] = {rec("settings", ago(900 * kDay))};

  auto [report, err] = NewSweeper(docs).Sweep(Context(), kPharmacy, kNow, {});
  EXPECT_FALSE(err) << err.Text();
  const auto& gone = docs->deleted[kPrintLog.String()];
  ASSERT_EQ(gone.size(), 100u);
  EXPECT_EQ(gone.front(), "pl-99");
  EXPECT_EQ(gone.back(), "pl-0");
  EXPECT_EQ(report, (Report{601, 100}));
  // Two calls, because 601 records fill one page of 500 and part of a second.
  EXPECT_EQ(std::count(docs->listed.begin(), docs->listed.end(), kPrintLog.String()), 2);
  EXPECT_EQ(std::count(docs->listed.begin(), docs->listed.end(), kSettings.String()), 0) << "unbounded: not listed";
}

// Locks live one hour and leases two. lock-b, the newer of the two expired locks, is tried first
// and fails, yet lock-a is still deleted. Four records are scanned, since the collection that
// could not be listed adds none, and two are deleted: lock-a and feature-lease:x.
TEST(Sweep, FailuresAreCollectedAndTheSweepGoesOn) {
  auto docs = std::make_shared<FakeDocuments>();
  const Error boom = errors::New("postgres: connection lost");
  docs->listErr[kShippingOperatorLog.String()] = boom;
  docs->docs[kOrderLocks.String()] = {rec("lock-a", ago(std::chrono::hours(3))),
                                      rec("lock-b", ago(std::chrono::hours(2)))};
  docs->deleteErr["lock-b"] = boom;
  docs->docs[kFeatureLeases.String()] = {rec("feature-lease:x", ago(std::chrono::hours(3))),
                                         rec("feature-lease:y", ago(std::chrono::minutes(30)))};

  auto [report, err] = NewSweeper(docs).Sweep(Context(), kPharmacy, kNow, {});
  // The joined text has one line per failure, in the order in which the sweep met them.
  EXPECT_EQ(err.Text(),
            "retention: list shipping-operator-log: postgres: connection lost\n"
            "retention: delete order-locks/\"lock-b\": postgres: connection lost");
  EXPECT_TRUE(errors::Is(err, boom));
  EXPECT_THAT(docs->deleted[kOrderLocks.String()], ElementsAre("lock-a"));
  EXPECT_THAT(docs->deleted[kFeatureLeases.String()], ElementsAre("feature-lease:x"));
  EXPECT_EQ(report, (Report{4, 2}));
}

// Once the latch is tripped, the view still lets the sweep list but refuses its deletes. So the
// expired lock is counted as scanned, the refusal comes back as an error, and nothing reaches the
// deletes of the fake.
TEST(Sweep, TrippedPharmacyRefusalsAreCollectedThroughTheHousekeepingView) {
  auto docs = std::make_shared<FakeDocuments>();
  docs->docs[kOrderLocks.String()] = {rec("lock-a", ago(std::chrono::hours(3)))};
  auto latch = persistlatch::NewLatch();
  latch->Trip(Context(), kPharmacy, errors::New("postgres: disk full"));

  auto [report, err] = NewSweeper(persistlatch::Housekeeping(docs, latch)).Sweep(Context(), kPharmacy, kNow, {});
  EXPECT_TRUE(errors::Is(err, persistlatch::kErrPersistenceFailed)) << err.Text();
  EXPECT_THAT(docs->deleted[kOrderLocks.String()], IsEmpty());
  EXPECT_EQ(report, (Report{1, 0}));
}

// A default tenant ID does not validate, and the sweep has to stop before its first listing.
TEST(Sweep, InvalidPharmacyFailsAtOnce) {
  auto docs = std::make_shared<FakeDocuments>();
  auto [report, err] = NewSweeper(docs).Sweep(Context(), tenant::ID(), kNow, {});
  EXPECT_TRUE(errors::Is(err, tenant::kErrInvalid));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("retention: sweep: "));
  EXPECT_EQ(report, Report{});
  EXPECT_THAT(docs->listed, IsEmpty());
}

// The decision table lasts as long as the process, so the collections declared here carry names of
// their own. The refused second decision must leave the first in place.
TEST(Sweep, PluginDecisions) {
  const Collection notes = *DeclarePlugin("plugin.retention-test.notes", DataClass::Plain);
  const Collection kept = *DeclarePlugin("plugin.retention-test.kept", DataClass::Plain);
  const Collection undecided = *DeclarePlugin("plugin.retention-test.undecided", DataClass::Plain);

  EXPECT_EQ(DecidePlugin(Collection("orders"), ageBound(kDay)).Text(), "retention: orders is not a plugin collection");
  EXPECT_FALSE(DecidePlugin(notes, ageBound(kDay)));
  EXPECT_EQ(DecidePlugin(notes, ageBound(2 * kDay)).Text(),
            "retention: plugin.retention-test.notes already has a retention decision");
  EXPECT_FALSE(DecidePlugin(kept, Bound{}));

  auto docs = std::make_shared<FakeDocuments>();
  for (const auto& c : {notes, kept, undecided}) docs->docs[c.String()] = {rec("n-1", ago(3 * kDay))};
  auto [report, err] = NewSweeper(docs).Sweep(Context(), kPharmacy, kNow, {});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_THAT(docs->deleted[notes.String()], ElementsAre("n-1"));
  // An explicit empty bound and a missing decision have the same effect on a sweep: the collection
  // is not even listed.
  EXPECT_THAT(docs->listed, ::testing::Not(::testing::Contains(kept.String())));
  EXPECT_THAT(docs->listed, ::testing::Not(::testing::Contains(undecided.String())));
}

// The typed null pointer selects the overload; a bare nullptr would fit both and not compile.
TEST(Sweep, NilStoreIsAWiringFault) {
  try {
    (void)NewSweeper(std::shared_ptr<SweepStore>());
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "retention.NewSweeper: nil store");
  }
}

}  // namespace
}  // namespace veltrano::store::retention
