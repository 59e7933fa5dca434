/*
 * Checks the symbol widths and bar operators against hand-computed numbers, then the refusals with
 * their exact texts. The last test renders whole pages, has qpdf check them, scans the bars back
 * and extracts the caption; it is skipped where those tools are missing.
 */
#include "server/internal/documents/code128/code128.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::code128 {
namespace {

TEST(Code128, WidthsAndOperators) {
  struct Case {
    std::string text;
    int modules;
    std::string firstBar, lastBar;
    double full;
  };
  // "A": start 104 (211214), A = 33 (111323), check (104 + 33) % 103 = 34 (131123), stop 2331112.
  for (const Case& c : std::vector<Case>{
           {"A", 4 * 11 + 2, "11.00 5.00 2.00 60.00 re f", "", (46 + 20) * 1.0},
           {"A-1", 6 * 11 + 2, "11.00 5.00 2.00 60.00 re f", "", (68 + 20) * 1.0},
       }) {
    auto m = WidthModules(c.text);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(*m, c.modules);
    // With x = 1 and modules 1 wide, the first bar starts at 1 + 10 = 11. For "A" the 46 modules
    // end at 57, so the last bar, 2 wide, starts at 55.
    auto [ops, err, full] = Rects(c.text, 1, 5, 1, 60);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_DOUBLE_EQ(full, c.full);
    EXPECT_TRUE(ops.starts_with("0 0 0 rg\n" + c.firstBar + "\n")) << ops;
    // The stop pattern ends with a bar of 2 modules right before the quiet zone.
    EXPECT_TRUE(ops.ends_with(Sprintf("%s 5.00 2.00 60.00 re f\n", pdfwriter::Fixed(2, 1 + c.modules + 10 - 2))))
        << ops;
  }
  // Digits get no shorter coding: start, 40 digits and check make 42 * 11, the stop adds 13, 475
  // in all.
  EXPECT_EQ(WidthModules(std::string(40, '7')).value(), 42 * 11 + 13);
}

TEST(Code128, RefusesWhatSetBCannotCarry) {
  auto e = WidthModules("abé");
  ASSERT_FALSE(e);
  const auto* u = errors::As<UnsupportedCharacterError>(e.error());
  ASSERT_NE(u, nullptr);
  // The two UTF-8 bytes of é come back as one code point.
  EXPECT_EQ(u->Character, U'é');
  EXPECT_EQ(u->Position, 2);
  EXPECT_EQ(e.error().Text(), R"(code128: unsupported character "é" at 2)");
  EXPECT_EQ(WidthModules("").error().Text(), "code128: empty text");
  EXPECT_EQ(WidthModules("a\tb").error().Text(), R"(code128: unsupported character "\t" at 1)");
  EXPECT_FALSE(PDF("é", false, 0, 0));
  auto [ops, err, full] = Rects("", 0, 0, 1, 1);
  EXPECT_TRUE(err);
  EXPECT_EQ(ops, "");
}

TEST(Code128, RenderedPagesScanBackToTheirText) {
  if (!pdftest::HaveTools() || !pdftest::HaveScanner()) {
    GTEST_SKIP() << "poppler-utils, qpdf and zbar-tools are missing (scripts/setup installs them)";
  }
  // The third text holds the space and the tilde, both ends of printable ASCII, plus parentheses
  // and a backslash, which have a meaning of their own inside a PDF string.
  for (const std::string& text : {std::string("A-1"), std::string("2024-000123"), std::string(" ~(x)\\y"),
                                  std::string("VELTRANO-0123456789-abcdefghij-XYZ-4242!")}) {
    for (bool captionOff : {false, true}) {
      auto pdf = PDF(text, captionOff, 0, 0);
      ASSERT_TRUE(pdf) << pdf.error().Text();
      pdftest::TempPDF f(*pdf);
      auto [check, rc] = pdftest::Command("qpdf --check " + f.path());
      EXPECT_EQ(rc, 0) << check;
      EXPECT_EQ(pdftest::Scan(*pdf), text + "\n") << text;
      std::string caption = pdftest::Command("pdftotext -raw " + f.path() + " -").first;
      if (captionOff) {
        // Line and page breaks may remain in the output of a page without a caption.
        EXPECT_EQ(caption.find_first_not_of("\n\f "), std::string::npos) << caption;
      } else {
        // pdftotext drops the blank a caption starts with.
        EXPECT_NE(caption.find(text.substr(text.find_first_not_of(' '))), std::string::npos) << caption;
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::documents::code128
