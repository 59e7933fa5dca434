// Office windows, change listings and the merging of office sets.
#include "server/internal/integrations/shop/officewindows.h"

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/officeworld_test.h"

namespace veltrano::shop {
namespace {

using namespace officetest;

Order O(std::string number, std::string status = "new", std::string payment = "paid") {
  Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  o.Payment = std::move(payment);
  return o;
}

// Number and status of each order, as "B:confirmed".
std::vector<std::string> Shown(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.Number + ":" + o.Status);
  return out;
}

// A removed number keeps its place: B is added after A, removed, and comes back between A and C
// although C was added before its return. Removing X, which was never added, changes nothing.
TEST(OfficeSet, EveryOrderOnceAtItsFirstPlaceWithItsLatestValue) {
  officeSet set;
  set.add(O("A"));
  set.add(O("B"));
  set.add(O("A", "confirmed"));
  set.remove("B");
  set.remove("X");
  EXPECT_EQ(Shown(set.orders()), (std::vector<std::string>{"A:confirmed"}));
  set.add(O("C"));
  set.add(O("B", "inprocess"));  // returns to its first place
  EXPECT_EQ(Shown(set.orders()), (std::vector<std::string>{"A:confirmed", "B:inprocess", "C:new"}));
  EXPECT_TRUE(set.holds("B"));
  EXPECT_FALSE(set.holds("X"));
}

// B stands in both parts, new in the first and confirmed in the second. The merge takes it only
// when the overlay, the removed numbers or a change names B; a change to C isn't enough.
TEST(MergeOfficeParts, ADuplicateNeedsAnExplanation) {
  const std::vector<std::vector<Order>> parts = {{O("A"), O("B")}, {O("B", "confirmed"), O("C")}};
  struct Case {
    std::string name;
    std::vector<Order> overlay;
    std::vector<std::string> removed;
    std::vector<Order> changes;
    std::vector<std::string> want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"unexplained", {}, {}, {}, {}},
      {"by the overlay", {O("B", "inprocess")}, {}, {}, {"A:new", "B:inprocess", "C:new"}},
      {"by the removed numbers", {}, {"B"}, {}, {"A:new", "C:new"}},
      {"by a change", {}, {}, {O("B", "confirmed")}, {"A:new", "B:new", "C:new"}},
      {"another change explains nothing", {}, {}, {O("C")}, {}},
  };
  for (const auto& c : cases) {
    auto got = mergeOfficeParts(parts, c.overlay, c.removed, c.changes);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), kErrOfficeOrderTwice)) << c.name;
      EXPECT_EQ(got.error().Text(),
                "shop: an order appears twice in the office crawl without a change explaining it: B")
          << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Shown(got->orders()), c.want) << c.name;
  }

  // Removed, then the overlay: an overlay order of a removed number comes back at its first place.
  auto back = mergeOfficeParts({{O("A"), O("B")}}, {O("D"), O("A", "confirmed")}, {"A"}, {});
  ASSERT_TRUE(back);
  // The overlay lists D before A, yet D comes last because the parts don't hold it, while A
  // returns to its place ahead of B.
  EXPECT_EQ(Shown(back->orders()), (std::vector<std::string>{"A:confirmed", "B:new", "D:new"}));
}

TEST(MergeOverlay, FoldsNewChangesIntoTheOverlayAndTheRemovedList) {
  // The arguments are the overlay and the removed list so far, then the new changes and the newly
  // removed numbers. A leaves the overlay and joins the list after X; Y joins it too although the
  // overlay never held it.
  auto [overlay, removed] = mergeOverlay({O("A"), O("B")}, {"X"}, {O("B", "confirmed"), O("C")}, {"A", "Y"});
  EXPECT_EQ(Shown(overlay), (std::vector<std::string>{"B:confirmed", "C:new"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"X", "A", "Y"}));

  // A removed order that is back leaves the list; no number is named twice.
  auto [again, gone] = mergeOverlay({}, {"X", "Y"}, {O("X")}, {"Y", "Z", "Z"});
  EXPECT_EQ(Shown(again), (std::vector<std::string>{"X:new"}));
  EXPECT_EQ(gone, (std::vector<std::string>{"Y", "Z"}));
}

