/*
 * Renders the extract documents from two fixtures and reads the finished output back through
 * pdftest, so the checks apply to the text a reader would see. The tests cover expected and
 * forbidden snippets for each document, long identifiers that must survive whole, and the sample
 * and demo marks on each page. The fixtures return fresh values, which lets a test change its own
 * copy freely. Without the external tools the tests skip instead of failing.
 */
#include "server/internal/documents/extract/extract.h"

#include <functional>

#include <gtest/gtest.h>

#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/pdftest/png.h"

namespace veltrano::documents::extract {
namespace {

using pdftest::Squeezed;

constexpr const char* kSkip = "qpdf and poppler-utils are missing (scripts/setup installs them)";

// Leaves the template texts empty, so the built-in wording prints, and leaves Now at zero, so no
// print time appears. The default zone shows times in UTC, which the expected hours below rely on.
Options baseOptions() {
  Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.PharmacyName = "Löwen-Apotheke";
  o.Pharmacist = "Dr. Anna Größe";
  return o;
}

// Has no product-type reference, which makes it a "Rezeptur". Both positions are Unread without a
// weight of their own, so the table shows "nicht einzeln gewogen" for them.
Run compounding() {
  Run r;
  r.BatchNumber = "A-2001";
  r.ProductName = "2 Positionen – s. Wägeprotokoll";
  r.TargetContent = "siehe Wägeprotokoll";
  r.TotalGrams = 12.5;
  r.PackageCount = 2;
  r.ProducedAt = "2026-03-01T09:30:00Z";
  r.UsableUntil = "2026-04-26T09:30:00Z";
  r.Operator = "Tom Kraus";
  r.Release = Release{"Dr. Anna Größe", "2026-03-01T10:00:00Z", "ECDSA-SHA256", "", "qes-hba", ""};
  r.Compounding = Compounding{
      "Jörg Weiß",
      {{"Tilray Tropfen (THC 25)", "peroral", false, "T-9", "25 mg/ml", "0,5 mg/ml", 10, std::nullopt, true},
       {"Bedrocan Blüten", "inhalativ", true, "B-1", "22 %", "<1 %", 2.5, std::nullopt, true}},
      "Braunglas 30 ml",
      false};
  return r;
}

// The counterpart with a product-type reference and no compounding. Its times carry offsets on
// purpose: 09:30+01:00 must print as 08:30. The release has a drawn image and no algorithm, which
// leads to "Gezeichnete Unterschrift".
Run defektur() {
  Run r;
  r.BatchNumber = "D-2026-0007";
  r.Charge = "CH-4";
  r.ProductName = "Dronabinol-Lösung";
  r.Route = "peroral";
  r.THC = "25 mg/g";
  r.CBD = "–";
  r.TargetContent = "25 mg/ml";
  r.FillGrams = 10;
  r.PackageCount = 30;
  r.TotalGrams = 300;
  r.CorrectionFactor = 1.04;
  r.ProducedAt = "2026-03-01T09:30:00+01:00";
  r.UsableUntil = "2026-06-01T09:30:00+02:00";
  r.Operator = "Tom Kraus";
  r.Release = Release{"Eva Roth",
                      "2026-03-02T08:00:00Z",
                      "",
                      pdftest::SignaturePNG(90, 30),
                      "",
                      "Signatur vor der Wiederherstellung geprüft (Sicherung vom 01.02.2026), mit diesem Server nicht "
                      "nachprüfbar."};
  r.ProductTypeReference = ProductTypeReference{"PA-12", "2026-01-15T12:00:00Z"};
  return r;
}

TEST(Extract, DocumentsReadBack) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << kSkip;
  extract::Run blank = compounding();
  blank.ProducedAt.clear();
  blank.UsableUntil.clear();
  blank.Operator.clear();
  blank.Release.reset();
  // runValues has no writing line for the target content, so the fixture supplies the underscores
  // itself.
  blank.TargetContent = "____________";
  blank.Compounding->Blank = true;
  blank.Compounding->Packaging.clear();
  // Unread takes precedence over the blank form, so it must be cleared before the weight cell can
  // show a writing line. The target stays, which gives "2,50 g _________".
  for (Position& p : blank.Compounding->Positions) {
    p.Unread = false;
    p.BatchNumber.clear();
  }
  // Drops optional values from a run that is not a blank form, so the absent mark is expected
  // where the blank compounding shows lines.
  extract::Run none = defektur();
  none.Route = "none";
  none.Release.reset();
  none.CorrectionFactor.reset();
  none.FillGrams.reset();

