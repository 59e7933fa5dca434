/*
 * Checks the parsing of the terminal's file at three levels: ParseLine on single lines, ParseFile
 * on whole texts, and CountLines on the number of lines alone. The large table holds one input and
 * one complete expected Line for each case, built by Readable or Unreadable, so that a case also
 * states what a rejected line keeps. The ParseFile tests look at what a single line cannot show:
 * numbering across blank lines, the kinds of line ends, and an encoding chosen line by line. Zones
 * are passed in by the tests, which makes the expected times independent of the machine's own
 * zone.
 */
#include "server/plugins/pickup-terminal/eventfile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::plugins::pickupterminal {
namespace {

// EXPECT is used because the function returns a value, and ASSERT works only in functions
// returning void. Without zone data the UTC fallback avoids reading an empty result, and the test
// has already been marked as failed.
time::Zone Berlin() {
  auto zone = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(zone.has_value());
  return zone.value_or(time::Zone::UTC());
}

constexpr std::string_view kAt = "05.03.2026 14:07:09";

Line Readable(int number, std::string raw, std::string direction, std::string order, std::string status,
              std::string pickup, std::string customer, std::string compartment, time::Time at) {
  return Line{number,
              std::move(raw),
              std::move(direction),
              std::move(order),
              std::move(status),
              std::move(pickup),
              std::move(customer),
              std::move(compartment),
              at,
              false};
}

// Number, raw text and the flag are set and all other fields keep their defaults, so the expected
// value of a rejected line holds no half-parsed field.
Line Unreadable(int number, std::string raw) {
  Line l;
  l.Number = number;
  l.Raw = std::move(raw);
  l.Unreadable = true;
  return l;
}

// 14:07:09 CET on 5 March 2026.
const time::Time kMarch = time::Date(2026, 3, 5, 13, 7, 9).WithOffset(3600);

TEST(ParseLine, Table) {
  // One length on each side of the field limit: 128 characters are accepted, 129 make the whole
  // line unreadable.
  const std::string fields129(129, 'f');
  const std::string fields128(128, 'f');
  // The prefix is 15 characters long, so 1010 times x brings the line to 1025, one more than the
  // raw text keeps. The case expects the first 1024 characters back.
  const std::string long1025 = "Ein,1001,30,,,," + std::string(1025 - 15, 'x');
  std::string wide;  // 1024 characters of two bytes each: not cut
  // The result is 2048 bytes but 1024 characters, which shows that the limit counts characters. It
  // has no comma, so the line is unreadable for its field count while its raw text stays whole.
  for (int i = 0; i < 1024; ++i) wide += "ü";
  struct Case {
    std::string name;
    std::string text;
    Line want;
  };
  const std::string line = "Ein,1001,30,4711,K1,A3," + std::string(kAt);
  // The raw text of an expected Line is the input itself if that is UTF-8, and its conversion if
  // it is Latin-1: byte FC becomes C3 BC, and a no-break space A0 becomes C2 A0. Trimming and
  // unquoting change the fields and leave the raw text as it was.
  const std::vector<Case> cases = {
      {"plain", line, Readable(1, line, "in", "1001", "30", "4711", "K1", "A3", kMarch)},
      {"lower case in", "ein,1001,,,,,05.03.2026 14:07:09",
       Readable(1, "ein,1001,,,,,05.03.2026 14:07:09", "in", "1001", "", "", "", "", kMarch)},
      {"upper case out", "AUS,1001,40,,,,05.03.2026 14:07:09",
       Readable(1, "AUS,1001,40,,,,05.03.2026 14:07:09", "out", "1001", "40", "", "", "", kMarch)},
      {"another word", "Rein,1001,30,,,,05.03.2026 14:07:09", Unreadable(1, "Rein,1001,30,,,,05.03.2026 14:07:09")},
      {"quoted with a doubled quote", R"("Ein","10""01",30,,"",,"05.03.2026 14:07:09")",
       Readable(1, R"("Ein","10""01",30,,"",,"05.03.2026 14:07:09")", "in", "10\"01", "30", "", "", "", kMarch)},
      {"quoted comma", R"(Ein,"1,2",30,,,,05.03.2026 14:07:09)",
       Readable(1, R"(Ein,"1,2",30,,,,05.03.2026 14:07:09)", "in", "1,2", "30", "", "", "", kMarch)},
      {"trimmed fields", " Ein ,\t1001 , 30,  ,K1 ,A3 , 05.03.2026 14:07:09 ",
       Readable(1, " Ein ,\t1001 , 30,  ,K1 ,A3 , 05.03.2026 14:07:09 ", "in", "1001", "30", "", "K1", "A3", kMarch)},
      {"bare quote", R"(Ein,10"01,30,,,,05.03.2026 14:07:09)", Unreadable(1, R"(Ein,10"01,30,,,,05.03.2026 14:07:09)")},
      {"quote after a blank", R"(Ein, "1001",30,,,,05.03.2026 14:07:09)",
       Unreadable(1, R"(Ein, "1001",30,,,,05.03.2026 14:07:09)")},
      {"text after a closing quote", R"("Ein" ,1001,30,,,,05.03.2026 14:07:09)",
       Unreadable(1, R"("Ein" ,1001,30,,,,05.03.2026 14:07:09)")},
      {"unclosed quote", R"("Ein,1001,30,,,,05.03.2026 14:07:09)",
       Unreadable(1, R"("Ein,1001,30,,,,05.03.2026 14:07:09)")},
      {"byte-order mark", "\xEF\xBB\xBF" + line, Unreadable(1, "\xEF\xBB\xBF" + line)},
      {"latin-1 umlaut", "Ein,1001,30,,M\xFCller,A1,05.03.2026 14:07:09",
       Readable(1, "Ein,1001,30,,M\xC3\xBCller,A1,05.03.2026 14:07:09", "in", "1001", "30", "", "M\xC3\xBCller", "A1",
                kMarch)},
      {"latin-1 no-break spaces trimmed",
       "Ein,\xA0"
       "1001\xA0,30,,,,05.03.2026 14:07:09",
       Readable(1,
                "Ein,\xC2\xA0"
                "1001\xC2\xA0,30,,,,05.03.2026 14:07:09",
                "in", "1001", "30", "", "", "", kMarch)},
      {"1025 characters", long1025, Unreadable(1, long1025.substr(0, 1024))},
      {"1024 characters of two bytes", wide, Unreadable(1, wide)},
      {"6 fields", "Ein,1001,30,,,05.03.2026 14:07:09", Unreadable(1, "Ein,1001,30,,,05.03.2026 14:07:09")},
      {"8 fields", "Ein,1001,30,,,,,05.03.2026 14:07:09", Unreadable(1, "Ein,1001,30,,,,,05.03.2026 14:07:09")},
      {"128-character field", "Ein,1001,30,,," + fields128 + ",05.03.2026 14:07:09",
       Readable(1, "Ein,1001,30,,," + fields128 + ",05.03.2026 14:07:09", "in", "1001", "30", "", "", fields128,
                kMarch)},
      {"129-character field", "Ein,1001,30,,," + fields129 + ",05.03.2026 14:07:09",
       Unreadable(1, "Ein,1001,30,,," + fields129 + ",05.03.2026 14:07:09")},
      {"empty order", "Ein, ,30,,,,05.03.2026 14:07:09", Unreadable(1, "Ein, ,30,,,,05.03.2026 14:07:09")},
      {"year-month-day", "Ein,1001,30,,,,2026.03.05 14:07:09", Unreadable(1, "Ein,1001,30,,,,2026.03.05 14:07:09")},
      {"one-digit hour", "Ein,1001,30,,,,05.03.2026 4:07:09", Unreadable(1, "Ein,1001,30,,,,05.03.2026 4:07:09")},
      {"fraction of a second", "Ein,1001,30,,,,05.03.2026 14:07:09.5",
       Unreadable(1, "Ein,1001,30,,,,05.03.2026 14:07:09.5")},
      {"30 February", "Ein,1001,30,,,,30.02.2026 14:07:09", Unreadable(1, "Ein,1001,30,,,,30.02.2026 14:07:09")},
      {"hour 24", "Ein,1001,30,,,,05.03.2026 24:00:00", Unreadable(1, "Ein,1001,30,,,,05.03.2026 24:00:00")},
      // 02:30 does not occur on 29 March 2026 in Berlin: moved forward to 03:30 CEST.
      {"gap", "Ein,1001,30,,,,29.03.2026 02:30:00",
       Readable(1, "Ein,1001,30,,,,29.03.2026 02:30:00", "in", "1001", "30", "", "", "",
                time::Date(2026, 3, 29, 1, 30, 0).WithOffset(7200))},
      // 02:30 occurs twice on 25 October 2026 in Berlin: the earlier, in CEST.
      {"repeated hour", "Aus,1001,40,,,,25.10.2026 02:30:00",
       Readable(1, "Aus,1001,40,,,,25.10.2026 02:30:00", "out", "1001", "40", "", "", "",
                time::Date(2026, 10, 25, 0, 30, 0).WithOffset(7200))},
  };
  const time::Zone berlin = Berlin();
  for (const Case& c : cases) {
    const Line got = ParseLine(1, c.text, berlin);
    // EXPECT lets the loop go on after a mismatch, so one run reports all failing cases, each by
    // its name.
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Raw << " at " << got.OccurredAt.String();
  }
}

