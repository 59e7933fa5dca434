/*
 * Checks calendar days, their boundaries in Berlin and the report ranges built from them against
 * dates worked out by hand. Expected days are written as text and go through ParseDayKey, so the
 * first test covers parsing itself before the others rely on it. The range cases run through one
 * table: each row fixes a today, resolves a range at noon of that day and compares both ends of
 * the run and of the equally long run before it. The dates sit on leap days, year ends and clock
 * changes, where day arithmetic tends to slip.
 */
#include "server/internal/domain/analytics/days.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {
namespace {

std::optional<time::Zone> Berlin() {
  auto z = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(z);
  return *z;
}

// Text that does not parse is recorded as a failure but does not end the test; the zero key then
// stands in, so later comparisons fail visibly instead of reading an empty result.
DayKey D(std::string_view text) {
  auto k = ParseDayKey(text);
  EXPECT_TRUE(k) << text;
  return k ? *k : DayKey();
}

TEST(DayKey, ParseAndText) {
  EXPECT_EQ(ParseDayKey("2024-02-29"), DayKey(2024, 2, 29));
  EXPECT_EQ(DayKey(2024, 2, 29).String(), "2024-02-29");
  // Years below 1000 are padded to four digits, which keeps the text at the fixed width that
  // parsing demands.
  EXPECT_EQ(DayKey(7, 1, 2).String(), "0007-01-02");
  EXPECT_EQ(DayKey().String(), "");
  // The list mixes dates that do not exist (29 February 2023, 31 April, month 13, day 0) with
  // wrong shapes such as a one-digit month, outer spaces or a trailing time. The error must carry
  // the rejected text unchanged, spaces included.
  for (const char* bad : {"2023-02-29", "2024-2-05", "2024-02-05 ", " 2024-02-05", "2024-13-01", "2024-00-10",
                          "2024-04-31", "2024-02-00", "20240205", "", "abcd-ef-gh", "2024-02-05T00:00"}) {
    auto k = ParseDayKey(bad);
    ASSERT_FALSE(k) << bad;
    const auto* e = errors::As<Error>(k.error());
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(e->Code, kCodeMalformed);
    EXPECT_EQ(e->Value, bad);
  }
}

TEST(DayKey, CalendarArithmetic) {
  EXPECT_EQ(D("2023-12-31").AddDays(1), D("2024-01-01"));
  EXPECT_EQ(D("2024-02-28").AddDays(1), D("2024-02-29"));
  EXPECT_EQ(D("2023-02-28").AddDays(1), D("2023-03-01"));
  EXPECT_EQ(D("2024-03-01").AddDays(-1), D("2024-02-29"));
  // 2023 has 365 days, so 365 steps back reach 2023-01-01 and the 366th crosses into 2022.
  EXPECT_EQ(D("2024-01-01").AddDays(-366), D("2022-12-31"));
  EXPECT_EQ(D("2024-03-31").Weekday(), 0);
  EXPECT_EQ(D("2024-04-06").Weekday(), 6);
  EXPECT_EQ(D("2024-03-31").DaysSince(D("2024-03-01")), 30);
  EXPECT_EQ(D("2024-03-01").DaysSince(D("2024-03-31")), -30);
  EXPECT_TRUE(D("2024-03-01").After(D("2024-02-29")));
  EXPECT_TRUE(D("2023-12-31").Before(D("2024-01-01")));
  EXPECT_FALSE(D("2024-01-01").Before(D("2024-01-01")));
  EXPECT_EQ(detail::uniqueSortedDays({D("2024-03-02"), DayKey(), D("2024-03-01"), D("2024-03-02")}),
            (std::vector<DayKey>{D("2024-03-01"), D("2024-03-02")}));
}

TEST(DayKey, LocalDaysInBerlin) {
  const auto berlin = Berlin();
  // Berlin is at UTC+1 on this date, so 23:30 UTC is 00:30 on the 31st, while 22:59 UTC is still
  // 23:59 on the 30th.
  EXPECT_EQ(DayOf(time::Date(2024, 3, 30, 23, 30), berlin), D("2024-03-31"));
  EXPECT_EQ(DayOf(time::Date(2024, 3, 30, 22, 59), berlin), D("2024-03-30"));
  EXPECT_EQ(DayOf(time::Date(2024, 3, 30, 23, 30), time::Zone::UTC()), D("2024-03-30"));
  const DayKey spring = D("2024-03-31");
  // The day begins at UTC+1 and ends at UTC+2, so from 23:00 UTC to 22:00 UTC it lasts 23 hours.
  EXPECT_EQ(spring.Start(berlin), time::Date(2024, 3, 30, 23, 0));
  EXPECT_EQ(spring.End(berlin), time::Date(2024, 3, 31, 22, 0));
  const DayKey autumn = D("2024-10-27");
  EXPECT_EQ(autumn.End(berlin) - autumn.Start(berlin), std::chrono::hours(25));
}

TEST(DayKey, MissingLocationIsAProgrammingError) {
  const std::optional<time::Zone> none;
  try {
    (void)DayOf(time::Date(2024, 1, 1), none);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(),
              "analytics: DayOf requires an explicit location; an implicit UTC fallback is the bug this package "
              "exists to prevent");
  }
  for (bool end : {false, true}) {
    try {
      (void)(end ? D("2024-01-01").End(none) : D("2024-01-01").Start(none));
      FAIL() << "no panic";
    } catch (const Panic& p) {
      // Both calls must give the text that names Start, because the end of a day is the start of
      // the next one.
      EXPECT_EQ(p.Text(), "analytics: DayKey.Start requires an explicit location");
    }
  }
}

