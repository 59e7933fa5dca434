/*
 * Exercises DayOf, CheckRun and QuotaFor at their edges: a moment close to midnight at the turn of
 * the year, a missing zone, counts on either side of 100 and extreme int values. CheckRun and
 * QuotaFor run from tables. A refusal is unwrapped to its QuotaError so that its fields are
 * compared as well as its text.
 */
#include "server/internal/domain/production/production.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::production {
namespace {

time::Zone Berlin() {
  auto z = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(z);
  // EXPECT_TRUE records a failure but carries on, so an empty result must not be dereferenced
  // here.
  return z ? *z : time::Zone();
}

TEST(DayOf, CalendarDayInTheGivenZone) {
  // Berlin is one hour ahead of UTC in winter, so 23:30 UTC is already 00:30 on 1 January there
  // and the zones disagree on the day.
  const time::Time late = time::Date(2024, 12, 31, 23, 30);
  EXPECT_EQ(DayOf(late, Berlin()).String(), "2025-01-01");
  EXPECT_EQ(DayOf(late, time::Zone::UTC()).String(), "2024-12-31");
  // A moment parsed with an offset of its own is still read in the zone asked for.
  EXPECT_EQ(DayOf(late.WithOffset(-5 * 3600), Berlin()), DayOf(late, Berlin()));
  // The batch store rebuilds a stored day from noon UTC of its date.
  EXPECT_EQ(DayOf(time::Date(2025, 3, 7, 12), time::Zone::UTC()).String(), "2025-03-07");

  EXPECT_TRUE(Day().IsZero());
  EXPECT_FALSE(DayOf(late, Berlin()).IsZero());
  EXPECT_NE(DayOf(late, Berlin()), DayOf(late, time::Zone::UTC()));
}

TEST(DayOf, MissingZoneStops) {
  try {
    (void)DayOf(time::Date(2025, 1, 1), std::nullopt);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(),
              "production: DayOf requires an explicit location; an implicit UTC fallback is the bug this package "
              "exists to prevent");
  }
}

TEST(CheckRun, Cases) {
  struct Case {
    int already;
    int requested;
    const char* code;  // nullptr: allowed
    int wantAlready;
    int remaining;
    const char* text;
  };
  for (const Case& c : {
           // 95 + 5 lands exactly on the limit and passes, 95 + 6 does not. The -1 rows pin the
           // order of checks: -1 reaches Already only when the requested count itself is
           // acceptable.
           Case{0, 100, nullptr, 0, 0, ""},
           Case{95, 5, nullptr, 0, 0, ""},
           Case{0, 1, nullptr, 0, 0, ""},
           Case{0, 101, "batch.run_too_large", 0, 0,
                "production run of 101 packages exceeds the per-run ceiling of 100"},
           Case{0, 0, "batch.invalid_package_count", 0, 0, "invalid package count 0"},
           Case{-1, 0, "batch.invalid_package_count", 0, 0, "invalid package count 0"},
           Case{-1, 5, "batch.invalid_package_count", -1, 0, "invalid package count 5"},
           Case{-1, 101, "batch.run_too_large", 0, 0,
                "production run of 101 packages exceeds the per-run ceiling of 100"},
           Case{95, 6, "batch.daily_limit_exceeded", 95, 5,
                "daily limit of this product exceeded: 95 of 100 packages already produced, 6 requested, 5 remaining"},
           Case{120, 1, "batch.daily_limit_exceeded", 120, 0,
                "daily limit of this product exceeded: 120 of 100 packages already produced, 1 requested, 0 remaining"},
           Case{std::numeric_limits<int>::max(), 100, "batch.daily_limit_exceeded", std::numeric_limits<int>::max(), 0,
                nullptr},
       }) {
    SCOPED_TRACE(testing::Message() << c.already << " + " << c.requested);
    const Error err = CheckRun(c.already, c.requested);
    if (c.code == nullptr) {
      EXPECT_FALSE(err);
      continue;
    }
    const auto* q = errors::As<QuotaError>(err);
    // Ends the test on a null pointer, which the lines below would dereference.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Code, c.code);
    EXPECT_EQ(q->Limit, 100);
    EXPECT_EQ(q->Requested, c.requested);
    EXPECT_EQ(q->Already, c.wantAlready);
    EXPECT_EQ(q->Remaining, c.remaining);
    if (c.text != nullptr) {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

TEST(QuotaFor, Cases) {
  // Subtracting the smallest int from 100 would overflow, so that row needs the clamp to come
  // first.
  for (auto [produced, want] :
       {std::pair{0, 100}, {1, 99}, {99, 1}, {100, 0}, {130, 0}, {-5, 100}, {std::numeric_limits<int>::min(), 100}}) {
    EXPECT_EQ(QuotaFor(produced), want) << produced;
  }
}

}  // namespace
}  // namespace veltrano::production
