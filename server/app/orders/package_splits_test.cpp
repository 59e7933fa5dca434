/*
 * Runs package split edits against a migrated store and follows one order from its first split
 * until its weighing protocol is filed. The fixture joins the edit service to an in-memory order
 * source, a fake clock and the two repositories, so the order can change mid-test while splits and
 * protocols are really stored. The long test is one sequence: later steps build on the splits and
 * the history count left by earlier ones and can't be reordered. A second test needs no store and
 * checks when the fallback order source turns to its second source.
 */
#include "server/app/orders/package_splits.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/labels/previews.h"
#include "server/app/scale/wiring.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using weighing::Mass;

// Mass counts milligrams, so grams(30) holds 30000. The value is widened to 64 bits before the
// multiplication, which keeps the product from overflowing int.
Mass grams(int g) { return Mass(std::int64_t{g} * 1000); }

// The item starts without packages, so packages seen on it later come from an applied split.
weighing::Item position(std::string name, int g) {
  weighing::Item i;
  i.Name = std::move(name);
  i.Target = grams(g);
  i.TargetStated = true;
  return i;
}

// A set fail wins over the map, and calls also counts lookups that fail because it rises first.
class fakeOrders final : public weighing::OrderSource {
 public:
  std::map<std::string, weighing::Order> orders;
  Error fail;
  int calls = 0;
  Result<weighing::Order> Order(const Context&, const tenant::ID&, const weighing::OrderNumber& n) override {
    ++calls;
    if (fail) return Fail(fail);
    auto it = orders.find(n.String());
    if (it == orders.end()) return Fail(weighing::kErrOrderUnknown);
    return it->second;
  }
};

class fixedDetails final : public httpapi::OrderDetailsReader {
 public:
  httpapi::OrderDetailsView view;
  Result<httpapi::OrderDetailsView> OrderDetails(const Context&, const tenant::ID&,
                                                 const orders::OrderNumber&) override {
    return view;
  }
};

// Gives one inner list of milligrams per item; an item without packages stays in as an empty list,
// so list positions still match order lines.
std::vector<std::vector<std::int64_t>> packagesOf(const weighing::Order& o) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& i : o.Items) {
    std::vector<std::int64_t> mg;
    for (Mass m : i.Packages) mg.push_back(m.Milligrams());
    out.push_back(mg);
  }
  return out;
}

class PackageSplitsTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on to use a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    number_ = weighing::ParseOrderNumber("B-1").value();
    weighing::Order o;
    o.Number = number_;
    o.Items = {position("Sorte A", 30), position("Sorte B", 10)};
    orders_->orders["B-1"] = o;
    repo_ = std::make_shared<repository::packagesplits::Repository>(store_);
    protocols_ = std::make_shared<repository::weighing::Repository>(store_);
    // The lambda holds its own shared_ptr to the repository and asks for the latest protocol on
    // each call, so a protocol appended mid-test is seen by the next edit.
    filed_ = [p = protocols_](const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& n) {
      return p->Latest(ctx, t, n);
    };
    editing_ = std::make_shared<packageSplitEditing>(repo_, orders_, filed_, clock_);
  }

  Result<weighing::PackageSplit> edit(int line, std::vector<Mass> packages, std::string account) {
    return editing_->SplitPackages(Context(), tenant_, number_, {line, std::move(packages)},
                                   {account, "Name " + account});
  }
  // A failed read is reported as a test failure and then counts as 0, so the empty result is not
  // dereferenced.
  std::size_t history() {
    auto h = repo_->History(Context(), tenant_, number_);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? h->size() : 0;
  }

  weighing::OrderNumber number_;
  std::shared_ptr<fakeOrders> orders_ = std::make_shared<fakeOrders>();
  std::shared_ptr<repository::packagesplits::Repository> repo_;
  std::shared_ptr<repository::weighing::Repository> protocols_;
  filedProtocolFunc filed_;
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  std::shared_ptr<packageSplitEditing> editing_;
};

