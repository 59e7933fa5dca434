/*
 * Checks the reader and the writer of PDF values, mostly by parsing a text and comparing what the
 * writer makes of it. RoundTrip returns either the written text or the error detail as one string,
 * so a single table can hold accepted and refused inputs side by side. Further tests look at the
 * unread remainder, the decoded fields, number formatting, dictionary order and the nesting bound.
 * The tests share only constants, so they can run in any order.
 */
#include "devices/printer/pdf_object.h"

#include <cmath>

#include <gtest/gtest.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

std::string Written(const pdfValue& v) {
  std::string out;
  writeValueTo(out, v);
  return out;
}

// The text of the sentinel error with its separator. It is cut from every message, so the tables
// list only the detail; a change to the sentinel's wording has to be repeated here.
const std::string kPrefix = "printer: not a PDF this driver can rewrite: ";

// Parses one value and writes it back; on failure gives the error's detail.
std::string RoundTrip(std::string_view input, std::string* rest = nullptr) {
  // If parsing fails, rest keeps whatever the caller had in it.
  auto parsed = parsePDFValue(input);
  if (!parsed) {
    // EXPECT is used because the fatal ASSERT forms cannot appear in a function that returns a
    // value.
    EXPECT_TRUE(errors::Is(parsed.error(), kErrNotRewritablePDF)) << parsed.error().Text();
    const std::string text = parsed.error().Text();
    EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    // The min keeps substr from throwing when a message is shorter than the prefix.
    return "error: " + text.substr(std::min(text.size(), kPrefix.size()));
  }
  if (rest != nullptr) *rest = std::string(parsed->rest);
  return Written(parsed->value);
}

// Most inputs carry more white space than the writer emits, so the expected text shows where a
// space is really needed. In "[+1 0 R]" and "[1.0 0 R]" the first token is not all digits, so no
// reference forms; both numbers are read singly and the R is then refused as a number.
TEST(PDFLexer, ValuesWriteBackAsTheWriterSpacesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"1 0 R", "1 0 R"},
      {"[1 0 ]", "[1 0]"},
      {"[+1 0 R]", "error: \"R\" is not a number"},
      {"[1.0 0 R]", "error: \"R\" is not a number"},
      {"<< /Size 10 /Root 1 0 R >>", "<</Size 10/Root 1 0 R>>"},
      {"-.5", "-.5"},
      {"+1", "+1"},
      {"4.", "4."},
      {"<</A 1 /B 3 /A 2>>", "<</A 2/B 3>>"},
      {"/A#4", "error: name \"A#4\" ends inside an escape"},
      {"/A#4G", "error: name \"A#4G\" carries a bad escape"},
      {"/#2F", "/#2F"},
      {"/A#42", "/AB"},
      {"/a#4a", "/aJ"},
      {"/", "/"},
      {"/#00", "/#00"},
      {"(a(b)c)", "(a(b)c)"},
      {"(a\\)b)", "(a\\)b)"},
      {"(a(b)", "error: a literal string was never closed"},
      {"<48 65>", "<48 65>"},
      {"<4865", "error: a hexadecimal string was never closed"},
      {"[]", "[]"},
      {"<<>>", "<<>>"},
      {"[/A /B]", "[/A/B]"},
      {"[4 0 R 5 0 R]", "[4 0 R 5 0 R]"},
      {"[0 0 595 842]", "[0 0 595 842]"},
      {"[(a) (b)]", "[(a)(b)]"},
      {"[/Fl 1]", "[/Fl 1]"},
      {"[1 (a)]", "[1(a)]"},
      {"[true null /N false [1] <<>> 2]", "[true null/N false[1]<<>>2]"},
      {"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 595 842] /Contents 7 0 R >>",
       "<</Type/Page/Parent 3 0 R/MediaBox[0 0 595 842]/Contents 7 0 R>>"},
      {"<</N null/B true/S(x)/H<00>>>", "<</N null/B true/S(x)/H<00>>>"},
      {"% only a comment\n  ", "error: an object was expected and the file ended"},
      {"", "error: an object was expected and the file ended"},
      {")", "error: ')' cannot begin an object"},
      {"}", "error: '}' cannot begin an object"},
      {"obj", "error: \"obj\" is not a number"},
      {"R", "error: \"R\" is not a number"},
      {"+", "error: \"+\" is not a number"},
      {"+-1", "error: \"+-1\" is not a number"},
      {"nan", "error: \"nan\" is not a number"},
      {"0x10", "error: \"0x10\" is not a number"},
      {"1e999", "error: \"1e999\" is not a number"},
      {"Null", "error: \"Null\" is not a number"},
      {"[1 2", "error: an array was never closed"},
      {"[1 )]", "error: ')' cannot begin an object"},
      {"<</A 1", "error: a dictionary was never closed"},
      {"<</A 1>x", "error: a dictionary ends with a single '>'"},
      {"<<1 2>>", "error: a dictionary key must be a name, found '1'"},
      {"<</A>>", "error: '>' cannot begin an object"},
      {"[1%c]\n2]", "[1 2]"},
  };
  // The input is streamed into the failure message because the table has no case names.
  for (const auto& [input, want] : cases) EXPECT_EQ(RoundTrip(input), want) << input;
}

