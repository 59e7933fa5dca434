/*
 * Pins down the behaviour of instants, parsing, zones and clocks, mostly by comparing formatted
 * text, so one check covers the arithmetic and the printing together. Tables of cases drive the
 * conversions and the parser, with SCOPED_TRACE naming the input of a failing parser row. Expected
 * values sit on the edges: the zero instant, the last nanosecond of a year, leap centuries and
 * both Berlin clock changes. The zone tests need tzdata on the machine, and the last two tests
 * read real clocks.
 */
#include "base/time/time.h"

#include <thread>

#include <gtest/gtest.h>

namespace veltrano::time {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The default constructor, Date(1, 1, 1) and the lowest year the parser accepts must all meet at
// the same instant, since IsZero is how callers recognise an unset time.
TEST(Time, ZeroMeansUnset) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // 719162 days of 86400 seconds lie between 0001-01-01 and 1970-01-01.
  EXPECT_EQ(z.Unix(), -62135596800);
  EXPECT_EQ(Date(1, 1, 1), z);
  EXPECT_FALSE(z.Add(nanoseconds(1)).IsZero());
  // A zero instant shown at an offset is still the zero instant.
  EXPECT_TRUE(z.WithOffset(3600).IsZero());
  // The offset moves the printed clock by an hour although the instant is the same.
  EXPECT_EQ(z.WithOffset(3600).FormatRFC3339(), "0001-01-01T01:00:00+01:00");
}

