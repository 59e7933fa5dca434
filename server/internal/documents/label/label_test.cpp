/*
 * Builds pharmacies, patients, stock batches and logos in memory, passes them through the label
 * functions and checks what comes out, mostly by handing the PDF to outside programs. Fixture
 * functions fill a plain record, a test changes the fields it is about, and the render call
 * returns either PDF bytes or an error. Text is read back with pdftotext and symbols with a
 * barcode scanner, so a label counts as right when a reader can use it; a few checks search the
 * raw PDF bytes for drawing operators. Tests that need those programs skip themselves when one is
 * missing, while the tests of values, module widths and refusals run without them.
 */
#include "server/internal/documents/label/label.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/label/label_testing.h"

namespace veltrano::documents::label {
namespace {

using labellayout::Layout;
using labeltest::PageCount;
using labeltest::PageSize;
using labeltest::ScanPage;
using labeltest::SizeBefore;
using labeltest::Text;

// The wordmark is in capitals so that a case-sensitive search for it cannot match the pharmacy's
// name, which tells a drawn wordmark from the address lines.
Pharmacy pharmacy() {
  return {"Löwen-Apotheke",   "Löwen-Apotheke, Inh. Dr. Anna Muster e.K.",
          "Hauptstraße 1",    "10115 Berlin",
          "Tel. 030 1234567", "LÖWEN"};
}

time::Zone berlin() {
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function; the
  // UTC fallback keeps a missing zone from dereferencing an empty result.
  auto z = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(z.has_value());
  return z ? *z : time::Zone::UTC();
}

// THC, CBD and ProducedAt stay unset, so a label made from this record takes its contents from
// "22/1" in the product name and its date from the print time, unless a test sets them.
PatientLabel patient(std::string order, std::string name) {
  PatientLabel l;
  l.CustomerName = std::move(name);
  l.ProductName = "Bedrocan Cannabisblüten 22/1";
  l.AmountGrams = 10;
  // Eight weeks are 56 days: produced on 2 March gives use by 27 April, and 10 May gives 5 July,
  // the dates the tests below expect.
  l.ShelfLife = {8, "weeks"};
  l.OrderNumber = std::move(order);
  l.Kind = 1;
  l.Pharmacy = pharmacy();
  return l;
}

BatchLabel stock() {
  BatchLabel b;
  b.Kind = inventory::Kind::kFlower;
  b.BatchNumber = "D-2026-0042";
  b.ProductName = "Pedanios Cannabisblüten 22/1";
  b.FillGrams = 10;
  b.TotalGrams = 500;
  b.PackageCount = 50;
  // Both times are mid-morning and are read at their own offset, so no zone is passed along and
  // the printed dates are the ones written here.
  b.ProducedAt = time::Date(2026, 3, 2, 9);
  b.UsableUntil = time::Date(2026, 9, 2, 9);
  b.Pharmacy = pharmacy();
  return b;
}

// Makes a flat image with three colour bytes per pixel. With alpha it adds one fully opaque byte
// per pixel; otherwise Alpha stays empty, which stands for an image without transparency.
Logo logo(int w, int h, bool alpha) {
  auto img = std::make_shared<pngdecode::Image>();
  img->Width = w;
  img->Height = h;
  img->RGB.assign(static_cast<std::size_t>(w) * h * 3, '\x20');
  if (alpha) img->Alpha.assign(static_cast<std::size_t>(w) * h, '\xff');
  return img;
}

// THC and CBD are decided separately: a stated "24 %" replaces the 22 of "22/1" while CBD still
// comes from the name. Numbers keep their comma or point as written, stated texts are trimmed,
// "<1%" is not taken as a value, and "Packung1/3" shows that a pair stuck to a word is not read as
// contents.
TEST(Content, StatedTextsWinThenTheNameThenAQuestionMark) {
  struct Case {
    std::string name, thc, cbd, wantTHC, wantCBD;
  } cases[] = {
      {"Sorte Nord 22/1", "24 %", "", "24 %", "1 %"},
      {"Sorte Nord 22/1", "", "", "22 %", "1 %"},
      {"Blüten THC 22,5% CBD <1%", "", "", "22,5 %", "?"},
      {"Extrakt THC: 10.5 % CBD 0,2%", "", "", "10.5 %", "0,2 %"},
      {"Flos", "", "", "?", "?"},
      {"Sorte 22,5/0,5 ", "", " 1 % ", "22,5 %", "1 %"},
      {"Packung1/3", "", "", "?", "?"},
  };
  for (const Case& c : cases) {
    auto [thc, cbd] = Content(c.name, c.thc, c.cbd);
    EXPECT_EQ(thc, c.wantTHC) << c.name;
    EXPECT_EQ(cbd, c.wantCBD) << c.name;
  }
}

TEST(Patients, OnePageEachWithItsBarcodeNamesAndDates) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  // 23:30 UTC is already the next day in Berlin.
  const time::Time printed = time::Date(2026, 3, 1, 23, 30);
  // Only the first label carries a barcode, so an empty scan of page 2 proves that NoBarcode works
  // per label and that the first symbol does not repeat.
  PatientLabel second = patient("1002", "Erika Mustermann");
  second.NoBarcode = true;
  auto pdf = Patients({patient("1001", "Jörg Weiß"), second}, printed, berlin());
  ASSERT_TRUE(pdf.has_value()) << pdf.error().Text();
  EXPECT_TRUE(labeltest::Valid(*pdf));
  const Layout standard = labellayout::Standard("patient");
  EXPECT_EQ(PageCount(*pdf), 2);
  EXPECT_EQ(PageSize(*pdf), labeltest::SizeText(standard.WidthPt, standard.HeightPt));
  // The scanner ends a symbol with a line break, hence the "\n"; comparing the whole output also
  // rules out a second symbol on the page.
  EXPECT_EQ(ScanPage(*pdf, 1), "1001\n");
  EXPECT_EQ(ScanPage(*pdf, 2), "");
  const std::string text = Text(*pdf);
  for (const char* want : {"Jörg Weiß", "Erika Mustermann", "Bedrocan Cannabisblüten 22/1", "THC: 22 %", "CBD: 1 %",
                           "10,00 g", "Hergestellt: 02.03.2026", "Verwendbar bis: 27.04.2026", "Zur Inhalation",
                           "Auftrag: 1001", "Auftrag: 1002", "Löwen-Apotheke", "Hauptstraße 1", "10115 Berlin"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing in:\n" << text;
  }
  // Pages follow the order of the labels passed in.
  EXPECT_LT(text.find("Jörg Weiß"), text.find("Erika Mustermann"));
}

TEST(Patients, LabelValuesFollowTheRecord) {
  PatientLabel l = patient("A-7", "Jörg Weiß");
  // This lies months after the print time given below, so the expected dates show that the
  // record's own production time wins over the time of printing.
  l.ProducedAt = time::Date(2026, 5, 10, 8);
  l.Kind = 2;
  l.Route = RouteOfAdministration::kTakenByMouth;
  l.THC = "10 mg/ml";
  l.PackageMarking = "Packung 2/3";
  l.AmountGrams = 12.5;
  Values v = PatientValues(time::Date(2026, 1, 1), berlin(), l);
  // The contains check comes first because operator[] would insert an empty list for an unknown
  // binding, and front() on an empty list is undefined.
  auto line = [&](const std::string& b) { return v.Lines.contains(b) ? v.Lines[b].front() : "<none>"; };
  EXPECT_EQ(line("label.produced-at"), "Hergestellt: 10.05.2026");
  EXPECT_EQ(line("label.use-by"), "Verwendbar bis: 05.07.2026");
  EXPECT_EQ(line("product.kind"), "Cannabisextrakt");
  EXPECT_EQ(line("product.route"), "Zum Einnehmen");
  EXPECT_EQ(line("product.thc"), "THC: 10 mg/ml");
  EXPECT_EQ(line("product.amount"), "12,50 g");
  EXPECT_EQ(line("label.package"), "Packung 2/3");
  EXPECT_EQ(line("logo"), "LÖWEN");
  EXPECT_EQ(v.Barcodes["order.barcode"], "A-7");
  EXPECT_EQ(v.Variables["pharmacyCity"], "10115 Berlin");
}

Layout designedPatient() { return labeltest::DesignedPatient(); }

TEST(Patients, DesignedLayoutWrapsShrinksOrRefusesAndTheStandardStillPrints) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  ASSERT_TRUE(labellayout::ValidateStored(designedPatient()).empty());
  std::string longName;
  while (longName.size() < 200) longName += "Cannabisblüten Sorte Nord ";
  longName.resize(200);
  struct Case {
    std::string name;
    bool fits;
    // A positive size must be met exactly; 0 on a name that fits means it has to shrink below 9 pt
    // but not under 6 pt.
    double size;  // of the product name
    int lines;
  } cases[] = {
      {"Bedrocan Cannabisblüten unzerkleinert Sorte Nord", true, 9, 2},
      {"Bedrocan Cannabisblüten unzerkleinert Sorte Nord, Charge 2026-03 aus kanadischem Anbau", true, 0, 2},
      {longName, false, 0, 0},
  };
  for (const Case& c : cases) {
    PatientLabel l = patient("1001", "Jörg Weiß");
    l.ProductName = c.name;
    // A designed layout does not fall back by itself: the function returns the error and the
    // caller decides.
    auto pdf = patientPages(designedPatient(), {l}, time::Date(2026, 3, 2), berlin());
    if (!c.fits) {
      ASSERT_FALSE(pdf.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(pdf.error(), ErrBreaksRules)) << pdf.error().Text();
      // The message has to carry both the block's id and its binding, which differ only in the
      // hyphen and the dot, so that a user can find the block that is too small.
      EXPECT_NE(pdf.error().Text().find("\"product-name\""), std::string::npos) << pdf.error().Text();
      EXPECT_NE(pdf.error().Text().find("\"product.name\""), std::string::npos) << pdf.error().Text();
      // The same record then goes through the standard layout, which is the fallback a caller is
      // meant to take after ErrBreaksRules.
      auto standard = Patients({l}, time::Date(2026, 3, 2), berlin());
      ASSERT_TRUE(standard.has_value()) << standard.error().Text();
      std::string flat = Text(*standard, false);
      // Wrapping may break inside a long word, so line breaks are removed before the search; a
      // word split over two lines is whole again and any lost letter shows up.
      std::erase(flat, '\n');
      for (std::string_view word : text::Fields(c.name)) {
        EXPECT_NE(flat.find(word), std::string::npos) << word;
      }
      // The result holds an error here, so the checks on the PDF below must not be reached.
      continue;
    }
    ASSERT_TRUE(pdf.has_value()) << c.name << ": " << pdf.error().Text();
    EXPECT_TRUE(labeltest::Valid(*pdf));
    // A PDF string opens with a parenthesis, so this finds the operator that shows the product
    // name. If it were missing, SizeBefore would give -1 and fail both kinds of size check.
    const std::string firstWord = "(Bedrocan";
    const double size = SizeBefore(*pdf, firstWord);
    if (c.size > 0) {
      EXPECT_EQ(size, c.size) << c.name;
    } else {
      EXPECT_LT(size, 9) << c.name;
      EXPECT_GE(size, 6) << c.name;
    }
    std::string flat = Text(*pdf, false);
    std::erase(flat, '\n');
    for (std::string_view word : text::Fields(c.name)) EXPECT_NE(flat.find(word), std::string::npos) << word;
  }
}

TEST(Patients, BadInputGivesAnErrorAndNoDocument) {
  std::string huge(2000, 'x');
  // Blanks at 10, 21, 32 and so on make words of ten letters, so the text can wrap and is refused
  // for its amount, not for one unbreakable word.
  for (std::size_t i = 10; i < huge.size(); i += 11) huge[i] = ' ';
  PatientLabel tooLong = patient("1001", "Jörg Weiß");
  tooLong.ProductName = huge;
  auto pdf = Patients({tooLong}, time::Date(2026, 3, 2), berlin());
  ASSERT_FALSE(pdf.has_value());
  EXPECT_TRUE(errors::Is(pdf.error(), ErrBreaksRules));

  // The accent is outside what the barcode can encode. The error is looked up by type, so callers
  // can tell a bad order number from a text that does not fit.
  auto accent = Patients({patient("A-é1", "Jörg Weiß")}, time::Date(2026, 3, 2), berlin());
  ASSERT_FALSE(accent.has_value());
  EXPECT_TRUE(errors::As<code128::UnsupportedCharacterError>(accent.error()) != nullptr) << accent.error().Text();

  // An empty list is an error rather than a document without pages.
  EXPECT_FALSE(Patients({}, time::Date(2026, 3, 2), berlin()).has_value());
  Layout stockLayout = labellayout::Standard("stock");
  auto wrongKind = patientPages(stockLayout, {patient("1", "A")}, time::Date(2026, 3, 2), berlin());
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_TRUE(errors::Is(wrongKind.error(), ErrBreaksRules));
}

TEST(Patients, BarcodeModuleWidthIsCappedAt19PointsAndNeverBelowTwoDots) {
  auto m = BarcodeModuleWidth("1");
  ASSERT_TRUE(m.has_value());
  // The block offers 92 pt, and 20 modules are kept for the quiet zones. One digit takes 46
  // modules (start, digit, check, stop), so 92 / 66 is about 1.39 pt and stays under the cap.
  EXPECT_DOUBLE_EQ(*m, std::min(1.9, 92.0 / (*code128::WidthModules("1") + 20)));
  auto medium = BarcodeModuleWidth("2024-AB-1");
  ASSERT_TRUE(medium.has_value());
  // Two dots at 203 dpi are 2 × 72 / 203, about 0.71 pt, which here overrides the width the block
  // would allow.
  EXPECT_DOUBLE_EQ(*medium, 144.0 / 203) << "0.6 pt would be 1.7 dots at 203 dpi";
  // At 300 dpi two dots are 0.48 pt, so the 0.6 pt that fill the block are wide enough and are
  // used unchanged.
  EXPECT_DOUBLE_EQ(*BarcodeModuleWidth("2024-AB-1", 300), 92.0 / (*code128::WidthModules("2024-AB-1") + 20));
  auto longer = BarcodeModuleWidth("DEMO-ORDER-003-[TEST]");
  ASSERT_TRUE(longer.has_value());
  EXPECT_DOUBLE_EQ(*longer, 144.0 / 203) << "0.25 mm";
  // 21 characters would need about 0.32 pt a module to fit. The floor of 0.48 pt is returned all
  // the same, so a caller has to compare the resulting width with the block.
  EXPECT_DOUBLE_EQ(*BarcodeModuleWidth("DEMO-ORDER-003-[TEST]", 300), 144.0 / 300);
  EXPECT_FALSE(BarcodeModuleWidth("é").has_value());
}

// A barcode prints only with bars of at least two printer dots: it then reads from the printer's own
// raster; one that would need thinner bars is left out with a warning, and the number stays in clear.
TEST(Patients, BarcodesReadAtThePrintersResolutionOrAreLeftOutWithAWarning) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  struct Case {
    std::string order;
    int dpi;
    bool printed;
  } cases[] = {
      {"A-1", 203, true},
      {"A-1", 300, true},
      {"2024-AB-1", 203, false},
      {"2024-AB-1", 300, true},
      {"DEMO-ORDER-003-[TEST]", 203, false},
      {"DEMO-ORDER-003-[TEST]", 300, false},
  };
  for (const auto& c : cases) {
    const std::string at = c.order + " at " + std::to_string(c.dpi) + " dpi";
    auto got = PatientsFor(labellayout::Standard("patient"), {patient(c.order, "Jörg Weiß")}, time::Date(2026, 3, 2),
                           berlin(), c.dpi);
    ASSERT_TRUE(got.has_value()) << at << ": " << got.error().Text();
    // Passing the resolution makes the page render in plain black and white at the printer's dots;
    // the default smooth 300 dpi rendering could read bars the printer cannot form.
    EXPECT_EQ(ScanPage(got->PDF, 1, c.dpi), c.printed ? c.order + "\n" : "") << at;
    // The fields are the problem's code, the block's id and its binding.
    const std::vector<labellayout::Problem> warned = {{"barcode_too_wide", "order-barcode", "order.barcode"}};
    EXPECT_EQ(got->Warnings, c.printed ? std::vector<labellayout::Problem>{} : warned) << at;
    EXPECT_NE(Text(got->PDF).find("Auftrag: " + c.order), std::string::npos) << at;
  }
}