TEST(Range, WordsAndResolution) {
  EXPECT_EQ(ParseRange("gestern"), Range::kYesterday);
  EXPECT_EQ(ParseRange("7tage"), Range::kSevenDays);
  EXPECT_EQ(ParseRange("monat"), Range::kMonth);
  EXPECT_EQ(ParseRange("custom"), Range::kCustom);
  // Matching is case-sensitive: a capital letter makes the word unknown.
  EXPECT_EQ(ParseRange("Monat"), Range::kToday);
  EXPECT_EQ(String(static_cast<Range>(0)), "heute");
  EXPECT_EQ(String(static_cast<Range>(9)), "heute");
  EXPECT_EQ(String(Range::kSevenDays), "7tage");

  struct Case {
    std::string name;
    Range range;
    std::string from, to;
    std::string today;
    std::string first, last;
    std::size_t count;
    std::string prevFirst, prevLast;
  };
  const auto berlin = Berlin();
  // For 7tage on 2024-03-03 the run goes back six days across the leap day to 2024-02-26, and the
  // run before it ends on 2024-02-25. A custom span of the whole of 2024 has 366 days; it is cut
  // to 90 by keeping the later end, which moves the first day to 2024-10-03.
  for (const Case& c : std::vector<Case>{
           {"heute", Range::kToday, "", "", "2024-03-15", "2024-03-15", "2024-03-15", 1, "2024-03-14", "2024-03-14"},
           {"unknown", static_cast<Range>(42), "", "", "2024-03-15", "2024-03-15", "2024-03-15", 1, "2024-03-14",
            "2024-03-14"},
           {"gestern", Range::kYesterday, "", "", "2024-03-01", "2024-02-29", "2024-02-29", 1, "2024-02-28",
            "2024-02-28"},
           {"7tage", Range::kSevenDays, "", "", "2024-03-03", "2024-02-26", "2024-03-03", 7, "2024-02-19",
            "2024-02-25"},
           {"monat", Range::kMonth, "", "", "2024-03-15", "2024-02-15", "2024-03-15", 30, "2024-01-16", "2024-02-14"},
           {"custom reversed", Range::kCustom, "2024-05-10", "2024-05-01", "2024-05-20", "2024-05-01", "2024-05-10", 10,
            "2024-04-21", "2024-04-30"},
           {"custom unreadable", Range::kCustom, "5/1/2024", "2024-05-01", "2024-05-20", "2024-05-01", "2024-05-20", 20,
            "2024-04-11", "2024-04-30"},
           {"custom empty", Range::kCustom, "", "", "2024-05-20", "2024-05-20", "2024-05-20", 1, "2024-05-19",
            "2024-05-19"},
           {"custom too long", Range::kCustom, "2024-01-01", "2024-12-31", "2024-05-20", "2024-10-03", "2024-12-31", 90,
            "2024-07-05", "2024-10-02"},
       }) {
    // Noon in Berlin on the given day.
    const DayKey today = D(c.today);
    // Twelve hours after local midnight is noon only on a day without a clock change, which holds
    // for each today in the table.
    const time::Time now = today.Start(berlin) + std::chrono::hours(12);
    const ResolvedRange got = ResolveDailyPerformanceRange(c.range, c.from, c.to, now, berlin);
    ASSERT_EQ(got.Days.size(), c.count) << c.name;
    ASSERT_EQ(got.Previous.size(), c.count) << c.name;
    EXPECT_EQ(got.Days.front(), D(c.first)) << c.name;
    EXPECT_EQ(got.Days.back(), D(c.last)) << c.name;
    EXPECT_EQ(got.Previous.front(), D(c.prevFirst)) << c.name;
    EXPECT_EQ(got.Previous.back(), D(c.prevLast)) << c.name;
    EXPECT_EQ(detail::uniqueSortedDays(got.Days), got.Days) << c.name;
  }
  // Late evening in UTC is already the next day in Berlin.
  const ResolvedRange late =
      ResolveDailyPerformanceRange(Range::kToday, "", "", time::Date(2024, 3, 30, 23, 30), berlin);
  EXPECT_EQ(late.Days, std::vector<DayKey>{D("2024-03-31")});
}

}  // namespace
}  // namespace veltrano::analytics
