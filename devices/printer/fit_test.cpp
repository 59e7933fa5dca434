/*
 * Tests the keyword parser, the matrix operators and the whole rewrite on small PDFs built in
 * memory. Rewritten files are opened again to compare single objects as text, passed to QpdfCheck,
 * and in one test rendered to count pixels. Expected object numbers follow from the input: new
 * streams take the numbers after its highest, while the page and the tree root keep theirs.
 */
#include "devices/printer/fit.h"

#include <cmath>

#include <gtest/gtest.h>

#include "devices/printer/errors.h"
#include "devices/printer/pdf_testing.h"

namespace veltrano::devices::printer {
namespace {

using testing::ClassicPDF;
using testing::Open;
using testing::PageObjects;
using testing::QpdfCheck;
using testing::Render;
using testing::Written;

// The exact doubles that mediaSize must return for 100 and 150 mm; the tests compare them without
// tolerance.
const double kLabelW = 283.46456692913387;  // 100 mm
const double kLabelH = 425.19685039370074;  // 150 mm

TEST(Media, SelfDescribingKeywords) {
  struct Case {
    std::string keyword;
    std::string name;
    double w;
    double h;
  };
  // The name comes back trimmed but with its letter case kept, even where the size is read without
  // regard to case. Rows with 0, 0 are refused sizes: no underscore or no numbers, a zero or
  // negative side, a third dimension, an unknown unit, and "inf" or an exponent where a plain
  // decimal is needed.
  const Case cases[] = {
      {"iso_a4_210x297mm", "iso_a4_210x297mm", 210, 297},
      {"na_letter_8.5x11in", "na_letter_8.5x11in", 8.5 * 25.4, 11 * 25.4},
      {"  Custom_62X100MM_62x100MM \t", "Custom_62X100MM_62x100MM", 62, 100},
      {"custom_58.76x101.6mm_58.76x101.6mm", "custom_58.76x101.6mm_58.76x101.6mm", 58.76, 101.6},
      {"A4", "A4", 0, 0},
      {"iso_a4", "iso_a4", 0, 0},
      {"_mm", "_mm", 0, 0},
      {"oe_x_10x0mm", "oe_x_10x0mm", 0, 0},
      {"oe_4x6x2in", "oe_4x6x2in", 0, 0},
      {"oe_x_-4x6in", "oe_x_-4x6in", 0, 0},
      {"oe_x_4x6cm", "oe_x_4x6cm", 0, 0},
      {"oe_x_infx6mm", "oe_x_infx6mm", 0, 0},
      {"oe_x_1e999x6mm", "oe_x_1e999x6mm", 0, 0},
      {"", "", 0, 0},
  };
  for (const Case& c : cases) {
    const devices::Media m = ParseMedia(c.keyword);
    EXPECT_EQ(m, (devices::Media{c.name, c.w, c.h})) << c.keyword;
    EXPECT_EQ(selfDescribingSize(c.keyword).present, c.w > 0) << c.keyword;
  }
  const mediaMM label = mediaSize("oe_shipping-label_100x150mm");
  EXPECT_TRUE(label.present);
  EXPECT_EQ(label.width, kLabelW);
  EXPECT_EQ(label.height, kLabelH);
  EXPECT_EQ(mediaSize("oe_x_62x29mm").width, 175.748031496063);
  // Multiplying by the quotient 72.0 / 25.4 gives a different double for 62 mm, so kPointsPerMM
  // cannot be replaced by that expression without failing the line above.
  EXPECT_NE(62 * (72.0 / 25.4), 175.748031496063);
  EXPECT_FALSE(mediaSize("A4").present);
}

TEST(Fit, MatrixOperators) {
  const pdfRect a4{0, 0, 595.276, 841.89};
  EXPECT_EQ(fitMatrixOperator(0, a4, 0.47619014865227877), "q 0.47619 0 0 0.47619 0 0 cm");
  EXPECT_EQ(fitMatrixOperator(90, {0, 0, 612, 792}, 0.35790980672870437), "q 0 -0.35791 0.35791 0 0 219.040802 cm");
  // An offset box of 100 × 200 makes every translation term visible. For 180 degrees the upper
  // right corner (110, 220) lands on the origin: -2 * 110 + 220 = 0 and -2 * 220 + 440 = 0.
  const pdfRect off{10, 20, 110, 220};
  EXPECT_EQ(fitMatrixOperator(0, off, 2), "q 2 0 0 2 -20 -40 cm");
  EXPECT_EQ(fitMatrixOperator(90, off, 2), "q 0 -2 2 0 -40 220 cm");
  EXPECT_EQ(fitMatrixOperator(180, off, 2), "q -2 0 0 -2 220 440 cm");
  EXPECT_EQ(fitMatrixOperator(270, off, 2), "q 0 2 -2 0 440 -20 cm");
  EXPECT_EQ(joinNumbers({0.5, -0.0, 1.0 / 3}), "0.5 0 0.333333");
}

// Folds the result into one string, so a test can compare the output with its input or with an
// error text in the same way.
std::string FitOrError(const std::string& pdf, double w, double h, double floor = 0) {
  auto out = fitPDFToMedia(pdf, w, h, floor);
  return out ? *out : "error: " + out.error().Text();
}

TEST(Fit, SizesAndFloor) {
  const std::string a4 = ClassicPDF(PageObjects({"0 0 m"}, 595.276, 841.89));
  EXPECT_EQ(FitOrError(a4, 0, kLabelH), "error: printer: {0 425.19685039370074} is not a physical page size");
  EXPECT_EQ(FitOrError(a4, std::nan(""), 1), "error: printer: {NaN 1} is not a physical page size");
  EXPECT_EQ(FitOrError(a4, INFINITY, 1), "error: printer: {+Inf 1} is not a physical page size");
  // The scale is 0.47619: a floor of 0.5 refuses it, while 0.47 and 0, which sets no floor, let it
  // pass further down.
  auto refused = fitPDFToMedia(a4, kLabelW, kLabelH, 0.5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrIllegibleFit));
  EXPECT_EQ(refused.error().Text(),
            "printer: fitting this document to the media would shrink it past legibility: 595.276 \u00d7 841.89 onto "
            "283.46456692913387 \u00d7 425.19685039370074 is a factor of 0.47619, and the floor is 0.5");
  EXPECT_TRUE(fitPDFToMedia(a4, kLabelW, kLabelH, 0));
  EXPECT_TRUE(fitPDFToMedia(a4, kLabelW, kLabelH, 0.47));

