/*
 * Tests the dialect table, the line parser, the renderers and the framer against exact text.
 * Parsing cases are rows checked by CheckLines, either for a full reading or for the full error
 * message and its kinds. Rendering is compared character by character and then fed back through
 * Parse, which ties the two directions together. The framer tests feed one stream whole and byte
 * by byte, and then push lines at and just above the length limit.
 */
#include "devices/scale/dialect.h"

#include <gtest/gtest.h>

namespace veltrano::devices::scale {
namespace {

// Records a failure for an unknown name and goes on with the first dialect, since a reference has
// to be returned.
const Dialect& D(std::string_view name) {
  const Dialect* d = FindDialect(name);
  if (d == nullptr) ADD_FAILURE() << "no dialect " << name;
  return d ? *d : Dialects().front();
}

// Text that does not parse becomes a default Weight without a failure at this point.
Weight W(std::string_view text) { return ParseWeightText(text).value_or(Weight()); }

// One row of a parsing table. An empty kinds list makes it a success row; in a failure row the
// stability, quantity and condition are not looked at, so {} there only fills the positions up to
// kinds.
struct LineCase {
  std::string dialect;
  std::string line;
  std::string value;  // the reading's value text ("no weight" for none); or the error text
  Stability stability = Stability::kUnknown;
  Quantity quantity = Quantity::kUnknown;
  Condition condition = Condition::kOK;
  std::vector<Error> kinds = {};  // non-empty: the line fails with these kinds
};

// An ASSERT leaves this function, so a row that succeeds or fails against expectation also ends
// the rows after it; an EXPECT mismatch lets the rest run.
void CheckLines(const std::vector<LineCase>& cases) {
  const time::Time at = time::Time::FromUnix(1700000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect + " " + Quote(c.line));
    auto r = D(c.dialect).Parse(c.line, at);
    if (!c.kinds.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.value);
      // One error can carry several kinds: an invalid pnj line is both malformed and invalid data.
      for (const auto& kind : c.kinds) EXPECT_TRUE(errors::Is(r.error(), kind)) << kind.Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Value.String(), c.value);
    EXPECT_EQ(r->Stability, c.stability);
    EXPECT_EQ(r->Quantity, c.quantity);
    EXPECT_EQ(r->Condition, c.condition);
    EXPECT_EQ(r->Raw, c.line);
    EXPECT_EQ(r->At, at);
  }
}

// Three different stages refuse a line here. "S X 1 g" fails the grammar; "S S" passes it and
// fails for want of a weight; "1.2.3" passes as well, because the value group takes digits and
// points in any order after the first digit, and is turned down by ParseWeight.
TEST(Parse, MTSICS) {
  CheckLines({
      {"mtsics", "S S      12.345 g", "12.345 g", Stability::kStable},
      {"mtsics", "S D     12.340 g", "12.340 g", Stability::kUnstable},
      {"kcp", "S S    -12.345 g", "-12.345 g", Stability::kStable},
      {"mtsics", "S +", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kOverload},
      {"mtsics", "S -", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kUnderload},
      {"mtsics", "S I", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kBusy},
      {"mtsics",
       "S S      12.345",
       "mtsics: scale: unknown unit: the balance printed no unit (line \"S S      12.345\")",
       {},
       {},
       {},
       {kErrUnknownUnit}},
      {"mtsics", "S X 1 g", "scale: malformed line: mtsics cannot read \"S X 1 g\"", {}, {}, {}, {kErrMalformedLine}},
      {"mtsics",
       "S S     1.0 oz",
       "mtsics: scale: unsupported unit: balance is set to ounces (\"oz\"); switch it to grams (line \"S S     1.0 "
       "oz\")",
       {},
       {},
       {},
       {kErrUnsupportedUnit}},
      {"mtsics", "S S", "scale: malformed line: mtsics: no weight in \"S S\"", {}, {}, {}, {kErrMalformedLine}},
      {"mtsics",
       "S S 1.2.3 g",
       "mtsics: scale: malformed line: \"1.2.3\" has two decimal points (line \"S S 1.2.3 g\")",
       {},
       {},
       {},
       {kErrMalformedLine}},
  });
}

