// The finish of a crawl run into a new base, and the base refresh by change listings.
#include <gtest/gtest.h>

#include "server/internal/integrations/shop/officeworld_test.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

using namespace officetest;
namespace fixture = store::postgres::fixture;

Order O(const FakeOrder& f) { return Detailed(f); }

const FakeOrder A{"A", "new", T0 - 48h};
const FakeOrder B{"B", "new", T0 - 47h};
// The same order as B after a status change, as a later window would list it.
const FakeOrder Bmoved{"B", "confirmed", T0 - 47h};
const FakeOrder C{"C", "confirmed", T0 - 46h};
const FakeOrder X{"X", "complete", T0 - 45h};

// Gives each order as number and status, such as "A:new", so that a stale status shows up as well
// as a missing order.
std::vector<std::string> Shown(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.Number + ":" + o.Status);
  return out;
}

// One finish: what is stored and pending, what the shop says now, and the result expected from
// both.
struct FinishCase {
  std::string name;
  std::optional<std::vector<Order>> oldBase;  // stored as part 1
  std::vector<std::vector<Order>> runParts;   // pending parts 2, 3, ...
  // The run then references parts that are neither pending nor stored, so loading them fails.
  bool missingPart = false;
  std::vector<FakeOrder> shop;
  // The numbers that the fake shop reports as changed.
  std::set<std::string> changed;
  // Expected:
  std::string code;  // empty: success
  std::vector<std::string> set;
  // Whether a change listing is expected to be requested.
  bool caughtUp = false;
  std::vector<std::string> removed;
  std::vector<std::string> overlay;
  std::string log;
};

TEST(FinishCrawl, FromTheRunsPartsToTheNewBase) {
  // In the second case X is in the old base but not in the run, so the changes are read; B is
  // complete by now and is removed, while X was never in the run's set and is not listed as
  // removed. In the third, B stands in two parts and the shop confirms the later status, so the
  // changes explain it and B goes to the overlay. In the fourth the shop still has B as new, so
  // the run is dropped.
  const std::vector<FinishCase> cases = {
      {"one pass, every old order present",
       std::vector<Order>{O(A)},
       {{O(A), O(B)}},
       false,
       {A, B},
       {},
       "",
       {"A:new", "B:new"},
       false,
       {},
       {},
       ""},
      {"an old order missing: the changes are read",
       std::vector<Order>{O(A), O(X)},
       {{O(A), O(B)}},
       false,
       {A, FakeOrder{"B", "complete", B.created}, X},
       {"B", "X"},
       "",
       {"A:new"},
       true,
       {"B"},
       {},
       ""},
      {"a move explained by the changes",
       std::nullopt,
       {{O(A), O(B)}, {O(Bmoved), O(C)}},
       false,
       {A, Bmoved, C},
       {"B"},
       "",
       {"A:new", "B:confirmed", "C:confirmed"},
       true,
       {},
       {"B:confirmed"},
       ""},
      {"a move the changes contradict",
       std::nullopt,
       {{O(A), O(B)}, {O(Bmoved), O(C)}},
       false,
       {A, B, C},
       {"B"},
       "order.source_mismatch",
       {},
       true,
       {},
       {},
       "Zerediva office crawl: the crawl's parts disagree; it starts over"},
      {"a missing part",
       std::vector<Order>{O(A)},
       {{O(A)}},
       true,
       {A},
       {},
       "internal.error",
       {},
       false,
       {},
       {},
       "Zerediva office crawl: a part of the crawl is unusable; it starts over"},
  };
  for (const auto& c : cases) {
    World w;
    for (const auto& f : c.shop) w.Add(f);
    w.engine.changed = c.changed;
    OfficeCrawl crawl;
    // NeedsCatchUp is false, so changes are read only for an order read twice or a possible miss.
    OfficeCrawlRun run{T0 - 5min, {}, {}, 0, 0, false, 0, 0, false};
    pendingParts pending;
    if (c.oldBase) {
      // The old base goes to the store and not to pending, so comparing with it takes a store
      // read.
      crawl.Base = OfficeCrawlBase{{1}, 0, {}, T0 - 7h, T0 - 7h, false, false, 0, 0};
      ASSERT_FALSE(w.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, crawl, {{1, *c.oldBase}}, {}));
    }
    // The run's parts thus start at 2 in every case, with or without an old base.
    crawl.NextPart = 1;
    for (const auto& part : c.runParts) {
      crawl.NextPart += 1;
      run.Parts.push_back(crawl.NextPart);
      if (!c.missingPart) pending.written[crawl.NextPart] = part;
    }
    crawl.Next = run;
    // finishCrawl changes the checkpoint in place; the copy shows that a failure leaves the old
    // base alone.
    const OfficeCrawl before = crawl;
    auto budget = w.partner->newOfficeRunBudget(Context());
    const time::Time now = T0;

    auto got = w.partner->finishCrawl(Context(), kPharmacy, crawl, pending, *budget, now);
    // A request to the order listing means that the changes were read. Merging the parts needs
    // none.
    const bool listedChanges = w.RequestsTo("/api/v1/orders?") > 0;
    EXPECT_EQ(listedChanges, c.caughtUp) << c.name;
    if (!c.code.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << c.name << ": " << got.error().Text();
      EXPECT_FALSE(crawl.Next) << c.name;  // the run starts over
      EXPECT_EQ(crawl.Base, before.Base) << c.name;
      // The numbers must be listed for removal even where the part was never written, as in the
      // missing part case.
      for (std::int64_t n : run.Parts) {
        EXPECT_NE(std::find(pending.dropped.begin(), pending.dropped.end(), n), pending.dropped.end()) << c.name;
      }
      const log::Record r = w.Only(c.log);
      EXPECT_EQ(Keys(r), std::vector<std::string>{"error"}) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Shown(*got), c.set) << c.name;
    EXPECT_FALSE(crawl.Next) << c.name;
    ASSERT_TRUE(crawl.Base) << c.name;
    EXPECT_EQ(crawl.Base->Parts, run.Parts) << c.name;
    // With the changes read the set is current as of now. Otherwise it holds from the run's start
    // five minutes earlier, and the next refresh has to cover that time.
    EXPECT_EQ(crawl.Base->CheckedAt, c.caughtUp ? now : run.StartedAt) << c.name;
    EXPECT_EQ(crawl.Base->CompletedAt, now) << c.name;
    // Large follows the run's NeedsCatchUp, which is false here, even in the cases that read the
    // changes for another reason.
    EXPECT_FALSE(crawl.Base->Large) << c.name;
    EXPECT_EQ(crawl.Base->Removed, c.removed) << c.name;
    if (c.overlay.empty()) {
      EXPECT_EQ(crawl.Base->Overlay, 0) << c.name;
    } else {
      ASSERT_GT(crawl.Base->Overlay, 0) << c.name;
      EXPECT_EQ(Shown(pending.written[crawl.Base->Overlay]), c.overlay) << c.name;
    }
    if (c.oldBase) {
      // The old base had part 1 and no overlay. Its overlay number 0 must not be listed.
      EXPECT_EQ(pending.dropped, std::vector<std::int64_t>{1}) << c.name;
    }
  }
}