TEST(PDFLexer, ReferenceLookAheadConsumesNothingUnlessRFollows) {
  std::string rest;
  EXPECT_EQ(RoundTrip("1 0 ]", &rest), "1");
  // The zero was examined during the search for an R, yet it is still unread, with the space
  // before it.
  EXPECT_EQ(rest, " 0 ]");
  // A delimiter ends the R just as white space does.
  EXPECT_EQ(RoundTrip("12 0 R/Next", &rest), "12 0 R");
  EXPECT_EQ(rest, "/Next");
  // Comments may stand between the three parts of a reference, and the writer reduces them to
  // single spaces.
  EXPECT_EQ(RoundTrip("3 %c\n 1 %d\n R x", &rest), "3 1 R");
  EXPECT_EQ(rest, " x");
  EXPECT_EQ(RoundTrip("+1 0 R", &rest), "+1");
  EXPECT_EQ(rest, " 0 R");
  // A sign on the generation rules out a reference, and so does a longer token that merely starts
  // with R.
  EXPECT_EQ(RoundTrip("1 -0 R", &rest), "1");
  EXPECT_EQ(RoundTrip("1 0 Rx", &rest), "1");

  // The written text cannot show which kind was built, so kind and fields are checked directly.
  auto ref = parsePDFValue("7 2 R");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->value.kind(), pdfKind::pdfRef);
  EXPECT_EQ(ref->value.refNumber(), 7);
  EXPECT_EQ(ref->value.refGeneration(), 2);
}

TEST(PDFLexer, NumbersAndNames) {
  // The lone signs come back without digits, which is what makes the parser refuse them
  // afterwards.
  const std::pair<std::string, std::string> literals[] = {
      {".5", "0.5"}, {"-.5", "-0.5"}, {"4.", "4.0"},   {".", "0.0"},
      {"+", "+"},    {"-", "-"},      {"+.5", "+0.5"}, {"12", "12"},
  };
  for (const auto& [in, want] : literals) EXPECT_EQ(normaliseNumberLiteral(in), want) << in;

  // All these values are exact in binary, so comparing doubles for equality is sound. The text
  // must still be the input, not the normalised form.
  const std::pair<std::string, double> values[] = {{"-.5", -0.5}, {"+1", 1}, {"4.", 4}, {".", 0}, {"1e3", 1000}};
  for (const auto& [in, want] : values) {
    auto v = parsePDFValue(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(v->value.kind(), pdfKind::pdfNumber);
    EXPECT_EQ(v->value.number(), want) << in;
    EXPECT_EQ(v->value.text(), in);
  }
  // This number has no source token, so it passes through formatPDFNumber and gains the leading
  // zero that a parsed "-.5" would not.
  EXPECT_EQ(Written(pdfValue::Number(-0.5)), "-0.5");

  auto name = parsePDFValue("/A#42");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->value.text(), "AB");
  auto slash = parsePDFValue("/#2F");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->value.text(), "/");
  auto nul = parsePDFValue("/#00");
  ASSERT_TRUE(nul);
  // Built by count, since a string made from the literal "\0" would be empty.
  EXPECT_EQ(nul->value.text(), std::string(1, '\0'));
  EXPECT_EQ(encodePDFName("A B"), "/A#20B");
  // Covers each reason for an escape: the # itself, delimiters, and bytes outside the printable
  // range on the high side. The last byte also shows that values above 0x7F are treated as
  // unsigned.
  EXPECT_EQ(encodePDFName("a#(b)\x7F\xE9"), "/a#23#28b#29#7F#E9");
}