  // The floor is tested before the already-fits shortcut.
  const std::string exact = ClassicPDF(PageObjects({"0 0 m"}, kLabelW, kLabelH));
  // The page fits at a scale of 1, yet 1.5 refuses it. Searching backwards from position 0 makes
  // rfind a test of the prefix.
  EXPECT_EQ(FitOrError(exact, kLabelW, kLabelH, 1.5).rfind("error: printer: fitting", 0), 0u);

  // The page tree is written inside the catalog, so it has no object number that an update could
  // redefine.
  const std::string direct = ClassicPDF({{1, "<</Pages<</Kids[]>>>>"}});
  auto notIndirect = fitPDFToMedia(direct, kLabelW, kLabelH, 0);
  EXPECT_TRUE(errors::Is(notIndirect.error(), kErrNotRewritablePDF));
  EXPECT_EQ(notIndirect.error().Text(),
            "printer: not a PDF this driver can rewrite: the page tree is not an indirect object");
}

TEST(Fit, AlreadyFittingPagesComeBackUnchanged) {
  // Exactly the media size, also with three pages.
  const std::string exact = ClassicPDF(PageObjects({"0 0 m", "0 0 m", "0 0 m"}, kLabelW, kLabelH));
  EXPECT_EQ(FitOrError(exact, kLabelW, kLabelH), exact);
  // Each side is off by 0.009 points, just inside the tolerance of 0.01.
  const std::string nearly = ClassicPDF(PageObjects({"0 0 m"}, kLabelW + 0.009, kLabelH - 0.009));
  EXPECT_EQ(FitOrError(nearly, kLabelW, kLabelH), nearly);
  // Offset by 0.02 points or rotated: rewritten.
  const std::string offset =
      ClassicPDF({{1, "<</Pages 2 0 R>>"},
                  {2, "<</Kids[3 0 R]>>"},
                  {3, "<</Parent 2 0 R/MediaBox[0.02 0 " + std::to_string(kLabelW + 0.02) + " 425.196850]>>"}});
  EXPECT_NE(FitOrError(offset, kLabelW, kLabelH), offset);
  // The box equals the media, but the page is shown turned, so it has to be rewritten.
  const std::string rotated = ClassicPDF(PageObjects({"0 0 m"}, kLabelW, kLabelH, "/Rotate 90"));
  const std::string out = FitOrError(rotated, kLabelW, kLabelH);
  EXPECT_NE(out, rotated);
  EXPECT_EQ(QpdfCheck(out), "");
}

TEST(Fit, RewritesTheFirstPageOntoTheMedia) {
  // A4 with a blue bar across its bottom 100 points, three pages, the first with a crop box and links.
  const std::string bar = "0 0 1 rg 0 0 595.276 100 re f";
  auto objects = PageObjects({bar, "0 1 0 rg 0 0 50 50 re f", "0 1 0 rg 0 0 50 50 re f"}, 595.276, 841.89,
                             "/CropBox[0 0 500 500]/Annots[]");
  // Replaces the tree root so that it holds resources for the page to inherit; the rewritten page
  // must then carry its own copy.
  objects[1].second =
      "<</Type/Pages/Kids[3 0 R 5 0 R 7 0 R]/Count 3/MediaBox[0 0 595.276 841.89]"
      "/Resources<</ProcSet[/PDF]>>>>";
  const std::string a4 = ClassicPDF(objects);
  const std::string out = FitOrError(a4, kLabelW, kLabelH);
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  // The update is appended, so the original bytes must come first and unchanged.
  EXPECT_EQ(out.substr(0, a4.size()), a4);
  EXPECT_EQ(QpdfCheck(out), "");

  pdfDocument doc = Open(out);
  EXPECT_EQ(*doc.pages(), std::vector<std::int64_t>{3});
  // The original has objects 1 to 8, so the new streams are 9 and 10, on either side of the old
  // content 4. The crop box and the links are gone.
  EXPECT_EQ(Written(*doc.object(3)),
            "<</Type/Page/Parent 2 0 R/Contents[9 0 R 4 0 R 10 0 R]/Resources<</ProcSet[/PDF]>>"
            "/MediaBox[0 0 283.464567 425.19685]/Rotate 0>>");
  EXPECT_EQ(Written(*doc.object(2)),
            "<</Type/Pages/Kids[3 0 R]/Count 1/MediaBox[0 0 595.276 841.89]/Resources<</ProcSet[/PDF]>>>>");
  EXPECT_EQ(Written(*doc.object(9)), "<</Length 28>>\nstream\nq 0.47619 0 0 0.47619 0 0 cm\nendstream");
  EXPECT_EQ(Written(*doc.object(10)), "<</Length 1>>\nstream\nQ\nendstream");

  // The page renders at the media's size with the bar scaled by s at the bottom left.
  const auto pixmap = Render(out);
  EXPECT_EQ(pixmap.width, 284);  // 283.46 × 425.2 points, rounded up to whole pixels
  EXPECT_EQ(pixmap.height, 426);
  const double s = 0.47619014865227877;
  // The bar becomes 283.46 × 47.62 pixels, about 13498 in all. The tolerance is one row of pixels,
  // because its top edge falls inside a pixel.
  const int expected = static_cast<int>(std::lround(595.276 * s * 100 * s));
  EXPECT_NEAR(pixmap.Count(0, 0, 255), expected, pixmap.width);
  // Green is used only on the second and third pages, which must not show up.
  EXPECT_EQ(pixmap.Count(0, 255, 0), 0);
  // Rows count from the top, so the bar at the foot of the page is found near the last row, while
  // row 1 is still white.
  EXPECT_EQ(pixmap.At(1, pixmap.height - 2), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(pixmap.At(1, 1), (std::array<int, 3>{255, 255, 255}));
}

TEST(Fit, ContentsOfEveryForm) {
  // Object 5 is an array of streams that a page can refer to, and object 6 is the highest number,
  // which makes the new streams 7 and 8 in each case.
  const auto page = [](const std::string& contents, const std::string& extra = "") {
    return ClassicPDF({{1, "<</Pages 2 0 R>>"},
                       {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                       {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]" + contents + ">>"},
                       {4, "<</Length 3>>stream\n0 g\nendstream"},
                       {5, "[4 0 R 4 0 R]"},
                       {6, "<</Type/Pages/Kids[3 0 R]>>"}},
                      extra);
  };
  // Covers a single stream, no contents, a direct array, a reference to an array, which must come
  // out flattened, and a number, which is treated like no contents.
  const std::pair<std::string, std::string> cases[] = {
      {"/Contents 4 0 R", "[7 0 R 4 0 R 8 0 R]"},
      {"", "[7 0 R 8 0 R]"},
      {"/Contents[4 0 R 4 0 R]", "[7 0 R 4 0 R 4 0 R 8 0 R]"},
      {"/Contents 5 0 R", "[7 0 R 4 0 R 4 0 R 8 0 R]"},
      {"/Contents 42", "[7 0 R 8 0 R]"},
  };
  for (const auto& [contents, want] : cases) {
    const std::string out = FitOrError(page(contents), kLabelW, kLabelH);
    pdfDocument doc = Open(out);
    auto dict = doc.dictAt(3);
    ASSERT_TRUE(dict) << contents;
    EXPECT_EQ(Written(*dict->Find("Contents")), want) << contents;
    EXPECT_EQ(QpdfCheck(out), "") << contents;
  }
  // Rotate 90 from the tree: the page is turned upright.
  const std::string rotated = ClassicPDF(
      {{1, "<</Pages 2 0 R>>"}, {2, "<</Kids[3 0 R]/Rotate 90>>"}, {3, "<</Parent 2 0 R/MediaBox[0 0 612 792]>>"}});
  pdfDocument doc = Open(FitOrError(rotated, kLabelW, kLabelH));
  // Turned by 90 the page shows 792 × 612, so the scale is 283.46 / 792 = 0.35791 and the last
  // term is 612 times that, 219.04.
  EXPECT_EQ(Written(*doc.object(4)), "<</Length 38>>\nstream\nq 0 -0.35791 0.35791 0 0 219.040802 cm\nendstream");
  // The page's own 0 must win over the 90 that the tree root still holds.
  EXPECT_EQ(*doc.rotation(3), 0);
}

}  // namespace
}  // namespace veltrano::devices::printer