TEST(FinishCrawl, TooManyChangesWhileTheRunRanStartItOver) {
  World w;
  // Only queries with updated set get the claimed numbers, which make the change listing fail as
  // too many; other queries are answered as usual.
  w.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (q.updated) return std::make_pair<std::int64_t, std::int64_t>(41, 2050);
    return std::nullopt;
  };
  OfficeCrawl crawl;
  // NeedsCatchUp is true, so the changes are read before the parts are loaded.
  crawl.Next = OfficeCrawlRun{T0 - 1h, {}, {1}, 1, 1, true, 0, 0, false};
  crawl.NextPart = 1;
  pendingParts pending;
  pending.written[1] = {O(A)};
  auto budget = w.partner->newOfficeRunBudget(Context());
  auto got = w.partner->finishCrawl(Context(), kPharmacy, crawl, pending, *budget, T0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "order.source_mismatch"));
  // The cause stays in the chain behind the mismatch code.
  EXPECT_TRUE(errors::Is(got.error(), kErrTooManyOfficeChanges));
  EXPECT_FALSE(crawl.Next);
  // Part 1 was written in this pass and not yet saved, so dropping the run must also forget its
  // orders.
  EXPECT_TRUE(pending.written.empty());
  EXPECT_TRUE(
      Keys(w.Only("Zerediva office crawl: too many orders changed while the crawl ran; it starts over")).empty());
}

// Starts from a settled base and lets crawlOffice run whole passes over it, so the tests check
// what was saved and not only what was returned.
class BaseRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.Add(A);
    w_.Add(B);
    OfficeCrawl crawl;
    // A is in part 1, B in overlay part 2, and X is listed as removed. Both counters start at 1,
    // so a reset to 0 can be seen.
    crawl.Base = OfficeCrawlBase{{1}, 2, {"X"}, T0 - 1h, T0 - 1h, true, false, 1, 1};
    crawl.NextPart = 2;
    ASSERT_FALSE(w_.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, crawl, {{1, {O(A)}}, {2, {O(B)}}}, {}));
  }
  OfficeCrawl Stored() { return **w_.partner->officeCrawl->LoadOfficeCrawl(Context(), kPharmacy); }

  World w_;
};

