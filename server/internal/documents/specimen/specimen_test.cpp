/*
 * Renders specimens through the public functions and reads the resulting PDF text back. One test
 * walks the full table of kinds and checks names, marking, letterhead and typical content, the
 * next checks which shelf life decides the use-by date, and the last checks the refusals. All of
 * them start from baseOptions, whose clock lies just past midnight in Berlin, so a date taken in
 * UTC would come out a day early.
 */
#include "server/internal/documents/specimen/specimen.h"

#include <gtest/gtest.h>

#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::specimen {
namespace {

using pdftest::Squeezed;

// Leaves both shelf lives unset, so tests that do not set them see the defaults of 56 days and 3
// months. The zone is dereferenced below, hence the check on loading it.
Options baseOptions() {
  auto berlin = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(berlin);
  Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.Templates = protocoltemplates::Defaults();
  // 23:30 UTC is already the next day in Berlin.
  o.Clock = At(time::Date(2025, 3, 5, 23, 30), *berlin);
  return o;
}

// The wanted texts tie the sample figures to the print: the fifth package of the flower batch
// reads 9,98 g, and the extract batch made on 6 March 2025 is usable until 06.06.2025 under the
// default of 3 months.
TEST(Specimen, EveryKindRendersAsAMarkedSample) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  struct Case {
    Kind kind;
    std::string wire;
    std::string file;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {kCompoundingProtocolFlower,
       "compounding-protocol-flower",
       "muster-abfuellprotokoll",
       {"Abfüllprotokoll", "Patient Max Mustermann", "Charge D-2025-0001", "Herstellungsdatum 06.03.2025 00:30"}},
      {kCompoundingProtocolExtract,
       "compounding-protocol-extract",
       "muster-extrakt-abfuellprotokoll",
       {"Herstellungsprotokoll Rezeptur", "Patient Max Mustermann", "D-2025-0001"}},
      {kBatchPlausibilityFlower,
       "batch-plausibility-flower",
       "muster-defektur-plausibilitaet",
       {"Plausibilitätsprüfung", "Art Blüten", "Datum 06.03.2025", "Gesamtmenge 50,00 g"}},
      {kBatchProductionInstructionFlower,
       "batch-production-instruction-flower",
       "muster-defektur-herstellungsanweisung",
       {"Herstellungsanweisung", "Art Blüten", "Herstellungstechnik Abfüllung nach Gewicht"}},
      {kBatchInspectionInstructionFlower,
       "batch-inspection-instruction-flower",
       "muster-defektur-pruefanweisung",
       {"Prüfanweisung", "Art Blüten", "Farbe Grüne Blüten"}},
      {kBatchProtocolFlower,
       "batch-protocol-flower",
       "muster-defektur-protokoll",
       {"Herstellungsprotokoll Defektur", "Chargennummer D-2025-0001", "5 10,00 g 9,98 g"}},
      {kBatchTestDocumentFlower,
       "batch-test-document-flower",
       "muster-defektur-pruefdokument",
       {"Prüfprotokoll Defektur", "Chargennummer D-2025-0001", "Prüfanweisung Nr. FA-2025-0001"}},
      {kBatchPlausibilityExtract,
       "batch-plausibility-extract",
       "muster-extrakt-plausibilitaet",
       {"Plausibilitätsprüfung", "Art Extrakt", "Applikationsart peroral"}},
      {kBatchProductionInstructionExtract,
       "batch-production-instruction-extract",
       "muster-extrakt-herstellungsanweisung",
       {"Herstellungsanweisung", "Dokumentnummer FH-2025-0002", "Cannabisextrakt Muster"}},
      {kBatchInspectionInstructionExtract,
       "batch-inspection-instruction-extract",
       "muster-extrakt-pruefanweisung",
       {"Prüfanweisung", "Art Extrakt"}},
      {kBatchProtocolExtract,
       "batch-protocol-extract",
       "muster-extrakt-protokoll",
       {"Herstellungsprotokoll Defektur", "Chargennummer D-2025-0001", "Verwendbar bis 06.06.2025"}},
      {kBatchTestDocumentExtract,
       "batch-test-document-extract",
       "muster-extrakt-pruefdokument",
       {"Prüfprotokoll", "Prüfanweisung Nr. FA-2025-0002"}},
  };
  // Catches a kind added to the table without a case here; it must be fatal because the loop below
  // indexes Kinds() by the cases' numbers.
  ASSERT_EQ(Kinds().size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(c.kind, Kinds()[c.kind.Number() - 1]);
    auto parsed = Parse(c.wire);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.kind);
    EXPECT_EQ(c.kind.String(), c.wire);
    EXPECT_EQ(c.kind.FileName(), c.file);