TEST(PDFWriter, FormatPDFNumber) {
  // Values at and beyond 1e15 in size leave the integer branch and go through the six-decimal
  // format, yet must look the same once zeros and point are trimmed. A tiny negative number rounds
  // to zero but keeps its sign, giving "-0".
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-12, "-12"},
      {595, "595"},
      {0.5, "0.5"},
      {1.0 / 3, "0.333333"},
      {1e-7, "0"},
      {-1e-7, "-0"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {999999999999999, "999999999999999"},
      {2.5e15, "2500000000000000"},
      {0.47619047619, "0.47619"},
      {219.0408, "219.0408"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(formatPDFNumber(x), want) << x;
}

TEST(PDFDict, KeepsFirstInsertionOrder) {
  pdfDict d;
  EXPECT_FALSE(d.Get("A").second);
  // Deleting an absent key must do nothing, here even on an empty dictionary.
  d.Delete("A");
  d.Set("A", pdfValue::Number(1));
  d.Set("B", pdfValue::Number(2));
  d.Set("C", pdfValue::Number(3));
  // A is set again after C, but it must still be written first.
  d.Set("A", pdfValue::Number(4));
  EXPECT_EQ(Written(pdfValue::Dict(d)), "<</A 4/B 2/C 3>>");

  // The clone has its own key list and map, so the edits below must not show in d.
  pdfDict clone = d.Clone();
  clone.Delete("B");
  clone.Delete("Z");
  clone.Set("D", pdfValue::Name("x"));
  EXPECT_EQ(Written(pdfValue::Dict(clone)), "<</A 4/C 3/D/x>>");
  EXPECT_EQ(Written(pdfValue::Dict(d)), "<</A 4/B 2/C 3>>");
  auto [b, present] = d.Get("B");
  EXPECT_TRUE(present);
  EXPECT_EQ(b.number(), 2);

  EXPECT_EQ(Written(pdfValue{}), "");
  // The dictionary has no Length, and the writer adds none.
  EXPECT_EQ(Written(pdfValue::Stream(pdfStream::Owning(d, "xy"))), "<</A 4/B 2/C 3>>\nstream\nxy\nendstream");
}

TEST(PDFLexer, NestingIsBounded) {
  // Builds balanced brackets, so the only possible reason for refusal is the depth.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(RoundTrip(nested(256)), nested(256));
  EXPECT_EQ(RoundTrip(nested(257)), "error: nesting deeper than 256");
  // These dictionaries are never closed. Getting the nesting error instead of one about the end of
  // the file shows that the bound is checked on the way in.
  std::string dicts;
  for (int i = 0; i < 300; ++i) dicts += "<</A";
  EXPECT_EQ(RoundTrip(dicts), "error: nesting deeper than 256");
  // A hostile depth ends in the bound long before the stack would.
  EXPECT_EQ(RoundTrip(std::string(1 << 20, '[')), "error: nesting deeper than 256");
}

}  // namespace
}  // namespace veltrano::devices::printer