// "!" and the three blanks after 0.500 give an unstable reading with no weight, while g both
// supplies the unit and marks it stable. Status words such as H leave stability and quantity
// unknown. X has the shape of a quantity but no entry in the map, so its error names the token.
TEST(Parse, SBI) {
  CheckLines({
      {"sbi", "N  +   12.345 g  ", "12.345 g", Stability::kStable, Quantity::kNet},
      {"sbi", "G  +   12.345 !  ", "no weight", Stability::kUnstable, Quantity::kGross},
      {"sbi", "N  -    0.500    ", "no weight", Stability::kUnstable, Quantity::kNet},
      {"sbi", "PT +    1.000 g  ", "1.000 g", Stability::kStable, Quantity::kTare},
      {"sbi", "H", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kOverload},
      {"sbi", "Low", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kUnderload},
      {"sbi", "Cal.Run.", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kBusy},
      {"sbi", "Stat", "no weight", Stability::kUnknown, Quantity::kUnknown, Condition::kBusy},
      {"sbi",
       "X  +   1.0 g",
       "scale: malformed line: sbi: unknown quantity \"X\" in \"X  +   1.0 g\"",
       {},
       {},
       {},
       {kErrMalformedLine}},
      {"sbi",
       "N  +   1.0 oz",
       "sbi: scale: unsupported unit: balance is set to ounces (\"oz\"); switch it to grams (line \"N  +   1.0 oz\")",
       {},
       {},
       {},
       {kErrUnsupportedUnit}},
  });
}

// The slash row joins 12.34 and 5 into 12.345. In "+   100.0kgG " the G sits in the column between
// unit and status, which the grammar accepts without capturing, and the blank status leaves
// stability unknown. A00 is unreadable as a weight; the driver filters it out before parsing.
TEST(Parse, PNJ) {
  CheckLines({
      {"pnj", "+  12.345 g S", "12.345 g", Stability::kStable},
      {"pnj", "+  12.34/5 g S", "12.345 g", Stability::kStable},
      {"pnj", "-   0.500 g U", "-0.500 g", Stability::kUnstable},
      {"pnj", "+   100.0kgG ", "100.0 kg"},
      {"pnj",
       "+0000.000 g E",
       "scale: malformed line: scale: the balance reported invalid data: pnj reported invalid data \"+0000.000 g E\"",
       {},
       {},
       {},
       {kErrMalformedLine, kErrInvalidData}},
      {"pnj",
       "+  12.345 % S",
       "pnj: scale: unknown unit: \"%\" (line \"+  12.345 % S\")",
       {},
       {},
       {},
       {kErrUnknownUnit}},
      {"pnj", "A00", "scale: malformed line: pnj cannot read \"A00\"", {}, {}, {}, {kErrMalformedLine}},
      {"pnj",
       "  12.345 g S",
       "scale: malformed line: pnj cannot read \"  12.345 g S\"",
       {},
       {},
       {},
       {kErrMalformedLine}},
  });
}

TEST(Dialects, TableAndCommands) {
  ASSERT_EQ(Dialects().size(), 4u);
  const char* names[] = {"mtsics", "kcp", "sbi", "pnj"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Dialects()[i].Name, names[i]);
  EXPECT_EQ(D("kcp").Vendor, "Kern (KCP)");
  EXPECT_EQ(D("mtsics").Request, "SI\r\n");
  EXPECT_EQ(D("sbi").Request, "\x1bP\r\n");
  EXPECT_EQ(D("sbi").Tare->Send, "T\r\n");
  EXPECT_FALSE(D("sbi").Zero.has_value());
  EXPECT_EQ(D("pnj").Request, "O8\r\n");
  EXPECT_EQ(D("pnj").Tare->Send, "TT\r\n");
  EXPECT_EQ(D("pnj").ProbeDwell, std::chrono::milliseconds(700));
  EXPECT_EQ(FindDialect("PNJ"), nullptr);

  const Command& tare = *D("kcp").Tare;
  EXPECT_TRUE(Search(tare.Ack, "T S      1.000 g"));
  EXPECT_TRUE(Search(tare.Ack, "T S"));
  EXPECT_FALSE(Search(tare.Ack, "T SX"));
  EXPECT_TRUE(Search(tare.Nak, "T I"));
  // "-1.5" takes four of the ten number columns; six blanks of padding and the separator make the
  // seven before it.
  EXPECT_EQ(tare.Reply(Reading{.Value = W("-1.5 g")}), "T S       -1.5 g");
  EXPECT_EQ(D("mtsics").Zero->Reply(Reading{}), "Z A");
  EXPECT_TRUE(Search(D("mtsics").Zero->Ack, "Z A"));
  EXPECT_TRUE(Search(D("pnj").RequestNak, "E04"));
  // The class [124] leaves E03 out, so it is not a refusal.
  EXPECT_FALSE(Search(D("pnj").RequestNak, "E03"));
  EXPECT_TRUE(Search(D("pnj").RequestAck, "A00"));

  const auto& frames = framePatterns();
  EXPECT_FALSE(frames.contains("pnj"));
  // The sbi frame is one letter plus nineteen printable characters: this line has exactly 20, the
  // next only 15.
  EXPECT_TRUE(Search(frames.at("sbi"), "N  +   12.345 g     "));
  EXPECT_FALSE(Search(frames.at("sbi"), "N  +   12.345 g"));
  EXPECT_TRUE(Search(frames.at("kcp"), "ES"));
  EXPECT_TRUE(Search(frames.at("mtsics"), "S S 1 g"));
  // The S must be followed by a blank or the end of the line, so SI is no frame.
  EXPECT_FALSE(Search(frames.at("mtsics"), "SI"));
}

