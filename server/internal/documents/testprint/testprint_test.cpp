/*
 * Checks the test pages from the outside: paper size from the PDF's information, texts from its
 * content. Types that have a page are compared with their expected size and wording, and the
 * others must fail with their number in the message.
 */
#include "server/internal/documents/testprint/testprint.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::testprint {
namespace {

TEST(TestPrint, EachCanonicalTypeOnItsPaper) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  const time::Time now = time::Date(2026, 3, 1, 9, 30);
  struct Case {
    Type type;
    shelflife::Period shelf;
    std::string size;
    std::vector<std::string> want;
  };
  // The sizes are in points and the wanted texts in millimetres, so each pair also checks the
  // conversion: 166.56 points are 58,8 mm. The third label has an invalid period of 13 months and
  // must show 56 days.
  const std::vector<Case> cases{
      {kLabel, {8, "weeks"}, "288 x 166.56 pts", {"Etikett (label)", "Haltbarkeit: 8 Wochen", "101,6 × 58,8 mm"}},
      {kLabel, {1, "months"}, "288 x 166.56 pts", {"Haltbarkeit: 1 Monat"}},
      {kLabel, {13, "months"}, "288 x 166.56 pts", {"Haltbarkeit: 56 Tage"}},
      {kOrderDetailsLabel, {}, "288 x 166.56 pts", {"Bestelldetails-Etikett (order-details-label)"}},
      {kProtocol, {}, "595.28 x 841.89 pts (A4)", {"Abfüllprotokoll (protocol)", "210,0 × 297,0 mm"}},
      {kPrescription, {}, "595.28 x 841.89 pts (A4)", {"Rezept (prescription)"}},
      {kInvoice, {}, "595.28 x 841.89 pts (A4)", {"Rechnung (invoice)"}},
      {kOrderConfirmation, {}, "595.28 x 841.89 pts (A4)", {"Bestellbestätigung (order-confirmation)"}},
      {kShippingLabel, {}, "283.465 x 425.197 pts", {"Versandetikett (shipping-label)", "100,0 × 150,0 mm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.String());
    auto pdf = ForType(c.type, now, c.shelf);
    ASSERT_TRUE(pdf) << pdf.error().Text();
    const pdftest::Reading read = pdftest::Read(*pdf);
    EXPECT_TRUE(read.Valid) << read.Check;
    EXPECT_NE(pdftest::Squeezed(read.Info).find("Page size: " + c.size), std::string::npos) << read.Info;
    const std::string text = pdftest::Squeezed(read.Text);
    for (std::string want : c.want) EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
    EXPECT_NE(text.find("Testdruck"), std::string::npos);
    EXPECT_NE(text.find("Erstellt am 01.03.2026 09:30 UTC"), std::string::npos) << text;
    // Compares two truth values, so the shelf life must appear on the label and must be absent
    // from the other pages, the order details label included.
    EXPECT_EQ(text.find("Haltbarkeit") != std::string::npos, c.type == kLabel);
  }
}

TEST(TestPrint, OtherTypesHaveNoTestPage) {
  // Zero, numbers next to the supported ones, and one far outside. The zero time does no harm, as
  // the type is refused before the time is read.
  for (std::uint8_t n : {0, 6, 7, 8, 9, 200}) {
    auto pdf = ForType(Type(n), time::Time{}, {});
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().Text(), Sprintf("testprint: no test page for document type %d", n));
  }
}

}  // namespace
}  // namespace veltrano::documents::testprint