    auto pdf = Render(c.kind, baseOptions());
    ASSERT_TRUE(pdf) << pdf.error().Text();
    // A second render from freshly built options must give identical bytes, so nothing in the
    // output may depend on the real time or on random values.
    auto again = Render(c.kind, baseOptions());
    ASSERT_TRUE(again);
    EXPECT_EQ(*pdf, *again);
    const pdftest::Reading r = pdftest::Read(*pdf);
    ASSERT_TRUE(r.Valid) << r.Check;
    // Page numbers start at 1 and the vector at 0. The marking and the pharmacy's name are looked
    // for on each page, not just somewhere in the document.
    for (int n = 1; n <= r.Pages; ++n) {
      EXPECT_NE(r.PageTexts[n - 1].find("MUSTER"), std::string::npos) << "page " << n;
      EXPECT_NE(r.PageTexts[n - 1].find("Löwen-Apotheke"), std::string::npos) << "page " << n;
    }
    // Comparing with an empty list instead of testing for emptiness makes a failure show which
    // texts were not found.
    EXPECT_EQ(pdftest::Missing(Squeezed(r.Text), c.want), std::vector<std::string>{}) << Squeezed(r.Text);
  }
}

// Most cases give the two periods different lengths, so that taking the wrong one changes the
// printed date.
TEST(Specimen, UseByDatesFollowTheKindsShelfLife) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  struct Case {
    std::string name;
    Kind kind;
    shelflife::Period label;
    shelflife::Period defektur;
    std::string want;
  };
  // All dates count from 6 March 2025, the Berlin day: 2 weeks give 20 March, 1 week gives 13
  // March and 6 months give 6 September. Zero days and 13 months count as invalid and fall back to
  // 56 days (1 May) and 3 months (6 June).
  const std::vector<Case> cases{
      {"label period", kCompoundingProtocolFlower, {2, "weeks"}, {6, "months"}, "Verwendbar bis 20.03.2025"},
      {"invalid label period", kCompoundingProtocolFlower, {0, "days"}, {6, "months"}, "Verwendbar bis 01.05.2025"},
      {"extract compounding", kCompoundingProtocolExtract, {2, "weeks"}, {}, "Verwendbar bis 20.03.2025"},
      {"Defektur period", kBatchProtocolFlower, {2, "weeks"}, {6, "months"}, "Verwendbar bis 06.09.2025"},
      {"invalid Defektur period", kBatchTestDocumentFlower, {2, "weeks"}, {13, "months"}, "Verwendbar bis 06.06.2025"},
      {"extract batch", kBatchTestDocumentExtract, {}, {1, "weeks"}, "Verwendbar bis 13.03.2025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = baseOptions();
    o.LabelShelfLife = c.label;
    o.DefekturShelfLife = c.defektur;
    auto pdf = Render(c.kind, o);
    ASSERT_TRUE(pdf) << pdf.error().Text();
    const std::string text = Squeezed(pdftest::Read(*pdf).Text);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

// Needs no PDF tools, because each call is refused before a document is made.
TEST(Specimen, RefusesUnknownKindsNamesAndClocks) {
  // The number of a default Kind, the first one past the table, and the largest that fits the
  // byte.
  for (int n : {0, 13, 255}) {
    auto pdf = Render(Kind(static_cast<std::uint8_t>(n)), baseOptions());
    ASSERT_FALSE(pdf) << n;
    EXPECT_EQ(pdf.error().Text(), "specimen: unknown specimen kind " + std::to_string(n));
    const auto* unknown = errors::As<UnknownKindError>(pdf.error());
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->Number, n);
    EXPECT_EQ(Kind(static_cast<std::uint8_t>(n)).String(), "");
    EXPECT_EQ(Kind(static_cast<std::uint8_t>(n)).FileName(), "");
  }
  // A trailing blank, other capitals, a leading blank and no text at all: Parse neither trims nor
  // folds case.
  for (const std::string& name :
       std::vector<std::string>{"batch-protocol-extract ", "Batch-Protocol-Extract", " batch-protocol-extract", ""}) {
    auto kind = Parse(name);
    ASSERT_FALSE(kind) << name;
    EXPECT_EQ(kind.error().Text(), "specimen: unknown specimen \"" + name + "\"");
  }

  const std::string noClock = "specimen: a specimen document needs the injected clock and the pharmacy's zone";
  Options zeroTime = baseOptions();
  zeroTime.Clock.Instant = time::Time();
  Options noZone = baseOptions();
  noZone.Clock.Zone.reset();
  Options unset = baseOptions();
  unset.Clock = {};
  // Either half of the clock missing is enough for a refusal, and it must hold for every kind,
  // since the check comes before the kinds branch.
  for (const Options& o : {zeroTime, noZone, unset}) {
    for (Kind k : Kinds()) {
      auto pdf = Render(k, o);
      ASSERT_FALSE(pdf) << k.String();
      EXPECT_EQ(pdf.error().Text(), noClock);
      EXPECT_TRUE(errors::Is(pdf.error(), ErrNoClock));
    }
  }
}

}  // namespace
}  // namespace veltrano::documents::specimen