TEST(Batch, StandardLabelsPrintTheRecordAndScan) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  BatchLabel b = stock();
  b.Sample = true;
  // Both functions share one signature, which lets one loop run them through pointers; the kind
  // picks the standard layout to compare with.
  for (auto [kind, render] : {std::pair{"stock", &BatchProduction}, std::pair{"stock-bulk", &BatchBulk}}) {
    auto pdf = render(b);
    ASSERT_TRUE(pdf.has_value()) << kind << ": " << pdf.error().Text();
    EXPECT_TRUE(labeltest::Valid(*pdf)) << kind;
    const Layout standard = labellayout::Standard(kind);
    EXPECT_EQ(PageSize(*pdf), labeltest::SizeText(standard.WidthPt, standard.HeightPt)) << kind;
    // The small label's block needs thinner bars than two dots of a label printer for this number.
    EXPECT_EQ(ScanPage(*pdf, 1, kLabelPrinterDPI), std::string(kind) == "stock" ? "" : "D-2026-0042\n") << kind;
    // Searched in the raw bytes, which works while the content stream is written uncompressed.
    EXPECT_NE(pdf->find("(MUSTER) Tj"), std::string::npos) << kind;
    const std::string text = Text(*pdf);
    for (const char* want :
         {"Charge: D-2026-0042", "Pedanios Cannabisblüten 22/1", "THC: 22 %", "CBD: 1 %", "Inhalt: 10,00 g",
          "Hergestellt: 02.03.2026", "Verwendbar bis: 02.09.2026", "Zur Inhalation", "Löwen-Apotheke"}) {
      EXPECT_NE(text.find(want), std::string::npos) << kind << ": " << want << " missing in:\n" << text;
    }
  }
  auto values = BatchValues("stock-bulk", b);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->Lines["batch.total"], std::vector<std::string>{"Gesamt: 500,00 g"});
  EXPECT_EQ(values->Lines["batch.packages"], std::vector<std::string>{"50 Packungen"});
  // A kind that is not a Defektur label is refused instead of giving empty values.
  EXPECT_FALSE(BatchValues("patient", b).has_value());
}