// Column widths are minimums, which the 14 characters of 123456789012.5 show: they widen the line
// and lose no digit. An unknown quantity leaves out the sbi prefix, and unknown stability leaves
// the pnj status blank.
TEST(Render, LinesByteForByte) {
  const Reading stable_net{.Value = W("12.345 g"), .Stability = Stability::kStable, .Quantity = Quantity::kNet};
  const Reading unstable_net{.Value = W("12.345 g"), .Stability = Stability::kUnstable, .Quantity = Quantity::kNet};
  const Reading gross_zero{.Value = W("0.000 g"), .Stability = Stability::kStable, .Quantity = Quantity::kGross};
  const Reading negative{.Value = W("-0.500 g"), .Stability = Stability::kUnstable};
  // A weight is set, yet none is rendered: the condition decides first.
  const Reading busy{.Value = W("1 g"), .Condition = Condition::kBusy};
  const Reading over{.Condition = Condition::kOverload};
  const Reading under{.Condition = Condition::kUnderload};
  const Reading wide{.Value = W("123456789012.5 mg"), .Stability = Stability::kStable};
  struct Case {
    std::string dialect;
    Reading r;
    std::string want;
  };
  const Case cases[] = {
      {"mtsics", stable_net, "S S     12.345 g"},
      {"kcp", negative, "S D     -0.500 g"},
      {"mtsics", over, "S +"},
      {"mtsics", under, "S -"},
      {"mtsics", busy, "S I"},
      {"mtsics", wide, "S S 123456789012.5 mg"},
      {"sbi", stable_net, "N  +   12.345 g  "},
      {"sbi", unstable_net, "N  +   12.345 !  "},
      {"sbi", gross_zero, "G  +    0.000 g  "},
      {"sbi", negative, "-    0.500 !  "},
      {"sbi", busy, ""},
      {"sbi", over, "H"},
      {"sbi", under, "L"},
      {"sbi", wide, "+123456789012.5 mg "},
      {"pnj", stable_net, "+  12.345 g S"},
      {"pnj", negative, "-   0.500 g U"},
      {"pnj", Reading{.Value = W("2 kg")}, "+       2kg  "},
      {"pnj", busy, "+0000.000 g E"},
      {"pnj", over, "+0000.000 g E"},
      {"pnj", Reading{}, "+0000.000 g E"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.dialect).Render(c.r), c.want) << c.dialect << " " << c.r.String();
}

