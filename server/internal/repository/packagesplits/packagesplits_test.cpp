// Package-split histories on the real store: trimming, no-op decisions, stored form, concurrent edits.
#include "server/internal/repository/packagesplits/packagesplits.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::packagesplits {
namespace {

namespace fixture = store::postgres::fixture;
using weighing::Mass;

// A parse failure is recorded as a test failure and answered with an empty order number, since a
// function that returns a value can't use ASSERT.
weighing::OrderNumber Order(std::string_view text) {
  auto n = weighing::ParseOrderNumber(text);
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : weighing::OrderNumber();
}

// The time is fixed so that tests can compare the stored payload literally.
weighing::PackageSplit Split(std::string by, std::vector<weighing::PositionSplit> positions = {}) {
  weighing::PackageSplit s;
  s.Positions = std::move(positions);
  s.ChangedBy = std::move(by);
  s.ChangedAt = time::Date(2026, 3, 1, 10, 0, 0);
  return s;
}

class PackageSplits : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base SetUp can end without a store, and the Repository constructor panics on a null one.
    if (store_) repo_ = std::make_unique<Repository>(store_);
  }

  // Reads the document past the repository, which shows the raw payload and the version; the
  // version tells whether a write took place.
  Result<store::Record> Stored(const weighing::OrderNumber& order) {
    return store_->Documents().Get(Context(), tenant_, store::kOrderPackageSplits, order.String());
  }

  std::unique_ptr<Repository> repo_;
};

TEST_F(PackageSplits, FirstRecordCreatesTheDocumentAndTheNewest50Stay) {
  const auto order = Order("A-100");
  auto none = repo_->Current(Context(), tenant_, order);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Positions.empty());
  EXPECT_TRUE(none->ChangedBy.empty());

  ASSERT_TRUE(repo_->Record(Context(), tenant_, order, Split("u1")));
  auto rec = Stored(order);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Version, 1);

  // Fifty more records after u1 make 51. One more than the limit drops u1, which leaves u2 to u51,
  // exactly 50.
  for (int i = 2; i <= 51; ++i) ASSERT_TRUE(repo_->Record(Context(), tenant_, order, Split("u" + std::to_string(i))));
  auto all = repo_->History(Context(), tenant_, order);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 50u);
  EXPECT_EQ(all->front().ChangedBy, "u2");
  EXPECT_EQ(all->back().ChangedBy, "u51");
  auto current = repo_->Current(Context(), tenant_, order);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ChangedBy, "u51");
}

TEST_F(PackageSplits, NoChangeWritesNothing) {
  // Hands back the current split with Changed false, so Update must answer it without appending.
  auto unchanged = [](const weighing::PackageSplit& current) -> Result<Decision> { return Decision{current, false}; };

  const auto fresh = Order("A-200");
  auto answer = repo_->Update(Context(), tenant_, fresh, unchanged);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->ChangedBy.empty());
  // The order had no document before, and an update without a change must not create an empty one.
  auto absent = Stored(fresh);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(errors::Is(absent.error(), store::kErrNotFound));

  const auto kept = Order("A-201");
  ASSERT_TRUE(repo_->Record(Context(), tenant_, kept, Split("anna")));
  answer = repo_->Update(Context(), tenant_, kept, unchanged);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ChangedBy, "anna");
  auto rec = Stored(kept);
  ASSERT_TRUE(rec);
  // Still the version from the single Record above, so the update wrote nothing.
  EXPECT_EQ(rec->Version, 1);

  // decide's own failure passes through unchanged and writes nothing.
  const Error refused = errors::New("split refused");
  answer = repo_->Update(Context(), tenant_, kept,
                         [&](const weighing::PackageSplit&) -> Result<Decision> { return Fail(refused); });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error() == refused) << answer.error().Text();
  rec = Stored(kept);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Version, 1);
}

TEST_F(PackageSplits, StoredFormAndTimesInUTC) {
  const auto order = Order("A-300");
  // One position without packages, which must be stored as an empty list, and one whose packages
  // of 2000 and 3000 mg add up to its target of 5000 mg.
  weighing::PackageSplit split =
      Split("acc-1", {{0, "Blüten", Mass(10000), {}}, {1, "Extrakt", Mass(5000), {Mass(2000), Mass(3000)}}});
  split.ChangedByName = "Anna Berg";
  // The same instant seen at two hours east of UTC: the clock there shows 12:00:00.5, and the
  // stored text must read 10:00:00.5Z.
  split.ChangedAt = time::Date(2026, 3, 1, 10, 0, 0, 500000000).WithOffset(2 * 3600);
  auto stored = repo_->Record(Context(), tenant_, order, split);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->ChangedAt.Offset(), 0);
  // Passes although the offsets differ, because times are compared by instant.
  EXPECT_EQ(stored->ChangedAt, split.ChangedAt);
  // A change without positions or names, to show which members are left out of the payload.
  ASSERT_TRUE(repo_->Record(Context(), tenant_, order, Split("")));

  auto rec = Stored(order);
  ASSERT_TRUE(rec);
  // Compared as a whole string, so a change to field names, field order or omission rules shows up
  // here.
  EXPECT_EQ(rec->Payload, R"({"changes":[{"positions":[{"line":0,"name":"Blüten","targetMg":10000,"packagesMg":[]},)"
                          R"({"line":1,"name":"Extrakt","targetMg":5000,"packagesMg":[2000,3000]}],)"
                          R"("changedBy":"acc-1","changedByName":"Anna Berg","changedAt":"2026-03-01T10:00:00.5Z"},)"
                          R"({"changedAt":"2026-03-01T10:00:00Z"}]})");

  auto all = repo_->History(Context(), tenant_, order);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().Positions, split.Positions);
  EXPECT_EQ(all->front().ChangedAt.Offset(), 0);
  EXPECT_TRUE(all->back().Positions.empty());
}