  Options texts = baseOptions();
  // The second text is left empty, so one document shows a saved text next to a built-in one.
  texts.Texts = TemplatesForCompounding({"Braunglas mit Pipette", ""});

  // Rendering is deferred to the loop, so a failure there falls under the name of its case. The
  // lambdas capture by reference, so the runs and options above must outlive the loop.
  struct Case {
    const char* name;
    std::function<std::string()> render;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"compounding",
       [&] { return ProductionProtocol(compounding(), texts); },
       {"Herstellungsprotokoll Rezeptur",
        "Bestellnummer A-2001",
        "Präparat 2 Positionen – s. Wägeprotokoll",
        "Zielgehalt siehe Wägeprotokoll",
        "Patient Jörg Weiß",
        "Packmittel Braunglas 30 ml",
        "Tilray Tropfen (THC 25)",
        "peroral",
        "inhalativ",
        "pflanzlich",
        "nicht einzeln gewogen",
        "10,00 g",
        "Gesamtmenge 12,50 g",
        "Anzahl Packungen 2",
        "Herstellungsdatum 01.03.2026 09:30",
        "Verwendbar bis 26.04.2026",
        "Primärpackmittel Braunglas mit Pipette",
        "Inprozesskontrolle",
        "Qualifizierte elektronische Signatur (eHBA)",
        "Verantwortliche/r Apotheker/in Dr. Anna Größe"},
       {"Defektur", "Arbeitsschutz", "Prüfanweisung"}},
      {"blank compounding",
       [&] { return ProductionProtocol(blank, baseOptions()); },
       {"Zielgehalt ____________", "Hergestellt von ________________________", "Packmittel ________________________",
        "Herstellungsdatum ________________________", "Freigegeben von ________________________", "2,50 g _________"},
       {"nicht einzeln gewogen", "Interne Freigabe"}},
      {"defektur",
       [&] { return ProductionProtocol(defektur(), baseOptions()); },
       {"Herstellungsprotokoll Defektur", "Chargennummer D-2026-0007", "Charge CH-4", "Applikationsart peroral",
        "THC 25 mg/g", "Korrekturfaktor 1,04", "Füllmenge 10,00 g", "Anzahl Packungen 30", "Gesamtmenge 300,00 g",
        "Herstellungsdatum 01.03.2026 08:30", "Verwendbar bis 01.06.2026", "Prüfanweisung Nr. PA-12",
        "Produkttyp freigegeben am 15.01.2026", "Arbeitsschutz", "Inprozesskontrollen 1.", "Gezeichnete Unterschrift",
        "Sicherung vom 01.02.2026"},
       {"Herstellungsprotokoll Rezeptur", "Positionen"}},
      {"absent values",
       [&] { return ProductionProtocol(none, baseOptions()); },
       {"Applikationsart –", "Korrekturfaktor –", "Füllmenge –", "Freigegeben von –"},
       {"Art der Freigabe"}},
      {"test document",
       [&] {
         Options o = baseOptions();
         o.Texts = TemplatesForInspection({});
         // Overrides a single text. The built-in colour must then be gone, while the untouched
         // odour text still prints its default.
         o.Texts.Inspection.ColorTarget = "Goldgelb";
         return TestDocument(defektur(), o);
       },
       {"Prüfprotokoll", "Chargennummer D-2026-0007", "Farbe (Soll) Goldgelb",
        "Geruch (Soll) Charakteristischer Geruch", "Durchführung:", "Freigabe", "Eva Roth"},
       {"Farbe (Soll) Bräunliche"}},
      {"production instruction",
       [&] {
         Options o = baseOptions();
         o.DocumentNumber = "HA-2026-3";
         o.ManufactureTexts = {"Reinraum", "Lösen", "Abfüllen", "Kühl", "Nicht einnehmen", "Tropfen (oral)"};
         // The signing time is not in RFC 3339 form and is expected to print exactly as it stands.
         o.Release = Release{"Dr. Anna Größe", "05.03.2025", "HMAC-SHA256", "", "", ""};
         // Has no batch number, so the document number must appear beside the page count instead.
         extract::Run r;
         r.ProductName = "Dronabinol-Lösung";
         r.Route = "Zum Einnehmen";
         r.FillGrams = 10;
         return ProductionInstruction(r, o);
       },
       {"Herstellungsanweisung", "Dokumentnummer HA-2026-3", "HA-2026-3 Seite 1 von", "Applikationsart Zum Einnehmen",
        "Herstellungstechnik Lösen", "Art der Anwendung Tropfen (oral)", "Warnhinweise Nicht einnehmen",
        "Zeitpunkt 05.03.2025", "Interne Freigabe", "Haltbarkeit nach Anbruch"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pdftest::Reading read = pdftest::Read(c.render());
    EXPECT_TRUE(read.Valid) << read.Check;
    // The expected snippets join label and value with one space, so they are compared with the
    // squeezed text, not the raw reading.
    const std::string text = Squeezed(read.Text);
    // EXPECT instead of ASSERT lets one run report each missing snippet, with the text that was
    // read.
    for (const std::string& want : c.want) EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
    for (const std::string& no : c.absent) EXPECT_EQ(text.find(no), std::string::npos) << no << " in:\n" << text;
  }
}

TEST(Extract, IdentifiersReadBackWhole) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << kSkip;
  std::string longBatch;
  while (longBatch.size() < 128) longBatch += "MW-0" + std::to_string(longBatch.size() % 10);
  // Each round adds five characters, so the loop ends at 130 and the cut brings the number to
  // exactly 128.
  longBatch.resize(128);
  extract::Run run = compounding();
  // A string of 130 characters, mostly the wide letter W, with punctuation and brackets that must
  // come back unchanged.
  run.BatchNumber = "ORDER/" + std::string(118, 'W') + "_[x].1";
  run.Compounding->Positions.front().BatchNumber = longBatch;
  run.Compounding->Positions.back().BatchNumber = "[TEST]-DEMO-03";
  extract::Run stock = defektur();
  stock.BatchNumber = longBatch;
  stock.Charge = "[TEST]-DEMO-03-" + std::string(40, '7');
  using Ids = std::vector<std::string>;
  const std::vector<std::pair<std::string, Ids>> documents = {
      {ProductionProtocol(run, baseOptions()), Ids{run.BatchNumber, longBatch, "[TEST]-DEMO-03"}},
      {ProductionProtocol(stock, baseOptions()), Ids{longBatch, stock.Charge}},
      {TestDocument(stock, baseOptions()), Ids{longBatch, stock.Charge}},
  };
  for (const auto& [document, ids] : documents) {
    const pdftest::Reading read = pdftest::Read(document);
    EXPECT_TRUE(read.Valid) << read.Check;
    // Searches the raw text, since squeezing could hide a break inside an identifier. An
    // identifier split over two lines in the reading would fail here.
    for (const std::string& id : ids) EXPECT_NE(read.Text.find(id), std::string::npos) << id << " in:\n" << read.Text;
  }
}

TEST(Extract, SampleAndDemoMarkEveryPage) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << kSkip;
  extract::Run r = compounding();
  // Together with the two positions of the fixture this makes 72 rows, enough to push the table
  // past the first page.
  for (int i = 0; i < 70; ++i)
    r.Compounding->Positions.push_back({"Sorte", "inhalativ", true, "", "", "", 1, 1, false});
  Options o = baseOptions();
  o.Sample = true;
  o.Demo = true;
  const pdftest::Reading read = pdftest::Read(ProductionProtocol(r, o));
  EXPECT_TRUE(read.Valid) << read.Check;
  // Stops the test if the document fits on one page, because the loop below would then say nothing
  // about later pages.
  ASSERT_GE(read.Pages, 2);
  for (const std::string& page : read.PageTexts) {
    EXPECT_NE(page.find("MUSTER"), std::string::npos);
    EXPECT_NE(page.find("Demonstration – kein gültiges Protokoll"), std::string::npos);
    // The column heading has to be repeated wherever the table continues.
    EXPECT_NE(page.find("Bezeichnung"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrano::documents::extract
