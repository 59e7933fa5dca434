/*
 * Pins down the calendar rules of shelf lives with starts in Berlin, where the clock changes make
 * calendar days and elapsed hours differ. Most starts are Berlin wall-clock readings, and results
 * are compared either as text in Berlin time or as a difference in hours. The text shows that the
 * wall clock was kept; the difference shows how much time really passed.
 */
#include "server/internal/domain/shelflife/shelflife.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::shelflife {
namespace {

// The failure is only an EXPECT because ASSERT returns without a value and so cannot be used in a
// function that returns one; an empty zone then stands in.
time::Zone Berlin() {
  auto z = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(z);
  return z ? *z : time::Zone();
}

// Berlin wall clock, "2025-04-26 13:00".
std::string Local(time::Time t) {
  const time::Civil c = time::InZone(t, Berlin());
  return Sprintf("%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
}

time::Time BerlinAt(int y, int mo, int d, int h, int mi = 0) { return time::FromCivil(Berlin(), y, mo, d, h, mi); }

TEST(Period, Validity) {
  struct Case {
    int amount;
    const char* unit;
    bool valid;
  };
  for (const Case& c :
       {Case{365, "days", true}, Case{366, "days", false}, Case{52, "weeks", true}, Case{53, "weeks", false},
        Case{12, "months", true}, Case{13, "months", false}, Case{1, "days", true}, Case{0, "days", false},
        Case{0, "months", false}, Case{-1, "weeks", false}, Case{1, "years", false}, Case{1, "Days", false},
        Case{1, "", false}}) {
    // The extra parentheses keep the comma inside the braces from being read as the end of a macro
    // argument.
    EXPECT_EQ((Period{c.amount, c.unit}.Valid()), c.valid) << c.amount << " " << c.unit;
  }
  EXPECT_EQ(MaxAmount("weeks"), 52);
  EXPECT_FALSE(MaxAmount("years"));
  EXPECT_TRUE(Period{}.IsZero());
  EXPECT_FALSE((Period{0, "days"}.IsZero()));
  EXPECT_FALSE((Period{3, ""}.IsZero()));
}

TEST(Period, OrDefault) {
  // The fallback is itself out of range, which shows that OrDefault hands it back unchecked.
  const Period bad_fallback{99, "years"};
  EXPECT_EQ((Period{13, "months"}.OrDefault(bad_fallback)), bad_fallback);
  EXPECT_EQ((Period{}.OrDefault(DefaultDefekturShelfLife)), (Period{3, "months"}));
  EXPECT_EQ((Period{2, "weeks"}.OrDefault(bad_fallback)), (Period{2, "weeks"}));
  EXPECT_EQ(DefaultLabelShelfLife, (Period{56, "days"}));
}

TEST(Period, UsableUntilInBerlin) {
  struct Case {
    time::Time start;
    Period period;
    const char* want;
  };
  for (const Case& c : {
           // 31 January plus one month would be 31 February, so the day drops to 28, or to 29 in
           // the leap year below.
           Case{BerlinAt(2025, 1, 31, 10), {1, "months"}, "2025-02-28 10:00"},
           Case{BerlinAt(2024, 1, 31, 10), {1, "months"}, "2024-02-29 10:00"},
           Case{BerlinAt(2024, 8, 31, 8), {6, "months"}, "2025-02-28 08:00"},
           Case{BerlinAt(2024, 2, 29, 8), {12, "months"}, "2025-02-28 08:00"},
           Case{BerlinAt(2025, 3, 15, 10, 30), {12, "months"}, "2026-03-15 10:30"},
           Case{BerlinAt(2025, 11, 30, 10), {3, "months"}, "2026-02-28 10:00"},
           Case{BerlinAt(2025, 3, 1, 12), {8, "weeks"}, "2025-04-26 12:00"},
           Case{BerlinAt(2025, 3, 1, 12), {56, "days"}, "2025-04-26 12:00"},
           Case{BerlinAt(2025, 3, 1, 12), {3, "years"}, "2025-03-04 12:00"},  // unknown units count days
           Case{BerlinAt(2025, 3, 1, 12), {3, ""}, "2025-03-04 12:00"},
           // A UTC moment is read in the zone first: 23:30 UTC on 31 December is 1 January in Berlin.
           Case{time::Date(2024, 12, 31, 23, 30), {1, "months"}, "2025-02-01 00:30"},
       }) {
    EXPECT_EQ(Local(c.period.UsableUntil(c.start, Berlin())), c.want)
        << Local(c.start) << " + " << c.period.Amount << " " << c.period.Unit;
  }
  // Calendar days keep the wall clock: 23 hours into summer time, 25 out of it.
  const auto spring = BerlinAt(2025, 3, 29, 12);
  // Noon to noon is 23 hours here because the clock skips one hour in the night to 30 March 2025.
  EXPECT_EQ((Period{1, "days"}.UsableUntil(spring, Berlin()) - spring), std::chrono::hours(23));
  const auto autumn = BerlinAt(2025, 10, 25, 12);
  EXPECT_EQ((Period{1, "days"}.UsableUntil(autumn, Berlin()) - autumn), std::chrono::hours(25));
}

TEST(Period, UsableUntilWithoutZoneKeepsTheStartsOffset) {
  // Winter time (+01:00) carried by the start: the arithmetic stays at that offset.
  const time::Time start = time::In(BerlinAt(2025, 3, 1, 12), Berlin());
  // The later checks rest on the start carrying this offset, since UsableUntil gets no zone to
  // take one from.
  ASSERT_EQ(start.Offset(), 3600);
  const time::Time end = Period{56, "days"}.UsableUntil(start, std::nullopt);
  // 1 March to 26 April crosses the clock change, yet a fixed offset gives full 24-hour days, so
  // calendar and elapsed time agree.
  EXPECT_EQ(end - start, std::chrono::hours(56 * 24));
  EXPECT_EQ(end.Offset(), 3600);
  EXPECT_EQ(end.FormatRFC3339(), "2025-04-26T12:00:00+01:00");
  EXPECT_EQ((Period{1, "months"}.UsableUntil(time::Date(2025, 1, 31, 23, 59), std::nullopt)),
            time::Date(2025, 2, 28, 23, 59));
}

TEST(Bounds, OneDayToTwelveMonths) {
  const auto [first, last] = Bounds(BerlinAt(2025, 3, 10, 9, 15), Berlin());
  EXPECT_EQ(Local(first), "2025-03-11 09:15");
  EXPECT_EQ(Local(last), "2026-03-10 09:15");
}

TEST(LabelUsableUntil, ZeroValidAndInvalidPeriods) {
  const time::Time start = BerlinAt(2025, 3, 1, 12);
  // 56 x 24 hours across the switch to summer time.
  EXPECT_EQ(Local(LabelUsableUntil(start, Period{}, Berlin())), "2025-04-26 13:00");
  // The zone may be left out, as a zero period adds hours and does not look at the calendar.
  EXPECT_EQ(LabelUsableUntil(start, Period{}) - start, std::chrono::hours(56 * 24));
  // 56 calendar days.
  EXPECT_EQ(Local(LabelUsableUntil(start, Period{0, "days"}, Berlin())), "2025-04-26 12:00");
  // 13 months is above the limit of 12, so the label gets the default 56 days, not a clamped 12
  // months.
  EXPECT_EQ(Local(LabelUsableUntil(start, Period{13, "months"}, Berlin())), "2025-04-26 12:00");
  EXPECT_EQ(Local(LabelUsableUntil(start, Period{2, "weeks"}, Berlin())), "2025-03-15 12:00");
}

TEST(Period, JSON) {
  auto text = json::Marshal(DefaultDefekturShelfLife);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"amount":3,"unit":"months"})");
  Period back;
  // Unmarshal returns an error, so false means that the text was read.
  ASSERT_FALSE(json::Unmarshal(R"({"amount":56,"unit":"days"})", back));
  EXPECT_EQ(back, DefaultLabelShelfLife);
}

}  // namespace
}  // namespace veltrano::shelflife
