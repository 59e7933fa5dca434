/*
 * Renders the product type documents to PDF, reads the text back and looks for the expected
 * phrases. flowerOptions() supplies one complete set of data, and the tests use it as it is or
 * change a few fields to reach gaps, other approvals, extracts and long texts. Reading a PDF needs
 * outside tools, so the tests skip themselves where those are not installed.
 */
#include "server/internal/documents/producttype/producttype.h"

#include <functional>

#include <gtest/gtest.h>

#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::producttype {
namespace {

using pdftest::Squeezed;

// A complete flower product with a value in every text field the documents print, so an absence
// mark in the output points to a lost value. The structs are filled by position, so reordering
// their fields changes what these strings mean.
Options flowerOptions() {
  Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.Pharmacist = "Dr. Anna Größe";
  o.Wording = protocoltemplates::Defaults().Inspection;
  o.Profile = {
      batchproduction::Kind::kFlower, batchproduction::Route::kInhalation, "22 %", "<1 %", "Sartorius", "1,04"};
  // Expected in print as "30,50 g".
  o.TotalMilligrams = 30500;
  o.ProductName = "Bedrocan 22/1";
  o.DocumentNumber = "PF-0003";
  o.Date = "05.03.2025";
  o.Approval = Approval{"Dr. Anna Größe", "06.03.2025", true, true};
  products::Content& c = o.Content;
  // The order is that of the struct, not of the page: the application route stands before the
  // dosage form here, while the document prints the dosage form first.
  c.Plausibility = {"Cannabisblüten (Bedrocan)",
                    "inhalativ (Verdampfer)",
                    "Blüten",
                    "mittel",
                    "100",
                    "30 g",
                    "Unbedenklich",
                    "Wasserfrei",
                    "Dosis plausibel",
                    "Stabil",
                    "Lichtschutz",
                    "Kompatibel",
                    "Festgelegt auf",
                    "3 Monate",
                    "Kann angefertigt werden"};
  // The nested list holds the in-process controls, which print as numbered lines. The scale
  // "Quintix" differs from "Sartorius" in the profile on purpose of the checks below, which look
  // for both.
  c.Manufacture = {"Werkbank 1",
                   "Handschuhe",
                   "Abfüllung nach Gewicht",
                   "Löffel",
                   "Tarieren, einwiegen",
                   "0,0 %",
                   "Bodenbeutel",
                   "Quintix",
                   {"Gewicht geprüft?", "Anzahl geprüft?"},
                   "Rezeptpflichtig",
                   "Erwachsenen",
                   "Schmerz",
                   "Zum Inhalieren",
                   "Nach Vorschrift",
                   "Unter 25 °C",
                   "Zurück in die Apotheke",
                   "Vor Kindern sichern",
                   "- keine -",
                   "3 Monate",
                   "4 Wochen"};
  // Starts with the method and the limits, although the page begins with the sampling. The last,
  // nested list is the procedure.
  c.Inspection = {"NIR-Spektroskopie",
                  "THC ± 5 %",
                  "Zufällig",
                  "1 Probe",
                  "Raumtemperatur",
                  "Grüne Blüten",
                  "Grün",
                  "Cannabisgeruch",
                  {"Gerät kalibrieren", "Spektrum messen"}};
  return o;
}

TEST(ProductType, EveryFieldReadsBack) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  // Phrases that each of the three documents must contain. They pair a label with its value, so a
  // value printed under the wrong label is noticed. "Seite 1 von 1" also requires that each
  // document with this data fits on one page.
  const std::vector<std::string> common{"Löwen-Apotheke",
                                        "Dokumentnummer PF-0003",
                                        "Datum 05.03.2025",
                                        "Präparat Bedrocan 22/1",
                                        "Art Blüten",
                                        "Applikationsart inhalativ",
                                        "THC 22 %",
                                        "CBD <1 %",
                                        "Waage Sartorius",
                                        "Korrekturfaktor 1,04",
                                        "Gesamtmenge 30,50 g",
                                        "Verantwortliche/r Apotheker/in Dr. Anna Größe",
                                        "Freigegeben am 06.03.2025",
                                        "PF-0003 Seite 1 von 1"};
  struct Case {
    std::string name;
    // Holds one of the three public functions, so a single loop can check them all.
    std::function<std::string(const Options&)> render;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"plausibility",
       PlausibilityCheck,
       {"Plausibilitätsprüfung", "Zusammensetzung Gesamtansatz:", "Ausgangsstoff Cannabisblüten (Bedrocan)",
        "Applikationsart inhalativ (Verdampfer)", "Darreichungsform Blüten",
        "Ergebnis der Plausibilitätsprüfung:", "Risikoklasse mittel", "Risikoscore 100", "Risikomenge 30 g",
        "Unbedenklichkeit Unbedenklich", "Konservierung Wasserfrei", "Konzentration/Dosis Dosis plausibel",
        "Stabilität Stabil", "Stabilitätsmaßnahmen Lichtschutz", "Kompatibilität Kompatibel", "Laufzeit Festgelegt auf",
        "Laufzeit (Zeitraum) 3 Monate", "Abschlussbeurteilung:", "Kann angefertigt werden"}},
      {"production",
       ProductionInstruction,
       {"Herstellungsanweisung",
        "Herstellungstechnik:",
        "Arbeitsplatz Werkbank 1",
        "Arbeitsschutz Handschuhe",
        "Herstellungstechnik Abfüllung nach Gewicht",
        "Geräte Löffel",
        "Herstellungsparameter/Herstellungsschritte:",
        "Tarieren, einwiegen",
        "Produktionszuschlag 0,0 %",
        "Primärpackmittel Bodenbeutel",
        "Waage Quintix",
        "Inprozesskontrollen 1. Gewicht geprüft?",
        "2. Anzahl geprüft?",
        "Kennzeichnung (Etikett)",
        "Rechtlicher Status Rezeptpflichtig",
        "Anwendung bei Erwachsenen",
        "Verwendungszweck Schmerz",
        "Art der Anwendung Zum Inhalieren",
        "Dosierung Nach Vorschrift",
        "Aufbewahrung Unter 25 °C",
        "Entsorgung Zurück in die Apotheke",
        "Warnhinweise Vor Kindern sichern",
        "Zulassungsnummer - keine -",
        "Laufzeit 3 Monate",
        "Haltbarkeit nach Anbruch 4 Wochen"}},
      {"inspection",
       InspectionInstruction,
       {"Prüfanweisung", "Probenahme Zufällig", "Probenanzahl 1 Probe", "Organoleptik Grüne Blüten",
        "Soll- und Grenzwerte THC ± 5 %", "Prüfmethode NIR-Spektroskopie", "Prüfbedingungen Raumtemperatur",
        "Organoleptische Eigenschaften", "Farbe Grün", "Geruch Cannabisgeruch", "Durchführung:", "1. Gerät kalibrieren",
        "2. Spektrum messen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case renders from a new set of options, and the PDF must be valid before its text is
    // worth comparing.
    const pdftest::Reading r = pdftest::Read(c.render(flowerOptions()));
    ASSERT_TRUE(r.Valid) << r.Check;
    // The expected phrases have a single space between label and value, so they are searched in
    // the squeezed text and not in the raw one.
    const std::string text = Squeezed(r.Text);
    // Comparing the list of missing phrases with an empty one makes a failure name exactly the
    // phrases that were not found.
    EXPECT_EQ(pdftest::Missing(text, common), std::vector<std::string>{}) << text;
    EXPECT_EQ(pdftest::Missing(text, c.want), std::vector<std::string>{}) << text;
  }
}

// Covers the branches of the release section, the heading fallback and the absence marks. The
// inspection instruction serves for all cases, since the profile and release sections are shared
// code.
TEST(ProductType, ApprovalsProfilesAndGaps) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::vector<std::string> want;
    // Phrases that must not appear. They are needed because "Freigabe umfasst das Produktprofil"
    // is also the beginning of the negative sentence, so finding it proves nothing until
    // "Produktprofil nicht" is ruled out.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"qualified",
       [](Options&) {},
       {"Art der Freigabe qualifiziert signiert", "Freigabe umfasst das Produktprofil"},
       {"Produktprofil nicht", "interne Freigabe"}},
      {"internal, before the profile was signed along",
       [](Options& o) {
         // Neither qualified nor covering the profile, which takes the other side of both choices
         // in the release section.
         o.Approval = Approval{"Eva Roth", "01.02.2025", false, false};
       },
       {"Freigegeben von Eva Roth", "Art der Freigabe interne Freigabe", "Freigabe umfasst das Produktprofil nicht"},
       {"qualifiziert signiert"}},
      {"no approval",
       [](Options& o) { o.Approval.reset(); },
       {"Freigegeben von –", "Freigegeben am –", "Art der Freigabe –"},
       {"qualifiziert", "Freigabe umfasst"}},
      {"extract profile with its inspection headings",
       [](Options& o) {
         // The three empty strings are CBD, scale and correction factor, which must print as "–"
         // and keep their labels.
         o.Profile = {batchproduction::Kind::kExtract, batchproduction::Route::kPeroral, "25 mg/ml", "", "", ""};
         o.Wording = protocoltemplates::Defaults().ExtractInspection;
         // Two headings get their own text to show that the wording wins over the built-in group.
         // The absent "Durchführung:" confirms that the default heading was replaced and not
         // printed as well.
         o.Wording.HeadingProcedure = "Ablauf der Extraktprüfung";
         o.Wording.HeadingRelease = "Freigabe des Extrakts";
         // An empty heading must fall back to the built-in one for extracts, hence the expected
         // "Organoleptische Eigenschaften".
         o.Wording.HeadingOrganolepticTable.clear();
       },
       {"Art Extrakt", "Applikationsart peroral", "CBD –", "Waage –", "Korrekturfaktor –", "Ablauf der Extraktprüfung",
        "Freigabe des Extrakts", "Organoleptische Eigenschaften"},
       {"Durchführung:"}},
      {"undeclared kind, no route, no total",
       [](Options& o) {
         // A value-initialised kind matches neither flower nor extract and has to print as "–".
         o.Profile.Kind = batchproduction::Kind{};
         o.Profile.ApplicationRoute = batchproduction::Route::kNone;
         o.TotalMilligrams = 0;
         // Clears the inspection texts and lists together. The document must still render as a
         // valid PDF, with its labels in place.
         o.Content.Inspection = {};
         o.DocumentNumber.clear();
       },
       {"Art –", "Applikationsart –", "Gesamtmenge –", "Probenahme –", "Farbe –", "Dokumentnummer –"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the changes of one do not leak into the next.
    Options o = flowerOptions();
    c.change(o);
    const pdftest::Reading r = pdftest::Read(InspectionInstruction(o));
    ASSERT_TRUE(r.Valid) << r.Check;
    const std::string text = Squeezed(r.Text);
    EXPECT_EQ(pdftest::Missing(text, c.want), std::vector<std::string>{}) << text;
    EXPECT_EQ(pdftest::Present(text, c.absent), std::vector<std::string>{});
  }
}