TEST_F(PackageSplits, AConcurrentWriterNeverLosesAChange) {
  const auto order = Order("A-400");
  ASSERT_TRUE(repo_->Record(Context(), tenant_, order, Split("first")));
  // A second store on the same database stands for another server process writing to the same
  // order.
  auto other = OpenApp();
  ASSERT_TRUE(other);
  Repository second(other);

  std::atomic<int> runs = 0;
  // Collects whose split each run of decide was given, so the test can tell whether a repeated run
  // read the document afresh.
  std::vector<std::string> seen;
  auto answer =
      repo_->Update(Context(), tenant_, order, [&](const weighing::PackageSplit& current) -> Result<Decision> {
        seen.push_back(current.ChangedBy);
        // Only the first run writes the rival change, after Update has read its snapshot and
        // before it appends. Writing on every run would cause a new conflict each time.
        if (runs++ == 0) {
          auto r = second.Record(Context(), tenant_, order, Split("concurrent"));
          EXPECT_TRUE(r) << r.error().Text();
        }
        return Decision{Split("mine"), true};
      });

  // Read after the update has ended, because the expected length depends on its outcome: three
  // changes if it succeeded, two if it was refused.
  auto all = repo_->History(Context(), tenant_, order);
  ASSERT_TRUE(all) << all.error().Text();
  if (answer) {
    // Repeated by the store: the second run saw the concurrent change and both are kept.
    ASSERT_GE(seen.size(), 2u);
    // The last run must have been given the rival's split; a run that still saw "first" would have
    // decided on an outdated one.
    EXPECT_EQ(seen.back(), "concurrent");
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[1].ChangedBy, "concurrent");
    EXPECT_EQ((*all)[2].ChangedBy, "mine");
  } else {
    // The store may also give up instead of repeating. Then the caller learns of the conflict, and
    // only "first" and "concurrent" remain.
    EXPECT_TRUE(errors::Is(answer.error(), store::kErrVersionConflict)) << answer.error().Text();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].ChangedBy, "concurrent");
  }
  (void)other->Close();
}

TEST_F(PackageSplits, ADamagedPayloadFailsEveryOperationAndStays) {
  const auto order = Order("A-500");
  store::PutRequest req;
  req.ID = order.String();
  // Put directly into the store, since the repository itself writes only well-formed JSON.
  req.Payload = "{not json";
  ASSERT_TRUE(store_->Documents().Put(Context(), tenant_, store::kOrderPackageSplits, req));

  EXPECT_FALSE(repo_->Current(Context(), tenant_, order));
  EXPECT_FALSE(repo_->History(Context(), tenant_, order));
  // Record reads the history before it appends, so a document it can't decode is refused instead
  // of being replaced by a new list.
  EXPECT_FALSE(repo_->Record(Context(), tenant_, order, Split("x")));
  bool decided = false;
  EXPECT_FALSE(repo_->Update(Context(), tenant_, order, [&](const weighing::PackageSplit& c) -> Result<Decision> {
    decided = true;
    return Decision{c, true};
  }));
  // The read fails first, so decide is never asked to judge a split that could not be decoded.
  EXPECT_FALSE(decided);
  auto rec = Stored(order);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload, "{not json");
  // Version 1 comes from the Put above; none of the failed calls wrote again.
  EXPECT_EQ(rec->Version, 1);
}

TEST_F(PackageSplits, AMissingTenantIsTheStoresRefusal) {
  const auto order = Order("A-600");
  // Taken from the store's own check, so the test doesn't repeat the wording. An Error is true
  // when it holds a failure.
  const Error want = store::RequireTenant(tenant::ID());
  ASSERT_TRUE(want);
  // Current makes no tenant check of its own, so this refusal comes from the read underneath.
  auto current = repo_->Current(Context(), tenant::ID(), order);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().Text(), want.Text());
  // Here the refusal comes from the check at the start of Update, before any transaction.
  auto rec = repo_->Record(Context(), tenant::ID(), order, Split("x"));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Text(), want.Text());
}

}  // namespace
}  // namespace veltrano::repository::packagesplits