TEST(Time, UnixConversionsFloorBeforeEpoch) {
  struct Case {
    Time t;
    const char* want;
  };
  // Negative counts must borrow from the second: -1500001 us splits into second -2 and 499999 us,
  // hence 23:59:58.499999. Truncating division would leave a negative fraction.
  const Case cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1767323045, 6), "2026-01-02T03:04:05.000000006Z"},
      {Time::FromUnix(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnixMilli(-1), "1969-12-31T23:59:59.999Z"},
      {Time::FromUnixMicro(-1500001), "1969-12-31T23:59:58.499999Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.FormatRFC3339Nano(), c.want);

  const Time t = Time::FromUnixNano(-1'500'000'001);
  // -1.500000001 s is held as second -2 plus 499999999 ns, because the nanosecond part may not be
  // negative.
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.Nanosecond(), 499'999'999);
  // -2000 + 499 = -1501: the count rounds down, where truncation towards zero would give -1500.
  EXPECT_EQ(t.UnixMilli(), -1501);
  EXPECT_EQ(t.UnixMicro(), -1500001);
  EXPECT_EQ(t.UnixNano(), -1'500'000'001);
  EXPECT_EQ(Time::FromUnixMilli(1767323045123).UnixMilli(), 1767323045123);
  // Outside the nanosecond range the count saturates instead of wrapping.
  EXPECT_EQ(Date(9999, 1, 1).UnixNano(), std::numeric_limits<std::int64_t>::max());
  // The zero instant lies about 6.2e19 ns before 1970, beyond the int64 minimum of about -9.2e18.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<std::int64_t>::min());
  // The system clock round trip.
  const Time now = Now();
  // now was built from this clock's own ticks, so casting back to them loses nothing.
  EXPECT_EQ(Time::FromSystem(now.ToSystem()), now);
  // Depends on the machine's date being set after 2020; it would expose a clock read against the
  // wrong epoch.
  EXPECT_GT(now, Date(2020, 1, 1));
}

TEST(Time, FormatForms) {
  // 120 ms separates the forms: the trimmed one prints .12, the fixed widths keep their zeros.
  const Time t = Date(2026, 1, 2, 3, 4, 5, 120'000'000);
  EXPECT_EQ(t.FormatRFC3339(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(t.FormatRFC3339Micro(), "2026-01-02T03:04:05.120000Z");
  EXPECT_EQ(t.FormatRFC3339Milli(), "2026-01-02T03:04:05.120Z");
  // Fixed widths truncate.
  const Time u = Date(2026, 1, 2, 3, 4, 5, 999'999'999);
  // Rounding would carry 999999999 ns into second 06, so an unchanged 05 proves truncation.
  EXPECT_EQ(u.FormatRFC3339Milli(), "2026-01-02T03:04:05.999Z");
  EXPECT_EQ(u.FormatRFC3339Micro(), "2026-01-02T03:04:05.999999Z");
  EXPECT_EQ(u.FormatRFC3339(), "2026-01-02T03:04:05Z");
  // With no fraction the trimmed form drops the point as well, while the fixed form still prints
  // six zeros.
  EXPECT_EQ(Date(2026, 1, 2).FormatRFC3339Nano(), "2026-01-02T00:00:00Z");
  EXPECT_EQ(Date(2026, 1, 2).FormatRFC3339Micro(), "2026-01-02T00:00:00.000000Z");
  // Offsets print as +hh:mm; a zero offset prints as Z.
  EXPECT_EQ(t.WithOffset(-(9 * 3600 + 30 * 60)).FormatRFC3339(), "2026-01-01T17:34:05-09:30");
  // UTC drops the offset without moving the instant, so the text returns to 03:04:05.
  EXPECT_EQ(t.WithOffset(3600).UTC().FormatRFC3339(), "2026-01-02T03:04:05Z");
  // Ties %v to the trimmed form that String returns.
  EXPECT_EQ(Sprintf("%v", t), "2026-01-02T03:04:05.12Z");
}

TEST(Time, ParseRoundTrips) {
  struct Case {
    const char* in;
    const char* nano;  // FormatRFC3339Nano of the result
    const char* utc;   // the instant in UTC
    int offset;
  };
  // The text itself need not survive: +00:00 comes back as Z and .000 disappears. For the other
  // offsets the nano column repeats the input's clock and the utc column has the offset
  // subtracted, so 03:04:05+02:00 is 01:04:05Z.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", 0},
      {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.5Z", 0},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z", 0},
      // Digits beyond nanoseconds are dropped, never rounded.
      {"2026-01-02T03:04:05.9999999999999Z", "2026-01-02T03:04:05.999999999Z", "2026-01-02T03:04:05.999999999Z", 0},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", 0},
      {"2026-01-02T03:04:05+02:00", "2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05Z", 7200},
      {"2026-01-02T00:30:00.25-05:30", "2026-01-02T00:30:00.25-05:30", "2026-01-02T06:00:00.25Z", -19800},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
      // Crossing the year boundary through the offset.
      {"2026-01-01T00:30:00+01:00", "2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // A failed assertion leaves the whole test, which keeps the lines below from dereferencing a
    // result that holds an error.
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), c.utc);
    EXPECT_EQ(t->Offset(), c.offset);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Instants compare equal whatever their offset; Identical also compares the offset.
  const Time a = *ParseRFC3339("2026-01-02T03:04:05+02:00");
  const Time b = *ParseRFC3339("2026-01-02T01:04:05Z");
  // Both are 01:04:05Z; only the offsets, 7200 and 0, differ.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.Identical(b));
}

// Compares whole messages, so a change of wording, quoting or order of checks in the parser shows
// up here.
TEST(Time, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Two shapes occur. A malformed element quotes the unread text and the layout piece it should
  // have matched: "2026-1-02" fails at the month because two digits are required, and the rest
  // starts at "1-02". A well-formed number outside its range names just the field. In the last row
  // the input holds the single byte 0xff, while the raw string expects the four characters of its
  // escape.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2026-1-02T03:04:05Z",
       R"(parsing time "2026-1-02T03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T03:04:05Z" as "01")"},
      {"2026-01-02 03:04:05Z",
       R"(parsing time "2026-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2026-01-02T03:04:05",
       R"(parsing time "2026-01-02T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-02T03:04:05.Z",
       R"(parsing time "2026-01-02T03:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-01-02T03:04:05+0200",
       R"(parsing time "2026-01-02T03:04:05+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2026-01-02T03:04:05zz",
       R"(parsing time "2026-01-02T03:04:05zz" as "2006-01-02T15:04:05Z07:00": cannot parse "zz" as "Z07:00")"},
      {"2026-01-02T03:04:05Z ", R"(parsing time "2026-01-02T03:04:05Z ": extra text: " ")"},
      {"2026-13-02T03:04:05Z", R"(parsing time "2026-13-02T03:04:05Z": month out of range)"},
      {"2026-00-02T03:04:05Z", R"(parsing time "2026-00-02T03:04:05Z": month out of range)"},
      {"2026-02-29T03:04:05Z", R"(parsing time "2026-02-29T03:04:05Z": day out of range)"},
      {"2026-04-31T03:04:05Z", R"(parsing time "2026-04-31T03:04:05Z": day out of range)"},
      {"2026-04-00T03:04:05Z", R"(parsing time "2026-04-00T03:04:05Z": day out of range)"},
      {"2026-04-01T24:00:00Z", R"(parsing time "2026-04-01T24:00:00Z": hour out of range)"},
      {"2026-04-01T23:60:00Z", R"(parsing time "2026-04-01T23:60:00Z": minute out of range)"},
      {"2026-04-01T23:59:60Z", R"(parsing time "2026-04-01T23:59:60Z": second out of range)"},
      {"2026-04-01T23:59:59+24:00", R"(parsing time "2026-04-01T23:59:59+24:00": timezone hour out of range)"},
      {"2026-04-01T23:59:59+01:60", R"(parsing time "2026-04-01T23:59:59+01:60": timezone minute out of range)"},
      {"0000-04-01T23:59:59Z", R"(parsing time "0000-04-01T23:59:59Z": year out of range)"},
      {"2026-01-02T03:04:05\xff",
       R"(parsing time "2026-01-02T03:04:05\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.err);
    // The typed error must be reachable from the generic one and keep the input as given, without
    // the quoting used in the message.
    const ParseError* pe = errors::As<ParseError>(t.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Value(), c.in);
  }
}

TEST(Time, TruncateNeverRounds) {
  // The largest nanosecond would expose any rounding up, and the offset shows whether truncation
  // keeps it.
  const Time t = Date(2026, 1, 2, 3, 4, 5, 999'999'999).WithOffset(3600);
  EXPECT_EQ(t.TruncateMicro().UTC().FormatRFC3339Nano(), "2026-01-02T03:04:05.999999Z");
  EXPECT_EQ(t.Truncate(milliseconds(1)).UTC().FormatRFC3339Nano(), "2026-01-02T03:04:05.999Z");
  EXPECT_EQ(t.Truncate(seconds(1)).UTC().FormatRFC3339Nano(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(t.Truncate(hours(1)).UTC().FormatRFC3339Nano(), "2026-01-02T03:00:00Z");
  // Cuts at UTC midnight although t carries +01:00; local midnight would have been 23:00Z the day
  // before.
  EXPECT_EQ(t.Truncate(hours(24)).UTC().FormatRFC3339Nano(), "2026-01-02T00:00:00Z");
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
  // Zero and negative steps return the value as it is; without that check a zero step would divide
  // by zero.
  EXPECT_EQ(t.Truncate(nanoseconds(-5)), t);
  EXPECT_EQ(t.TruncateMicro().Offset(), 3600);  // the offset stays
  // Before 1970 truncation still goes down, not towards the epoch.
  EXPECT_EQ(Time::FromUnixNano(-1).TruncateMicro().FormatRFC3339Nano(), "1969-12-31T23:59:59.999999Z");
  // Already aligned values are unchanged.
  const Time micro = Date(2026, 1, 2, 3, 4, 5, 123'000);
  // 123000 ns is exactly 123 us, so the remainder is zero and nothing is taken off.
  EXPECT_EQ(micro.TruncateMicro(), micro);
}

TEST(Time, ArithmeticAndNormalisation) {
  // The last nanosecond of a year: adding one more carries through every field up to the year.
  const Time t = Date(2026, 12, 31, 23, 59, 59, 999'999'999);
  EXPECT_EQ((t + nanoseconds(1)).FormatRFC3339Nano(), "2027-01-01T00:00:00Z");
  // 365 days back from the end of 2026 cross no 29 February, so the same date comes out a year
  // earlier.
  EXPECT_EQ((t - hours(24 * 365)).FormatRFC3339Nano(), "2025-12-31T23:59:59.999999999Z");
  // Removes exactly the fraction, reaching nanosecond 0 without a borrow from the second.
  EXPECT_EQ(t.Add(nanoseconds(-999'999'999)).FormatRFC3339Nano(), "2026-12-31T23:59:59Z");
  EXPECT_EQ((t + nanoseconds(1)) - t, nanoseconds(1));
  EXPECT_EQ(Date(2026, 1, 1) - Date(2026, 1, 2), -hours(24));
  EXPECT_TRUE(Date(2026, 1, 1).Before(Date(2026, 1, 2)));
  EXPECT_TRUE(Date(2026, 1, 2).After(Date(2026, 1, 1)));
  // Sub saturates instead of wrapping.
  EXPECT_EQ(Date(9999, 1, 1) - Date(1, 1, 1), nanoseconds::max());
  // The span is about 3.2e11 seconds, while int64 nanoseconds hold about 9.2e9, so each direction
  // ends at its own limit.
  EXPECT_EQ(Date(1, 1, 1) - Date(9999, 1, 1), nanoseconds::min());
  // Date normalises as time.Date does.
  EXPECT_EQ(Date(2026, 13, 1).FormatRFC3339(), "2027-01-01T00:00:00Z");
  // Month 0 is one step before January, so the year goes back as well.
  EXPECT_EQ(Date(2026, 0, 1).FormatRFC3339(), "2025-12-01T00:00:00Z");
  EXPECT_EQ(Date(2026, 2, 29).FormatRFC3339(), "2026-03-01T00:00:00Z");
  // Day 0 is the day before the first of the month.
  EXPECT_EQ(Date(2026, 3, 0).FormatRFC3339(), "2026-02-28T00:00:00Z");
  // 25 h + 61 min - 1 s is 93659 s, which is one day and 7259 s, or 02:00:59 on the next day.
  EXPECT_EQ(Date(2026, 1, 1, 25, 61, -1).FormatRFC3339(), "2026-01-02T02:00:59Z");
  EXPECT_EQ(Date(2026, 1, 1, 0, 0, 0, -1).FormatRFC3339Nano(), "2025-12-31T23:59:59.999999999Z");
  // Century leap-year rules.
  EXPECT_EQ(Date(2000, 2, 29).FormatRFC3339(), "2000-02-29T00:00:00Z");
  // 1900 divides by 100 but not by 400, so it has no leap day and the date rolls over to March.
  EXPECT_EQ(Date(1900, 2, 29).FormatRFC3339(), "1900-03-01T00:00:00Z");
  // The parser refuses a day that Date would roll over; 2400 passes below because it divides by
  // 400.
  EXPECT_FALSE(ParseRFC3339("2100-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(ParseRFC3339("2400-02-29T00:00:00Z").has_value());
}

// Berlin changes its clocks at 01:00Z on both dates, so readings one second before and exactly at
// that instant fix the boundary.
TEST(Zone, BerlinDaylightSavingBoundaries) {
  auto berlin = LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().Text();
  EXPECT_EQ(berlin->Name(), "Europe/Berlin");

  // Spring forward on 2026-03-29: 02:00 CET becomes 03:00 CEST.
  Civil before = InZone(Date(2026, 3, 29, 0, 59, 59), *berlin);
  // 00:59:59Z is the last second of CET, 01:59:59 on the wall.
  EXPECT_EQ(before.hour, 1);
  EXPECT_EQ(before.minute, 59);
  EXPECT_EQ(before.offset, 3600);
  EXPECT_EQ(before.abbrev, "CET");
  EXPECT_EQ(before.weekday, Weekday::Sunday);
  Civil after = InZone(Date(2026, 3, 29, 1, 0, 0), *berlin);
  // One second later the wall clock shows 3, as the hour from 02:00 does not exist on this day.
  EXPECT_EQ(after.hour, 3);
  EXPECT_EQ(after.offset, 7200);
  EXPECT_EQ(after.abbrev, "CEST");
  // 31 + 28 + 29 days, counting 1 January as day 1.
  EXPECT_EQ(after.yearday, 88);

  // A reading inside the gap moves forward by the gap's length.
  Time gap = FromCivil(*berlin, 2026, 3, 29, 2, 30);
  // 02:30 is read with the offset before the gap, 3600 s, which gives 01:30Z.
  EXPECT_EQ(gap.UTC().FormatRFC3339(), "2026-03-29T01:30:00Z");
  // The result carries the offset in force after the gap, so it prints as 03:30 and not as the
  // reading that was asked for.
  EXPECT_EQ(gap.FormatRFC3339(), "2026-03-29T03:30:00+02:00");

  // Fall back on 2026-10-25: 02:00-03:00 occurs twice; the earlier (CEST) instant is chosen.
  Time twice = FromCivil(*berlin, 2026, 10, 25, 2, 30);
  // The first 02:30 still runs on CEST, so two hours come off; the CET choice would give 01:30Z.
  EXPECT_EQ(twice.UTC().FormatRFC3339(), "2026-10-25T00:30:00Z");
  EXPECT_EQ(twice.FormatRFC3339(), "2026-10-25T02:30:00+02:00");
  // One hour after that instant the wall clock shows 02:30 again, now at 3600 s: the offset tells
  // the two passes apart.
  Civil second_pass = InZone(Date(2026, 10, 25, 1, 30), *berlin);
  EXPECT_EQ(second_pass.hour, 2);
  EXPECT_EQ(second_pass.minute, 30);
  EXPECT_EQ(second_pass.offset, 3600);
  EXPECT_EQ(In(Date(2026, 10, 25, 1, 30), *berlin).FormatRFC3339(), "2026-10-25T02:30:00+01:00");

  // Ordinary readings on either side, and a date past the last explicit transition in tzdata.
  EXPECT_EQ(FromCivil(*berlin, 2026, 1, 15, 12, 0).UTC().FormatRFC3339(), "2026-01-15T11:00:00Z");
  // The nanosecond takes no part in the zone lookup and must come through unchanged.
  EXPECT_EQ(FromCivil(*berlin, 2026, 7, 15, 12, 0, 0, 5).UTC().FormatRFC3339Nano(), "2026-07-15T10:00:00.000000005Z");
  // Years after the last transition listed in tzdata follow the same rules.
  struct Later {
    Time utc;
    int offset;
  };
  const Later later[] = {
      {Date(2060, 3, 28, 0, 59, 59), 3600}, {Date(2060, 3, 28, 1, 0, 0), 7200}, {Date(2060, 10, 31, 0, 59, 59), 7200},
      {Date(2060, 10, 31, 1, 0, 0), 3600},  {Date(2100, 3, 28, 1, 0, 0), 7200}, {Date(9999, 10, 31, 0, 59, 59), 7200},
      {Date(9999, 12, 31, 23, 0, 0), 3600},
  };
  for (const auto& l : later) EXPECT_EQ(InZone(l.utc, *berlin).offset, l.offset) << l.utc.String();
  EXPECT_EQ(FromCivil(*berlin, 2060, 3, 28, 2, 30).FormatRFC3339(), "2060-03-28T03:30:00+02:00");
  EXPECT_EQ(FromCivil(*berlin, 2060, 10, 31, 2, 30).UTC().FormatRFC3339(), "2060-10-31T00:30:00Z");
  // The local date differs from the UTC date around midnight.
  Civil midnight = InZone(Date(2026, 12, 31, 23, 30), *berlin);
  // 23:30Z plus one hour is 00:30 on the next day, which moves the year, month, day and weekday
  // together.
  EXPECT_EQ(midnight.year, 2027);
  EXPECT_EQ(midnight.month, 1);
  EXPECT_EQ(midnight.day, 1);
  EXPECT_EQ(midnight.weekday, Weekday::Friday);
  // Normalisation happens before the zone lookup: 2026-03-28 26:30 is the gap reading again.
  EXPECT_EQ(FromCivil(*berlin, 2026, 3, 28, 26, 30), gap);
}

// UTC works without a tzdata entry, and names that do not match must fail with an error instead of
// falling back to UTC.
TEST(Zone, UTCAndUnknownNames) {
  auto utc = LoadZone("UTC");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(utc->Name(), "UTC");
  Civil c = InZone(Date(2026, 1, 2, 3, 4, 5, 6), *utc);
  // Equality covers every field, so this also checks yearday 2, offset 0 and the abbreviation.
  // Fields must agree with InZone for a UTC instant.
  EXPECT_EQ((Civil{2026, 1, 2, 3, 4, 5, 6, Weekday::Friday, 2, 0, "UTC"}), c);
  EXPECT_EQ(Fields(Date(2026, 1, 2, 3, 4, 5, 6)), c);
  EXPECT_EQ(FromCivil(Zone::UTC(), 2026, 1, 2, 3, 4, 5, 6), Date(2026, 1, 2, 3, 4, 5, 6));

  // The empty name is refused before any lookup; the others go to the date library, where a path
  // or a trailing space must not match a zone.
  for (const char* name : {"Mars/Olympus", "", "../../etc/passwd", "Europe/Berlin "}) {
    SCOPED_TRACE(name);
    auto z = LoadZone(name);
    ASSERT_FALSE(z.has_value());
    // The sentinel is wrapped with the name, so it has to be found through the chain and not by
    // comparing text.
    EXPECT_TRUE(errors::Is(z.error(), kErrUnknownZone));
  }
  EXPECT_EQ(LoadZone("Mars/Olympus").error().Text(), R"(time: unknown time zone "Mars/Olympus")");
}

TEST(Clock, FakeAndSystem) {
  // A start given here keeps the expectations independent of the default argument.
  FakeClock fake(Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(fake.Now(), Date(2026, 1, 2, 3, 4, 5));
  // 90 minutes from 03:04:05 is 04:34:05; the clock stands still between calls.
  fake.Advance(minutes(90));
  EXPECT_EQ(fake.Now(), Date(2026, 1, 2, 4, 34, 5));
  fake.Set(Date(2030, 1, 1));
  EXPECT_EQ(fake.Now(), Date(2030, 1, 1));

  std::shared_ptr<Clock> sys = SystemClock();
  // Read before b, so the order below holds unless the wall clock is set back in between; equal
  // readings are allowed because the clock may not have ticked.
  const Time a = sys->Now();
  const Time b = Now();
  EXPECT_LE(a, b);
  // A loose bound: it catches a wrong unit or epoch and leaves room for a slow machine.
  EXPECT_LT(b - a, seconds(5));
}

TEST(Stopwatch, MeasuresMonotonicElapsedTime) {
  Stopwatch sw;
  // sleep_for blocks for at least the given time, which makes the lower bound on the lap exact;
  // the upper bounds have to be generous.
  std::this_thread::sleep_for(milliseconds(20));
  const Duration lap = sw.Lap();
  EXPECT_GE(lap, milliseconds(20));
  // Lap restarted the watch, so this counts from the end of the lap and not from construction.
  EXPECT_LT(sw.Elapsed(), lap + seconds(5));
  // A steady clock does not run backwards, so the difference cannot be negative.
  EXPECT_GE(Since(sw.Started()), Duration(0));
}

}  // namespace
}  // namespace veltrano::time