// Uses the plausibility check, which has several free-text fields, to force page breaks in fields
// and in a paragraph.
TEST(ProductType, LongTextsWrapOntoFurtherFramedPages) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  Options o = flowerOptions();
  o.Sample = true;
  // Grows by whole phrases until it holds at least 20000 bytes, with spaces at which lines can
  // break.
  std::string big;
  while (big.size() < 20000) big += "Lange Beschreibung der Stabilität ohne Ende ";
  o.Content.Plausibility.Stability = big;
  o.Content.Plausibility.Harmlessness = std::string(20000, 'x');  // one word wider than any line
  // The marker at the very end shows whether the tail of a long paragraph survives the page
  // breaks.
  o.Content.Plausibility.FinalAssessment = big + "SCHLUSSWORT";
  const pdftest::Reading r = pdftest::Read(PlausibilityCheck(o));
  ASSERT_TRUE(r.Valid) << r.Check;
  // Makes sure the text really ran over several pages, as the loop below would prove little on a
  // single one.
  ASSERT_GT(r.Pages, 5);
  for (int n = 1; n <= r.Pages; ++n) {
    // Page numbers start at 1 and the vector at 0.
    const std::string& page = r.PageTexts[n - 1];
    EXPECT_NE(page.find("MUSTER"), std::string::npos) << n;
    EXPECT_NE(page.find("Plausibilitätsprüfung"), std::string::npos) << n;
    // Each page must show its own number and the final page count, so the total has to be right on
    // the first page too.
    EXPECT_NE(page.find("Seite " + std::to_string(n) + " von " + std::to_string(r.Pages)), std::string::npos) << n;
  }
  // The end of the assessment and the release section that follows it must both be on the last
  // page, so nothing was cut off after the long texts.
  EXPECT_NE(r.PageTexts.back().find("SCHLUSSWORT"), std::string::npos);
  EXPECT_NE(r.PageTexts.back().find("Freigegeben von Dr. Anna Größe"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::documents::producttype