TEST_F(PackageSplitsTest, EditSequenceUntilFiled) {
  auto first = edit(0, {grams(10), grams(20)}, "u-anna");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Positions.size(), 1u);
  EXPECT_EQ(first->Positions[0].Name, "Sorte A");
  EXPECT_EQ(first->ChangedBy, "u-anna");
  EXPECT_EQ(history(), 1u);

  // Repeating the stored packages is a no-op even from another account: author, time and history
  // stay as they were. The clock moves first so that a rewritten ChangedAt would show.
  clock_->Advance(std::chrono::minutes(5));
  auto again = edit(0, {grams(10), grams(20)}, "u-ben");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ChangedBy, "u-anna");
  EXPECT_EQ(again->ChangedAt, first->ChangedAt);
  EXPECT_EQ(history(), 1u);

  auto second = edit(1, {grams(4), grams(6)}, "u-ben");
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->Positions.size(), 2u);
  EXPECT_EQ(second->Positions[0].Line, 0);
  EXPECT_EQ(second->Positions[1].Line, 1);
  EXPECT_EQ(history(), 2u);

  // A single package removes that line's split and keeps the other.
  auto removed = edit(0, {grams(30)}, "u-ben");
  ASSERT_TRUE(removed) << removed.error().Text();
  ASSERT_EQ(removed->Positions.size(), 1u);
  EXPECT_EQ(removed->Positions[0].Line, 1);
  EXPECT_EQ(history(), 3u);

  // An invalid request is refused whole and stores nothing.
  auto refused = edit(0, {grams(10), grams(10)}, "u-ben");
  // 10 g and 10 g make 20 g, short of the 30 g target of Sorte A.
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<weighing::SplitRefusal>(refused.error()), nullptr);
  EXPECT_EQ(history(), 3u);

  // The seams apply the stored split to the filling and to the label preview.
  weighingIntegrations weighingSeams;
  weighingSeams.PackageSplits = packageSplitWeighingOrders;
  previewIntegrations previewSeams;
  previewSeams.packageSplits = packageSplitPreviewOrders(store_);
  for (const auto& source : {weighingSeams.PackageSplits(store_, orders_), previewSeams.packageSplits(orders_)}) {
    auto o = source->Order(Context(), tenant_, number_);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(packagesOf(*o), (std::vector<std::vector<std::int64_t>>{{}, {4000, 6000}}));
  }

  // The details show the package masses only for split items with an amount.
  auto details = std::make_shared<fixedDetails>();
  details->view.items.resize(2);
  details->view.items[0].name = "Sorte A";
  details->view.items[0].amount = 30;
  details->view.items[1].name = "Sorte B";
  details->view.items[1].amount = 10;
  packageSplitDetails withSplits(details, storedPackageSplits(store_));
  auto shown = withSplits.OrderDetails(Context(), tenant_, orders::ParseOrderNumber("B-1").value());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->items[0].packagesGrams.empty());
  EXPECT_EQ(shown->items[1].packagesGrams, (std::vector<double>{4, 6}));
  // Clearing the amount hides the masses although the split is still stored.
  details->view.items[1].amount.reset();
  shown = withSplits.OrderDetails(Context(), tenant_, orders::ParseOrderNumber("B-1").value());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->items[1].packagesGrams.empty());

  // The partner changed the order: the stored split no longer applies anywhere.
  orders_->orders["B-1"].Items[1] = position("Sorte B", 12);
  auto changed = weighingSeams.PackageSplits(store_, orders_)->Order(Context(), tenant_, number_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(packagesOf(*changed), (std::vector<std::vector<std::int64_t>>{{}, {}}));
  auto next = edit(0, {grams(15), grams(15)}, "u-ben");
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_EQ(next->Positions.size(), 1u);
  EXPECT_EQ(next->Positions[0].Line, 0);
  EXPECT_EQ(history(), 4u);

  // Filed: every edit is refused, also one that changes nothing.
  auto record = repository::weighing::testing::ScaleRecord("B-1");
  auto stored = protocols_->Append(Context(), tenant_, record, false);
  ASSERT_TRUE(stored) << stored.error().Text();
  // The first list repeats the stored split, which was accepted as a no-op before filing; the
  // second would remove it.
  for (auto packages : {std::vector<Mass>{grams(15), grams(15)}, std::vector<Mass>{grams(30)}}) {
    auto late = edit(0, packages, "u-ben");
    ASSERT_FALSE(late);
    EXPECT_TRUE(errors::Is(late.error(), weighing::kErrSplitFiled));
  }
  EXPECT_EQ(history(), 4u);
}

// Only local holds B-1, so the result and local's call count show which source answered.
TEST(FallbackWeighingOrders, FallsBackOnlyForOtherErrorsWhileTheContextRuns) {
  auto live = std::make_shared<fakeOrders>();
  auto local = std::make_shared<fakeOrders>();
  local->orders["B-1"].Number = weighing::ParseOrderNumber("B-1").value();
  fallbackWeighingOrders source(live, local);
  const tenant::ID t = tenant::MustParse("apo-1");
  const auto n = weighing::ParseOrderNumber("B-1").value();

  // An unknown order is a definite answer from live: it is passed on, although local would have
  // found the order.
  EXPECT_TRUE(errors::Is(source.Order(Context(), t, n).error(), weighing::kErrOrderUnknown));
  EXPECT_EQ(local->calls, 0);

  live->fail = apperr::New("upstream.unavailable");
  EXPECT_TRUE(source.Order(Context(), t, n));
  EXPECT_EQ(local->calls, 1);

  // After the cancel, the same upstream error is returned as it is and local is not asked again.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(apperr::HasCode(source.Order(ctx, t, n).error(), "upstream.unavailable"));
  EXPECT_EQ(local->calls, 1);
}

}  // namespace
}  // namespace veltrano::app
