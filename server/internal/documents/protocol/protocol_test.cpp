/*
 * Generates protocols from small variations of one base record, reads the PDFs back with external
 * tools and compares the text found there. The first test varies the record under fixed options,
 * the second varies the options, the third checks that long identifiers stay in one piece, and the
 * last compares raw bytes. The tests that read a PDF skip when the tools are missing; the byte
 * comparison needs none. Expected dates and amounts follow from the values in oneItem and
 * baseOptions, so a change there moves many expectations.
 */
#include "server/internal/documents/protocol/protocol.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/pdftest/png.h"

namespace veltrano::documents::protocol {
namespace {

using pdftest::Squeezed;

constexpr const char* kSkip = "qpdf and poppler-utils are missing (scripts/setup installs them)";

// Leaves zone, print time and shelf life at their defaults. Times given in UTC therefore print
// unchanged, no print note appears and the use-by date comes from the default label shelf life.
Options baseOptions() {
  Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.Pharmacist = "Dr. Anna Größe";
  o.ProductionInstructionNumber = "HA-7";
  o.Packaging = "Braunglas 30 ml";
  return o;
}

// The two packages add up to the item, 2 × 5 = 10 and 2 × 5.01 = 10.02. The compounding number and
// use-by date are left empty on purpose of the fallbacks: the order number stands in for the
// first, and 1 March plus 56 days gives 26 April for the second.
Record oneItem() {
  Record r;
  r.OrderNumber = "A-1042";
  r.FirstName = "Jörg";
  r.LastName = "Weiß";
  r.ProductName = "Bedrocan (Größe M)";
  r.ExpectedGrams = 10;
  r.WeighedGrams = 10.02;
  r.BatchNumber = "CH-77";
  r.RecordedAt = "2026-03-01T09:30:00Z";
  r.PackagingMaterial = "Dose";
  r.PackagingInspectionNumber = "PM-3";
  r.PackagingUnitCount = 2;
  r.Boveda = "62 %";
  r.Operator = "Tom Kraus";
  r.Items = {
      {"Bedrocan (Größe M)", 10, 10.02, "CH-77", "Dose", "62 %", {{5, 5.01, "Dose", "62 %"}, {5, 5.01, "Dose", ""}}}};
  return r;
}

TEST(Protocol, RecordsReadBack) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << kSkip;
  const std::string drawn = pdftest::SignaturePNG(120, 40);

  // Clears the totals and the product name but keeps the items' own amounts, so the head must
  // print absent marks while the rows still show weights. The second item lacks only its target.
  Record two = oneItem();
  two.ProductName = "";
  two.BatchNumber = "";
  two.ExpectedGrams.reset();
  two.WeighedGrams.reset();
  two.Items = {{"Pedanios 22/1", 5, 5.1, "P-1", "Dose", "", {}},
               {"Aurora 20/1", std::nullopt, 2.5, "AU-2", "", "", {}}};

  // The flag adds a line to the head but does not suppress the recorded total.
  Record simulated = oneItem();
  simulated.NoWeighing = true;

  // The signing time carries an offset: 11:00 at +01:00 must print as 10:00 in the default zone.
  Record qes = oneItem();
  qes.Signature = Signature{"Dr. Anna Größe", "2026-03-01T11:00:00+01:00", "ECDSA-SHA256", "qes-hba", ""};
  Record drawnRelease = oneItem();
  drawnRelease.Signature = Signature{"Eva Roth", "2026-03-01T12:15:00Z", "HMAC-SHA256", "", drawn};
  // Neither the time nor the picture is usable. The time is expected to print as it was given, and
  // the release to read as internal instead of drawn.
  Record internal = oneItem();
  internal.Signature = Signature{"Eva Roth", "kein Zeitpunkt", "", "", pdftest::SignaturePNG(4, 4, 16)};
  // A signature that is present but empty must print absent marks and claim no kind of release.
  Record zero = oneItem();
  zero.Signature = Signature{};