TEST(Batch, GivenLayoutsAreCheckedBeforeDrawing) {
  Layout broken = labellayout::Standard("stock");
  // Moves one block far beyond the label's right edge; the kind stays correct, so the refusal can
  // only come from the geometry.
  broken.Blocks.front().X = 1000;
  struct Case {
    const char* what;
    Result<std::string> (*render)(const Layout&, const BatchLabel&);
    Layout layout;
  } cases[] = {
      {"stock for bulk", &BatchBulkWith, labellayout::Standard("stock")},
      {"bulk for stock", &BatchProductionWith, labellayout::Standard("stock-bulk")},
      {"block outside", &BatchProductionWith, broken},
  };
  for (const Case& c : cases) {
    auto pdf = c.render(c.layout, stock());
    ASSERT_FALSE(pdf.has_value()) << c.what;
    EXPECT_TRUE(errors::Is(pdf.error(), ErrBreaksRules)) << c.what << ": " << pdf.error().Text();
  }
  // The counterpart: the same record with the matching layout prints, so the refusals above are
  // due to the layouts.
  EXPECT_TRUE(BatchBulkWith(labellayout::Standard("stock-bulk"), stock()).has_value());
}

TEST(Batch, LogoBlockDrawsTheImageOrTheWordmark) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  Layout l = labellayout::Standard("stock");
  // Reads as id, type, X, Y, width, height, binding, text, type size, bold and alignment, with Y
  // counted from the top.
  l.Blocks.push_back({"logo", "logo", 200, 120, 80, 40, "logo", "", 0, false, "left"});
  ASSERT_TRUE(labellayout::ValidateStored(l).empty());

  auto wordmark = BatchProductionWith(l, stock());
  ASSERT_TRUE(wordmark.has_value()) << wordmark.error().Text();
  EXPECT_NE(Text(*wordmark).find("LÖWEN"), std::string::npos);
  EXPECT_EQ(labeltest::ImageCount(*wordmark), 0);

  // One small logo with alpha and one large one without cover both ways of embedding an image.
  for (auto [w, h, alpha] : {std::tuple{60, 20, true}, std::tuple{4096, 4096, false}}) {
    BatchLabel b = stock();
    b.Logo = logo(w, h, alpha);
    auto pdf = BatchProductionWith(l, b);
    ASSERT_TRUE(pdf.has_value()) << pdf.error().Text();
    EXPECT_TRUE(labeltest::Valid(*pdf));
    // The image replaces the wordmark; the two are not printed together.
    EXPECT_EQ(Text(*pdf).find("LÖWEN"), std::string::npos);
    EXPECT_EQ(labeltest::ImageCount(*pdf), 1) << w;
    // 60 x 20 fills the block's width: 80 x 26.67 pt, centred; alpha becomes a soft mask.
    if (alpha) {
      // The scale is 80 / 60, so the height is 20 × 1.333 = 26.667 pt. That leaves 13.333 pt of
      // the 40, half of it below the image; 13.23 is the image's lower edge counted from the
      // bottom of the page, as PDF does.
      EXPECT_NE(pdf->find("q 80.000 0 0 26.667 200.00 13.23 cm /Im1 Do Q"), std::string::npos);
      EXPECT_NE(pdf->find("/SMask"), std::string::npos);
    }
  }
}

