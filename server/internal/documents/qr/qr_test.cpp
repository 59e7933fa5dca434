/*
 * Checks the encoder at its limits and then the whole path to a page by scanning the rendered
 * symbol. The first test needs only the library; the second skips without the PDF tools and the
 * scanner.
 */
#include "server/internal/documents/qr/qr.h"

#include <gtest/gtest.h>

#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::qr {
namespace {

// 8-bit capacity of version 6 at level M.
constexpr std::size_t kLargestBytes = 106;

TEST(QR, EncodesTheSmallestSymbolUpToVersionSix) {
  auto small = Encode("VELTRANO:ORDER:A-1");
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Version, 1);
  // A side has 17 + 4 × version modules: 21 for version 1 and 41 for version 6.
  EXPECT_EQ(small->Size, 21);
  EXPECT_EQ(small->Dark.size(), 21U * 21U);
  // The finder pattern's corner is dark, the module beside its ring light.
  EXPECT_TRUE(small->At(0, 0));
  EXPECT_FALSE(small->At(1, 1));

  auto largest = Encode(std::string(kLargestBytes, 'x'));
  ASSERT_TRUE(largest) << largest.error().Text();
  EXPECT_EQ(largest->Version, 6);
  EXPECT_EQ(largest->Size, 41);

  // One byte over the limit and 200 bytes still make a symbol, only of too high a version, while
  // 8000 bytes fit no QR version. Both ways must end in the same error, also through PDF.
  for (const std::string& payload :
       {std::string(kLargestBytes + 1, 'x'), std::string(200, 'x'), std::string(8000, 'x')}) {
    auto got = Encode(payload);
    ASSERT_FALSE(got) << payload.size();
    EXPECT_TRUE(errors::Is(got.error(), ErrPayloadTooLong));
    EXPECT_EQ(got.error().Text(), "qr: payload too long for QR versions 1 to 6");
    EXPECT_FALSE(PDF(payload, 0, ""));
  }
  EXPECT_EQ(Encode("").error().Text(), "qr: empty payload");
}

TEST(QR, RenderedPagesScanBackToTheirPayload) {
  if (!pdftest::HaveTools() || !pdftest::HaveScanner()) {
    GTEST_SKIP() << "poppler-utils, qpdf and zbar-tools are missing (scripts/setup installs them)";
  }
  struct Case {
    std::string payload, caption, flags;
  };
  for (const Case& c : std::vector<Case>{
           {"VELTRANO:ORDER:A-1", "Auftrag A-1", ""},
           {"Mixed Case kept: aBc", "", ""},
           {std::string(kLargestBytes, 'q'), "", ""},
           {std::string("A\0B", 3), "", "-Sbinary"},
       }) {
    auto pdf = PDF(c.payload, 0, c.caption);
    ASSERT_TRUE(pdf) << pdf.error().Text();
    pdftest::TempPDF f(*pdf);
    auto [check, rc] = pdftest::Command("qpdf --check " + f.path());
    EXPECT_EQ(rc, 0) << check;
    std::string scanned = pdftest::Scan(*pdf, c.flags);
    // The scanner ends a text result with a newline. For the binary case only the leading bytes
    // are compared, so whatever follows the payload does not matter.
    if (c.flags.empty()) {
      EXPECT_EQ(scanned, c.payload + "\n");
    } else {
      EXPECT_EQ(scanned.substr(0, c.payload.size()), c.payload) << scanned.size();
    }
    // The caption is real text on the page, so it is read back separately from the symbol.
    if (!c.caption.empty()) {
      EXPECT_NE(pdftest::Command("pdftotext " + f.path() + " -").first.find(c.caption), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace veltrano::documents::qr