  // Parentheses and the backslash have a meaning inside PDF strings, so these names come back
  // intact only if they were escaped. Sixty rows also push the table onto a second page.
  Record many = oneItem();
  many.Items.clear();
  for (int i = 1; i <= 60; ++i)
    many.Items.push_back({Sprintf("Sorte (%d) \\ Nr. %d", i, i), 1.5, 1.5, "B", "", "", {}});

  // Both string lists are searched in the text of the whole document. A page count of 0 means it
  // is not checked, and the checks of the single pages are skipped with it.
  struct Case {
    const char* name;
    Record record;
    std::vector<std::string> want;
    std::vector<std::string> absent;
    int pages;
  };
  const std::vector<Case> cases{
      {"one item",
       oneItem(),
       {"Abfüllprotokoll",
        "Löwen-Apotheke",
        "Hauptstraße 1",
        "10115 Berlin",
        "Bestellnummer A-1042",
        "Herstellungsnummer A-1042",
        "Patient Jörg Weiß",
        "Präparat Bedrocan (Größe M)",
        "Charge CH-77",
        "Sollmenge gesamt 10,00 g",
        "Istmenge gesamt 10,02 g",
        "Packung 1.2",
        "5,01 g",
        "Packmittel Dose",
        "Prüfnummer Packmittel PM-3",
        "Anzahl Einheiten 2",
        "Boveda 62 %",
        "Herstellungsanweisung Nr. HA-7",
        "Herstellungsdatum 01.03.2026 09:30",
        "Verwendbar bis 26.04.2026",
        "Hergestellt von Tom Kraus",
        "Arbeitsplatz Der Arbeitsplatz",
        "Für Kinder unzugänglich aufbewahren.",
        "Dr. Anna Größe",
        "Freigegeben von –",
        "Seite 1 von"},
       {"Ohne Wägung", "Interne Freigabe", "Qualifizierte"},
       0},
      {"two items, one without target",
       two,
       {"Sollmenge gesamt –", "Istmenge gesamt –", "Präparat –", "Pedanios 22/1", "P-1 5,00 g 5,10 g",
        "Aurora 20/1 AU-2 – 2,50 g"},
       {},
       0},
      {"simulated source", simulated, {"Ohne Wägung", "Istmenge gesamt 10,02 g"}, {}, 0},
      {"qes-hba",
       qes,
       {"Freigegeben von Dr. Anna Größe", "Zeitpunkt 01.03.2026 10:00", "Verfahren ECDSA-SHA256",
        "Qualifizierte elektronische Signatur (eHBA)"},
       {"Interne Freigabe"},
       0},
      {"drawn",
       drawnRelease,
       {"Freigegeben von Eva Roth", "Zeitpunkt 01.03.2026 12:15", "Gezeichnete Unterschrift"},
       {"Interne Freigabe"},
       0},
      {"refused picture is left out",
       internal,
       {"Freigegeben von Eva Roth", "Zeitpunkt kein Zeitpunkt", "Interne Freigabe"},
       {"Gezeichnete"},
       0},
      {"zero release", zero, {"Freigegeben von –", "Zeitpunkt –"}, {"Interne Freigabe", "Art der Freigabe"}, 0},
      {"60 items", many, {"Sorte (1) \\ Nr. 1", "Sorte (60) \\ Nr. 60", "Seite 1 von 2", "Seite 2 von 2"}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf = Generate(c.record, baseOptions());
    const pdftest::Reading read = pdftest::Read(pdf);
    EXPECT_TRUE(read.Valid) << read.Check;
    const std::string text = Squeezed(read.Text);
    for (const std::string& want : c.want) EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
    for (const std::string& no : c.absent) EXPECT_EQ(text.find(no), std::string::npos) << no << " in:\n" << text;
    if (c.pages > 0) {
      EXPECT_EQ(read.Pages, c.pages);
      // Title, order number and table header must be on both pages, so a loose sheet can still be
      // matched to its order.
      for (const std::string& pageText : read.PageTexts) {
        EXPECT_NE(pageText.find("Abfüllprotokoll"), std::string::npos);
        EXPECT_NE(pageText.find("A-1042"), std::string::npos);
        EXPECT_NE(pageText.find("Bezeichnung"), std::string::npos) << "the table header continues";
      }
    }
  }

  // Text cannot show that the drawn signature arrived, so the embedded images are listed: the
  // colours and their soft mask, both at the 120 by 40 the picture was made with.
  pdftest::TempPDF f(Generate(drawnRelease, baseOptions()));
  const std::string images = Squeezed(pdftest::Command("pdfimages -list " + f.path()).first);
  EXPECT_NE(images.find("image 120 40 rgb"), std::string::npos) << images;
  EXPECT_NE(images.find("smask 120 40 gray"), std::string::npos) << images;
}

TEST(Protocol, OptionsShapeThePage) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << kSkip;
  auto berlin = time::LoadZone("Europe/Berlin");
  // The zone case below dereferences this, so the test must stop here if the zone does not load.
  ASSERT_TRUE(berlin);
  // 51 items and the two packages of the first make 53 table rows, for the marks that are looked
  // for page by page.
  Record many = oneItem();
  for (int i = 0; i < 50; ++i) many.Items.push_back({"Sorte", 1, 1, "B", "", "", {}});
  // Removes what a working form leaves to the pen, in the head, the items and the packages alike.
  // NoWeighing is set so that the blank case can show the note being held back.
  Record unweighed = oneItem();
  unweighed.WeighedGrams.reset();
  unweighed.BatchNumber.clear();
  unweighed.Operator.clear();
  unweighed.NoWeighing = true;
  for (Item& item : unweighed.Items) {
    item.WeighedGrams.reset();
    item.BatchNumber.clear();
    for (Package& p : item.Packages) p.WeighedGrams.reset();
  }
  Record givenUseBy = oneItem();
  givenUseBy.UseByDate = "2026-05-31T12:00:00+02:00";
  // 23:30 UTC is already 00:30 on 2 March in Berlin, so the zone decides the day of filling and
  // with it the use-by date.
  Record late = oneItem();
  late.RecordedAt = "2026-03-01T23:30:00Z";

