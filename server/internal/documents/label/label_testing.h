// Test helpers for label PDFs: the checkers and scanners of pdftest, page by page.
#pragma once

#include <cstdlib>
#include <string>

#include "base/format.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::documents::label::labeltest {

inline bool HaveAll() { return pdftest::HaveTools() && pdftest::HaveScanner(); }

inline bool Valid(const std::string& pdf) {
  pdftest::TempPDF f(pdf);
  auto [out, rc] = pdftest::Command("qpdf --check " + f.path());
  return rc == 0 && out.find("WARNING") == std::string::npos;
}

inline std::string Text(const std::string& pdf, bool layout = true) {
  pdftest::TempPDF f(pdf);
  return pdftest::Command(std::string("pdftotext ") + (layout ? "-layout " : "") + f.path() + " -").first;
}

inline std::string info(const std::string& pdf, const std::string& key) {
  pdftest::TempPDF f(pdf);
  const std::string out = pdftest::Command("pdfinfo " + f.path()).first;
  const std::size_t at = out.find(key + ":");
  if (at == std::string::npos) return "";
  std::size_t start = out.find_first_not_of(' ', at + key.size() + 1);
  return out.substr(start, out.find('\n', start) - start);
}

inline int PageCount(const std::string& pdf) { return std::atoi(info(pdf, "Pages").c_str()); }
inline std::string PageSize(const std::string& pdf) { return info(pdf, "Page size"); }
inline std::string SizeText(double w, double h) { return Sprintf("%g x %g pts", w, h); }

// The symbols zbarimg reads on page n rendered at 300 dpi, or in the printer's dots: black and white at
// its resolution, without smoothing.
inline std::string ScanPage(const std::string& pdf, int n, int printerDPI = 0) {
  pdftest::TempPDF f(pdf);
  const std::string png = f.path() + "-page";
  const std::string render = printerDPI > 0 ? Sprintf("-r %d -mono -aa no -aaVector no", printerDPI) : "-r 300";
  auto [out, rc] =
      pdftest::Command(Sprintf("pdftoppm %s -png -f %d -l %d -singlefile %s %s", render, n, n, f.path(), png));
  if (rc != 0) return "render failed: " + out;
  std::string scanned = pdftest::Command("zbarimg --raw -q " + png + ".png", true).first;
  std::filesystem::remove(png + ".png");
  return scanned;
}

// The type size of the last "Tf" before the first place the marker stands in the content.
inline double SizeBefore(const std::string& pdf, const std::string& marker) {
  const std::size_t at = pdf.find(marker);
  if (at == std::string::npos) return -1;
  const std::size_t tf = pdf.rfind(" Tf", at);
  if (tf == std::string::npos) return -1;
  const std::size_t start = pdf.rfind(' ', tf - 1);
  return std::atof(pdf.substr(start + 1, tf - start - 1).c_str());
}

// Image XObjects in colour (soft masks are grey).
inline int ImageCount(const std::string& pdf) {
  int n = 0;
  for (std::size_t at = 0; (at = pdf.find("/ColorSpace /DeviceRGB", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The standard patient layout with a narrower product name block of two lines.
inline labellayout::Layout DesignedPatient() {
  labellayout::Layout l = labellayout::Standard("patient");
  for (auto& b : l.Blocks) {
    if (b.Binding == "product.name") {
      b.Width = 150;
      b.Height = 20;
      b.Bold = false;
    }
  }
  return l;
}

}  // namespace veltrano::documents::label::labeltest
