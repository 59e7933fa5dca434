#include "server/internal/documents/page/page.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::documents::page {
namespace {

using pdftest::Command;

TEST(Page, WatermarkOperations) {
  EXPECT_EQ(SampleWatermarkOperation(60, 120.5, 300),
            "ET\n0.92 g\nBT\n/F2 60 Tf\n0.94 -0.34 0.34 0.94 120.5 300 Tm\n(MUSTER) Tj\nET\n0 g\nBT\n");
}

TEST(Page, EveryPageCarriesThePharmacyTitleAndItsNumber) {
  if (Command("command -v qpdf && command -v pdftotext").second != 0) {
    GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  }
  Pharmacy p{"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  std::string body = "BT /F2 10 Tf 56.69 650 Td (Inhalt) Tj " + SampleWatermarkOperation(60, 150, 300) + "ET\n";
  std::string pdf = Document(p, "Abfüllprotokoll", "AP-2026-0042", {body, body, body});
  pdftest::TempPDF file(pdf);
  const std::string& path = file.path();
  auto [check, rc] = Command("qpdf --check " + path);
  EXPECT_EQ(rc, 0) << check;
  for (int n = 1; n <= 3; ++n) {
    auto [text, trc] = Command(Sprintf("pdftotext -f %d -l %d %s -", n, n, path));
    EXPECT_EQ(trc, 0);
    for (std::string want : {std::string("Löwen-Apotheke"), std::string("Hauptstraße 1"), std::string("10115 Berlin"),
                             std::string("Abfüllprotokoll"), std::string("AP-2026-0042"), std::string("Inhalt"),
                             Sprintf("Seite %d von 3", n)}) {
      EXPECT_NE(text.find(want), std::string::npos) << "page " << n << " lacks " << want << ":\n" << text;
    }
  }
}

}  // namespace
}  // namespace veltrano::documents::page