  // The setter changes a fresh copy of the base options. Strings for each page are searched in the
  // page's raw text, the other two lists in the squeezed text of the whole document.
  struct Case {
    const char* name;
    Record record;
    std::function<void(Options&)> set;
    std::vector<std::string> everyPage;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"sample", many, [](Options& o) { o.Sample = true; }, {"MUSTER"}, {}, {}},
      {"demo", many, [](Options& o) { o.Demo = true; }, {"Demonstration – kein gültiges Protokoll"}, {}, {"MUSTER"}},
      {"blank",
       unweighed,
       [](Options& o) {
         o.Blank = true;
         // The pharmacist's field gets a writing line only when no name is set.
         o.Pharmacist.clear();
       },
       {},
       {"Patient Jörg Weiß", "Sollmenge gesamt 10,00 g", "Istmenge gesamt ________________________",
        "Charge ________________________", "10,00 g _________", "Hergestellt von ________________________",
        "Verantwortliche/r Apotheker/in ________________________", "Freigegeben von ________________________"},
       {"Ohne Wägung", "Demonstration"}},
      {"omit Boveda", oneItem(), [](Options& o) { o.OmitBoveda = true; }, {}, {"Packmittel Dose"}, {"Boveda", "62 %"}},
      {"zero shelf life", oneItem(), [](Options&) {}, {}, {"Verwendbar bis 26.04.2026"}, {"Gedruckt am"}},
      {"six weeks",
       oneItem(),
       [](Options& o) {
         // 42 days from 1 March end on 12 April, where the default gives 26 April.
         o.ShelfLife = {6, "weeks"};
       },
       {},
       {"Verwendbar bis 12.04.2026"},
       {}},
      {"given use-by date",
       givenUseBy,
       [](Options& o) {
         // This period alone would give 12 April, so reading 31 May shows that the stated date
         // wins.
         o.ShelfLife = {6, "weeks"};
       },
       {},
       {"Verwendbar bis 31.05.2026"},
       {}},
      {"zone and print time",
       late,
       [&](Options& o) {
         o.Zone = *berlin;
         // Berlin is still on winter time on 2 March, so 08:00 prints as 09:00. Counting 56 days
         // from the local day, 2 March, gives 27 April.
         o.Now = time::Date(2026, 3, 2, 8, 0);
       },
       {"Gedruckt am 02.03.2026 09:00"},
       {"Herstellungsdatum 02.03.2026 00:30", "Verwendbar bis 27.04.2026"},
       {}},
      {"saved wording wins, empty falls back",
       oneItem(),
       [](Options& o) { o.Wording.Warning = "Nur für den Patienten (Name)."; },
       {},
       {"Warnhinweis Nur für den Patienten (Name).", "Aufbewahrung Dicht verschlossen"},
       {"Für Kinder unzugänglich aufbewahren."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = baseOptions();
    c.set(o);
    const pdftest::Reading read = pdftest::Read(Generate(c.record, o));
    EXPECT_TRUE(read.Valid) << read.Check;
    for (const std::string& pageText : read.PageTexts) {
      for (const std::string& want : c.everyPage) EXPECT_NE(pageText.find(want), std::string::npos) << want;
    }
    const std::string text = Squeezed(read.Text);
    for (const std::string& want : c.want) EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
    for (const std::string& no : c.absent) EXPECT_EQ(text.find(no), std::string::npos) << no << " in:\n" << text;
  }
}

// A regulatory document never breaks an identifier: a broken batch number's first line reads as
// another batch.
TEST(Protocol, IdentifiersReadBackWhole) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << kSkip;
  // Each round adds five characters, so the loop ends at 130 and the cut leaves exactly 128. The
  // text has no spaces, and the order number of the second case is an unbroken 130 characters.
  std::string longBatch;
  while (longBatch.size() < 128) longBatch += "MW-0" + std::to_string(longBatch.size() % 10);
  longBatch.resize(128);
  struct Case {
    std::string order, batch;
  } cases[] = {
      {"DEMO-PROTOCOL-021-[TEST]", "[TEST]-DEMO-03"},
      {"ORDER/" + std::string(118, 'W') + "_[x].1", longBatch},
  };
  for (const auto& c : cases) {
    Record r = oneItem();
    r.OrderNumber = c.order;
    r.BatchNumber = c.batch;
    r.PackagingInspectionNumber = c.batch;
    r.Items.front().BatchNumber = c.batch;
    // The second position is a copy with a short batch, so the table mixes a long and a short
    // identifier, and the long one stands in a single row.
    r.Items.push_back(r.Items.front());
    r.Items.back().BatchNumber = "CH-77";
    const pdftest::Reading read = pdftest::Read(Generate(r, baseOptions()));
    EXPECT_TRUE(read.Valid) << read.Check;
    for (const std::string& id : {c.order, c.batch, std::string("CH-77")}) {
      // Searches the raw text, not the squeezed one, because a line break inside the identifier
      // has to make this fail.
      EXPECT_NE(read.Text.find(id), std::string::npos) << id << " is broken in:\n" << read.Text;
    }
    std::size_t batches = 0;
    // Steps past each match so that none is counted twice.
    for (std::size_t at = 0; (at = read.Text.find(c.batch, at)) != std::string::npos; at += c.batch.size()) ++batches;
    EXPECT_EQ(batches, 3U) << "the field, the packaging number and the position:\n" << read.Text;
  }
}

// Holds only while the output depends on nothing but its arguments; a clock reading or random file
// identifier inside the PDF would break it.
TEST(Protocol, SameInputSameBytes) {
  EXPECT_EQ(Generate(oneItem(), baseOptions()), Generate(oneItem(), baseOptions()));
}

}  // namespace
}  // namespace veltrano::documents::protocol