TEST(Preview, EveryStandardLayoutPrintsItsSamples) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  const labellayout::Kind plugin = labellayout::PluginKind("plugin", "label");
  for (const labellayout::Kind& kind :
       {labellayout::Kind("patient"), labellayout::Kind("stock"), labellayout::Kind("stock-bulk"),
        labellayout::Kind("prescription"), labellayout::Kind("order-details"), plugin}) {
    auto samples = SampleValues(kind);
    ASSERT_TRUE(samples.has_value()) << kind.String();
    auto pdf = Preview(labellayout::Standard(kind));
    ASSERT_TRUE(pdf.has_value()) << kind.String() << ": " << pdf.error().Text();
    EXPECT_TRUE(labeltest::Valid(*pdf)) << kind.String();
    const std::string text = Text(*pdf);
    for (const auto& [binding, lines] : samples->Lines) {
      // The wordmark belongs to a logo block, not a text block, so it is left out of the text
      // comparison.
      if (binding == "logo") continue;
      // The samples cover what a kind offers, which can be more than its standard layout places; a
      // binding without a block is not expected in the text.
      const bool placed =
          !labellayout::Standard(kind).Places("text").empty() &&
          std::ranges::any_of(labellayout::Standard(kind).Blocks, [&](const auto& b) { return b.Binding == binding; });
      if (placed) {
        EXPECT_NE(text.find(lines.front()), std::string::npos) << kind.String() << " " << binding;
      }
    }
    std::string scanned = ScanPage(*pdf, 1);
    // The layout's own warnings decide what to expect: where the sample's barcode is too wide, the
    // scan has to come back empty.
    const auto warned = labellayout::Warnings(labellayout::Standard(kind));
    for (const auto& [binding, code] : samples->Barcodes) {
      const bool tooWide = std::ranges::any_of(warned, [&](const auto& w) { return w.Code == "barcode_too_wide"; });
      EXPECT_EQ(scanned, tooWide ? "" : code + "\n") << kind.String();
    }
    for (const auto& [binding, code] : samples->Codes) {
      // The full scan is compared with one code, so this holds for kinds whose samples put a
      // single symbol on the page.
      EXPECT_EQ(scanned, code + "\n") << kind.String();
    }
  }
  auto unknown = SampleValues("shelf");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "label: unknown label kind \"shelf\"");
  Layout odd = labellayout::Standard("patient");
  // Preview reports the unknown kind as a broken layout, whereas SampleValues above answers with
  // its own message.
  odd.Kind = "shelf";
  auto refused = Preview(odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrBreaksRules));
}

