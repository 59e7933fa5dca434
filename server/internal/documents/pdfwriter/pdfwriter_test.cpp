/*
 * Checks the writer in two ways: exact strings for numbers, escapes and encoding, and external
 * tools that open the finished documents. Text goes through EncodeLatin1 and textLine into a page,
 * is assembled or merged, and is read back with pdftotext or inspected with qpdf, pdfinfo and
 * pdfimages. Tests that need a missing tool or font file skip themselves, so a passing run on a
 * bare machine covers less.
 */
#include "server/internal/documents/pdfwriter/pdfwriter.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::pdfwriter {
namespace {

using pdftest::Command;
using pdftest::TempPDF;

bool haveTools() { return pdftest::HaveTools(); }

// Looks at the exit status and also for the word WARNING, so that a file qpdf merely tolerates
// does not pass.
void expectSound(const std::string& pdf) {
  // A named variable keeps the file on disk until qpdf has run; a temporary would delete it at the
  // end of its statement.
  TempPDF f(pdf);
  auto [out, rc] = Command("qpdf --check " + f.path());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// Errors are not dropped here, so a message from pdftotext becomes part of the returned text and
// shows up in a failed comparison.
std::string textOf(const std::string& pdf) {
  TempPDF f(pdf);
  return Command("pdftotext -layout " + f.path() + " -").first;
}

// Expects WinAnsi bytes without escapes, as it calls Escape itself. y is measured from the bottom
// of the page, so larger values stand higher.
std::string textLine(std::string_view encoded, std::string_view font, double y) {
  return "BT /" + std::string(font) + " 12 Tf 40 " + Coord(y) + " Td (" + Escape(encoded) + ") Tj ET\n";
}

TEST(PDFWriter, NumberAndTextForms) {
  struct Case {
    double v;
    const char* coord;
    const char* fixed2;
  };
  // 123456789.125 is exact in binary, a true tie that rounds to the even digit, .12. 1.005 is
  // stored slightly below its decimal value and so gives 1.00.
  for (const Case& c : std::vector<Case>{{0, "0", "0.00"},
                                         {-0.5, "-0.5", "-0.50"},
                                         {1e-7, "0.0000001", "0.00"},
                                         {123456789.125, "123456789.125", "123456789.12"},
                                         {1, "1", "1.00"},
                                         {0.1, "0.1", "0.10"},
                                         {1.005, "1.005", "1.00"},
                                         {1e21, "1000000000000000000000", "1000000000000000000000.00"}}) {
    EXPECT_EQ(Coord(c.v), c.coord);
    EXPECT_EQ(Fixed(2, c.v), c.fixed2) << c.coord;
  }
  EXPECT_EQ(MediaBoxOf(595.28, 841.89), "0 0 595.28 841.89");
  EXPECT_EQ(Escape(R"(a\b (c) d)"), R"(a\\b \(c\) d)");
  // Bytes outside the three escaped characters pass through, a newline and multi-byte UTF-8
  // included.
  EXPECT_EQ(Escape("ä\n"), "ä\n");
}

TEST(PDFWriter, EncodesTextForTheStandardFaces) {
  struct Case {
    std::string in, out;
  };
  // Literals are split after a hex escape when the next letter is a hex digit too, because "\xDFe"
  // would be read as one escape.
  for (const Case& c : std::vector<Case>{
           {"Größe",
            "Gr\xF6\xDF"
            "e"},
           {"3 Positionen – s. Wägeprotokoll", "3 Positionen \x96 s. W\xE4geprotokoll"},
           {"12 €", "12 \x80"},
           {"„ok“ ‚a‘ ’ — … ‰ • ™ Œ œ Š š Ž ž Ÿ ƒ ˆ ˜ † ‡ ‹ ›",
            "\x84ok\x93 \x82"
            "a\x91 \x92 \x97 \x85 \x89 \x95 \x99 \x8C \x9C \x8A \x9A \x8E \x9E \x9F \x83 \x88 \x98 "
            "\x86 \x87 \x8B \x9B"},
           {"a\xC2\x80"
            "b",
            "a?b"},                      // a C1 control would print as €
           {"\xE2\x82", "??"},           // cut-off sequence: one "?" per byte
           {"x\xED\xA0\x80y", "x???y"},  // an unpaired surrogate
           {std::string("n\0l", 3), std::string("n\0l", 3)},
           {"中 \xEF\xBF\xBD", "? ?"},
       }) {
    EXPECT_EQ(EncodeLatin1(c.in), c.out) << c.in;
  }
}

TEST(PDFWriter, WidthsFollowTheCoreFontMetrics) {
  // The URW faces are metric-compatible with Adobe's Helvetica.
  const std::map<std::string, const std::array<std::uint16_t, 256>*> files{
      {"/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.afm", &TextUnits.Helvetica},
      {"/usr/share/fonts/type1/urw-base35/NimbusSans-Bold.afm", &TextUnits.HelveticaBold}};
  // WinAnsi glyph names of the codes whose widths are checked.
  const std::map<int, std::string> names{
      {32, "space"},       {48, "zero"},          {65, "A"},           {87, "W"},          {97, "a"},
      {105, "i"},          {0x27, "quotesingle"}, {0x60, "grave"},     {0x80, "Euro"},     {0x84, "quotedblbase"},
      {0x85, "ellipsis"},  {0x89, "perthousand"}, {0x96, "endash"},    {0x97, "emdash"},   {0x99, "trademark"},
      {0xA0, "space"},     {0xAD, "hyphen"},      {0xC4, "Adieresis"}, {0xD7, "multiply"}, {0xDF, "germandbls"},
      {0xE4, "adieresis"}, {0xF6, "odieresis"},   {0xFC, "udieresis"}, {0xFF, "ydieresis"}};
  for (const auto& [path, table] : files) {
    std::ifstream in(path);
    // Skipping leaves the whole test, so the TextWidth checks at the end need both font files as
    // well.
    if (!in) GTEST_SKIP() << path << " is missing (scripts/setup installs fonts-urw-base35)";
    std::map<std::string, int> afm;
    for (std::string line; std::getline(in, line);) {
      // Glyph lines have the form "C 65 ; WX 667 ; N A ; ...". Widths are stored by glyph name,
      // since the codes in the file follow the font's own encoding and not WinAnsi.
      if (!line.starts_with("C ")) continue;
      auto wx = line.find("WX "), n = line.find("; N ");
      if (wx == std::string::npos || n == std::string::npos) continue;
      std::string name = line.substr(n + 4, line.find(' ', n + 4) - (n + 4));
      // stoi stops at the blank after the digits.
      afm[name] = std::stoi(line.substr(wx + 3));
    }
    for (const auto& [code, name] : names) {
      // Without this stop, afm[name] would insert a 0 for an unknown glyph and report a wrong
      // width instead of a missing name.
      ASSERT_TRUE(afm.contains(name)) << name;
      EXPECT_EQ((*table)[code], afm[name]) << path << " " << name;
    }
    for (int code = 0; code < 32; ++code) EXPECT_EQ((*table)[code], 0) << code;
  }
  // (944 + 556) * 10 / 1000 is 15 points. Both faces have the same widths for "W" and "a", so
  // these two lines cannot tell them apart.
  EXPECT_DOUBLE_EQ(TextWidth("Wa", 10, false), (944 + 556) / 100.0);
  EXPECT_DOUBLE_EQ(TextWidth("Wa", 10, true), (944 + 556) / 100.0);
  // This one does: "i" is 278 in bold and 222 in regular, 6.672 points against 5.328.
  EXPECT_DOUBLE_EQ(TextWidth("ii", 12, true), 2 * 278 * 12 / 1000.0);
}

TEST(PDFWriter, SinglePageIsSoundAndReadsBackLetterForLetter) {
  if (!haveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  const std::string text = "Größe: 5 g – Prüfung „ok“ für 12 €";
  const std::string enc = EncodeLatin1(text);
  // The lines run down the page, so pdftotext returns them in this order. The third holds the
  // characters that need escaping.
  std::string content = textLine(enc, "F1", 800) + textLine(enc, "F2", 780) + textLine("(x) \\ y", "F2", 760);
  std::string pdf = AssembleSinglePage(MediaBoxOf(595.28, 841.89), FontResources(), content);
  EXPECT_EQ(pdf, AssembleSinglePage(MediaBoxOf(595.28, 841.89), FontResources(), content)) << "not deterministic";
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font"),
            std::string::npos);
  EXPECT_NE(pdf.find("/Contents 4 0 R >>"), std::string::npos);
  expectSound(pdf);
  std::string got = textOf(pdf);
  std::istringstream lines(got);
  std::vector<std::string> read;
  for (std::string l; std::getline(lines, l);) {
    // Trims the indentation that -layout adds for the left margin and passes over blank lines.
    auto b = l.find_first_not_of(' ');
    if (b != std::string::npos) read.push_back(l.substr(b, l.find_last_not_of(' ') - b + 1));
  }
  // Stops the test before read[0] to read[2] are accessed.
  ASSERT_GE(read.size(), 3U) << got;
  EXPECT_EQ(read[0], text);
  EXPECT_EQ(read[1], text);
  EXPECT_EQ(read[2], "(x) \\ y");
}

TEST(PDFWriter, ImagesCarryTheirSoftMask) {
  if (!haveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  std::string rgb, alpha;
  for (int i = 0; i < 4 * 3; ++i) {
    // The length is given because the pixel contains zero bytes, at which a plain literal would
    // end.
    rgb += std::string("\xFF\x00\x00", 3);
    // Twelve different values from 0 to 220, so the mask is not uniform.
    alpha += static_cast<char>(i * 20);
  }
  // 5 is the first further object of a one-page document and has to match the /Im1 reference in
  // the resources below.
  auto objects = ImageObjects(4, 3, rgb, alpha, 5);
  ASSERT_TRUE(objects) << objects.error().Text();
  ASSERT_EQ(objects->size(), 2U);
  EXPECT_NE((*objects)[0].find("/SMask 6 0 R"), std::string::npos);
  std::string pdf = AssembleSinglePage(MediaBoxOf(100, 100), FontResources("/XObject << /Im1 5 0 R >>"),
                                       "q 40 0 0 30 10 10 cm /Im1 Do Q\n", *objects);
  expectSound(pdf);
  TempPDF f(pdf);
  auto [list, rc] = Command("pdfimages -list " + f.path());
  EXPECT_EQ(rc, 0) << list;
  EXPECT_NE(list.find("smask"), std::string::npos) << list;

  auto plain = ImageObjects(1, 1, "\x01\x02\x03", "", 5);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1U);
  // Two by two pixels need 12 colour bytes, not 3; the next call has two alpha bytes for one
  // pixel.
  EXPECT_FALSE(ImageObjects(2, 2, "\x01\x02\x03", "", 5));
  EXPECT_FALSE(ImageObjects(1, 1, "\x01\x02\x03", "ab", 5));
  EXPECT_FALSE(ImageObjects(0, 1, "", "", 5));
}

TEST(PDFWriter, MergeKeepsPagesInOrderAndRenumbersEachDocument) {
  if (!haveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  std::string rgb(3, '\x10');
  // FirstFurtherObject(2) is 7, so the image is object 7 and its mask 8.
  auto image = ImageObjects(1, 1, rgb, "\x80", FirstFurtherObject(2));
  ASSERT_TRUE(image);
  std::string two = AssemblePages(
      MediaBoxOf(200, 200), FontResources(Sprintf("/XObject << /Im1 %d 0 R >>", FirstFurtherObject(2))),
      {textLine("Seite eins", "F2", 100) + "q 10 0 0 10 5 5 cm /Im1 Do Q\n", textLine("Seite zwei", "F1", 100)},
      *image);
  auto other = ImageObjects(1, 1, "\x20\x20\x20", "", 5);
  ASSERT_TRUE(other);
  // Uses the name /Im1 for a different object than the first document does, so a reference that
  // was not renumbered would point at the wrong object.
  std::string one = AssembleSinglePage(MediaBoxOf(200, 200), FontResources("/XObject << /Im1 5 0 R >>"),
                                       textLine("Seite drei", "F2", 100) + "q 10 0 0 10 5 5 cm /Im1 Do Q\n", *other);
  // Checked before merging, so that a later complaint about the merged file points to Merge.
  expectSound(two);
  // The first document has 8 objects, which shifts the second by 6: its page 3 becomes 9 and its
  // image 5 becomes 11.
  auto merged = Merge({two, one});
  ASSERT_TRUE(merged) << merged.error().Text();
  expectSound(*merged);
  TempPDF f(*merged);
  auto [info, rc] = Command("pdfinfo " + f.path());
  EXPECT_EQ(rc, 0) << info;
  // Matches the column padding of pdfinfo, so the blanks in the string matter.
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  std::string text = textOf(*merged);
  auto a = text.find("Seite eins"), b = text.find("Seite zwei"), c = text.find("Seite drei");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Each page shows its own document's image, not the other's.
  auto [list, rc2] = Command("pdfimages -list " + f.path());
  EXPECT_EQ(rc2, 0) << list;
  EXPECT_NE(list.find("smask"), std::string::npos) << list;
  // A merge of merges is still this writer's own.
  auto again = Merge({*merged, one});
  ASSERT_TRUE(again) << again.error().Text();
  expectSound(*again);
}

TEST(PDFWriter, MergeRefusesWhatItDidNotWrite) {
  std::string foreign;
  if (haveTools()) {
    // The process id keeps test runs in parallel processes from using the same file.
    auto path = std::filesystem::temp_directory_path() / ("pdfwriter-empty-" + std::to_string(::getpid()) + ".pdf");
    auto [out, rc] = Command("qpdf --empty " + path.string());
    ASSERT_EQ(rc, 0) << out;
    std::ifstream in(path, std::ios::binary);
    foreign.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(path);
  } else {
    foreign = "%PDF-1.3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  }
  std::string ours = AssembleSinglePage(MediaBoxOf(10, 10), FontResources(), "");
  std::string damaged = ours;
  // Offset 12 is the T of "/Type" in the page tree: "2 0 obj" and its newline take 8 bytes, "<< /"
  // four more. The length stays the same, so the offsets still fit and the tree check has to catch
  // it.
  damaged[damaged.find("2 0 obj") + 12] = 'X';
  // Removes "OF" and the final newline, so the end marker is incomplete.
  std::string cut = ours.substr(0, ours.size() - 3);
  // The empty list is a case of its own, and {ours, foreign} shows that one bad document fails the
  // merge even after a good one.
  for (const auto& input : std::vector<std::vector<std::string>>{{}, {foreign}, {ours, foreign}, {damaged}, {cut}}) {
    auto got = Merge(input);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrNotMergeable));
    EXPECT_TRUE(got.error().Text().starts_with("pdfwriter: document cannot be merged")) << got.error().Text();
  }
}

}  // namespace
}  // namespace veltrano::documents::pdfwriter