// What a simulated balance renders, the driver parses back: the value and its decimals survive where
// the dialect carries them, and the state where it carries no value.
TEST(Render, ParsesBack) {
  const Reading readings[] = {
      {.Value = W("12.345 g"), .Stability = Stability::kStable, .Quantity = Quantity::kNet},
      {.Value = W("12.340 g"), .Stability = Stability::kUnstable, .Quantity = Quantity::kGross},
      {.Value = W("-0.500 g"), .Stability = Stability::kStable},
      {.Value = W("1500 mg"), .Stability = Stability::kStable, .Quantity = Quantity::kTare},
      {.Condition = Condition::kOverload},
      {.Condition = Condition::kUnderload},
      {.Condition = Condition::kBusy},
  };
  for (const auto& d : Dialects()) {
    for (const auto& want : readings) {
      SCOPED_TRACE(d.Name + " " + want.String());
      const std::string line = d.Render(want);
      if (line.empty()) {
        EXPECT_EQ(d.Name, "sbi");  // a busy SBI balance sends nothing
        continue;
      }
      auto got = d.Parse(line, time::Time());
      // The rendered pnj error line comes back as a failed parse, not as a reading with a
      // condition.
      if (d.Name == "pnj" && want.Condition != Condition::kOK) {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(errors::Is(got.error(), kErrInvalidData));
        continue;
      }
      ASSERT_TRUE(got.has_value()) << Quote(line) << ": " << got.error().Text();
      EXPECT_EQ(got->Condition, want.Condition);
      // sbi replaces the unit of an unstable weight with "!", so the value is lost on the way back
      // although the line prints its digits.
      const bool carries_value =
          want.Condition == Condition::kOK && (d.Name != "sbi" || want.Stability == Stability::kStable);
      if (carries_value) {
        EXPECT_EQ(got->Value, want.Value) << Quote(line);
        EXPECT_EQ(got->Stability, want.Stability);
      } else {
        EXPECT_FALSE(got->HasValue());
      }
      // Only the sbi grammar has a quantity group, so elsewhere the quantity does not survive.
      if (d.Name == "sbi" && want.Condition == Condition::kOK) {
        EXPECT_EQ(got->Quantity, want.Quantity);
      }
    }
  }
}

TEST(Framer, CutsLinesAtEveryTerminator) {
  const std::string stream = "S S 1 g\r\nS S 2 g\r\n\r\n\nS S 3 g\rS S 4 g\n";
  const std::vector<std::string> want = {"S S 1 g", "S S 2 g", "S S 3 g", "S S 4 g"};

  framer whole(512);
  auto [lines, err] = whole.push(stream);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(lines, want);

  // Cutting the stream into single bytes splits each CR LF across two calls, which exercises the
  // flag that outlives a push.
  framer bytewise(512);
  std::vector<std::string> got;
  for (const char c : stream) {
    auto [part, perr] = bytewise.push(std::string_view(&c, 1));
    EXPECT_TRUE(perr.ok());
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, want);

  framer empty(512);
  EXPECT_TRUE(empty.push("\r\n\r\n").first.empty());
  // A CR at the end of one push swallows the LF that starts the next.
  framer split(512);
  EXPECT_EQ(split.push("A\r").first, std::vector<std::string>{"A"});
  EXPECT_EQ(split.push("\nB\n").first, std::vector<std::string>{"B"});
  // NUL and escape bytes are line content.
  EXPECT_EQ(framer(512).push(std::string("\x1b\0x\n", 4)).first, std::vector<std::string>{std::string("\x1b\0x", 3)});
}

TEST(Framer, RefusesAnOverlongLineAndRecovers) {
  framer f(512);
  // The 512 bytes of x fill the buffer exactly and stay there unfinished, so there is no error
  // yet.
  auto [first, ok] = f.push("S S 0 g\r\n" + std::string(512, 'x'));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(first, std::vector<std::string>{"S S 0 g"});

  // y would be byte 513. The error drops it together with the rest of this push, so "S S 9 g" is
  // lost although it is well formed; the next push starts with an empty buffer.
  auto [lines, err] = f.push("yS S 9 g\r\n");
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(errors::Is(err, kErrLineTooLong));
  EXPECT_EQ(err.Text(), "scale: line too long: no terminator within 512 bytes \u2014 wrong baud rate?");

  auto [next, nerr] = f.push("S S 1 g\r\n");
  EXPECT_TRUE(nerr.ok());
  EXPECT_EQ(next, std::vector<std::string>{"S S 1 g"});

  // 512 bytes are still a line; the 513th byte without a terminator is not.
  framer edge(512);
  auto [full, ferr] = edge.push(std::string(512, 'x') + "\r\n");
  EXPECT_TRUE(ferr.ok());
  EXPECT_EQ(full, std::vector<std::string>{std::string(512, 'x')});
  auto [over, oerr] = edge.push(std::string(513, 'x') + "\r\n");
  EXPECT_TRUE(over.empty());
  EXPECT_TRUE(errors::Is(oerr, kErrLineTooLong));

  // Lines completed before the overflow in the same push are still returned.
  framer g(4);
  // With a limit of 4, abcd fills the buffer and e overflows it; ab was complete before that.
  auto [kept, gerr] = g.push("ab\nabcdefgh\n");
  EXPECT_EQ(kept, std::vector<std::string>{"ab"});
  EXPECT_TRUE(errors::Is(gerr, kErrLineTooLong));
}

}  // namespace
}  // namespace veltrano::devices::scale
