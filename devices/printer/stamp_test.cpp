/*
 * Builds small PDFs in memory, marks them and reads the results back as written objects, through a
 * qpdf check and as rendered pixels. An update only appends: the input's objects keep their
 * numbers and new ones follow from the next free number. The expected numbers and counts therefore
 * depend on what is written and in which order. The last tests cover the refusals, a page tree
 * beyond the bound and an encrypted document, and the cases where fitting still goes through.
 */
#include "devices/printer/stamp.h"

#include <functional>

#include <gtest/gtest.h>

#include "devices/printer/errors.h"
#include "devices/printer/fit.h"
#include "devices/printer/pdf_testing.h"

namespace veltrano::devices::printer {
namespace {

using testing::ClassicPDF;
using testing::Open;
using testing::PageObjects;
using testing::QpdfCheck;
using testing::Render;
using testing::Written;

// The objects an update appended, by counting headers after the input.
int AppendedObjects(const std::string& input, const std::string& output) {
  int n = 0;
  // Starting at the input's end works because the output begins with the input byte for byte. A
  // page rewritten under its old number counts too.
  for (std::size_t at = output.find(" 0 obj\n", input.size()); at != std::string::npos;
       at = output.find(" 0 obj\n", at + 1)) {
    ++n;
  }
  return n;
}

TEST(Stamp, Operators) {
  // The matrix turns by 30 degrees (cosine 0.866025, sine 0.5) around the box's centre. Td then
  // moves back by half the text's width and half the font size: COPY is 2834 thousandths wide, so
  // 2.834 × 87.642061 / 2 = 124.1888, and 87.642061 / 2 = 43.82103.
  EXPECT_EQ(stampOperators("COPY", 0, 0, 595.276, 841.89),
            "q\n/VTWatermarkAlpha gs\n0.85 0.1 0.15 rg\n0.866025 0.5 -0.5 0.866025 297.638 420.945 cm\n"
            "BT /VTWatermarkFont 87.642061 Tf -124.1888 -43.82103 Td (COPY) Tj ET\nQ");
  // Doubling the box would double the size to about 175, so 96 shows the upper limit.
  EXPECT_NE(stampOperators("COPY", 0, 0, 1190.55, 1683.78).find("/VTWatermarkFont 96 Tf "), std::string::npos);
  // Twenty W of 944 thousandths are 18.88 font sizes wide. At 9.248985 that makes 174.62 points,
  // nine tenths of the box's diagonal of 194.02.
  EXPECT_NE(stampOperators(std::string(20, 'W'), 0, 0, 175.748031496063, 82.20472440944881)
                .find("/VTWatermarkFont 9.248985 Tf -87.310423 -4.624493 Td "),
            std::string::npos);

  // The last code point has no glyph in Helvetica-Bold and checks the fallback of 556.
  const std::pair<char32_t, int> widths[] = {{U' ', 278}, {U'0', 556}, {U'A', 722}, {U'I', 278}, {U'M', 833},
                                             {U'W', 944}, {U'@', 975}, {U'|', 280}, {U'z', 500}, {U'\'', 238},
                                             {U'`', 333}, {U'ß', 611}, {U'€', 556}, {U'Ö', 778}, {U'あ', 556}};
  for (const auto& [r, w] : widths) EXPECT_EQ(helveticaBoldWidth(r), w) << static_cast<std::uint32_t>(r);

  EXPECT_EQ(escapePDFText("A(B)\\C"), "A\\(B\\)\\\\C");
  // ß becomes the single byte DF, while the euro sign, the tab and the stray byte FF, which is not
  // valid UTF-8, each become a question mark. The literal is split after \xDF because the E would
  // be read as another hex digit.
  EXPECT_EQ(escapePDFText("STRAßE €5 \t\xFF"),
            "STRA\xDF"
            "E ?5 ??");
  EXPECT_EQ(escapePDFText("\u2013\u00FF"), "?\xFF");
}

TEST(Stamp, EveryPageKeepsItsResources) {
  // Three pages; the first two share one indirect resource dictionary with a font and a graphics state.
  auto objects = PageObjects({"BT /F1 12 Tf 10 10 Td (one) Tj ET", "0 0 m", "0 0 m"}, 595.276, 841.89);
  // Object n sits at index n - 1, and the pages are objects 3, 5 and 7. The entry goes in before
  // the first >>, which has to be the one that closes the page dictionary.
  objects[2].second.replace(objects[2].second.find(">>"), 2, "/Resources 9 0 R>>");
  objects[4].second.replace(objects[4].second.find(">>"), 2, "/Resources 9 0 R>>");
  objects[6].second.replace(objects[6].second.find(">>"), 2,
                            "/Resources<</Font<</F9 10 0 R>>/ExtGState 11 0 R>>/Rotate 90>>");
  objects.emplace_back(9, "<</Font<</F1 10 0 R>>/ExtGState<</G1<</CA 1>>>>>>");
  objects.emplace_back(10, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  objects.emplace_back(11, "<</G2<</ca 1>>>>");
  const std::string base = ClassicPDF(objects);
  const std::string shared = Written(*Open(base).object(9));

  auto out = stampPDF(base, "  copy ");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->substr(0, base.size()), base);
  // The font and the graphics state once each, plus four objects for each of three pages: three
  // new streams and the rewritten page.
  EXPECT_EQ(AppendedObjects(base, *out), 14);
  EXPECT_EQ(QpdfCheck(*out), "");

  pdfDocument doc = Open(*out);
  EXPECT_EQ(Written(*doc.object(12)), "<</Type/Font/Subtype/Type1/BaseFont/Helvetica-Bold/Encoding/WinAnsiEncoding>>");
  EXPECT_EQ(Written(*doc.object(13)), "<</Type/ExtGState/ca 0.35/CA 0.35>>");
  EXPECT_EQ(Written(*doc.object(9)), shared);
  EXPECT_EQ(Written(*doc.dictAt(3)->Find("Resources")),
            "<</Font<</F1 10 0 R/VTWatermarkFont 12 0 R>>/ExtGState<</G1<</CA 1>>/VTWatermarkAlpha 13 0 R>>>>");
  // The graphics states of object 11 are copied into the page's own dictionary before the new name
  // joins them, so object 11 needs no change.
  EXPECT_EQ(Written(*doc.dictAt(7)->Find("Resources")),
            "<</Font<</F9 10 0 R/VTWatermarkFont 12 0 R>>/ExtGState<</G2<</ca 1>>/VTWatermarkAlpha 13 0 R>>>>");
  // The order is q, the page's own content, Q, overlay. Without the Q before the overlay, a matrix
  // or clip left by the page would move or cut the watermark.
  EXPECT_EQ(Written(*doc.dictAt(3)->Find("Contents")), "[14 0 R 4 0 R 15 0 R 16 0 R]");
  EXPECT_EQ(Written(*doc.dictAt(7)->Find("Contents")), "[20 0 R 8 0 R 21 0 R 22 0 R]");
  // The rotated page is stamped in its unrotated box.
  EXPECT_NE(Written(*doc.object(22)).find("297.638 420.945 cm"), std::string::npos);
  EXPECT_NE(Written(*doc.object(16)).find("(COPY) Tj"), std::string::npos);

  // The watermark is red and translucent at the page centre.
  const auto pixmap = Render(*out);
  // At alpha 0.35 over white a channel is 255 × (0.65 + 0.35 × colour): 0.85 gives 242, 0.1 gives
  // 175 and 0.15 gives 179.
  EXPECT_GT(pixmap.CountIn(pixmap.width / 2 - 60, pixmap.height / 2 - 60, pixmap.width / 2 + 60, pixmap.height / 2 + 60,
                           242, 175, 179),
            500);
  EXPECT_EQ(pixmap.CountIn(0, 0, 60, 60, 242, 175, 179), 0);

  EXPECT_EQ(*stampPDF(base, " \t "), base);
  EXPECT_TRUE(errors::Is(stampPDF("%PDF-1.4 nothing", "x").error(), kErrNotRewritablePDF));
}

// Upper-casing leaves ß as one letter instead of writing SS, and the backslashes keep the
// parentheses from being read as string delimiters.
TEST(Stamp, StampedBytes) {
  const std::string base = ClassicPDF(PageObjects({"0 0 m"}));
  auto out = stampPDF(base, "straße (1) €");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("(STRA\xDF"
                      "E \\(1\\) ?) Tj"),
            std::string::npos);
  EXPECT_EQ(QpdfCheck(*out), "");
}

TEST(Overlay, WrapsEveryPageEvenWithoutContent) {
  const std::string base = ClassicPDF(PageObjects({"0 0 m", "0 0 m"}, 200, 100, "/Resources<</ProcSet[/PDF]>>"));
  std::vector<std::vector<double>> calls;
  auto out = overlayPDF(base, false, [&](double llx, double lly, double w, double h) {
    calls.push_back({llx, lly, w, h});
    return calls.size() == 1 ? std::string("0 0 1 rg 0 0 10 10 re f") : std::string();
  });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(calls, (std::vector<std::vector<double>>{{0, 0, 200, 100}, {0, 0, 200, 100}}));
  // Four objects for each of two pages, with no font or graphics state. Page 3 takes the new
  // numbers 7 to 9, page 5 takes 10 to 12.
  EXPECT_EQ(AppendedObjects(base, *out), 8);
  pdfDocument doc = Open(*out);
  EXPECT_EQ(Written(*doc.object(12)), "<</Length 0>>\nstream\n\nendstream");
  EXPECT_EQ(Written(*doc.dictAt(5)->Find("Contents")), "[10 0 R 6 0 R 11 0 R 12 0 R]");
  EXPECT_EQ(Written(*doc.dictAt(5)->Find("Resources")), "<</ProcSet[/PDF]>>");
  EXPECT_EQ(QpdfCheck(*out), "");
  // The square is 10 by 10 points and the rendering has one pixel per point.
  EXPECT_EQ(Render(*out).Count(0, 0, 255), 100);
}

TEST(Imprint, FormStandsUprightOnTheVisibleBox) {
  struct Case {
    std::string pageExtra;
    std::string bbox;
    std::string matrix;
    std::vector<double> call;
  };
  // The matrix carries the upright form onto the unrotated page. For /Rotate 90 it sends (0, 0) to
  // (595.276, 0), the page's lower right corner, which a clockwise quarter turn brings to the
  // lower left of the display. A crop box counts only where it overlaps the media box: [-50 -60
  // 100 900] is cut to 100 by 841.89, while one wholly outside, or one that is no rectangle,
  // leaves the media box in use.
  const Case cases[] = {
      {"", "[0 0 595.276 841.89]", "[1 0 0 1 0 0]", {0, 0, 595.276, 841.89}},
      {"/Rotate 90", "[0 0 841.89 595.276]", "[0 1 -1 0 595.276 0]", {0, 0, 841.89, 595.276}},
      {"/Rotate 180", "[0 0 595.276 841.89]", "[-1 0 0 -1 595.276 841.89]", {0, 0, 595.276, 841.89}},
      {"/Rotate -90", "[0 0 841.89 595.276]", "[0 -1 1 0 0 841.89]", {0, 0, 841.89, 595.276}},
      {"/CropBox[50 60 250 160]", "[0 0 200 100]", "[1 0 0 1 50 60]", {50, 60, 200, 100}},
      {"/CropBox[-50 -60 100 900]", "[0 0 100 841.89]", "[1 0 0 1 0 0]", {0, 0, 100, 841.89}},
      {"/CropBox[600 0 700 100]", "[0 0 595.276 841.89]", "[1 0 0 1 0 0]", {0, 0, 595.276, 841.89}},
      {"/CropBox 42", "[0 0 595.276 841.89]", "[1 0 0 1 0 0]", {0, 0, 595.276, 841.89}},
  };
  for (const Case& c : cases) {
    const std::string base = ClassicPDF(PageObjects({"0 0 m"}, 595.276, 841.89, c.pageExtra));
    std::vector<double> call;
    auto out = OverlayFirstPageForm(base, [&](double llx, double lly, double w, double h) -> Result<std::string> {
      call = {llx, lly, w, h};
      return std::string("BT /F1 10 Tf 5 5 Td (Imprint) Tj ET");
    });
    ASSERT_TRUE(out) << c.pageExtra << ": " << out.error().Text();
    EXPECT_EQ(call, c.call) << c.pageExtra;
    // Fonts 5 and 6, the form 7, the content streams 8 to 10 and the rewritten page 3.
    EXPECT_EQ(AppendedObjects(base, *out), 7) << c.pageExtra;
    pdfDocument doc = Open(*out);
    EXPECT_EQ(Written(*doc.object(7)),
              "<</Length 35/Type/XObject/Subtype/Form/BBox" + c.bbox + "/Matrix" + c.matrix +
                  "/Resources<</Font<</F1 5 0 R/F2 6 0 R>>>>>>\nstream\nBT /F1 10 Tf 5 5 Td (Imprint) Tj ET\nendstream")
        << c.pageExtra;
    EXPECT_EQ(Written(*doc.object(6)), "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Encoding/WinAnsiEncoding>>");
    EXPECT_EQ(Written(*doc.object(10)), "<</Length 21>>\nstream\nq /VTImprintForm Do Q\nendstream");
    // F1 and F2 are named in the form's own resources, so they cannot clash with a page font
    // called F1.
    EXPECT_EQ(Written(*doc.dictAt(3)->Find("Resources")), "<</XObject<</VTImprintForm 7 0 R>>>>");
    EXPECT_EQ(QpdfCheck(*out), "") << c.pageExtra;
  }

  const std::string base = ClassicPDF(PageObjects({"0 0 m"}));
  EXPECT_EQ(*OverlayFirstPageForm(base, nullptr), base);
  EXPECT_EQ(*OverlayFirstPageForm(
                base, [](double, double, double, double) -> Result<std::string> { return std::string(" \n "); }),
            base);
  const Error layout = errors::New("layout: does not fit");
  auto failed =
      OverlayFirstPageForm(base, [&](double, double, double, double) -> Result<std::string> { return Fail(layout); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), layout);
}

// One page tree node over pages 3 onward, each 200 by 100 points without content.
std::string FlatTree(int pages) {
  std::vector<std::pair<int, std::string>> objects = {{1, "<</Type/Catalog/Pages 2 0 R>>"}};
  std::string kids;
  for (int n = 3; n < 3 + pages; ++n) {
    kids += std::to_string(n) + " 0 R ";
    objects.emplace_back(n, "<</Type/Page/Parent 2 0 R>>");
  }
  // The media box stands on the root, so the pages get their size by inheritance.
  objects.emplace_back(2,
                       "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + "/MediaBox[0 0 200 100]>>");
  return ClassicPDF(objects);
}

// Lets a test compare just the detail of a refusal. The common prefix is cut off by its length, so
// the error text has to begin with it.
std::string DetailOrOK(const Result<std::string>& out) {
  if (out) return "ok";
  EXPECT_TRUE(errors::Is(out.error(), kErrNotRewritablePDF)) << out.error().Text();
  return out.error().Text().substr(std::string("printer: not a PDF this driver can rewrite: ").size());
}

Result<std::string> Overlay(const std::string& pdf) {
  return overlayPDF(pdf, false, [](double, double, double, double) { return std::string("0 0 m"); });
}

TEST(Stamp, PageTreesCutAtTheBoundAreNotMarked) {
  const std::string cut = "the page tree has more than 4096 nodes, so not every page can be marked";
  // 4,095 pages and their root are exactly the nodes visited; 5,000 pages are not all reached.
  const std::string whole = FlatTree(4095);
  const std::string large = FlatTree(5000);
  auto stamped = stampPDF(whole, "copy");
  ASSERT_TRUE(stamped) << stamped.error().Text();
  EXPECT_EQ(Open(*stamped).pages()->size(), 4095u);
  EXPECT_EQ(DetailOrOK(stampPDF(large, "copy")), cut);
  EXPECT_EQ(DetailOrOK(Overlay(large)), cut);

  // Fitting takes the first page only and goes on.
  auto fitted = fitPDFToMedia(large, 50, 100, 0);
  ASSERT_TRUE(fitted) << fitted.error().Text();
  EXPECT_EQ(*Open(*fitted).pages(), std::vector<std::int64_t>{3});
}

TEST(Stamp, EncryptedDocumentsAreNotRewritten) {
  const std::string plain = ClassicPDF(PageObjects({"0 0 1 rg 0 0 10 10 re f"}));
  const std::string encrypted = testing::Qpdf(plain, "--encrypt \"\" owner 128 --use-aes=y --");
  // Makes sure the fixture is encrypted; otherwise the refusals below would have nothing to react
  // to.
  ASSERT_NE(Open(encrypted).trailer.Find("Encrypt"), nullptr);
  const std::pair<std::string, std::function<Result<std::string>(const std::string&)>> rewrites[] = {
      {"fit", [](const std::string& pdf) { return fitPDFToMedia(pdf, 100, 100, 0); }},
      {"stamp", [](const std::string& pdf) { return stampPDF(pdf, "copy"); }},
      {"overlay", Overlay},
      {"imprint",
       [](const std::string& pdf) {
         return OverlayFirstPageForm(
             pdf, [](double, double, double, double) -> Result<std::string> { return std::string("0 0 m"); });
       }},
  };
  for (const auto& [name, rewrite] : rewrites) {
    // The same rewrite has to succeed on the plain file, which ties the refusal to the encryption.
    EXPECT_EQ(DetailOrOK(rewrite(plain)), "ok") << name;
    EXPECT_EQ(DetailOrOK(rewrite(encrypted)), "the document is encrypted, and what a rewrite adds would not decrypt")
        << name;
  }
  // A fitting that changes nothing needs no rewrite.
  EXPECT_EQ(DetailOrOK(fitPDFToMedia(encrypted, 595, 842, 0)), "ok");
}

}  // namespace
}  // namespace veltrano::devices::printer
