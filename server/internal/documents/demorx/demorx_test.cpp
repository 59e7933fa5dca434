/*
 * Generates specimen pages and reads them back through poppler and qpdf, so the tests judge what a
 * reader sees and not the operators. Both tests are skipped without these tools.
 */
#include "server/internal/documents/demorx/demorx.h"

#include <gtest/gtest.h>

#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::demorx {
namespace {

TEST(DemoRx, NamesTheOrderThePatientAndEachPosition) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  // The input mixes umlauts, a sharp s and parentheses to exercise both encoding and escaping; the
  // second position has no amount and must show the dash.
  std::string pdf = Generate("A-1042", "Jörg", "Weiß", "Demo-Telemedizin (keine echte Verordnung)", "",
                             {{"Bedrocan Blüten", 2.5, "Blüte"}, {"Tropfen (10 ml)", std::nullopt, "Extrakt"}});
  pdftest::TempPDF f(pdf);
  auto [check, rc] = pdftest::Command("qpdf --check " + f.path());
  EXPECT_EQ(rc, 0) << check;
  // The layout mode keeps the cells of a table row together on one line.
  std::string text = pdftest::Command("pdftotext -layout " + f.path() + " -").first;
  for (const char* want : {"Demonstrationsrezept – keine echte Verordnung", "A-1042", "Patient: Jörg Weiß",
                           "Demo-Telemedizin (keine echte Verordnung)", "Bedrocan Blüten", "2,5 g", "Blüte",
                           "Tropfen (10 ml)", "–", "Extrakt"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing in:\n" << text;
  }
}

TEST(DemoRx, EmptyTextsLeaveTheirLinesBlank) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  std::string pdf = Generate("", "", "", "", "Zusatz", {});
  pdftest::TempPDF f(pdf);
  EXPECT_EQ(pdftest::Command("qpdf --check " + f.path()).second, 0);
  std::string text = pdftest::Command("pdftotext " + f.path() + " -").first;
  EXPECT_NE(text.find("Patient:"), std::string::npos) << text;
  EXPECT_NE(text.find("Zusatz"), std::string::npos) << text;
  // Equal input must give byte-identical output, so nothing like a creation time or a random
  // identifier may enter the PDF.
  EXPECT_EQ(Generate("", "", "", "", "Zusatz", {}), pdf);
}

}  // namespace
}  // namespace veltrano::documents::demorx
