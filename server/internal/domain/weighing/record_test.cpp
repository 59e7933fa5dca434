/*
 * Pins down the rules on confirmations and tolerances at their exact boundaries: which check
 * answers first, when a confirmation is too old or too far ahead, how wide a band is, and when a
 * deviation stops a release or a status change. The helpers item and record build the fixtures,
 * and record compares the summed masses itself, so a test can put the total and the single items
 * in different states. Most tests walk a table of cases and compare error codes, with an empty
 * code standing for success.
 */
#include "server/internal/domain/weighing/record.h"

#include <gtest/gtest.h>

namespace veltrano::weighing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const time::Time kNow = time::Date(2026, 3, 2, 10, 0, 0);
const Operator kAnna = ParseOperator("Anna Weber").value();

// Nothing is refused here: manual(-1) yields a measurement that fails only once ConfirmedBy checks
// it.
Measurement manual(std::int64_t mg) { return NewMeasurement(Source::kManual, Mass(mg), Stability::kUnknown); }

TEST(Confirmation, ChecksOperatorThenMeasurementThenTime) {
  // The failing rows leave later faults in place, so each code also proves the order: with
  // operator, mass and time all bad, the operator is reported; once the operator is good, the mass
  // is, although the time is still zero.
  struct Case {
    const char* name;
    Operator op;
    Measurement m;
    time::Time at;
    std::string code;
  } cases[] = {
      {"all missing", Operator(), manual(-1), time::Time(), "weighing.operator_missing"},
      {"bad measurement, zero time", kAnna, manual(-1), time::Time(), "weighing.weight_invalid"},
      {"simulated", kAnna, NewMeasurement(Source::kSimulated, Mass(5), Stability::kStable), kNow,
       "weighing.weight_invalid"},
      {"zero time", kAnna, manual(5'000), time::Time(), "weighing.not_confirmed"},
      {"given", kAnna, manual(5'000), kNow, ""},
  };
  for (const auto& c : cases) {
    auto got = ConfirmedBy(c.op, c.at, c.m);
    EXPECT_EQ(got ? std::string() : CodeOf(got.error()), c.code) << c.name;
    // A refused confirmation has no value to read, so the accessors are checked for the accepted
    // case alone.
    if (!got) continue;
    EXPECT_FALSE(got->IsZero());
    EXPECT_EQ(got->Operator(), c.op);
    EXPECT_EQ(got->At(), c.at);
    EXPECT_EQ(got->Measurement(), c.m);
  }
  EXPECT_TRUE(Confirmation().IsZero());
}

TEST(Confirmation, AgoCountsBackFromNow) {
  auto fresh = ConfirmedAgo(kAnna, kNow, seconds(30), manual(5'000));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->At(), kNow - seconds(30));
  auto at_once = ConfirmedAgo(kAnna, kNow, seconds(0), manual(5'000));
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->At(), kNow);

  // A negative age would date the confirmation after now. It leaves the time zero instead, which
  // is reported as not confirmed.
  EXPECT_EQ(CodeOf(ConfirmedAgo(kAnna, kNow, -milliseconds(1), manual(5'000)).error()), kCodeNotConfirmed);
  EXPECT_EQ(CodeOf(ConfirmedAgo(kAnna, time::Time(), seconds(1), manual(5'000)).error()), kCodeNotConfirmed);
  EXPECT_EQ(CodeOf(ConfirmedAgo(Operator(), kNow, -seconds(1), manual(5'000)).error()), kCodeOperatorMissing)
      << "the operator is checked before the time";
}

TEST(Confirmation, FreshnessBoundaries) {
  struct Case {
    const char* name;
    time::Duration offset;  // of the confirmation from now
    std::string code;
  } cases[] = {
      {"just now", time::Duration(0), ""},
      {"exactly 300 s old", -seconds(300), ""},
      {"300.001 s old", -(seconds(300) + milliseconds(1)), "weighing.confirmation_expired"},
      {"a nanosecond past 300 s", -(seconds(300) + time::Duration(1)), "weighing.confirmation_expired"},
      {"exactly 2 s ahead", seconds(2), ""},
      {"2.001 s ahead", seconds(2) + milliseconds(1), "weighing.clock_mismatch"},
  };
  for (const auto& c : cases) {
    // ConfirmedBy knows no clock and accepts times that are too old or ahead of now, so value()
    // holds for each offset. Both limits are inclusive and applied by CheckFreshness: 300 s old
    // and 2 s ahead still pass.
    auto confirmation = ConfirmedBy(kAnna, kNow + c.offset, manual(5'000)).value();
    EXPECT_EQ(CodeOf(confirmation.CheckFreshness(kNow)), c.code) << c.name;
  }
  EXPECT_EQ(CodeOf(Confirmation().CheckFreshness(kNow)), kCodeNotConfirmed);
}

// With stated or set false the masses are still filled in, so tests can show that the flags, not
// the numbers, decide whether an item is compared.
RecordItem item(std::int64_t target, std::int64_t measured, bool stated = true, bool set = true) {
  RecordItem i;
  i.Name = "Bedrocan";
  i.Target = Mass(target);
  i.TargetStated = stated;
  i.Measured = Mass(measured);
  i.MeasuredSet = set;
  return i;
}

// A record of the given items, its total compared against their targets (or an unknown target).
Record record(std::vector<RecordItem> items, const Tolerance& tolerance, bool total_known = true) {
  Record r;
  r.Order = ParseOrderNumber("1001").value();
  r.RecordedAt = kNow;
  r.Source = Source::kManual;
  std::vector<Item> lines;
  std::int64_t measured = 0;
  for (const auto& i : items) {
    Item line;
    line.Target = i.Target;
    // The flag affects the total's target alone; the items keep their own TargetStated. This is
    // how a record gets an unknown total while its items can still be compared.
    line.TargetStated = total_known;
    lines.push_back(line);
    // Masses count towards the total even where MeasuredSet is false.
    measured += i.Measured.Milligrams();
  }
  r.Measured = Mass(measured);
  r.Comparison = detail::CompareMass(TargetOf(lines), r.Measured, tolerance);
  r.Items = std::move(items);
  return r;
}

// A per-position tolerance of 0.1 g is multiplied by the number of items, 3 × 100 mg = 300 mg, and
// a record without items counts as one position. A percentage is taken of the total target and
// rounded to whole milligrams: 1 % of 50 mg is 0.5 and becomes 1, 1 % of 49 mg is 0.49 and becomes
// 0.
TEST(Record, ToleranceBandOfTheWholeRecord) {
  const Tolerance per_position = ParseTolerancePerPosition(0.1).value();
  const Tolerance grams = ParseTolerance(0.25).value();
  const Tolerance percent = TolerancePermyriad(100).value();
  struct Case {
    const char* name;
    Record r;
    std::int64_t band;
  } cases[] = {
      {"per position, three items", record({item(1, 1), item(1, 1), item(1, 1)}, per_position), 300},
      {"per position, no items", record({}, per_position), 100},
      {"gram tolerance ignores the items", record({item(1, 1), item(1, 1)}, grams), 250},
      {"1 % of 10 g", record({item(10'000, 10'000)}, percent), 100},
      {"1 % of 50 mg rounds half up", record({item(50, 50)}, percent), 1},
      {"1 % of 49 mg", record({item(49, 49)}, percent), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.ToleranceBand(), Mass(c.band)) << c.name;
}

TEST(Record, CompareItemOnlyWithMassTargetAndTolerance) {
  const Tolerance per_position = ParseTolerancePerPosition(0.1).value();
  const Record r = record({item(10'000, 10'000), item(10'000, 10'000), item(10'000, 10'000)}, per_position);

  // A per-position tolerance gives each item the band m, whatever the number of items.
  auto [within, compared] = r.CompareItem(item(10'000, 10'100));
  // 100 mg over is exactly the band and still within; the next line's 101 mg is exceeded. The
  // record's own band of 300 mg would have let both pass.
  ASSERT_TRUE(compared);
  EXPECT_EQ(within.Status, ToleranceStatus::kWithin);
  EXPECT_EQ(r.CompareItem(item(10'000, 10'101)).first.Status, ToleranceStatus::kExceeded);
  // A target one milligram above 10 kg, or a negative one, cannot be compared against and gives an
  // unknown target instead of an exceeded tolerance.
  EXPECT_EQ(r.CompareItem(item(10'000'001, 1)).first.Status, ToleranceStatus::kTargetUnknown);
  EXPECT_EQ(r.CompareItem(item(-1, 1)).first.Status, ToleranceStatus::kTargetUnknown);

  // 99 g against 10 g would be far outside, so false here means that no comparison took place, not
  // that the item passed one.
  EXPECT_FALSE(r.CompareItem(item(10'000, 99'000, true, false)).second) << "mass not set";
  EXPECT_FALSE(r.CompareItem(item(10'000, 99'000, false, true)).second) << "target not stated";
  // The items and their targets stay; clearing the tolerance alone is enough to prevent the
  // comparison.
  Record untolerant = r;
  untolerant.Comparison.Tolerance = Tolerance();
  EXPECT_EQ(untolerant.CompareItem(item(10'000, 99'000)), std::make_pair(Comparison{}, false));
}

TEST(Record, CheckItemsReportsTheFirstItemOutside) {
  const Tolerance percent = TolerancePermyriad(100).value();
  // The second item is 250 mg over a band of 200 mg. The third is 10,000 mg over, yet the second
  // is reported, because the first item outside wins and not the worst. Lines count from 1.
  Record r = record({item(10'000, 10'000), item(20'000, 20'250), item(20'000, 30'000)}, percent);
  auto err = r.CheckItems();
  auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, kCodeItemToleranceExceeded);
  EXPECT_EQ(e->Order, "1001");
  EXPECT_EQ(e->Line, 2);
  EXPECT_EQ(e->Target, Mass(20'000));
  EXPECT_EQ(e->Measured, Mass(20'250));
  EXPECT_EQ(e->Deviation, Deviation(250));
  // 1 % of 20,000 mg is 200 mg; the whole order's 50,000 mg would have given 500 mg and let this
  // item pass.
  EXPECT_EQ(e->Tolerance, Mass(200)) << "the band for the item's own target";
  EXPECT_EQ(e->RecordedAt, kNow);

  // The third item is still exceeded, but the unknown target comes earlier in the list and is
  // reported first.
  r.Items[1] = item(10'000'001, 5);
  err = r.CheckItems();
  e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeTargetUnknown);
  EXPECT_EQ(e->Line, 2);

  // One item lacks a stated target and the other a mass, so both are skipped despite being far
  // off. The first item is within, so the check passes.
  r.Items[1] = item(20'000, 99, false);  // not compared
  r.Items[2] = item(20'000, 99, true, false);
  EXPECT_FALSE(r.CheckItems());
}

TEST(CheckRelease, AggregateAfterTheItems) {
  const Tolerance per_position = ParseTolerancePerPosition(0.1).value();
  // Both items within their 100 mg, the total 150 mg off but within 200 mg.
  EXPECT_FALSE(CheckRelease(record({item(10'000, 10'075), item(10'000, 10'075)}, per_position)));

  // The deviations are 100 mg and 101 mg. The second would fail as an item, so the masses are
  // marked as not set below to let the check reach the total.
  Record exceeded = record({item(10'000, 10'100), item(10'000, 10'101)}, per_position);
  for (auto& i : exceeded.Items) i.MeasuredSet = false;  // the total alone: 201 mg against m × 2
  const auto err = CheckRelease(exceeded);
  auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeToleranceExceeded);
  EXPECT_EQ(e->Line, 0);
  EXPECT_EQ(e->Target, Mass(20'000));
  EXPECT_EQ(e->Measured, Mass(20'201));
  EXPECT_EQ(e->Deviation, Deviation(201));
  EXPECT_EQ(e->Tolerance, Mass(200));
  EXPECT_EQ(e->RecordedAt, kNow);

  Record not_evaluated = record({}, per_position);
  not_evaluated.Comparison = Comparison{};
  EXPECT_EQ(CodeOf(CheckRelease(not_evaluated)), kCodeTargetUnknown);
  Record unweighed = record({}, per_position);
  // Not-applicable passes, unlike the case above, where a comparison that was never made is
  // refused.
  unweighed.Comparison.Status = ToleranceStatus::kNotApplicable;
  EXPECT_FALSE(CheckRelease(unweighed));
}

TEST(CheckStatusChange, DeviationsPassOnlyWhenAllowedAndTheTotalWasCompared) {
  // Two lines of 10 g under 0.1 g: each item and the total have a band of 100 mg.
  const Tolerance grams = ParseTolerance(0.1).value();
  enum class Total { kWithin, kExceeded, kUnknown };
  struct Masses {
    std::int64_t first, second;
  };
  // The columns follow the order of Total. In the second, each item is 75 mg over and within its
  // band, but together they are 150 mg over.
  const Masses items_within[] = {{10'000, 10'000}, {10'075, 10'075}, {10'000, 10'000}};
  // In the first column the items are 150 mg over and 100 mg under, so the first item fails while
  // the total is just 50 mg over. In the second the total fails too, at 150 mg.
  const Masses item_exceeded[] = {{10'150, 9'900}, {10'150, 10'000}, {10'150, 10'000}};
  // Without allow, an item's error comes before the total's. With allow, deviations of items and
  // total both pass, but an unknown total still stops the change, even where an item deviates as
  // well.
  struct Case {
    bool allow;
    bool item_exceeded;
    Total total;
    std::string code;
  } cases[] = {
      {false, false, Total::kWithin, ""},
      {true, false, Total::kWithin, ""},
      {false, false, Total::kExceeded, "weighing.tolerance_exceeded"},
      {true, false, Total::kExceeded, ""},
      {false, false, Total::kUnknown, "weighing.target_unknown"},
      {true, false, Total::kUnknown, "weighing.target_unknown"},
      {false, true, Total::kWithin, "weighing.item_tolerance_exceeded"},
      {true, true, Total::kWithin, ""},
      {false, true, Total::kExceeded, "weighing.item_tolerance_exceeded"},
      {true, true, Total::kExceeded, ""},
      {false, true, Total::kUnknown, "weighing.item_tolerance_exceeded"},
      {true, true, Total::kUnknown, "weighing.target_unknown"},
  };
  for (const auto& c : cases) {
    // The enumerator serves as the column index, so reordering Total means reordering both mass
    // tables.
    const Masses m = (c.item_exceeded ? item_exceeded : items_within)[static_cast<int>(c.total)];
    const Record r = record({item(10'000, m.first), item(10'000, m.second)}, grams, c.total != Total::kUnknown);
    const ToleranceStatus status = c.total == Total::kWithin     ? ToleranceStatus::kWithin
                                   : c.total == Total::kExceeded ? ToleranceStatus::kExceeded
                                                                 : ToleranceStatus::kTargetUnknown;
    // These two assertions prove that the masses produce the intended state before the result is
    // judged; if they fail, the test stops at that case.
    ASSERT_EQ(r.Comparison.Status, status);
    ASSERT_EQ(CodeOf(r.CheckItems()).empty(), !c.item_exceeded);
    EXPECT_EQ(CodeOf(CheckStatusChange(c.allow, r)), c.code)
        << "allow " << c.allow << ", item exceeded " << c.item_exceeded << ", total " << static_cast<int>(c.total);
  }
}

}  // namespace
}  // namespace veltrano::weighing