// A refresh that finds nothing new still saves the checkpoint, because the check time and the
// cleared counters have to last.
TEST_F(BaseRefresh, WithoutChangesOnlyTheCheckAndTheCountersMove) {
  auto got = w_.partner->crawlOffice(Context(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Shown(*got), (std::vector<std::string>{"A:new", "B:new"}));
  const OfficeCrawl stored = Stored();
  EXPECT_FALSE(stored.Next);
  EXPECT_EQ(stored.Base->Overlay, 2);
  EXPECT_EQ(stored.NextPart, 2);  // the overlay part was not rewritten
  EXPECT_EQ(stored.Base->Removed, std::vector<std::string>{"X"});
  EXPECT_EQ(stored.Base->CheckedAt, T0);
  EXPECT_EQ(stored.Base->Stalls, 0);
  EXPECT_EQ(stored.Base->DriftStops, 0);
  EXPECT_EQ(w_.RequestsTo("/api/v1/orders?"), 2u);  // the two change listings
}

TEST_F(BaseRefresh, ChangesRewriteTheOverlayAndTheRemovedList) {
  // B has been completed since the base was stored, and C is new to it.
  w_.engine.orders = {A, FakeOrder{"B", "complete", B.created}, C};
  w_.engine.changed = {"B", "C"};
  auto got = w_.partner->crawlOffice(Context(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Shown(*got), (std::vector<std::string>{"A:new", "C:confirmed"}));
  const OfficeCrawl stored = Stored();
  // The old overlay held B. The merge takes B out and adds C, and the result goes into a new part,
  // 3, since NextPart was 2. B joins X in the removed list.
  EXPECT_EQ(stored.Base->Overlay, 3);
  EXPECT_EQ(stored.Base->Removed, (std::vector<std::string>{"X", "B"}));
  // The replaced overlay part is deleted by the same pass's save.
  EXPECT_FALSE(w_.partner->officeCrawl->LoadOfficeCrawlPart(Context(), kPharmacy, 2));
  auto overlay = w_.partner->officeCrawl->LoadOfficeCrawlPart(Context(), kPharmacy, 3);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(Shown(*overlay), std::vector<std::string>{"C:confirmed"});
}

TEST_F(BaseRefresh, BudgetStopsPauseTwiceThenReturnTheStopAndDriftCountsNothing) {
  OfficeCrawl start = Stored();
  // The fixture starts at one stall. From 0 the two tolerated stops can be counted in full.
  start.Base->Stalls = 0;
  ASSERT_FALSE(w_.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, start, {}, {}));

  auto first = w_.partner->crawlOffice(Spent(), kPharmacy);
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), kErrOfficeCrawlPaused)) << first.error().Text();
  EXPECT_EQ(Stored().Base->Stalls, 1);

  // A drift (a changed order that changes again before its details are read) neither counts nor resets.
  w_.Add({"D", "new", T0 - 30h});
  w_.engine.changed.insert("D");
  // The change listing shows D as new, but its details come back as confirmed, so the order
  // changed between the two reads.
  w_.engine.batchStatus["D"] = "confirmed";
  auto drift = w_.partner->crawlOffice(Context(), kPharmacy);
  ASSERT_FALSE(drift);
  EXPECT_TRUE(errors::Is(drift.error(), kErrOfficeCrawlPaused)) << drift.error().Text();
  EXPECT_TRUE(errors::Is(drift.error(), kErrListingChanged));
  EXPECT_EQ(Stored().Base->Stalls, 1);
  // The drift goes to its own counter, from the fixture's 1 to 2, and leaves the stalls at 1.
  EXPECT_EQ(Stored().Base->DriftStops, 2);

  auto second = w_.partner->crawlOffice(Spent(), kPharmacy);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), kErrOfficeCrawlPaused));
  EXPECT_EQ(Stored().Base->Stalls, 2);
  // The third counted stop raises the stalls to 3, above the tolerated two, so the stop comes back
  // without the pause around it and the warning is logged.
  auto third = w_.partner->crawlOffice(Spent(), kPharmacy);
  ASSERT_FALSE(third);
  EXPECT_FALSE(errors::Is(third.error(), kErrOfficeCrawlPaused));
  EXPECT_TRUE(apperr::HasCode(third.error(), "data.run_budget_spent"));
  EXPECT_EQ(Keys(w_.Only("Zerediva office crawl: the large set's changes keep stopping")),
            (std::vector<std::string>{"passes", "error"}));
  // The base is not stale, only slow to refresh, so it must not be replaced by a new crawl.
  EXPECT_FALSE(Stored().Next);  // no crawl was started
}

