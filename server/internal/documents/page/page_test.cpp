/*
 * Checks the watermark's operators, the page frame, identifiers that must stay unbroken and the
 * fitting of a single line. The two tests that build documents read the text back with external
 * tools and are skipped where these are missing; the other two compare results directly. The
 * identifier tests share very long constants that no column can hold at normal size.
 */
#include "server/internal/documents/page/page.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::page {
namespace {

using pdftest::Command;

TEST(Page, WatermarkOperations) {
  // The comparison is exact, so it also fixes the number format: 60 and 300 without decimals,
  // 120.5 with one.
  EXPECT_EQ(SampleWatermarkOperation(60, 120.5, 300),
            "ET\n0.92 g\nBT\n/F2 60 Tf\n0.94 -0.34 0.34 0.94 120.5 300 Tm\n(MUSTER) Tj\nET\n0 g\nBT\n");
}

TEST(Page, EveryPageCarriesThePharmacyTitleAndItsNumber) {
  if (Command("command -v qpdf && command -v pdftotext").second != 0) {
    GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  }
  Pharmacy p{"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  // The body opens a text object and leaves it open, as the watermark operation begins by closing
  // one; the ET at the end closes the one it opens again.
  std::string body = "BT /F2 10 Tf 56.69 650 Td (Inhalt) Tj " + SampleWatermarkOperation(60, 150, 300) + "ET\n";
  std::string pdf = Document(p, "Abfüllprotokoll", "AP-2026-0042", {body, body, body});
  pdftest::TempPDF file(pdf);
  const std::string& path = file.path();
  auto [check, rc] = Command("qpdf --check " + path);
  EXPECT_EQ(rc, 0) << check;
  for (int n = 1; n <= 3; ++n) {
    // Reads one page at a time, so a text missing from a single page cannot hide behind the
    // others.
    auto [text, trc] = Command(Sprintf("pdftotext -f %d -l %d %s -", n, n, path));
    EXPECT_EQ(trc, 0);
    for (std::string want : {std::string("Löwen-Apotheke"), std::string("Hauptstraße 1"), std::string("10115 Berlin"),
                             std::string("Abfüllprotokoll"), std::string("AP-2026-0042"), std::string("Inhalt"),
                             Sprintf("Seite %d von 3", n)}) {
      EXPECT_NE(text.find(want), std::string::npos) << "page " << n << " lacks " << want << ":\n" << text;
    }
  }
}

// Identifiers as long as the stored formats allow: batch numbers of 128 characters from A-Z, 0-9 and
// "-", order numbers of 128 characters of any kind.
const std::string kLongBatch = [] {
  // Adds pieces of five characters, "MW-00" and "MW-05" in turn, up to 130 and cuts the result to
  // 128. It holds no blank at which it could be wrapped.
  std::string s;
  while (s.size() < 128) s += "MW-0" + std::to_string(s.size() % 10);
  return s.substr(0, 128);
}();
const std::string kLongOrder = "ORDER/" + std::string(118, 'W') + "_[x].1";

TEST(Flow, IdentifiersStayWholeInTablesFieldsAndTheFoot) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  const std::vector<std::string> ids = {"[TEST]-DEMO-03", "D-2026-000000042", kLongBatch, kLongOrder};
  Flow flow;
  std::vector<std::vector<std::string>> rows;
  // The second column has slack to give and the third is the identifier column, so this table goes
  // through the widening as well as the fitting.
  for (const auto& id : ids) rows.push_back({"1", "Bedrocan Cannabisblüten 22/1", id, "10,00 g", "10,02 g", "Dose"});
  flow.Table({{"Nr.", 26}, {"Bezeichnung", 148}, {"Charge", 72, true}, {"Soll", 52}, {"Ist", 52}, {"Packmittel", 80}},
             rows);
  for (const auto& id : ids) flow.IdentifierField("Charge", id);
  for (const auto& id : ids) {
    // The same flow serves every document, and only the number at the foot changes with the
    // identifier under test.
    pdftest::TempPDF file(Document(Pharmacy{"Löwen-Apotheke", "", "", ""}, "Abfüllprotokoll", id, flow));
    const std::string text = Command("pdftotext -layout " + file.path() + " -").first;
    std::size_t seen = 0;
    // Counts whole, unbroken occurrences; an identifier split over two lines would not be found.
    for (std::size_t at = 0; (at = text.find(id, at)) != std::string::npos; at += id.size()) ++seen;
    // In its table row, in its field and at the foot of the page.
    EXPECT_GE(seen, 3U) << id << " is broken in:\n" << text;
    EXPECT_NE(text.find("Seite 1 von 1"), std::string::npos);
  }
  // The other texts still wrap at blanks, as they did.
  Flow narrow;
  // The first column is too narrow for both words side by side, so finding them next to each other
  // would mean that ordinary cells no longer wrap.
  narrow.Table({{"Bezeichnung", 60}, {"Charge", 60, true}}, {{"Bedrocan Blüten", "CH-1"}});
  pdftest::TempPDF file(Document(Pharmacy{}, "T", "", narrow));
  const std::string text = Command("pdftotext -layout " + file.path() + " -").first;
  EXPECT_EQ(text.find("Bedrocan Blüten"), std::string::npos) << text;
  EXPECT_NE(text.find("Blüten"), std::string::npos) << text;
}

TEST(Flow, FitLineSetsSmallerThenNarrower) {
  struct Case {
    std::string text;
    double width;
    bool smaller, narrowed;
  } cases[] = {
      {"CH-1", 100, false, false},
      {"[TEST]-DEMO-03", 60, true, false},
      {kLongBatch, 100, true, true},
  };
  for (const auto& c : cases) {
    const Fitted got = FitLine(c.text, c.width, 9, false);
    EXPECT_EQ(got.Size < 9, c.smaller) << c.text;
    EXPECT_GE(got.Size, kSmallestType) << c.text;
    EXPECT_EQ(got.Scale < 100, c.narrowed) << c.text;
    if (c.narrowed) {
      // Narrowing is the last resort, so it may only appear together with the smallest type.
      EXPECT_EQ(got.Size, kSmallestType) << c.text;
    }
    // Whatever step was chosen, the line as drawn must fit; this holds because size and scale are
    // rounded down.
    EXPECT_LE(pdfwriter::TextWidth(c.text, got.Size, false) * got.Scale / 100, c.width) << c.text;
  }
}

}  // namespace
}  // namespace veltrano::documents::page
