/*
 * Renders order-details labels, plug-in labels and the prescription imprint from small fixtures
 * and checks what comes out. Where the printed result matters, the text is read back from the PDF
 * and the symbol is scanned, and those tests skip when the external tools are missing. Tests of
 * refusals look at the returned error, mostly for ErrBreaksRules. The imprint yields only drawing
 * operators, so onSheet first wraps them in a one-page PDF that the same readers can open.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/documents/label/label_testing.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/documents/qr/qr.h"

namespace veltrano::documents::label {
namespace {

using labellayout::Block;
using labellayout::Layout;
using labeltest::ScanPage;
using labeltest::Text;

// The second value, the official name, is empty on purpose: the imprint test expects its template
// fallback to print.
Pharmacy pharmacy() { return {"Löwen-Apotheke", "", "Hauptstraße 1", "10115 Berlin", "Tel. 030 1234567", "LÖWEN"}; }

// Items carry two-digit numbers so that a search for "Position 01" cannot also hit "Position 10",
// as "Position 1" would.
OrderDetails order(std::string delivery, int items) {
  OrderDetails d;
  d.Pharmacy = pharmacy();
  d.OrderNumber = "1001";
  d.CustomerName = "Jörg Weiß";
  d.Delivery = std::move(delivery);
  for (int i = 1; i <= items; ++i) d.Items.push_back(Sprintf("1 × Position %02d 10,00 g", i));
  d.CustomerNote = "Bitte beim Nachbarn Müller abgeben";
  return d;
}

// Long values may wrap on the label, so line breaks become blanks before a whole phrase is
// searched for.
std::string flat(const std::string& pdf) {
  std::string t = Text(pdf, false);
  std::ranges::replace(t, '\n', ' ');
  return t;
}

TEST(OrderDetails, PrintsEveryValueAndSaysHowManyItemsAreLeftOut) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  // With 40 items the label has room for seven and one closing line, "… und 33 weitere
  // Positionen". The empty delivery shows that a missing value does not stop the label.
  struct Case {
    std::string delivery;
    int items;
    int shown;  // item lines printed; the rest are counted
  } cases[] = {{"Abholung in der Apotheke", 3, 3}, {"Versand mit DHL", 40, 7}, {"", 1, 1}};
  for (const Case& c : cases) {
    auto pdf = OrderDetailsLabel(order(c.delivery, c.items));
    ASSERT_TRUE(pdf.has_value()) << c.items << ": " << pdf.error().Text();
    EXPECT_TRUE(labeltest::Valid(*pdf));
    // The barcode holds the bare number, without the "Auftrag: " printed in the text.
    EXPECT_EQ(ScanPage(*pdf, 1), "1001\n");
    const std::string text = flat(*pdf);
    for (const std::string& want : {std::string("Jörg Weiß"), std::string("Auftrag: 1001"),
                                    std::string("Bitte beim Nachbarn Müller abgeben"), std::string("Löwen-Apotheke")}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " missing in " << text;
    }
    if (!c.delivery.empty()) {
      EXPECT_NE(text.find(c.delivery), std::string::npos) << text;
    }
    for (int i = 1; i <= c.items; ++i) {
      const bool found = text.find(Sprintf("Position %02d", i)) != std::string::npos;
      // Checked in both directions: items up to the limit must be there, and later ones must not
      // be.
      EXPECT_EQ(found, i <= c.shown) << i;
    }
    const std::string rest = Sprintf("… und %d weitere Positionen", c.items - c.shown);
    // The counting line may appear only when something was left out; with 3 of 3 shown, "… und 0
    // weitere Positionen" would be an error.
    EXPECT_EQ(text.find(rest) != std::string::npos, c.items > c.shown) << text;
  }
}

// This is the same standard layout and the same 40 items that OrderDetailsLabel shortens, but a
// layout passed in by the caller gets a refusal instead of a counting line.
TEST(OrderDetails, DesignedLayoutRefusesItemsThatDoNotFit) {
  const Layout designed = labellayout::Standard("order-details");
  auto few = OrderDetailsLabelWith(designed, order("Versand", 3));
  EXPECT_TRUE(few.has_value()) << few.error().Text();
  auto many = OrderDetailsLabelWith(designed, order("Versand", 40));
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(errors::Is(many.error(), ErrBreaksRules)) << many.error().Text();
  // A valid layout of another kind is refused by the kind comparison, before anything is drawn.
  auto wrongKind = OrderDetailsLabelWith(labellayout::Standard("patient"), order("Versand", 3));
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_TRUE(errors::Is(wrongKind.error(), ErrBreaksRules));
}

TEST(Plugin, DrawsTitleFieldsAndTheCodeVerbatimOrRefuses) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  const std::vector<PluginField> three{{"Fach", "12"}, {"Code", "4711"}, {"Bis", "30.12.2026"}};
  // The codes cover lower case, a trailing blank and blanks alone, none of which may be trimmed or
  // changed. Five fields with an empty code pin the order of the checks: the missing code is
  // reported first.
  struct Case {
    std::vector<PluginField> fields;
    std::string code;
    std::string err;  // empty: prints
  } cases[] = {
      {{}, "PT:ABC-123", ""},
      {three, "pt:abc-123 ", ""},
      {three, "   ", ""},
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}, "X", "label: a plugin's label holds at most 3 fields, not 4"},
      {three, "", "label: a plugin's label states no code"},
      {std::vector<PluginField>(5), "", "label: a plugin's label states no code"},
  };
  for (const Case& c : cases) {
    auto pdf = Plugin("Abholfach 12", c.fields, c.code);
    if (!c.err.empty()) {
      ASSERT_FALSE(pdf.has_value()) << c.code;
      EXPECT_EQ(pdf.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(pdf.has_value()) << c.code << ": " << pdf.error().Text();
    EXPECT_TRUE(labeltest::Valid(*pdf));
    const std::string text = Text(*pdf);
    EXPECT_NE(text.find("Abholfach 12"), std::string::npos) << text;
    for (const PluginField& f : c.fields) {
      EXPECT_NE(text.find(f.Caption + ": " + f.Value), std::string::npos) << text;
    }
    if (c.code.find_first_not_of(' ') == std::string::npos) continue;  // zbar gives no blank symbol back
    // Comparing with the untouched code proves that the trailing blank of "pt:abc-123 " survives
    // encoding.
    EXPECT_EQ(ScanPage(*pdf, 1), c.code + "\n");
  }
  // The QR encoder's own error has to stay recognisable through the label's wrapping, so that
  // callers can tell an overlong code from a broken layout.
  auto tooLong = Plugin("T", {}, std::string(300, 'A'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(errors::Is(tooLong.error(), qr::ErrPayloadTooLong)) << tooLong.error().Text();
}

TEST(Plugin, GivenLayoutMustBeOfAPluginKind) {
  // A plug-in kind other than the one Plugin uses is accepted as well.
  Layout own = labellayout::Standard(labellayout::PluginKind("pickup-terminal", "terminal-label"));
  EXPECT_TRUE(pluginWith(own, "T", {}, "C").has_value());
  Layout other = labellayout::Standard("stock");
  auto refused = pluginWith(other, "T", {}, "C");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrBreaksRules));
  // The kind still matches, so this refusal comes from the layout rules: a block must have a
  // width.
  own.Blocks.front().Width = 0;
  auto broken = pluginWith(own, "T", {}, "C");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(errors::Is(broken.error(), ErrBreaksRules));
}

// A5 in points: 148 mm / 25.4 * 72 = 419.53 and 210 mm / 25.4 * 72 = 595.28.
constexpr double kA5Width = 419.53;
constexpr double kA5Height = 595.28;

// Adds one unbound text block, which is filled from Variables, not Lines. Its two fallbacks use
// single and double quotes, so both spellings are exercised.
Layout imprintLayout() {
  Layout l = labellayout::Standard("prescription");
  l.Blocks.push_back({"vars", "text", 20, 80, 380, 60, "",
                      "{{pharmacyName}} | {{pharmacyOfficialName ?? 'kein Inhaber'}} | {{pharmacyStreet}} | "
                      "{{pharmacyCity}} | {{pharmacyPhone}} | {{orderNumber}} | {{customerName}} | "
                      "{{ orderTotal ?? \"offen\" }}",
                      8, false, "left"});
  return l;
}

ImprintValues imprintValues() {
  ImprintValues v;
  v.Pharmacy = pharmacy();
  v.OrderNumber = "1001";
  // Parentheses and backslashes delimit and escape PDF strings, so this name prints whole only if
  // it is escaped.
  v.CustomerName = "Jörg (Weiß) \\ Test";
  v.Total = 1234.56;
  v.TotalKnown = true;
  return v;
}

// Sets grey before the imprint and prints text after it, as a stamped page would, so the operators
// must work in the middle of other content and leave it intact.
std::string onSheet(const Imprint& imprint) {
  return pdfwriter::AssembleSinglePage(pdfwriter::MediaBoxOf(kA5Width, kA5Height), pdfwriter::FontResources(),
                                       "0.5 g\n" + imprint.Operators + "BT /F2 10 Tf 20 20 Td (after) Tj ET\n");
}

TEST(Imprint, PlacesEveryBindingAndVariableOnTheSheet) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  auto imprint = PrescriptionImprintOps(imprintLayout(), kA5Width, kA5Height, imprintValues());
  ASSERT_TRUE(imprint.has_value()) << imprint.error().Text();
  EXPECT_TRUE(imprint->Outside.empty());
  // A grey page around it leaves the imprint black.
  EXPECT_TRUE(imprint->Operators.starts_with("q\n0 g\n"));
  EXPECT_TRUE(imprint->Operators.ends_with("0 g\n0 G\nQ\n"));
  const std::string pdf = onSheet(*imprint);
  pdftest::TempPDF f(pdf);
  EXPECT_EQ(pdftest::Command("qpdf --check " + f.path()).second, 0);
  const std::string text = flat(pdf);
  for (const char* want : {"Gesamtbetrag: 1.234,56 €", "Bestellung 1001", "Jörg (Weiß) \\ Test",
                           "Löwen-Apotheke | kein Inhaber | Hauptstraße 1 | 10115 Berlin | Tel. 030 1234567 | 1001 | "
                           "Jörg (Weiß) \\ Test | "
                           "1.234,56 €"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing in " << text;
  }
  EXPECT_EQ(ScanPage(pdf, 1), "1001\n");

  ImprintValues unknown = imprintValues();
  // Total still holds 1234.56, so this shows that the flag alone keeps the amount off the sheet
  // and brings up "offen".
  unknown.TotalKnown = false;
  auto open = PrescriptionImprintOps(imprintLayout(), kA5Width, kA5Height, unknown);
  ASSERT_TRUE(open.has_value());
  const std::string openText = flat(onSheet(*open));
  EXPECT_EQ(openText.find("Gesamtbetrag"), std::string::npos) << openText;
  EXPECT_NE(openText.find("| offen"), std::string::npos) << openText;
}

TEST(Imprint, BlocksBeyondTheSheetAreNamedAndBrokenLayoutsRefused) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  Layout wide = imprintLayout();
  // The layout is widened so that X = 600 is valid within it yet lies beyond the 419.53 pt sheet.
  // The block is then skipped and named, not refused.
  wide.WidthPt = 1000;
  for (Block& b : wide.Blocks) {
    if (b.ID == "order-total") b.X = 600;
  }
  auto imprint = PrescriptionImprintOps(wide, kA5Width, kA5Height, imprintValues());
  ASSERT_TRUE(imprint.has_value()) << imprint.error().Text();
  EXPECT_EQ(imprint->Outside, std::vector<std::string>{"order-total"});
  const std::string text = flat(onSheet(*imprint));
  EXPECT_EQ(text.find("Gesamtbetrag"), std::string::npos);
  EXPECT_NE(text.find("Bestellung 1001"), std::string::npos) << text;

  Layout far = imprintLayout();
  // Here the block breaks the layout's own rules, so Check refuses the whole imprint instead of
  // listing the block in Outside.
  far.Blocks.front().X = 2000;
  for (const Layout& l : {far, labellayout::Standard("patient")}) {
    auto refused = PrescriptionImprintOps(l, kA5Width, kA5Height, imprintValues());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(errors::Is(refused.error(), ErrBreaksRules)) << refused.error().Text();
  }
}

}  // namespace
}  // namespace veltrano::documents::label