TEST(ParseLine, StoredRawLineReadAgainInUTC) {
  // Stored events are parsed again in UTC when their order field is needed, so this must work for
  // a line first read in another zone. The leading zero must survive, since the order is text and
  // not a number.
  const Line got = ParseLine(4, "Ein,012345,30,,,,05.03.2026 14:07:09", time::Zone::UTC());
  EXPECT_EQ(got.Order, "012345");
  // The wall-clock time is taken as it stands: 14:07:09 stays 14:07:09 UTC, where Berlin would
  // give 13:07:09 UTC.
  EXPECT_TRUE(got.OccurredAt.Identical(time::Date(2026, 3, 5, 14, 7, 9)));
}

TEST(ParseFile, NumbersLinesAcrossBlanksAndLineEnds) {
  const std::string a = "Ein,1001,30,,,,05.03.2026 14:07:09";
  const std::string b = "Aus,1002,40,,,,05.03.2026 14:07:09";
  const time::Zone berlin = Berlin();
  const std::vector<Line> lf = ParseFile(a + "\n\n" + b + "\n", berlin);
  // ASSERT ends the test here on a wrong size, before the indexing below could go past the end.
  ASSERT_EQ(lf.size(), 2u);
  EXPECT_EQ(lf[0].Number, 1);
  // The blank second line is dropped but counted. The number becomes part of the event id, so it
  // has to follow the position in the file and not the position in the result.
  EXPECT_EQ(lf[1].Number, 3);
  EXPECT_EQ(lf[1].Order, "1002");
  // Carriage returns before the line feed, even two of them, are not part of the line: the result
  // must equal that of the plain line feeds, raw texts and numbers included.
  EXPECT_EQ(ParseFile(a + "\r\n\r\n" + b + "\r\r\n", berlin), lf);
  // The last line without LF, and lines of white space only (a Latin-1 no-break space too), count but stay out.
  const std::vector<Line> tail = ParseFile(" \t\n\xA0\n" + a + "\n" + b, berlin);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].Number, 3);
  EXPECT_EQ(tail[1].Number, 4);
  EXPECT_TRUE(ParseFile("", berlin).empty());
  EXPECT_TRUE(ParseFile("\n\r\n", berlin).empty());
}

TEST(ParseFile, DecidesTheEncodingPerLine) {
  // The first line is valid UTF-8 and the second has a lone FC byte. One decision for the whole
  // text would spoil one of them: read as Latin-1, the first name's C3 BC would turn into two
  // characters.
  const std::vector<Line> got =
      ParseFile("Ein,1001,30,,M\xC3\xBCller,,05.03.2026 14:07:09\nEin,1002,30,,M\xFCller,,05.03.2026 14:07:09\n",
                time::Zone::UTC());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Customer, "M\xC3\xBCller");
  EXPECT_EQ(got[1].Customer, "M\xC3\xBCller");
}

TEST(CountLines, CountsAnUnendedLastLine) {
  EXPECT_EQ(CountLines(""), 0u);
  EXPECT_EQ(CountLines("a"), 1u);
  EXPECT_EQ(CountLines("a\n"), 1u);
  // Two line feeds end "a" and the empty line, and the unended "b" counts as the third. A final
  // line feed, as in the case above, opens no further line.
  EXPECT_EQ(CountLines("a\n\nb"), 3u);
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
