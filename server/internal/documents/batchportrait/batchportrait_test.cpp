/*
 * Renders both protocols, reads the resulting PDFs back with external tools and compares the
 * extracted text. baseOptions and full supply a complete batch, and the tests alter copies of them
 * to reach gaps, other kinds of release, long identifiers and page breaks. Expected phrases join a
 * label and its value, so a value printed under the wrong label fails too. Where the tools are not
 * installed, the tests skip.
 */
#include "server/internal/documents/batchportrait/batchportrait.h"

#include <functional>

#include <gtest/gtest.h>

#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/pdftest/png.h"

namespace veltrano::documents::batchportrait {
namespace {

using pdftest::Squeezed;

// The two pharmacy names differ, so a test can tell which one was printed. No zone is set, and the
// expected texts show the UTC times of the portrait unchanged.
Options baseOptions() {
  Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.PharmacyName = "Löwen-Apotheke am Markt";
  o.Now = time::Date(2026, 3, 2, 8, 15);
  return o;
}

// Fills every optional member, so a test removes just what it is about. The total of 30 g differs
// from the weighed sum of 30.01 g, which keeps the two fields from being mistaken for each other.
Portrait full() {
  Portrait p;
  p.BatchNumber = "D-2026-0007";
  p.Charge = "CH-4 (Ernte)";
  p.ProductName = "Bedrocan 22/1";
  p.FillGrams = 10;
  p.PackageCount = 3;
  p.TotalGrams = 30;
  p.CorrectionFactor = "1,04";
  p.ProducedAt = "2026-03-01T09:30:00Z";
  p.UsableUntil = "2026-06-01T09:30:00Z";
  p.Operator = "Tom Kraus";
  p.StorageLocation = "Tresor 2";
  p.Scale = "Sartorius Quintix";
  p.WeighedGrams = {10.02, 9.98, 10.01};
  p.Signature = Signature{"Dr. Anna Größe", "2026-03-01T11:00:00Z", SignatureKind::kQualified, "", ""};
  p.ProductTypeReference = ProductTypeReference{"PF-3", "FH-4", "FA-5", "2026-01-15T12:00:00Z"};
  return p;
}

TEST(BatchPortrait, EveryFieldReadsBackOnBothDocuments) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  Options o = baseOptions();
  // Only three texts are overridden; the rest stay empty, so the expected odour target and
  // in-process controls come from the built-in template.
  o.Wording.HeadingWeighingProtocol = "Wägungen der Charge";
  // Parentheses and backslash have a meaning of their own inside PDF strings, so this text comes
  // back intact only if they are escaped.
  o.Wording.ProductionSteps = "Eigene Schritte (mit Klammern) \\ Rückstrich";
  o.Wording.ColorTarget = "Sattgrün";
  // Both documents must contain all of these. The page entry stops after "von" because the number
  // of pages may differ between the two.
  const std::vector<std::string> common{"Löwen-Apotheke am Markt",
                                        "Chargennummer D-2026-0007",
                                        "Charge CH-4 (Ernte)",
                                        "Präparat Bedrocan 22/1",
                                        "Füllmenge 10,00 g",
                                        "Anzahl Packungen 3",
                                        "Gesamtmenge 30,00 g",
                                        "Korrekturfaktor 1,04",
                                        "Herstellungsdatum 01.03.2026 09:30",
                                        "Verwendbar bis 01.06.2026",
                                        "Hergestellt von Tom Kraus",
                                        "Lagerort Tresor 2",
                                        "Waage Sartorius Quintix",
                                        "Plausibilitätsprüfung Nr. PF-3",
                                        "Herstellungsanweisung Nr. FH-4",
                                        "Prüfanweisung Nr. FA-5",
                                        "Produkttyp freigegeben am 15.01.2026",
                                        "Wägungen der Charge",
                                        "1 10,00 g 10,02 g",
                                        "2 10,00 g 9,98 g",
                                        "3 10,00 g 10,01 g",
                                        "Summe der Wägungen 30,01 g",
                                        "Freigegeben von Dr. Anna Größe",
                                        "Zeitpunkt 01.03.2026 11:00",
                                        "Qualifizierte elektronische Signatur (eHBA)",
                                        "Gedruckt am 02.03.2026 08:15",
                                        "D-2026-0007 Seite 1 von"};
  struct Case {
    std::string name;
    std::function<std::string(const Portrait&, const Options&)> render;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"production",
       FlowerProductionProtocol,
       {"Herstellungsprotokoll Defektur", "Eigene Schritte (mit Klammern) \\ Rückstrich", "Abfüllung nach Gewicht",
        "1. Wurden alle Einzeldosen korrekt abgewogen?"}},
      {"test",
       FlowerTestProtocol,
       {"Prüfprotokoll Defektur", "Farbe Sattgrün", "Geruch Spezifischer Cannabisgeruch",
        "Durchführung:", "Nahinfrarot-Spektroskopie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pdftest::Reading r = pdftest::Read(c.render(full(), o));
    ASSERT_TRUE(r.Valid) << r.Check;
    const std::string text = Squeezed(r.Text);
    // Missing returns the phrases it did not find, so comparing with an empty list makes a failure
    // name them.
    EXPECT_EQ(pdftest::Missing(text, common), std::vector<std::string>{}) << text;
    EXPECT_EQ(pdftest::Missing(text, c.want), std::vector<std::string>{}) << text;
    EXPECT_EQ(text.find("MUSTER"), std::string::npos);
  }
}

TEST(BatchPortrait, IdentifiersReadBackWhole) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  // Each round adds five characters, so 26 rounds reach 130 and the resize cuts the number to
  // exactly 128. The repeated hyphens offer many places where a line could break.
  std::string longBatch;
  while (longBatch.size() < 128) longBatch += "MW-0" + std::to_string(longBatch.size() % 10);
  longBatch.resize(128);
  Portrait p = full();
  p.BatchNumber = longBatch;
  // 15 characters plus 60 digits give 75, with no space at which the charge could wrap.
  p.Charge = "[TEST]-DEMO-03-" + std::string(60, '7');
  for (const std::string& document :
       {FlowerProductionProtocol(p, baseOptions()), FlowerTestProtocol(p, baseOptions())}) {
    const pdftest::Reading read = pdftest::Read(document);
    EXPECT_TRUE(read.Valid) << read.Check;
    for (const std::string& id : {longBatch, p.Charge}) {
      // Searches the raw text, not the squeezed one, so a line break inside an identifier makes
      // the search fail.
      EXPECT_NE(read.Text.find(id), std::string::npos) << id << " in:\n" << read.Text;
    }
  }
}

TEST(BatchPortrait, ReleasesAndGapsReadBack) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  struct Case {
    std::string name;
    std::function<void(Portrait&)> change;
    std::vector<std::string> want;
    // Phrases that must not appear, which catches a release printed in two forms at once.
    std::vector<std::string> absent;
  };
  const std::string note =
      "Signatur vor der Wiederherstellung geprüft (Sicherung vom 01.02.2026), mit diesem Server nicht nachprüfbar.";
  // One lambda captures note by reference, so note has to be declared before this list and outlive
  // it.
  const std::vector<Case> cases{
      {"qualified ignores a picture",
       [](Portrait& p) { p.Signature->ImagePNG = pdftest::SignaturePNG(90, 30); },
       {"Qualifizierte elektronische Signatur (eHBA)"},
       {"Gezeichnete Unterschrift"}},
      {"drawn",
       [](Portrait& p) {
         p.Signature->Kind = SignatureKind::kPlain;
         // The same picture that the qualified case ignores is drawn here, because the kind is now
         // plain.
         p.Signature->ImagePNG = pdftest::SignaturePNG(90, 30);
       },
       {"Gezeichnete Unterschrift", "Freigegeben von Dr. Anna Größe"},
       {"Interne Freigabe", "eHBA"}},
      {"refused picture is left out",
       [](Portrait& p) {
         p.Signature->Kind = SignatureKind::kPlain;
         // Here the picture is one that the document refuses. The release then falls back to the
         // internal form, and the document is still valid.
         p.Signature->ImagePNG = pdftest::SignaturePNG(90, 30, 16);
       },
       {"Interne Freigabe"},
       {"Gezeichnete Unterschrift"}},
      {"internal", [](Portrait& p) { p.Signature->Kind = SignatureKind::kPlain; }, {"Interne Freigabe"}, {"eHBA"}},
      {"restored note", [&](Portrait& p) { p.Signature->RestoredNote = note; }, {note}, {}},
      {"no release",
       [](Portrait& p) { p.Signature.reset(); },
       {"Freigegeben von –", "Zeitpunkt –"},
       {"Dr. Anna Größe", "Interne Freigabe", "eHBA"}},
      {"no weighings, no fill, no reference",
       [](Portrait& p) {
         // An empty list takes the early return in batchValues, so the notice replaces the table
         // and the sum must be absent.
         p.WeighedGrams.clear();
         p.FillGrams.reset();
         p.PackageCount.reset();
         p.TotalGrams.reset();
         p.ProductTypeReference.reset();
         p.CorrectionFactor.clear();
       },
       {"Keine Wägungen erfasst.", "Füllmenge –", "Anzahl Packungen –", "Gesamtmenge –", "Korrekturfaktor –",
        "Plausibilitätsprüfung Nr. –", "Prüfanweisung Nr. –", "Produkttyp freigegeben am –"},
       {"Summe der Wägungen"}},
      {"times that do not parse print as given",
       [](Portrait& p) {
         // Neither value is a valid time: the first is plain words, the second has month 13. Both
         // must show up unchanged rather than as a dash or an error.
         p.ProducedAt = "gestern früh";
         p.Signature->SignedAt = "2026-13-01";
       },
       {"Herstellungsdatum gestern früh", "Zeitpunkt 2026-13-01"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh full portrait, since each change would otherwise carry over into the
    // next case.
    Portrait p = full();
    c.change(p);
    for (const auto& render : {FlowerProductionProtocol, FlowerTestProtocol}) {
      const pdftest::Reading r = pdftest::Read(render(p, baseOptions()));
      ASSERT_TRUE(r.Valid) << r.Check;
      const std::string text = Squeezed(r.Text);
      EXPECT_EQ(pdftest::Missing(text, c.want), std::vector<std::string>{}) << text;
      // Present is the counterpart of Missing: it returns the unwanted phrases that were found.
      EXPECT_EQ(pdftest::Present(text, c.absent), std::vector<std::string>{});
    }
  }
}

TEST(BatchPortrait, LongListsContinueOnFurtherPagesMarkedAsSample) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  Portrait p = full();
  p.WeighedGrams.assign(150, 10.0);
  // The last weighing differs from the others, so finding row 150 with 9,50 g proves that the end
  // of the list was printed. The sum is 149 * 10 + 9.5 = 1499.5 g.
  p.WeighedGrams.back() = 9.5;
  Options o = baseOptions();
  o.Sample = true;
  const pdftest::Reading r = pdftest::Read(FlowerProductionProtocol(p, o));
  ASSERT_TRUE(r.Valid) << r.Check;
  // At least three pages are needed, so that the loop below also covers a page that is neither
  // first nor last.
  ASSERT_GT(r.Pages, 2);
  // Checks page by page, because a search in the joined text would pass even if only the first
  // page carried the mark and the title.
  for (const std::string& page : r.PageTexts) {
    EXPECT_NE(page.find("MUSTER"), std::string::npos);
    EXPECT_NE(page.find("Herstellungsprotokoll Defektur"), std::string::npos);
  }
  const std::string text = Squeezed(r.Text);
  EXPECT_NE(text.find("150 10,00 g 9,50 g"), std::string::npos);
  EXPECT_NE(text.find("Summe der Wägungen 1499,50 g"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::documents::batchportrait
