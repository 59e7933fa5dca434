/*
 * Checks the planner against an in-memory shelf and decline reader, and openCoverage without an
 * order source. Each planner case gets a fresh fixture with one batch, so packages taken in one
 * case cannot affect the next. The expected plans pin how orders of one call compete for the same
 * packages, and the error test pins that failures of either dependency stay recognisable to the
 * caller.
 */
#include "server/app/batches/batches.h"

#include <set>

#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"

namespace veltrano::app {
namespace {

using batchproduction::Batch;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-batches");
const time::Time kNow = time::Date(2026, 4, 1, 12, 0, 0);
const time::Time kMay = time::Date(2026, 5, 1);

class fakeShelf final : public batchproduction::Shelf {
 public:
  std::vector<Batch> batches;
  // When set, the listing fails with this error and the batches are ignored.
  Error fail;
  Result<std::vector<Batch>> List(const Context&, const tenant::ID&) override {
    if (fail) return Fail(fail);
    return batches;
  }
};

// Answers with the requested numbers that are also in declined, so a declined number that no order
// carries never shows up in the result.
class fakeDeclines final : public batchproduction::DeclineReader {
 public:
  std::set<std::string> declined;
  Error fail;
  Result<std::set<std::string>> DeclinedOrders(const Context&, const tenant::ID&,
                                               const std::vector<std::string>& numbers) override {
    if (fail) return Fail(fail);
    std::set<std::string> out;
    for (const auto& n : numbers) {
      if (declined.contains(n)) out.insert(n);
    }
    return out;
  }
};

// A released, verified batch with left of its ten packages of fillMg still unsold.
Batch onShelf(std::string_view nr, std::int64_t fillMg, int left) {
  Batch b = batchproduction::batchproductiontest::Signed(
      kPharmacy, batchproduction::batchproductiontest::OpenBatch(nr, fillMg, 10, kMay));
  // The batch has ten packages, so left = 3 is stored as seven sold.
  b.SoldCount = 10 - left;
  return b;
}

// The amount is in milligrams although the field is called Grams. The product matches the one the
// planner cases expect by name.
stations::OrderItem item(std::int64_t mg) {
  const auto p = batchproduction::batchproductiontest::TestProduct();
  return {.Name = p.Name, .PZN = p.PZN, .ProductID = p.ID, .ProductKey = p.Key, .Grams = inventory::Grams(mg)};
}

stations::Order order(std::string number, std::vector<stations::OrderItem> items) {
  stations::Order o;
  o.Number = std::move(number);
  o.Items = std::move(items);
  return o;
}

// Keeps typed handles to the fakes next to the planner that uses them, so a test can change their
// data or errors after construction. The clock lambda captures this, so a copied or moved fixture
// would still count into the old object; construct it in place.
struct planner {
  std::shared_ptr<fakeShelf> shelf = std::make_shared<fakeShelf>();
  std::shared_ptr<fakeDeclines> declines = std::make_shared<fakeDeclines>();
  int clockReads = 0;
  batchProductionPlanner p;
  planner() {
    p.batches = shelf;
    p.declines = declines;
    p.verifiers = batchproduction::batchproductiontest::ReleaseVerifiers();
    p.now = [this] {
      ++clockReads;
      return kNow;
    };
  }
};

TEST(BatchProductionPlanner, Plans) {
  using Plan = stations::BatchProductionPlan;
  using Match = stations::BatchProductionMatch;
  struct Case {
    std::string name;
    std::vector<stations::Order> orders;
    std::set<std::string> declined;
    std::map<std::string, Plan> want;
  };
  const std::string bedrocan = batchproduction::batchproductiontest::TestProduct().Name;
  // The shelf holds three packages of 5,000 mg. In the third case order 1 needs 10,000 and takes
  // two, leaving one; order 2 takes that one for its 5,000 item and finds nothing for the 10,000,
  // so it keeps the match but is not fully covered. With order 1 declined, the 15,000 of order 2
  // gets all three. An order without items or with 101 of them gets an empty plan, and so does a
  // 99,000 item.
  for (const auto& c : std::vector<Case>{
           {"no orders", {}, {}, {}},
           {"no items and too many items",
            {order("1", {}), order("2", std::vector<stations::OrderItem>(101, item(5'000)))},
            {},
            {{"1", Plan{}}, {"2", Plan{}}}},
           {"covered, then what is left",
            {order("1", {item(10'000)}), order("2", {item(5'000), item(10'000)})},
            {},
            {{"1", Plan{true, {Match{"A-D01", "Tresor 1", bedrocan, 2, 1}}}},
             {"2", Plan{false, {Match{"A-D01", "Tresor 1", bedrocan, 1, 0}}}}}},
           {"a declined order takes nothing",
            {order("1", {item(10'000)}), order("2", {item(15'000)})},
            {"1"},
            {{"1", Plan{}}, {"2", Plan{true, {Match{"A-D01", "Tresor 1", bedrocan, 3, 0}}}}}},
           {"the later order of one number",
            {order("1", {item(10'000)}), order("1", {item(99'000)})},
            {},
            {{"1", Plan{}}}},
       }) {
    SCOPED_TRACE(c.name);
    planner f;
    f.shelf->batches = {onShelf("A-D01", 5'000, 3)};
    f.declines->declined = c.declined;
    auto plans = f.p.Plans(Context(), kPharmacy, c.orders);
    ASSERT_TRUE(plans) << plans.error().Text();
    // Holds for the case without orders too: the time is read once per call, not once per order.
    EXPECT_EQ(f.clockReads, 1);
    // Comparing sizes first catches plans for unexpected numbers, which the loop over the wanted
    // ones would miss.
    ASSERT_EQ(plans->size(), c.want.size());
    for (const auto& [number, want] : c.want) {
      SCOPED_TRACE(number);
      const auto& got = plans->at(number);
      EXPECT_EQ(got.FullyBatchProduced, want.FullyBatchProduced);
      EXPECT_EQ(got.Matches, want.Matches);
    }
  }
}

// The first planner fails at the shelf. The second needs a working shelf, because only then does
// the call get as far as the decline reader.
TEST(BatchProductionPlanner, ErrorsPassUnchanged) {
  const Error down = errors::New("store down");
  planner f;
  f.shelf->fail = down;
  auto listed = f.p.Plans(Context(), kPharmacy, {order("1", {item(5'000)})});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(errors::Is(listed.error(), down));

  planner g;
  g.shelf->batches = {onShelf("A-D01", 5'000, 3)};
  g.declines->fail = down;
  auto declined = g.p.Plans(Context(), kPharmacy, {order("1", {item(5'000)})});
  ASSERT_FALSE(declined);
  EXPECT_TRUE(errors::Is(declined.error(), down));
}

TEST(OpenCoverage, NoneWithoutACoverageSource) {
  // The null dependencies show that openCoverage returns before using them when Source is missing.
  auto opened = openCoverage(nullptr, nullptr, nullptr, {}, {}, [] { return kNow; });
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_FALSE(opened->has_value());
}

}  // namespace
}  // namespace veltrano::app
