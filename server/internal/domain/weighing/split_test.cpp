/*
 * Checks the package split from request to record: which requests SplitPositions refuses, how a
 * refusal reads, where Apply still lays a stored split over an order, and what buildPackages makes
 * of a capture. The first and last tests run tables of cases against expected values, with the
 * case name added to each failure. Masses are in milligrams, while the grams helper takes whole
 * grams. Lines count from 0 in requests and stored splits, but buildPackages takes a position
 * counted from 1.
 */
#include "server/internal/domain/weighing/split.h"

#include <gtest/gtest.h>

namespace veltrano::weighing {
namespace {

std::vector<Mass> grams(std::initializer_list<std::int64_t> g) {
  std::vector<Mass> out;
  for (auto v : g) out.push_back(Mass(v * 1000));
  return out;
}

Item line(std::string name, std::int64_t mg, bool stated = true) {
  Item i;
  i.Name = std::move(name);
  i.Target = Mass(mg);
  i.TargetStated = stated;
  return i;
}

// Three positions: 30 g, 20 g without a stated target, and 0 g.
weighing::Order fixture() {
  weighing::Order o;
  o.Number = ParseOrderNumber("1001").value();
  // Only position 0 can be split. The other two fail for different reasons, a target that is not
  // stated and a stated target of 0, and both get the same fault code.
  o.Items = {line("Bedrocan", 30'000), line("Pedanios", 20'000, false), line("Aurora", 0)};
  return o;
}

// Three packages of 10 g meet the 30 g target, while 10, 10 and 9 g miss it by 1 g. A single
// package passes even on the line with target 0, because it leaves the line whole and is not
// checked. In the last case the valid split of position 0 is lost to the faults of positions 1 and
// 2, which come back in request order.
TEST(SplitPositions, FaultsAndAcceptedSplits) {
  const auto order = fixture();
  struct Case {
    const char* name;
    std::vector<RequestedSplit> requests;
    std::vector<PositionSplit> accepted;
    std::vector<SplitFault> faults;
  } cases[] = {
      {"three of ten", {{0, grams({10, 10, 10})}}, {{0, "Bedrocan", Mass(30'000), grams({10, 10, 10})}}, {}},
      {"wrong sum", {{0, grams({10, 10, 9})}}, {}, {{0, "order.package_split_sum", 0, 0}}},
      {"eleven packages", {{0, std::vector<Mass>(11, Mass(1))}}, {}, {{0, "validation.out_of_range", 2, 10}}},
      {"ten packages",
       {{0, std::vector<Mass>(10, Mass(3'000))}},
       {{0, "Bedrocan", Mass(30'000), std::vector<Mass>(10, Mass(3'000))}},
       {}},
      {"eleven out of range", {{0, std::vector<Mass>(11, Mass(0))}}, {}, {{0, "validation.out_of_range", 2, 10}}},
      {"zero package", {{0, {Mass(0), Mass(30'000)}}}, {}, {{0, "validation.out_of_range", 0, 0}}},
      {"too heavy", {{0, {Mass(10'000'001), Mass(1)}}}, {}, {{0, "validation.out_of_range", 0, 0}}},
      {"whole and single", {{0, {}}, {2, grams({5})}}, {}, {}},
      {"repeated line", {{0, grams({10, 20})}, {0, grams({15, 15})}}, {}, {{0, "validation.malformed", 0, 0}}},
      {"outside the order",
       {{3, grams({1, 1})}, {-1, {}}},
       {},
       {{3, "order.package_split_position", 0, 0}, {-1, "order.package_split_position", 0, 0}}},
      {"no stated target", {{1, grams({10, 10})}}, {}, {{1, "order.package_split_position", 0, 0}}},
      {"target zero", {{2, grams({1, 1})}}, {}, {{2, "order.package_split_position", 0, 0}}},
      {"every fault at once",
       {{1, grams({10, 10})}, {0, grams({10, 10, 10})}, {2, grams({1, 1})}},
       {},
       {{1, "order.package_split_position", 0, 0}, {2, "order.package_split_position", 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [accepted, faults] = SplitPositions(c.requests, order);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(faults, c.faults);
  }
}

TEST(SplitRefusal, TextCountsPositionsFromOne) {
  EXPECT_EQ(veltrano::Error(SplitRefusal()).Text(), "weighing: package split refused");
  const SplitRefusal r({{2, "order.package_split_sum", 0, 0}, {0, "validation.malformed", 0, 0}});
  EXPECT_EQ(veltrano::Error(r).Text(), "weighing: package split refused at position 3: order.package_split_sum");
  EXPECT_EQ(errors::As<SplitRefusal>(errors::Errorf("edit: %w", veltrano::Error(r)))->Faults.size(), 2U);
}

TEST(PackageSplit, ApplyOnlyWhereThePositionStillMatches) {
  weighing::Order order = fixture();
  order.Items.push_back(line("Bedrocan", 30'000));
  const weighing::Order before = order;
  PackageSplit split;
  split.Positions = {
      {0, "Bedrocan", Mass(30'000), grams({10, 20})},  // applies
      {1, "Pedanios", Mass(20'000), grams({10, 10})},  // no stated target any more
      {2, "Aurora ", Mass(0), grams({1, 1})},          // name differs in one byte
      {3, "Bedrocan", Mass(31'000), grams({1, 30})},   // target changed
      {7, "Bedrocan", Mass(30'000), grams({15, 15})},  // position gone
  };
  const weighing::Order got = split.Apply(order);
  EXPECT_EQ(order, before) << "the caller's order is never changed";
  EXPECT_EQ(got.Items[0].Packages, grams({10, 20}));
  // Starts at 1 because position 0 is the only one whose split applies.
  for (std::size_t i = 1; i < got.Items.size(); ++i) EXPECT_TRUE(got.Items[i].Packages.empty()) << i;
  EXPECT_EQ(PackageSplit().Apply(order), order);
}

TEST(BuildPackages, ChangedSplitsRangesAndTotals) {
  Item split = line("Bedrocan", 30'000);
  split.Packages = grams({10, 10, 10});
  // A target of -1 leaves TargetSet alone, so buildPackages does not compare that package with the
  // split. A target of 0 would count as stated.
  auto pkg = [](std::int64_t mg, bool set = true, std::string packmittel = "", std::int64_t target = -1) {
    PackageCapture p;
    p.Measured = Mass(mg);
    p.MeasuredSet = set;
    p.Packmittel = std::move(packmittel);
    if (target >= 0) {
      p.Target = Mass(target);
      p.TargetSet = true;
    }
    return p;
  };
  // A total of -1 means no total for the line, which also turns off the comparison with the
  // package sum. The blanks around both texts must be gone from the built packages.
  auto capture = [](std::vector<PackageCapture> packages, std::int64_t total = -1) {
    ItemCapture c;
    c.Packages = std::move(packages);
    c.Packmittel = " Dose ";
    c.Boveda = " Boveda 62 % ";
    if (total >= 0) {
      c.Measured = Mass(total);
      c.MeasuredSet = true;
    }
    return c;
  };
  struct Case {
    const char* name;
    Item item;
    ItemCapture capture;
    std::string_view code;  // empty: built
    // Stays 0 for a changed split, whose error carries no mass. For a bad weight it is the
    // offending package, or the package sum when the total differs: 30'000 against a stated
    // 29'000.
    std::int64_t measured = 0;
  } cases[] = {
      {"three of ten with total", split, capture({pkg(10'000), pkg(10'000), pkg(10'000)}, 30'000), ""},
      {"total differs", split, capture({pkg(10'000), pkg(10'000), pkg(10'000)}, 29'000), kCodeWeightInvalid, 30'000},
      {"one package unset", split, capture({pkg(10'000), pkg(0, false), pkg(10'000)}, 29'000), ""},
      {"no total", split, capture({pkg(10'000), pkg(9'000), pkg(10'000)}), ""},
      {"one value for the split line", split, capture({}, 30'000), kCodePackageSplitChanged},
      {"two of three", split, capture({pkg(15'000), pkg(15'000)}, 30'000), kCodePackageSplitChanged},
      {"stated target moved", split,
       capture({pkg(10'000, true, "", 10'000), pkg(10'000, true, "", 9'000), pkg(10'000)}), kCodePackageSplitChanged},
      {"negative package", split, capture({pkg(10'000), pkg(-1), pkg(10'000)}), kCodeWeightInvalid, -1},
      {"heavy package", split, capture({pkg(10'000'001), pkg(0), pkg(0)}), kCodeWeightInvalid, 10'000'001},
      {"packages for a whole line", line("Whole", 30'000), capture({pkg(30'000)}), kCodePackageSplitChanged},
      {"whole line", line("Whole", 30'000), capture({}, 30'000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Position 2 must come back unchanged in the error's Line, with nothing added to it.
    auto built = detail::buildPackages(2, c.item, c.capture);
    if (c.code.empty()) {
      ASSERT_TRUE(built) << built.error().Text();
      // For a whole line both sizes are 0: it yields no record packages, even with a total
      // measured.
      EXPECT_EQ(built->size(), c.item.Packages.size());
      continue;
    }
    ASSERT_FALSE(built);
    const auto* e = errors::As<weighing::Error>(built.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Line, 2);
    EXPECT_EQ(e->Measured, Mass(c.measured));
  }

  // The first package brings its own Packmittel, trimmed to Beutel, and the other two fall back to
  // the line's Dose. The unset middle package keeps its place with mass 0 instead of being
  // dropped, so packages and targets stay aligned.
  auto built = detail::buildPackages(1, split, capture({pkg(10'000, true, "  Beutel "), pkg(0, false), pkg(10'000)}));
  ASSERT_TRUE(built) << built.error().Text();
  const std::vector<RecordPackage> want = {
      {Mass(10'000), Mass(10'000), true, "Beutel", "Boveda 62 %"},
      {Mass(10'000), Mass(0), false, "Dose", "Boveda 62 %"},
      {Mass(10'000), Mass(10'000), true, "Dose", "Boveda 62 %"},
  };
  EXPECT_EQ(*built, want);
  // Neither packages nor a total were captured, so this does not count as a changed split, and
  // three packages come back without masses.
  auto unmeasured = detail::buildPackages(1, split, capture({}));
  ASSERT_TRUE(unmeasured);
  EXPECT_EQ(unmeasured->size(), 3U) << "the filing check finds the missing package masses";
  EXPECT_FALSE(unmeasured->front().MeasuredSet);
}

}  // namespace
}  // namespace veltrano::weighing