TEST_F(BaseRefresh, AnUnusableBaseIsMarkedStaleAndReadAgainInTheSamePass) {
  // Saves the same checkpoint but deletes part 2, which the base still references as its overlay.
  ASSERT_FALSE(w_.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, Stored(), {}, {2}));
  auto got = w_.partner->crawlOffice(Context(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  // B was in the lost overlay, so it can only come from the new crawl.
  EXPECT_EQ(Shown(*got), (std::vector<std::string>{"A:new", "B:new"}));
  EXPECT_EQ(Keys(w_.Only("Zerediva office crawl: the complete set's checkpoint is unusable; it is read again")),
            std::vector<std::string>{"error"});
  const OfficeCrawl stored = Stored();
  EXPECT_FALSE(stored.Base->Stale);  // the new base
  // The new crawl continues the numbering after 2, and the fresh base rests on part 3 alone.
  EXPECT_EQ(stored.Base->Parts, std::vector<std::int64_t>{3});
}

class StoredFinish : public fixture::AppStoreTest {};

// Follows a run from the store through finish and save to a second reader, then refreshes the
// saved base.
TEST_F(StoredFinish, TheNewBasesPartsAndOverlayAreSavedAndReadBack) {
  // Without a store the test has nothing to check and ends early.
  if (!store_) return;
  sourceid::Digest d{};
  d.fill(0x51);
  auto snapshots = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  auto bound = std::make_shared<foreignsnapshots::BoundShop>(snapshots, d);
  World w(bound, tenant_);
  for (const auto& f : {A, Bmoved, C}) w.Add(f);
  w.engine.changed = {"B"};
  OfficeCrawl crawl;
  crawl.Next = OfficeCrawlRun{T0 - 5min, {}, {1, 2}, 4, 4, false, 0, 0, false};
  crawl.NextPart = 2;
  // B is stored twice, as new in part 1 and as confirmed in part 2, so the finish has to read the
  // changes to settle it.
  ASSERT_FALSE(bound->SaveOfficeCrawl(Context(), tenant_, crawl, {{1, {O(A), O(B)}}, {2, {O(Bmoved), O(C)}}}, {}));

  auto loaded = w.partner->loadOfficeCrawl(Context(), tenant_);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Starts empty, so finishCrawl has to load both parts from the store.
  pendingParts pending;
  auto budget = w.partner->newOfficeRunBudget(Context());
  auto set = w.partner->finishCrawl(Context(), tenant_, *loaded, pending, *budget, T0);
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_FALSE(w.partner->saveOfficeCrawl(Context(), tenant_, *loaded, pending));

  // A second binding with the same digest shows that the data is found by its source, not held by
  // the first binding.
  auto fresh = std::make_shared<foreignsnapshots::BoundShop>(snapshots, d);
  auto stored = fresh->LoadOfficeCrawl(Context(), tenant_);
  ASSERT_TRUE(stored && stored->has_value());
  const OfficeCrawlBase& base = *(*stored)->Base;
  EXPECT_EQ(base.Parts, (std::vector<std::int64_t>{1, 2}));
  // The run's parts took 1 and 2, so the overlay is written as 3.
  ASSERT_EQ(base.Overlay, 3);
  auto overlay = fresh->LoadOfficeCrawlPart(Context(), tenant_, 3);
  ASSERT_TRUE(overlay) << overlay.error().Text();
  EXPECT_EQ(Shown(*overlay), std::vector<std::string>{"B:confirmed"});

  // The settled base, refreshed without changes, gives the same set from the store.
  w.engine.changed.clear();
  // The client now reads through the second binding as well.
  w.partner->officeCrawl = fresh;
  pendingParts none;
  // No changes are reported, so the set comes from the stored parts and overlay alone. Parts 1 and
  // 2 still hold B twice, and the overlay's confirmed B has to win.
  auto again = w.partner->refreshBase(Context(), tenant_, **stored, none, *budget);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Shown(*again), (std::vector<std::string>{"A:new", "B:confirmed", "C:confirmed"}));
}

}  // namespace
}  // namespace veltrano::shop