// Only B is in two parts, and its last reading says confirmed, so the last change for B has to say
// confirmed too.
TEST(ExplainsMoves, TheChangeShowsTheStatusOfTheLastReading) {
  const std::vector<std::vector<Order>> parts = {{O("A"), O("B")}, {O("B", "confirmed")}};
  EXPECT_TRUE(explainsMoves(parts, {O("B", "new"), O("B", "confirmed")}));  // a later entry wins
  EXPECT_FALSE(explainsMoves(parts, {O("B", "new")}));
  EXPECT_FALSE(explainsMoves(parts, {O("A", "confirmed")}));
  // No number stands in two parts, so there is no move to explain and an empty change list is
  // enough.
  EXPECT_TRUE(explainsMoves({{O("A")}, {O("C")}}, {}));
}

// w_ must stay declared before budget_: members are initialised in that order, and the budget
// comes from the world's partner. Calls within one test share the same budget.
class OfficeWindows : public ::testing::Test {
 protected:
  World w_;
  std::unique_ptr<orderRefreshBudget> budget_ = w_.partner->newOfficeRunBudget(Context());
};

TEST_F(OfficeWindows, ABoundedWindowIsHalfOpen) {
  const time::Time from = T0 - 48h, to = T0 - 24h;
  // The engine now also sends orders created up to 1.5 seconds past the window's end, so L, half a
  // second late, arrives along with E, which stands on the end itself. The client has to drop
  // both.
  w_.engine.lateRows = 1500ms;
  w_.Add({"F", "new", from});
  w_.Add({"M", "new", from + 1h});
  w_.Add({"E", "new", to});
  w_.Add({"L", "new", to + 500ms});
  auto got = w_.partner->listOfficeWindow(Context(), *budget_, 10, {"new", from, to});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->tooLong);
  std::vector<std::string> numbers;
  for (const auto& o : got->orders) numbers.push_back(o.Number);
  EXPECT_EQ(numbers, (std::vector<std::string>{"F", "M"}));

  // Too long for the pages allowed: the report, no orders and no error.
  w_.engine.claim = [](const ListingQuery&) {
    return std::make_optional(std::make_pair<std::int64_t, std::int64_t>(45, 2222));
  };
  auto tooLong = w_.partner->listOfficeWindow(Context(), *budget_, 10, {"new", {}, {}});
  ASSERT_TRUE(tooLong) << tooLong.error().Text();
  ASSERT_TRUE(tooLong->tooLong);
  EXPECT_EQ(tooLong->tooLong->pages, 45);
  EXPECT_EQ(tooLong->tooLong->total, 2222);
  // The claim replaces only the page and order counts; the first page still carries the four
  // stored orders, which are new. The empty list shows that rows already received aren't handed
  // out.
  EXPECT_TRUE(tooLong->orders.empty());
}

TEST_F(OfficeWindows, ChangesAreListedOnceAndAppliedToTheSet) {
  const time::Time since = T0 - 1h;
  w_.Add({"U", "confirmed", T0 - 48h});
  w_.Add({"N", "new", T0 - 10min});  // updated and new: once, with the second listing's value
  w_.Add({"K", "complete", T0 - 48h});
  w_.Add({"Q", "canceled", T0 - 48h});
  // The engine picks updated orders by this set and not by the moment asked for; without it the
  // listing of updates would be empty.
  w_.engine.changed = {"U", "N", "K", "Q"};
  auto changes = w_.partner->officeChanges(Context(), since, *budget_);
  ASSERT_TRUE(changes) << changes.error().Text();
  EXPECT_EQ(Shown(*changes), (std::vector<std::string>{"U:confirmed", "N:new", "K:complete", "Q:canceled"}));

  // The set starts with K and U only. K is complete and leaves, U takes its new status, N is
  // added, and the canceled Q changes nothing.
  officeSet set;
  set.add(O("K", "inprocess"));
  set.add(O("U", "new"));
  auto applied = w_.partner->applyOfficeChanges(Context(), kPharmacy, set, *changes, *budget_);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->removed, std::vector<std::string>{"K"});  // Q was never in the set
  EXPECT_EQ(Shown(applied->changed), (std::vector<std::string>{"U:confirmed", "N:new"}));
  EXPECT_EQ(Shown(set.orders()), (std::vector<std::string>{"U:confirmed", "N:new"}));

  // A change listing that is too long is the plain sentinel.
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    // Only the listing of updates claims 41 pages; other listings are served as stored, so the
    // error comes from this one.
    if (q.updated) return std::make_pair<std::int64_t, std::int64_t>(41, 2050);
    return std::nullopt;
  };
  auto tooMany = w_.partner->officeChanges(Context(), since, *budget_);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error(), kErrTooManyOfficeChanges);
}

}  // namespace
}  // namespace veltrano::shop
