/*
 * Pins down the weighing values by their results: rounding of readings, validation, target sums,
 * tolerance bands, words, names and error texts. Most tests walk a table whose rows sit on both
 * sides of a bound, so that moving the bound by one step fails a row. In several tables an empty
 * code means success, while in the name table an empty wanted text means refusal. Masses are
 * written in whole milligrams, and refusals are compared by code, with the full texts checked in a
 * test of their own.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {
namespace {

// Null when err holds no weighing::Error, so the table tests assert the pointer before they read
// its fields.
const weighing::Error* weighingError(const veltrano::Error& err) { return errors::As<weighing::Error>(err); }

// With stated false the item still holds its mass, which lets a test show that TargetOf leaves an
// unstated amount out of the sum.
Item line(std::int64_t mg, bool stated = true) {
  Item i;
  i.Name = "Bedrocan";
  i.Target = Mass(mg);
  i.TargetStated = stated;
  return i;
}

// Halves round up for accepted readings: 1.2345 g is 1234.5 mg and becomes 1235, and 2.5 mg
// becomes 3. Below zero the deviation rounds away from zero, so -2.5 mg gives -3. The row with
// -0.0004 g shows that a reading is refused for its sign even when its deviation rounds to 0. At
// the top, 10 kg passes in grams and in kilograms, and 10000.0006 g rounds to one milligram too
// many.
TEST(MassIn, RoundingRangeAndRefusals) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Unit unit;
    double value;
    std::int64_t mg;             // when code is empty
    std::string_view code;       // refusal
    std::int64_t deviation = 0;  // of below_tare
  } cases[] = {
      {Unit::kGrams, 1.2345, 1235, ""},
      {Unit::kGrams, 0.0004, 0, ""},
      {Unit::kGrams, -0.0, 0, ""},
      {Unit::kGrams, 10000, 10'000'000, ""},
      {Unit::kKilograms, 10, 10'000'000, ""},
      {Unit::kMilligrams, 2.5, 3, ""},
      {Unit::kGrams, 10000.0006, 0, kCodeWeightInvalid},
      {Unit::kGrams, 1e300, 0, kCodeWeightInvalid},
      {Unit::kGrams, -0.0004, 0, kCodeBelowTare, 0},
      {Unit::kGrams, -1, 0, kCodeBelowTare, -1000},
      {Unit::kMilligrams, -2.5, 0, kCodeBelowTare, -3},
      {Unit::kGrams, -1e300, 0, kCodeBelowTare, -std::numeric_limits<std::int64_t>::max()},
      {Unit::kGrams, kNaN, 0, kCodeWeightInvalid},
      {Unit::kGrams, kInf, 0, kCodeWeightInvalid},
      {Unit::kGrams, -kInf, 0, kCodeWeightInvalid},
      {static_cast<Unit>(3), 1, 0, kCodeWeightInvalid},
  };
  for (const auto& c : cases) {
    // The row with the unit cast from 3 is labelled "g" here, because ToString falls back to grams
    // while MassIn refuses the unit.
    SCOPED_TRACE(testing::Message() << ToString(c.unit) << " " << c.value);
    auto m = MassIn(c.unit, c.value);
    if (c.code.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->Milligrams(), c.mg);
      continue;
    }
    ASSERT_FALSE(m);
    const auto* e = weighingError(m.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    // Compared for each refusal, so a code other than kCodeBelowTare must leave the deviation at
    // 0.
    EXPECT_EQ(e->Deviation.Milligrams(), c.deviation);
  }
  // A refusal echoes the entry in grams when it is a number at all.
  const std::pair<Result<Mass>, std::optional<double>> echoes[] = {
      {MassIn(Unit::kGrams, 10000.0006), 10000.0006}, {MassIn(Unit::kKilograms, 12), 12000},
      {MassIn(Unit::kMilligrams, -2.5), -0.0025},     {MassIn(Unit::kGrams, -1e300), -1e300},
      {MassIn(Unit::kGrams, kNaN), std::nullopt},     {MassIn(Unit::kKilograms, 1e306), std::nullopt},
  };
  // The echo is the unrounded entry converted to grams: 12 kg gives 12000 and -2.5 mg gives
  // -0.0025. The entry of -1e300 g comes back whole although its deviation is saturated. NaN has
  // nothing to echo, and neither has 1e306 kg, whose conversion overflows to infinity.
  for (const auto& [m, grams] : echoes) {
    ASSERT_FALSE(m);
    EXPECT_EQ(weighingError(m.error())->RefusedGrams, grams) << m.error().Text();
  }
  // The saturated deviation keeps its text defined.
  EXPECT_EQ(MassIn(Unit::kGrams, -1e300).error().Text(), "weighing: the pan is 9223372036854775.807 g below its tare");
}

// A scale reading passes with unknown stability and fails only when it is unstable. The unstable
// row with 20'000'000 mg breaks two rules and must report the stability. The range ends at
// 10'000'000 mg inclusive, and 10'000'001 is refused. An order that was not weighed passes even
// with a mass of -5, since that mass is not looked at.
TEST(Measurement, ValidateBySourceAndStability) {
  struct Case {
    Source source;
    Stability stability;
    std::int64_t mg;
    std::string_view code;
    bool measured;  // the error carries the mass
  } cases[] = {
      {Source::kScale, Stability::kUnknown, 5000, "", false},
      {Source::kScale, Stability::kStable, 10'000'000, "", false},
      {Source::kScale, Stability::kUnstable, 5000, kCodeNotStable, true},
      {Source::kScale, Stability::kUnstable, 20'000'000, kCodeNotStable, true},
      {Source::kScale, Stability::kStable, -1, kCodeWeightInvalid, true},
      {Source::kScale, Stability::kUnknown, 10'000'001, kCodeWeightInvalid, true},
      {Source::kManual, Stability::kUnstable, 0, "", false},
      {Source::kManual, Stability::kUnknown, -1, kCodeWeightInvalid, true},
      {Source::kNotWeighed, Stability::kUnstable, -5, "", false},
      {Source::kSimulated, Stability::kStable, 5000, kCodeWeightInvalid, false},
      {Source::kUnset, Stability::kStable, 5000, kCodeWeightInvalid, false},
      {static_cast<Source>(9), Stability::kStable, 5000, kCodeWeightInvalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ToString(c.source) << " " << ToString(c.stability) << " " << c.mg);
    const Measurement m = NewMeasurement(c.source, Mass(c.mg), c.stability);
    const veltrano::Error err = m.Validate();
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const auto* e = weighingError(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    // A refusal of the source itself carries no mass, so the field must still be 0 although the
    // measurement held 5000 mg.
    EXPECT_EQ(e->Measured, Mass(c.measured ? c.mg : 0));
  }
  // Made with kStable on purpose: the measurement must not repeat a stability that a manual entry
  // cannot have.
  const Measurement manual = NewMeasurement(Source::kManual, Mass(1), Stability::kStable);
  EXPECT_EQ(manual.Stability(), Stability::kUnknown) << "only a scale reports stability";
  EXPECT_FALSE(manual.Stable());
  EXPECT_TRUE(manual.HasWeight());
  EXPECT_TRUE(NewMeasurement(Source::kScale, Mass(1), Stability::kStable).Stable());
  EXPECT_FALSE(NewMeasurement(Source::kNotWeighed, Mass(1), Stability::kStable).HasWeight());
}

// Covers the sum and its completeness separately. Two lines of 5'000'000 mg reach the limit
// exactly and are complete; one more milligram keeps the true total but loses completeness. The
// last row would overflow 64 bits and must stay at the largest value instead of turning negative.
TEST(TargetOf, StatedNonNegativeLinesWithinTenKilograms) {
  struct Case {
    std::vector<Item> items;
    std::int64_t total;
    bool complete;
  } cases[] = {
      {{}, 0, false},
      {{line(10'000), line(0)}, 10'000, true},
      {{line(10'000), line(5'000, false)}, 10'000, false},
      {{line(10'000), line(-1)}, 10'000, false},
      {{line(5'000'000), line(5'000'000)}, 10'000'000, true},
      {{line(5'000'000), line(5'000'001)}, 10'000'001, false},
      {{line(std::numeric_limits<std::int64_t>::max()), line(1)}, std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    const Target t = TargetOf(c.items);
    // The total is checked for incomplete targets too: an unstated or negative line is left out,
    // and the other line's 10'000 mg remain.
    EXPECT_EQ(t.Total().Milligrams(), c.total);
    EXPECT_EQ(t.Complete(), c.complete);
    // Skipped lines count here as well, and a tolerance per position grows with this number.
    EXPECT_EQ(t.Lines(), static_cast<int>(c.items.size()));
  }
}

// The rows with 50 mg and 49 mg show how a share is rounded: 1 % of 50 is half a milligram and
// gives a band of 1, while 1 % of 49 gives 0, so that nothing but an exact match passes. Three
// lines widen the tolerance per position to 3 × 100 = 300 mg, but leave the plain tolerance of
// 0.25 g at 250 mg.
TEST(Tolerance, BandsAndComparisons) {
  const Tolerance percent = DefaultPercentTolerance();
  const Tolerance position = DefaultPerPositionTolerance();
  const Tolerance grams = ParseTolerance(0.25).value();
  struct Case {
    Tolerance tolerance;
    std::vector<Item> items;
    std::int64_t measured;
    std::int64_t band;
    ToleranceStatus status;
  } cases[] = {
      {percent, {line(10'000)}, 10'100, 100, ToleranceStatus::kWithin},
      {percent, {line(10'000)}, 10'101, 100, ToleranceStatus::kExceeded},
      {percent, {line(10'000)}, 9'900, 100, ToleranceStatus::kWithin},
      {percent, {line(50)}, 51, 1, ToleranceStatus::kWithin},
      {percent, {line(49)}, 50, 0, ToleranceStatus::kExceeded},
      {percent, {line(49)}, 49, 0, ToleranceStatus::kWithin},
      {position, {line(1'000), line(1'000), line(1'000)}, 3'300, 300, ToleranceStatus::kWithin},
      {position, {line(1'000), line(1'000), line(1'000)}, 2'699, 300, ToleranceStatus::kExceeded},
      {grams, {line(1'000), line(1'000), line(1'000)}, 3'250, 250, ToleranceStatus::kWithin},
      {grams, {line(1'000), line(1'000), line(1'000)}, 3'251, 250, ToleranceStatus::kExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tolerance.String() << " measured " << c.measured);
    const Target target = TargetOf(c.items);
    EXPECT_EQ(c.tolerance.BandOf(target).Milligrams(), c.band);
    auto cmp = Compare(target, NewMeasurement(Source::kManual, Mass(c.measured), Stability::kUnknown), c.tolerance);
    ASSERT_TRUE(cmp) << cmp.error().Text();
    EXPECT_EQ(cmp->Status, c.status);
    EXPECT_EQ(cmp->Target, target.Total());
    EXPECT_EQ(cmp->Measured, Mass(c.measured));
    // The deviation keeps its sign and only the status uses its size: 2'699 mg against 3'000 mg is
    // -301, one milligram outside the band of 300.
    EXPECT_EQ(cmp->Deviation, Deviation(c.measured - target.Total().Milligrams()));
    EXPECT_EQ(cmp->Tolerance, c.tolerance);
  }
  EXPECT_EQ(position.BandOf(TargetOf({})).Milligrams(), 100) << "an empty order counts one position";
  // The share is taken of the absolute mass, so a negative total has the same band as a positive
  // one.
  EXPECT_EQ(percent.Band(Mass(-10'000)).Milligrams(), 100);
  // Band knows only a mass and returns the amount for one position; BandOf is what multiplies it
  // by the lines.
  EXPECT_EQ(position.Band(Mass(30'000)).Milligrams(), 100);
}

TEST(Compare, OrderOfRefusalsAndUnweighedOrders) {
  const Target target = TargetOf({line(10'000)});
  // Invalid on its own, and next paired with an unusable tolerance, so the code that comes back
  // shows which check runs first.
  const Measurement bad = NewMeasurement(Source::kManual, Mass(-1), Stability::kUnknown);
  EXPECT_EQ(CodeOf(Compare(target, bad, Tolerance()).error()), kCodeWeightInvalid) << "the measurement first";
  const Measurement good = NewMeasurement(Source::kScale, Mass(10'000), Stability::kStable);
  EXPECT_EQ(CodeOf(Compare(target, good, Tolerance()).error()), kCodeMalformed);

  // A target that is not complete is an outcome, not an error. The measured mass is kept, but the
  // deviation stays 0, since there is no target it could be taken from.
  auto unknown = Compare(TargetOf({line(10'000, false)}), good, DefaultPercentTolerance());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Status, ToleranceStatus::kTargetUnknown);
  EXPECT_EQ(unknown->Target, Mass(0));
  EXPECT_EQ(unknown->Measured, Mass(10'000));
  EXPECT_EQ(unknown->Deviation, Deviation(0));

  // The 123 mg given here must not show up in the comparison: without a weighing, target and
  // measured mass both stay 0, and only the tolerance is carried over.
  auto skipped =
      Compare(target, NewMeasurement(Source::kNotWeighed, Mass(123), Stability::kStable), DefaultPercentTolerance());
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Status, ToleranceStatus::kNotApplicable);
  EXPECT_EQ(skipped->Target, Mass(0));
  EXPECT_EQ(skipped->Measured, Mass(0));
  EXPECT_EQ(skipped->Tolerance, DefaultPercentTolerance());
  // The two statuses that compare nothing differ here: an order that needs no weighing may be
  // released, one with an unknown target may not.
  EXPECT_TRUE(PermitsRelease(skipped->Status));
  EXPECT_FALSE(PermitsRelease(ToleranceStatus::kTargetUnknown));
}

// The two numbers of a row exclude each other: a tolerance has either milligrams or permyriad. The
// row with 0.125 % shows rounding to two decimals, stored as 13 and printed as 0.13 %. The texts
// also check that trailing zeros are dropped from a percentage, as in 10 % and 1.5 %, but kept in
// a mass, as in 5.000 g.
TEST(Tolerance, Constructors) {
  struct Case {
    const char* name;
    Result<Tolerance> got;
    std::int64_t mg;
    std::int64_t permyriad;
    bool per_position;
    std::string text;
  } cases[] = {
      {"grams 0.001", ParseTolerance(0.001), 1, 0, false, "0.001 g"},
      {"grams 5", ParseTolerance(5), 5000, 0, false, "5.000 g"},
      {"per position 0.1", ParseTolerancePerPosition(0.1), 100, 0, true, "0.100 g"},
      {"percent 0.1", ParseTolerancePercent(0.1), 0, 10, false, "0.1 %"},
      {"percent 0.125", ParseTolerancePercent(0.125), 0, 13, false, "0.13 %"},
      {"percent 10", ParseTolerancePercent(10), 0, 1000, false, "10 %"},
      {"permyriad 150", TolerancePermyriad(150), 0, 150, false, "1.5 %"},
      {"permyriad 250", TolerancePermyriad(250), 0, 250, false, "2.5 %"},
      {"default percent", DefaultPercentTolerance(), 0, 100, false, "1 %"},
      {"default per position", DefaultPerPositionTolerance(), 100, 0, true, "0.100 g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().Text();
    EXPECT_EQ(c.got->Permyriad(), c.permyriad);
    // A tolerance that is not per position must answer a zero mass with the false flag, even when
    // it has milligrams of its own.
    EXPECT_EQ(c.got->PerPosition(), std::make_pair(Mass(c.per_position ? c.mg : 0), c.per_position));
    // A total of 0 tells the two forms apart: a share of nothing is 0, while a mass tolerance
    // answers its full amount.
    EXPECT_EQ(c.got->Band(Mass(0)).Milligrams(), c.permyriad ? 0 : c.mg);
    EXPECT_EQ(c.got->String(), c.text);
  }
  EXPECT_EQ(TolerancePermyriad(250)->Percent(), std::make_pair(2.5, true));
  EXPECT_EQ(ParseTolerance(1)->Percent(), std::make_pair(0.0, false));
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Values just outside each bound, with NaN and infinity. TolerancePermyriad has no bounds of its
  // own: 9 and 1001 turn into 0.09 % and 10.01 % and are refused as percentages.
  for (auto refused : {ParseTolerance(0.0009), ParseTolerance(5.001), ParseTolerance(kNaN),
                       ParseTolerancePerPosition(0), ParseTolerancePercent(0.09), ParseTolerancePercent(10.01),
                       ParseTolerancePercent(kNaN), ParseTolerancePercent(std::numeric_limits<double>::infinity()),
                       TolerancePermyriad(9), TolerancePermyriad(1001)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), kCodeMalformed);
  }
  // A tolerance made without a parser has neither form set, which is the state Compare refuses.
  EXPECT_TRUE(Tolerance().IsZero());
}

// The grams count as a share of 10 g, so 0.1 g is 1 %. Results are cut to two decimals by
// rounding, 1.2345 to 1.23, and clamped: 0.005 g would be 0.05 % and becomes 0.1, 2 g would be 20
// % and becomes 10. Zero, negative values and NaN all give 1 %.
TEST(Tolerance, PercentFromLegacyGrams) {
  const std::pair<double, double> cases[] = {
      {0.1, 1}, {0.25, 2.5},   {0.005, 0.1},   {2, 10},         {0, 1},
      {-3, 1},  {0.0001, 0.1}, {0.1234, 1.23}, {0.12345, 1.23}, {std::numeric_limits<double>::quiet_NaN(), 1},
  };
  for (const auto& [grams, percent] : cases) EXPECT_DOUBLE_EQ(PercentFromLegacyGrams(grams), percent) << grams;
}

TEST(Vocabularies, ParsersAndWords) {
  EXPECT_EQ(ParseUnit("").value(), Unit::kGrams);
  EXPECT_EQ(ParseUnit("g").value(), Unit::kGrams);
  EXPECT_EQ(ParseUnit("mg").value(), Unit::kMilligrams);
  EXPECT_EQ(ParseUnit("kg").value(), Unit::kKilograms);
  // Units are matched by exact case, and the refusal quotes the text as it was received.
  auto lb = ParseUnit("KG");
  ASSERT_FALSE(lb);
  EXPECT_EQ(weighingError(lb.error())->Unit, "KG");
  EXPECT_EQ(lb.error().Text(), "weighing: scale reported the unit \"KG\", which this server does not read");
  // ToString has to answer for numbers outside the enum too; here and below, each cast value
  // checks the fallback word.
  EXPECT_EQ(ToString(static_cast<Unit>(7)), "g");

  // Writing and reading back must return the same value, which fails as soon as a word is missing
  // from the switch or two values share one.
  for (auto s : {Source::kUnset, Source::kScale, Source::kManual, Source::kNotWeighed, Source::kSimulated}) {
    EXPECT_EQ(ParseSource(ToString(s)).value(), s);
  }
  EXPECT_EQ(ToString(static_cast<Source>(5)), "unset");
  EXPECT_EQ(CodeOf(ParseSource("Scale").error()), kCodeMalformed);
  for (auto s : {Stability::kUnknown, Stability::kUnstable, Stability::kStable}) {
    EXPECT_EQ(ParseStability(ToString(s)).value(), s);
  }
  EXPECT_FALSE(ParseStability("settled"));
  EXPECT_TRUE(Settled(Stability::kStable));
  // Unknown stability is no ground for refusal, in line with Validate, which accepts such a scale
  // reading.
  EXPECT_FALSE(Refuses(Stability::kUnknown));
  for (auto s : {ToleranceStatus::kNotEvaluated, ToleranceStatus::kWithin, ToleranceStatus::kExceeded,
                 ToleranceStatus::kTargetUnknown, ToleranceStatus::kNotApplicable}) {
    EXPECT_EQ(ParseToleranceStatus(ToString(s)).value(), s);
  }
  EXPECT_EQ(ToString(static_cast<ToleranceStatus>(5)), "not-evaluated");
  EXPECT_FALSE(ParseToleranceStatus("Within"));

  EXPECT_EQ(ParseKind(" Blüte "), Kind::kFlowers);
  EXPECT_EQ(ParseKind("Blüten"), Kind::kFlowers);
  EXPECT_EQ(ParseKind("Extrakt"), Kind::kExtract);
  // Only blanks around the word are forgiven. A different case gives kUnknown, as ParseKind has no
  // way to report an error.
  EXPECT_EQ(ParseKind("extrakt"), Kind::kUnknown);
  EXPECT_EQ(ToString(Kind::kFlowers), "Blüte");
  EXPECT_EQ(ToString(Kind::kExtract), "Extrakt");
  EXPECT_EQ(ToString(static_cast<Kind>(3)), "unknown");

  const std::pair<Room, std::string_view> rooms[] = {
      {Room::kOffice, "office"}, {Room::kFilling, "filling"}, {Room::kShipping, "shipping"}, {Room::kPickup, "pickup"}};
  // Fixes the numbers behind the rooms as 1 to 4, so reordering the enum fails here even though
  // the words would still match.
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(rooms[n - 1].first, static_cast<Room>(n));
  for (const auto& [room, word] : rooms) {
    EXPECT_EQ(ToString(room), word);
    EXPECT_EQ(ParseRoom(word).value(), room);
  }
  EXPECT_EQ(ToString(Room::kUnknown), "unknown");
  EXPECT_FALSE(ParseRoom(""));
  // The one room word that is written but not read back: kUnknown cannot be chosen by name.
  EXPECT_FALSE(ParseRoom("unknown"));
}

// Length is counted in characters: 127 letters and an umlaut are 129 bytes, yet fit the limit of
// 128. Blanks around the number are trimmed, but one inside it is refused, as are control
// characters and the line and paragraph separators. An invalid byte is not among the refused
// characters and is returned unchanged. Its literal is split before the B, which would otherwise
// be read as another hex digit.
TEST(Names, OrderNumbersAndOperators) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  } numbers[] = {
      {"  2026-ABC-1001\t", "2026-ABC-1001"},
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(127, 'x') + "ä", std::string(127, 'x') + "ä"},
      {"A\xff"
       "B",
       "A\xff"
       "B"},
      {std::string(129, 'x'), ""},
      {"20 26", ""},
      {"", ""},
      {" \n ", ""},
      {"A\x01", ""},
      {"A\x7f", ""},
      {"A\u0085B", ""},
      {"A\u2028B", ""},
      {"A\u2029B", ""},
  };
  for (const auto& c : numbers) {
    auto n = ParseOrderNumber(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(CodeOf(n.error()), kCodeMalformed);
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(n->String(), c.want);
    }
  }
  // Operators may have blanks inside, and two in a row are kept as typed; only the ends are
  // trimmed.
  EXPECT_EQ(ParseOperator(" Anna  Weber ")->String(), "Anna  Weber");
  EXPECT_EQ(ParseOperator(std::string(80, 'a'))->String(), std::string(80, 'a'));
  EXPECT_EQ(CodeOf(ParseOperator(" \t").error()), kCodeOperatorMissing);
  // The permission for blanks does not extend to a tab, which is refused as a control character.
  EXPECT_EQ(CodeOf(ParseOperator("Anna\tWeber").error()), kCodeMalformed);
  EXPECT_EQ(CodeOf(ParseOperator(std::string(81, 'a')).error()), kCodeMalformed);

  // An empty first name leaves the joining blank in front, and the last name brings another; both
  // must be trimmed.
  EXPECT_EQ((Customer{"", " Müller"}).FullName(), "Müller");
  EXPECT_EQ((Customer{"Jörg", "Müller"}).FullName(), "Jörg Müller");
  Order o;
  // An order without items has no kind. Below, its first item is an extract and the second keeps
  // its initial kind, and the order answers with the extract.
  EXPECT_EQ(o.Kind(), Kind::kUnknown);
  o.Items = {line(1), line(2)};
  o.Items[0].Kind = Kind::kExtract;
  EXPECT_EQ(o.Kind(), Kind::kExtract);
}

// Covers the forms where the sign is easily lost or wrong: -500 mg has a whole part of 0 and must
// still show its minus, a deviation above zero shows a plus, and zero shows neither. The smallest
// 64-bit value is included because it cannot be negated, neither for printing nor when another
// milligram is subtracted from it.
TEST(Texts, MassesDeviationsAndGrams) {
  EXPECT_EQ(Mass(12'345).String(), "12.345 g");
  EXPECT_EQ(Mass(-500).String(), "-0.500 g");
  EXPECT_EQ(Mass(0).String(), "0.000 g");
  EXPECT_EQ(Mass(std::numeric_limits<std::int64_t>::min()).String(), "-9223372036854775.808 g");
  EXPECT_EQ(Deviation(1).String(), "+0.001 g");
  EXPECT_EQ(Deviation(0).String(), "0.000 g");
  EXPECT_EQ(Deviation(-1'500).String(), "-1.500 g");
  EXPECT_EQ(Mass(3).Minus(Mass(5)), Deviation(-2));
  EXPECT_EQ(Mass(std::numeric_limits<std::int64_t>::min()).Minus(Mass(1)),
            Deviation(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(Mass(-7).Abs(), Mass(7));
  EXPECT_DOUBLE_EQ(Mass(1'250).Grams(), 1.25);
  EXPECT_EQ(GramsOf({Mass(1'000), Mass(250)}), (std::vector<double>{1, 0.25}));
  EXPECT_TRUE(GramsOf({}).empty());
}

TEST(Error, TextOfEveryCode) {
  // One error with every field used by the texts filled in, so that changing nothing but its code
  // shows which fields each text picks.
  weighing::Error e;
  e.Order = "2026-ABC-1001";
  e.Line = 2;
  e.Unit = "lb";
  e.Target = Mass(10'000);
  e.Measured = Mass(10'250);
  e.Tolerance = Mass(100);
  e.Deviation = Deviation(250);
  // 09:30:15 with an offset of 3600 seconds, expected in the text as 10:30:15+01:00: the local
  // time together with its offset.
  e.RecordedAt = time::Date(2026, 3, 1, 9, 30, 15).WithOffset(3600);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kCodeOrderNotFound, "weighing: order \"2026-ABC-1001\" not found"},
      {kCodeMalformed, "weighing: validation.malformed (order \"2026-ABC-1001\")"},
      {kCodeBelowTare, "weighing: the pan is 0.250 g below its tare"},
      {kCodeNotStable, "weighing: scale reported 10.250 g as unsettled for order \"2026-ABC-1001\""},
      {kCodeUnitUnknown, "weighing: scale reported the unit \"lb\", which this server does not read"},
      {kCodeNotConfirmed, "weighing: order \"2026-ABC-1001\" carries no operator confirmation"},
      {kCodeQRUnreadable, "weighing: scanned payload contains no order number"},
      {kCodeClockMismatch,
       "weighing: the station dated the confirmation for order \"2026-ABC-1001\" in the future; its clock runs ahead "
       "of the server's"},
      {kCodeTargetUnknown, "weighing: order \"2026-ABC-1001\" states no complete target weight"},
      {kCodeWeightInvalid, "weighing: invalid weight 10.250 g for order \"2026-ABC-1001\""},
      {kCodeAlreadyRecorded,
       "weighing: order \"2026-ABC-1001\" already carries 10.250 g recorded at 2026-03-01T10:30:15+01:00"},
      {kCodeOperatorMissing, "weighing: order \"2026-ABC-1001\" names no operator"},
      {kCodeToleranceExceeded,
       "weighing: order \"2026-ABC-1001\" deviates by +0.250 g from a target of 10.000 g, tolerance 0.100 g"},
      {kCodeItemWeightMissing, "weighing: order \"2026-ABC-1001\" position 2 carries no weight of its own"},
      {kCodeConfirmationExpired, "weighing: the operator confirmation for order \"2026-ABC-1001\" is older than 5m0s"},
      {kCodePackageSplitChanged,
       "weighing: order \"2026-ABC-1001\" position 2 was weighed in packages its split no longer names"},
      {kCodeItemToleranceExceeded,
       "weighing: order \"2026-ABC-1001\" position 2 deviates by +0.250 g from a target of 10.000 g, tolerance 0.100 "
       "g"},
      {kCodeReleaseUnusable, "weighing: weighing.release_unusable (order \"2026-ABC-1001\")"},
      {kCodeNotRecorded, "weighing: weighing.not_recorded (order \"2026-ABC-1001\")"},
      {kCodeAlreadyReleased, "weighing: weighing.already_released (order \"2026-ABC-1001\")"},
      {kCodeReleaseChangedUnderSignature,
       "weighing: weighing.release_changed_under_signature (order \"2026-ABC-1001\")"},
      {kCodeQESPayloadMismatch, "weighing: weighing.qes_payload_mismatch (order \"2026-ABC-1001\")"},
  };
  // Codes without a sentence of their own, such as kCodeMalformed, are expected as the bare code
  // followed by the order number. The text for kCodeBelowTare shows the deviation without a sign,
  // as the wording already gives its direction.
  for (const auto& [code, text] : cases) {
    e.Code = std::string(code);
    EXPECT_EQ(veltrano::Error(e).Text(), text);
  }
}

TEST(Error, FoundThroughWrapping) {
  weighing::Error item(kCodeItemToleranceExceeded);
  // The code must be found through a wrapping message, since callers decide by code and not by the
  // outermost error.
  const veltrano::Error wrapped = errors::Errorf("record: %w", veltrano::Error(item));
  EXPECT_EQ(CodeOf(wrapped), kCodeItemToleranceExceeded);
  EXPECT_TRUE(IsToleranceDeviation(wrapped));
  // The plain error stands first in the join, so the search has to go past it to reach the
  // tolerance error.
  EXPECT_TRUE(IsToleranceDeviation(errors::Join({errors::New("x"), weighing::Error(kCodeToleranceExceeded)})));
  // Being a weighing::Error is not enough; only the two exceeded codes, for the order and for a
  // single item, count as a deviation.
  EXPECT_FALSE(IsToleranceDeviation(weighing::Error(kCodeTargetUnknown)));
  // An error from elsewhere and no error at all both give an empty code, so CodeOf alone cannot
  // tell failure from success.
  EXPECT_EQ(CodeOf(errors::New("plain")), "");
  EXPECT_EQ(CodeOf(veltrano::Error()), "");
  EXPECT_EQ(veltrano::Error(item).TypeName(), "*weighing.Error");
}

}  // namespace
}  // namespace veltrano::weighing