TEST(Preview, HandDrawnTextFillsItsVariables) {
  if (!labeltest::HaveAll()) GTEST_SKIP() << "qpdf, poppler-utils or zbar-tools are missing (scripts/setup)";
  Layout l = labellayout::Standard("patient");
  l.Blocks.push_back({"note", "text", 6, 130, 276, 24, "", "{{ pharmacyName }} · {{pharmacyPhone ?? 'ohne Telefon'}}",
                      8, false, "right"});
  auto v = PatientValues(time::Date(2026, 3, 2), berlin(), patient("1001", "Jörg Weiß"));
  // Without the variable the fallback text has to print; left in place, the phone number would
  // print instead.
  v.Variables.erase("pharmacyPhone");
  auto pdf = PreviewWith(l, v);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().Text();
  EXPECT_NE(Text(*pdf).find("Löwen-Apotheke · ohne Telefon"), std::string::npos) << Text(*pdf);
}

TEST(Shown, KeepsOnlyWhatTheKindOffers) {
  Values v = PatientValues(time::Date(2026, 3, 2), berlin(), patient("1001", "Jörg Weiß"));
  // Adds a line, a code and a variable that belong to other kinds, one per map, so that filtering
  // is tested in each of these maps.
  v.Lines["batch.number"] = {"Charge: X"};
  v.Codes["plugin.code"] = "X";
  v.Variables["orderTotal"] = "1,00 €";
  v.Logo = logo(2, 2, false);
  Values shown = v.Shown("patient");
  EXPECT_FALSE(shown.Lines.contains("batch.number"));
  EXPECT_TRUE(shown.Codes.empty());
  EXPECT_FALSE(shown.Variables.contains("orderTotal"));
  EXPECT_TRUE(shown.Lines.contains("patient.name"));
  EXPECT_EQ(shown.Barcodes["order.barcode"], "1001");
  EXPECT_TRUE(shown.Logo != nullptr);
  // Shown is const and returns a new set, so the same values can be filtered again for another
  // kind. A prescription takes neither logo nor pharmacy name from them but keeps the patient's
  // name.
  EXPECT_TRUE(v.Shown("prescription").Logo == nullptr);
  EXPECT_EQ(v.Shown("prescription").Lines.count("patient.name"), 1u);
  EXPECT_FALSE(v.Shown("prescription").Lines.contains("pharmacy.name"));
}

}  // namespace
}  // namespace veltrano::documents::label
